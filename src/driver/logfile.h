#pragma once

// Start-up's side of the run log: creating "logfile.log" and pointing the log
// at it, the fatal check, and the time text of the log's first line.

#include <chrono>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/runlog.h"

namespace hostedby::runlog {

// Creates `filename` anew and points the run log at it (and at standard
// output first unless `silentConsole`). Errors: "can't remove a file '%s': %v",
// "can't create a folder '%s': %v", "can't create a file '%s': %v"; the log
// then stays as it was. Anything put in the file's place between the removal
// and the creation (a file, a hard or symbolic link) makes the creation fail.
Status createLog(std::string_view filename, bool silentConsole);

// The fatal check: with an error, writes "Critical error: " and its message
// as a plain line (also to standard error once the log file has failed) and
// ends the process with exit code 1.
void check(const Status& status);
[[noreturn]] void check(const Error& error);

// The current time as the first line of the log shows it:
// "2026-12-16 03:31:27.123456 +0000 UTC m=+0.001234567".
std::string currentTimeText();
// The same text for local time `t` and the monotonic reading `sinceStart`.
std::string timeText(const clock::LocalTime& t, std::chrono::nanoseconds sinceStart);

}  // namespace hostedby::runlog
