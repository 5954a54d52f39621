#include "common/runlog.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/clock.h"

namespace hostedby::runlog {

namespace {

// The one run log of the process. Before attach() it writes to standard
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

void attach(files::Handle file, bool silentConsole) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (s.file.valid()) files::close(s.file);
    s.file = file;
    s.console = files::standardOutput();
    s.toConsole = !silentConsole;
    s.prefixed = false;
}

}  // namespace hostedby::runlog
