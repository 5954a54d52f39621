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
    // Timed, so that a process ending at once can give up on a writer that
    // is stuck (a console that does not take its bytes).
    std::timed_mutex lock;
    files::Handle console = files::standardError();
    files::Handle file;
    std::string fileName;
    // Set by the first write to the file that failed; the file gets nothing
    // after it, so that it never holds a line with lines missing before it.
    std::optional<Error> fileFailure;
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

std::string finishLine(std::string_view text) {
    std::string line;
    if (state().prefixed) line = startPrefix();
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

// Under the lock: one call per destination.
void writeLocked(State& s, const std::string& line) {
    if (s.toConsole) {
        // A console that went away (closed terminal, a reader that quit)
        // must not cost the log file its line: the file write happens
        // whatever became of this one.
        (void)files::write(s.console, "standard output", line);
    }
    if (!s.file.valid() || s.fileFailure) return;
    if (auto written = files::write(s.file, s.fileName, line); !written) {
        // The one notice of it, where the user looks for trouble; the run
        // ends with a fatal line once the report is written.
        const std::string notice =
            fmt::format("Can't write to the log file '{}': {}\n", s.fileName, written.error().message());
        (void)files::write(files::standardError(), "standard error", notice);
        s.fileFailure = Error::wrap(fmt::format("can't write to the log file '{}'", s.fileName),
                                    std::move(written.error()));
    }
}

}  // namespace

void writeLine(std::string_view text) {
    // The line is finished before the lock is taken; only the writes happen
    // under it.
    const std::string line = finishLine(text);
    State& s = state();
    std::lock_guard guard(s.lock);
    writeLocked(s, line);
}

void writeFatalLine(std::string_view text) {
    const std::string line = finishLine(text);
    State& s = state();
    std::lock_guard guard(s.lock);
    writeLocked(s, line);
    if (s.fileFailure) (void)files::write(files::standardError(), "standard error", line);
}

void attach(files::Handle file, std::string fileName, bool silentConsole) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (s.file.valid()) files::close(s.file);
    s.file = file;
    s.fileName = std::move(fileName);
    s.fileFailure.reset();
    s.console = files::standardOutput();
    s.toConsole = !silentConsole;
    s.prefixed = false;
}

bool seize(std::chrono::milliseconds patience) {
    return state().lock.try_lock_for(patience);
}

void writeSeized(std::string_view text) {
    writeLocked(state(), finishLine(text));
}

std::optional<Error> fileFailure() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.fileFailure;
}

}  // namespace hostedby::runlog
