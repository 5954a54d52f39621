#pragma once

// Interrupts of a run: Ctrl+C and the like. The system's handler only
// records that one came; a thread of our own then hands each to the
// program's handler, in the order they came, where it may take locks, write
// and end the process.

#include <functional>
#include <string>

#include "common/error.h"

namespace hostedby::interrupt {

enum class Kind {
    // Ctrl+C, Ctrl+Break, SIGINT, SIGTERM, SIGHUP: the run may end in its
    // own time.
    stop,
    // The console window is being closed, or the user logs off or the
    // system shuts down (Windows): the process has a few seconds left.
    close,
};

struct Notice {
    int count = 0;     // 1 for the first interrupt of the process, 2 for the second, ...
    Kind kind = Kind::stop;
    int exitCode = 0;  // 128 + the signal's number on POSIX systems; 130 on Windows
    std::string name;  // "SIGINT", "Ctrl+C", "console window closed", ...
};

using Handler = std::function<void(const Notice&)>;

// From now on an interrupt no longer ends the process by itself: `handler`
// is called for it on a thread of its own. Call once, before any other thread
// is started (on POSIX systems the signals are then taken by that thread
// alone, so that no system call of a task is cut short by one). Signals
// that the process was started with ignored (nohup) stay ignored. Fails,
// changing nothing, when the thread cannot be started.
Status install(Handler handler);

}  // namespace hostedby::interrupt
