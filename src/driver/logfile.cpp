/*
 * Builds the text of the log's first timestamp, creates the run log's file and points the log at
 * it, and ends the process on a fatal error. The time text joins the local wall-clock time with a
 * monotonic reading since process start. createLog removes any old file, makes a missing folder,
 * opens the new file and only then attaches the log, so a failure at any step leaves the log where
 * it was. Both check overloads funnel into the Error one, which marks the progress as failed
 * before writing and leaving.
 */
#include "driver/logfile.h"

#include <chrono>
#include <cstdlib>

#include "common/clock.h"
#include "common/zonenames.h"
#include "common/files.h"
#include "driver/ending.h"
#include "driver/progress.h"

namespace hostedby::runlog {

std::string currentTimeText() {
    return timeText(clock::toLocal(std::chrono::system_clock::now()), clock::sinceProcessStart());
}

std::string timeText(const clock::LocalTime& t, std::chrono::nanoseconds sinceStart) {
    std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                                   t.minute, t.second);
    // Trailing zeros are trimmed, so 123456000 ns prints as ".123456"; a non-zero value always
    // keeps at least one digit, which ends the loop.
    if (t.nanosecond != 0) {
        std::string fraction = fmt::format("{:09}", t.nanosecond);
        while (fraction.back() == '0') fraction.pop_back();
        text.push_back('.');
        text.append(fraction);
    }
    // Split into whole seconds and a nine-digit fraction: 1234567 ns gives "m=+0.001234567".
    const auto monotonic = sinceStart.count();
    fmt::format_to(std::back_inserter(text), " {} {} m=+{}.{:09}", clock::numericOffset(t.offsetSeconds),
                   t.zoneAbbreviation, monotonic / 1000000000, monotonic % 1000000000);
    return text;
}

Status createLog(std::string_view filename, bool silentConsole) {
    const std::string path(filename);
    // The old file is removed so the log starts empty, since the file is opened for append.
    if (files::exists(path)) {
        if (auto removed = files::remove(path); !removed) {
            return fail(Error(fmt::format("can't remove a file '{}': {}", path, removed.error().message()),
                              std::move(removed.error())));
        }
    }
    const std::string dir = files::directoryPart(path);
    // A bare filename has directory ".", which is never created.
    if (dir != "." && files::definitelyMissing(dir)) {
        if (auto made = files::makeDirectory(dir); !made) {
            return fail(Error(fmt::format("can't create a folder '{}': {}", dir, made.error().message()),
                              std::move(made.error())));
        }
    }
    auto opened = files::createForAppend(path);
    if (!opened) {
        return fail(Error(fmt::format("can't create a file '{}': {}", path, opened.error().message()),
                          std::move(opened.error())));
    }
    // Attached only once the file is open, so the earlier failures return with the log untouched.
    attach(*opened, path, silentConsole);
    println("Log created at", currentTimeText());
    return {};
}

void check(const Error& error) {
    // Set before the line is written, so the window's title shows the failure while the process
    // ends.
    progress::setStage(progress::Stage::failed);
    writeFatalLine("Critical error: " + error.message() + "\n");
    // Nothing is buffered by the log, so nothing is lost by leaving at once.
    ending::endProcess(1);
}

void check(const Status& status) {
    if (status) return;
    check(status.error());
}

}  // namespace hostedby::runlog
