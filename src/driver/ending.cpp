#include "driver/ending.h"

#include <cstdlib>

#include "common/files.h"
#include "driver/settings.h"

namespace hostedby::ending {

bool consoleIsOurs(const console::Facts& facts, bool quiet) {
    return facts.processes == 1 && facts.inputIsConsole && facts.outputIsConsole && !quiet;
}

namespace {

bool ours() { return consoleIsOurs(console::facts(), settings::_quiet); }

}  // namespace

void endProcess(int code) {
    if (ours()) {
        console::write("\nPress Enter to close this window.");
        console::waitForEnter();
    }
    endNow(code);
}

void endNow(int code) {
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
