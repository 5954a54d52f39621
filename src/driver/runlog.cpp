#include "driver/runlog.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/clock.h"
#include "driver/files.h"

namespace hostedby::runlog {

namespace {

// The one run log of the process. Before createLog() it writes to standard
// error with a date-and-time prefix; afterwards to the log file, with
// standard output in front of it unless the console is silent.
struct State {
    std::mutex lock;
    files::Handle console = files::standardError();
    files::Handle file;
    bool toConsole = true;
    // Read before the lock is taken, since the prefix is built outside it.
    std::atomic<bool> prefixed = true;
};

State& state() {
    static State s;
    return s;
}

std::string startPrefix() {
    const clock::LocalTime t = clock::toLocal(std::chrono::system_clock::now());
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

std::string currentTimeText() {
    const clock::LocalTime t = clock::toLocal(std::chrono::system_clock::now());
    std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                                   t.minute, t.second);
    if (t.nanosecond != 0) {
        std::string fraction = fmt::format("{:09}", t.nanosecond);
        while (fraction.back() == '0') fraction.pop_back();
        text.push_back('.');
        text.append(fraction);
    }
    const int offset = t.offsetSeconds;
    const int absolute = offset < 0 ? -offset : offset;
    const auto monotonic = clock::sinceProcessStart().count();
    fmt::format_to(std::back_inserter(text), " {}{:02}{:02} {} m=+{}.{:09}", offset < 0 ? '-' : '+',
                   absolute / 3600, (absolute / 60) % 60, t.zoneAbbreviation, monotonic / 1000000000,
                   monotonic % 1000000000);
    return text;
}

void writeLine(std::string_view text) {
    State& s = state();
    // The line is finished before the lock is taken; only the writes happen
    // under it, one call per destination.
    std::string line;
    if (s.prefixed) line = startPrefix();
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');

    std::lock_guard guard(s.lock);
    if (s.toConsole) {
        // A console that went away (closed terminal, a reader that quit)
        // must not cost the log file its line: the file write happens
        // whatever became of this one.
        files::write(s.console, line);
    }
    if (s.file.valid()) files::write(s.file, line);
}

Status createLog(std::string_view filename, bool silentConsole) {
    const std::string path(filename);
    if (files::exists(path)) {
        if (auto removed = files::remove(path); !removed) {
            return fail(Error(fmt::format("can't remove a file '{}': {}", path, removed.error().message()),
                              std::move(removed.error())));
        }
    }
    const std::string dir = files::directoryPart(path);
    if (dir != "." && files::definitelyMissing(dir)) {
        if (auto made = files::makeDirectory(dir); !made) {
            return fail(Error(fmt::format("can't create a folder '{}': {}", dir, made.error().message()),
                              std::move(made.error())));
        }
    }
    auto opened = files::openForAppend(path);
    if (!opened) {
        return fail(Error(fmt::format("can't create a file '{}': {}", path, opened.error().message()),
                          std::move(opened.error())));
    }
    {
        State& s = state();
        std::lock_guard guard(s.lock);
        // A test may point the log somewhere else later; the previous file
        // is then closed. The program itself calls this once.
        if (s.file.valid()) files::close(s.file);
        s.file = *opened;
        s.console = files::standardOutput();
        s.toConsole = !silentConsole;
        s.prefixed = false;
    }
    println("Log created at", currentTimeText());
    return {};
}

void check(const Error& error) {
    println("Critical error:", error);
    // Nothing is buffered by the log, so nothing is lost by leaving at once.
    std::_Exit(1);
}

void check(const Status& status) {
    if (status) return;
    check(status.error());
}

}  // namespace hostedby::runlog
