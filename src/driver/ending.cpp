#include "driver/ending.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "common/files.h"
#include "common/runlog.h"
#include "driver/progress.h"
#include "driver/settings.h"

namespace hostedby::ending {

bool consoleIsOurs(const console::Facts& facts, bool quiet) {
    return facts.processes == 1 && (facts.windowVisible || facts.pseudoConsole) && facts.seenDesktop &&
           facts.inputIsConsole && facts.outputIsConsole && !quiet;
}

namespace {

bool ours() { return consoleIsOurs(console::facts(), settings::_quiet); }

struct LastLine {
    std::mutex lock;
    std::condition_variable written;
    bool done = false;
};

LastLine& lastLine() {
    // Never destroyed: an interrupt's thread may wait on it while the
    // process ends.
    static LastLine& l = *new LastLine();
    return l;
}

}  // namespace

void lastLineWritten() {
    LastLine& l = lastLine();
    std::lock_guard guard(l.lock);
    l.done = true;
    l.written.notify_all();
}

bool waitForLastLine(std::chrono::milliseconds patience) {
    LastLine& l = lastLine();
    std::unique_lock guard(l.lock);
    return l.written.wait_for(guard, patience, [&] { return l.done; });
}

void endProcess(int code) {
    // The last lines are in the file already; standard output gets them
    // now, however long it takes to take them.
    runlog::releaseConsole();
    lastLineWritten();
    if (ours()) {
        progress::pressEnter();
        console::write("\nPress Enter to close this window.");
        console::waitForEnter();
    }
    endNow(code);
}

void endNow(int code) {
    lastLineWritten();
    // The window's title back, its bars gone; briefly, whatever the
    // terminal does.
    progress::finish();
    // Every line is already with the system (the log keeps no buffer). No
    // static destructors run: tasks may still be on their threads.
    std::_Exit(code);
}

void showUsage() {
    if (ours()) {
        console::write("\nTo check a list of domain names (a text file, one name per line), drop the file on "
                       "hostedby.exe, or run: hostedby LIST\n");
        return;
    }
    (void)files::write(files::standardError(), "standard error",
                       "Usage: hostedby LIST (LIST: a text file with one domain name per line)\n");
}

}  // namespace hostedby::ending
