#include "driver/startup.h"

#include <chrono>

#include "addresscheck/whois.h"
#include "driver/runlog.h"
#include "driver/settings.h"

namespace hostedby {

void startUp(int argc, char** argv) {
    runlog::check(runlog::createLog("logfile.log", settings::_quiet));
    if (argc < 2) runlog::check(Error("no arguments"));
    settings::_listName = argv[1];

    const std::chrono::seconds timeout(settings::_timeout);
    settings::_dialer.connectTimeout = timeout;
    whois::configureClient(timeout, settings::_dialer);
}

}  // namespace hostedby
