/*
 * Deletes any old file at the path, attaches a newly created one to the run log, and writes its
 * first line; false when creation fails.
 */
#include "support/logfile.h"

#include <system_error>

#include "common/files.h"
#include "common/runlog.h"

namespace hostedby::testing {

bool logToFile(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    auto opened = files::createForAppend(path.string());
    if (!opened) return false;
    runlog::attach(*opened, path.string(), true);
    runlog::println("Log created at", "(test)");
    return true;
}

}  // namespace hostedby::testing
