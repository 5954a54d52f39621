#pragma once

// The run log: one per process. Every message of the program goes through
// its two write operations. It starts on standard error with a date-and-time
// prefix; once the log file is open, start-up points it there (and at
// standard output too, unless quiet) with no prefix. Each finished line is
// built outside the lock and handed to each destination in one write call
// under the lock, the file first, so lines never interleave, standard output
// and the file get the same order, and a standard output that does not take
// its bytes never keeps a line from the file.

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/files.h"

namespace hostedby::runlog {

// The formatted line: a line feed is added only when `text` lacks one.
void writeLine(std::string_view text);

// A fatal line: written as writeLine() writes it and, once the log file has
// failed (fileFailure()), to standard error as well, so that it is seen
// where the notice of the failure went.
void writeFatalLine(std::string_view text);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
    writeLine(fmt::format(format, std::forward<Args>(args)...));
}

// The plain line: operands in their default form joined by single blanks,
// a line feed always added.
template <class... Args>
void println(const Args&... operands) {
    std::string text;
    bool first = true;
    auto add = [&](const auto& operand) {
        if (!first) text.push_back(' ');
        first = false;
        if constexpr (std::is_same_v<std::decay_t<decltype(operand)>, Error>) {
            text.append(operand.message());
        } else {
            fmt::format_to(std::back_inserter(text), "{}", operand);
        }
    };
    (add(operands), ...);
    text.push_back('\n');
    writeLine(text);
}

// Points the log at `file`, named `fileName` in messages (and at standard
// output first unless `silentConsole`), and switches the prefix off. A file
// the log pointed at before is closed; the program itself does this once.
void attach(files::Handle file, std::string fileName, bool silentConsole);

// For a process that ends at once: takes the log's lock for good, waiting
// up to `patience` for a line being written to be finished, so that nothing
// is written after what writeAtEnd() then writes, and no line is cut. False
// when the lock could not be had in time: its holder is stuck on standard
// output (a pipe nobody reads), with its line already in the file.
bool seize(std::chrono::milliseconds patience);
// Writes `text` (any number of whole lines) for a process that ends at
// once, after seize() returned `seized`. The file gets it whatever became of
// the seizure: the file is written before standard output, under a lock of
// its own, so a writer stuck on standard output no longer holds it; one
// stuck in the file itself is waited for `patience` at most, and then the
// text goes nowhere. When seized, standard output gets it too, if it takes
// it within `patience`: the process ends either way.
void writeAtEnd(std::string_view text, bool seized, std::chrono::milliseconds patience);
// The process's last lines. From holdConsole() on, each line goes to the
// file at once and is kept for standard output, which gets them all from
// releaseConsole(). A standard output that does not take its bytes (a pipe
// nobody reads, a paused terminal, a console in selection mode) then holds
// back neither the file nor the lines that follow, and an interrupt that
// ends the process while it is stuck leaves the file complete.
void holdConsole();
// Says that every line is in the file (lastLinesInFile()), then hands what
// was kept to standard output, for as long as that takes. With nothing kept
// it takes no lock: a process that ends at once has seized the log.
void releaseConsole();
// Waits up to `patience` for releaseConsole(): true when every line of the
// process has been handed to the file by then.
bool lastLinesInFile(std::chrono::milliseconds patience);
// Why the log file could not be written, from the first write to it that
// failed: "can't write to the log file 'NAME': write NAME: <reason>".
// Nothing is written to the file after that write; the log goes on to
// standard output, and one line ("Can't write ...", with the same words)
// went to standard error when it happened. Nothing while every write has
// succeeded.
std::optional<Error> fileFailure();

}  // namespace hostedby::runlog
