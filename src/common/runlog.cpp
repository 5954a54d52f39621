#include "common/runlog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/clock.h"

namespace hostedby::runlog {

namespace {

// The one run log of the process. Before attach() it writes to standard
// error with a date-and-time prefix; afterwards to the log file, with
// standard output in front of it unless the console is silent.
struct State {
    // Held for both writes of a line. Timed, so that a process ending at
    // once can give up on a writer that is stuck (a console that does not
    // take its bytes).
    std::timed_mutex lock;
    files::Handle console = files::standardError();
    bool toConsole = true;
    // Held for the file's write alone, inside `lock`, so that a process
    // ending at once can still write the file while a writer is stuck on
    // standard output: that writer has written its file copy already.
    // A writer stuck in the file itself (a share that went away) must not
    // hold the ending for ever: the ending waits for it a while (lockWithin).
    std::mutex fileLock;
    files::Handle file;
    std::string fileName;
    // Set by the first write to the file that failed; the file gets nothing
    // after it, so that it never holds a line with lines missing before it.
    std::optional<Error> fileFailure;
    // Read before the lock is taken, since the prefix is built outside it.
    std::atomic<bool> prefixed = true;
    // The last lines: while `holding`, standard output's copies of the lines
    // (and standard error's of a fatal line, which comes after them) wait
    // here, under `lock`, for releaseConsole(). Set and read without the
    // lock: holdConsole() must not wait for a writer stuck on standard
    // output, nor releaseConsole() for a lock that an ending at once has
    // seized.
    std::atomic<bool> holding = false;
    std::string heldOutput;
    std::string heldError;
    // Set by releaseConsole(): every line is in the file.
    std::mutex releasedLock;
    std::condition_variable releasedChanged;
    bool released = false;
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

// Takes `m` if it comes free within `patience`. Tried again and again rather
// than waited for with a timed lock, whose taking ThreadSanitizer does not
// see (it then reports the unlock of a mutex nobody holds).
bool lockWithin(std::mutex& m, std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!m.try_lock()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Under the file's lock, taken at once or, with `patience`, given up when
// it is not free in that time.
void writeFile(State& s, const std::string& line,
               std::optional<std::chrono::milliseconds> patience = std::nullopt) {
    std::unique_lock guard(s.fileLock, std::defer_lock);
    if (!patience) {
        guard.lock();
    } else if (lockWithin(s.fileLock, *patience)) {
        guard = std::unique_lock(s.fileLock, std::adopt_lock);
    } else {
        return;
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

// Under the lock: one call per destination, the file first. A console that
// does not take its bytes (a pipe nobody reads) then holds the writer with
// the line already in the file; and a console that went away (a closed
// terminal, a reader that quit) costs the file nothing.
void writeLocked(State& s, const std::string& line) {
    writeFile(s, line);
    if (!s.toConsole) return;
    if (s.holding) {
        s.heldOutput += line;
        return;
    }
    (void)files::write(s.console, "standard output", line);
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
    bool failed = false;
    {
        std::lock_guard fileGuard(s.fileLock);
        failed = s.fileFailure.has_value();
    }
    if (!failed) return;
    if (s.holding) {
        s.heldError += line;
        return;
    }
    (void)files::write(files::standardError(), "standard error", line);
}

void attach(files::Handle file, std::string fileName, bool silentConsole) {
    State& s = state();
    std::lock_guard guard(s.lock);
    std::lock_guard fileGuard(s.fileLock);
    if (s.file.valid()) files::close(s.file);
    s.file = file;
    s.fileName = std::move(fileName);
    s.fileFailure.reset();
    s.console = files::standardOutput();
    s.toConsole = !silentConsole;
    s.prefixed = false;
}

void holdConsole() { state().holding = true; }

void releaseConsole() {
    State& s = state();
    const auto inFile = [&s] {
        std::lock_guard guard(s.releasedLock);
        s.released = true;
        s.releasedChanged.notify_all();
    };
    if (!s.holding) {
        inFile();
        return;
    }
    // Under the lock, as any line: nothing else is written meanwhile.
    std::lock_guard guard(s.lock);
    s.holding = false;
    inFile();
    if (!s.heldOutput.empty()) (void)files::write(s.console, "standard output", s.heldOutput);
    if (!s.heldError.empty()) (void)files::write(files::standardError(), "standard error", s.heldError);
    s.heldOutput.clear();
    s.heldError.clear();
}

bool lastLinesInFile(std::chrono::milliseconds patience) {
    State& s = state();
    std::unique_lock guard(s.releasedLock);
    return s.releasedChanged.wait_for(guard, patience, [&s] { return s.released; });
}

bool seize(std::chrono::milliseconds patience) {
    return state().lock.try_lock_for(patience);
}

void writeAtEnd(std::string_view text, bool seized, std::chrono::milliseconds patience) {
    State& s = state();
    const std::string line = finishLine(text);
    writeFile(s, line, patience);
    if (!seized || !s.toConsole) return;
    // Standard output may be a pipe that is full and never read: it is
    // written on a thread of its own, so that the process can end without
    // it.
    struct Console {
        std::mutex lock;
        std::condition_variable done;
        bool written = false;
    };
    auto console = std::make_shared<Console>();
    try {
        std::thread([console, handle = s.console, line] {
            (void)files::write(handle, "standard output", line);
            std::lock_guard guard(console->lock);
            console->written = true;
            console->done.notify_all();
        }).detach();
    } catch (const std::exception&) {
        return;  // no thread to be had: the file has it
    }
    std::unique_lock guard(console->lock);
    console->done.wait_for(guard, patience, [&] { return console->written; });
}

std::optional<Error> fileFailure() {
    State& s = state();
    std::lock_guard guard(s.fileLock);
    return s.fileFailure;
}

}  // namespace hostedby::runlog
