#pragma once

// The run log: one per process. Every message of the program goes through
// its two write operations. It starts on standard error with a date-and-time
// prefix; createLog() points it at "logfile.log" (and standard output first,
// unless quiet) with no prefix. Each finished line is built outside the lock
// and handed to each destination in one write call under the lock, so lines
// never interleave and standard output and the file get the same order.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"

namespace hostedby::runlog {

// Creates `filename` anew and points the run log at it (and at standard
// output first unless `silentConsole`). Errors: "can't remove a file '%s': %v",
// "can't create a folder '%s': %v", "can't create a file '%s': %v"; the log
// then stays as it was.
Status createLog(std::string_view filename, bool silentConsole);

// The formatted line: a line feed is added only when `text` lacks one.
void writeLine(std::string_view text);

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

// The fatal check: with an error, writes "Critical error: " and its message
// as a plain line and ends the process with exit code 1.
void check(const Status& status);
void check(const Error& error);

// The current time as the first line of the log shows it:
// "2026-12-16 03:31:27.123456 +0000 UTC m=+0.001234567".
std::string currentTimeText();

}  // namespace hostedby::runlog
