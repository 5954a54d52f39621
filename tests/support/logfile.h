#pragma once

#include <filesystem>

namespace hostedby::testing {

// Points the run log at a new file at `path`, quiet, as start-up does for
// "logfile.log", with a first line of the same shape ("Log created at ..."),
// so that the tests of any layer read the lines after it.
bool logToFile(const std::filesystem::path& path);

}  // namespace hostedby::testing
