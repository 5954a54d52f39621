// Whether the console is the program's alone, the one case where it asks
// for Enter before it ends: a window that Explorer opened for it.

#include "driver/ending.h"

#include <gtest/gtest.h>

namespace hostedby {
namespace {

// Of the sixteen cases only the first two expect true: one process on the console, both standard
// streams on it, a desktop someone sees, not quiet, and either a visible window or a
// pseudo-console.
TEST(Ending, ConsoleOfItsOwnOnlyWhenNothingElseSharesOrRedirectsIt) {
    // Each case pairs the facts and the quiet flag with the expected answer; the title names the
    // launch it stands for and is printed when its check fails.
    struct Case {
        const char* title;
        console::Facts facts;
        bool quiet;
        bool ours;
    };
    // Facts: processes on the console; standard input and output the
    // console; its window visible; a pseudo-console; a desktop someone sees.
    const auto facts = [](unsigned processes, bool in, bool out, bool visible, bool pseudo, bool seen) {
        // The six positional arguments follow the order of the comment above, so each case fits on
        // one line; swapping two bools would test another launch without any error.
        console::Facts f;
        f.processes = processes;
        f.inputIsConsole = in;
        f.outputIsConsole = out;
        f.windowVisible = visible;
        f.pseudoConsole = pseudo;
        f.seenDesktop = seen;
        return f;
    };
    // Cases that count zero processes but still have console streams expect false, so a count of
    // zero is never taken as a console of the program's own.
    const Case cases[] = {
        {"own console (Explorer)", facts(1, true, true, true, false, true), false, true},
        {"Windows Terminal as the default terminal: the program alone in its tab (Explorer)",
         facts(1, true, true, false, true, true), false, true},
        {"shared with a shell (cmd, PowerShell)", facts(2, true, true, true, false, true), false, false},
        {"shared with a shell and a pipe's other end", facts(3, true, true, true, false, true), false, false},
        {"Windows Terminal: a pseudo-console, hidden, shared with its shell", facts(2, true, true, false, true, true),
         false, false},
        {"a new hidden console of its own (a launcher)", facts(1, true, true, false, false, true), false, false},
        {"a visible console on a desktop no one sees (Task Scheduler, whether logged on or not)",
         facts(1, true, true, true, false, false), false, false},
        {"a pseudo-console on a desktop no one sees", facts(1, true, true, false, true, false), false, false},
        {"no console at all", facts(0, false, false, false, false, true), false, false},
        {"no process counted, console streams and window", facts(0, true, true, true, false, true), false, false},
        {"no process counted, a pseudo-console", facts(0, true, true, false, true, true), false, false},
        {"own console, standard input redirected", facts(1, false, true, true, false, true), false, false},
        {"own console, standard output redirected", facts(1, true, false, true, false, true), false, false},
        {"own console, both redirected", facts(1, false, false, true, false, true), false, false},
        {"own console, quiet build", facts(1, true, true, true, false, true), true, false},
        {"a tab of its own, quiet build", facts(1, true, true, false, true, true), true, false},
    };
    // EXPECT_EQ rather than an assertion, so every case runs even after one fails, and the
    // streamed title tells which one did.
    for (const auto& c : cases) EXPECT_EQ(ending::consoleIsOurs(c.facts, c.quiet), c.ours) << c.title;
}

}  // namespace
}  // namespace hostedby
