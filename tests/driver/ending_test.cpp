// Whether the console is the program's alone, the one case where it asks
// for Enter before it ends: a window that Explorer opened for it.

#include "driver/ending.h"

#include <gtest/gtest.h>

namespace hostedby {
namespace {

TEST(Ending, ConsoleOfItsOwnOnlyWhenNothingElseSharesOrRedirectsIt) {
    struct Case {
        const char* title;
        console::Facts facts;
        bool quiet;
        bool ours;
    };
    // Facts: processes on the console, standard input and output the
    // console, its window visible.
    const Case cases[] = {
        {"own console (Explorer)", {1, true, true, true}, false, true},
        {"shared with a shell (cmd, PowerShell)", {2, true, true, true}, false, false},
        {"shared with a shell and a pipe's other end", {3, true, true, true}, false, false},
        {"Windows Terminal: a pseudo-console, hidden, shared with its shell", {2, true, true, false}, false, false},
        {"Windows Terminal running the program alone in a tab", {1, true, true, false}, false, false},
        {"a new hidden console of its own (Task Scheduler, a launcher)", {1, true, true, false}, false, false},
        {"no console at all", {0, false, false, false}, false, false},
        {"no process counted, console streams and window", {0, true, true, true}, false, false},
        {"own console, standard input redirected", {1, false, true, true}, false, false},
        {"own console, standard output redirected", {1, true, false, true}, false, false},
        {"own console, both redirected", {1, false, false, true}, false, false},
        {"own console, quiet build", {1, true, true, true}, true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ending::consoleIsOurs(c.facts, c.quiet), c.ours) << c.title;
}

}  // namespace
}  // namespace hostedby
