#pragma once

// How the process ends, whatever the way: after the report, after a fatal
// line, or after an interrupt. A console window that was opened for the
// program alone (a list dropped on hostedby.exe in Explorer) would close with
// the process and take the report with it: there the program asks for Enter
// first.

#include <chrono>

#include "common/console.h"

namespace hostedby::ending {

// True when the console belongs to the program alone and the user reads it:
// no other process shares it (a shell would), it has a window on the screen
// or is a terminal's tab (Windows Terminal's pseudo-console), on a desktop
// that someone sees (a hidden console of a run in the background would
// wait for ever), standard input and output are the console itself, and the
// build writes to it at all (not quiet).
bool consoleIsOurs(const console::Facts& facts, bool quiet);

// The process has written its last line of the log: endProcess() and
// endNow() say so first.
void lastLineWritten();
// Waits up to `patience` for lastLineWritten(); true when it came.
bool waitForLastLine(std::chrono::milliseconds patience);

// Ends the process with exit code `code`; first, when the console is the
// program's alone, writes "Press Enter to close this window." there (never to
// the log) and waits for Enter.
[[noreturn]] void endProcess(int code);

// Ends the process at once, without asking anything: the console is going
// away.
[[noreturn]] void endNow(int code);

// After the fatal line of a start without a list: how to use the program, on
// standard error, or in a console of its own as a word about dropping a list
// on it. Never in the log.
void showUsage();

}  // namespace hostedby::ending
