#include "driver/startup.h"

#include <chrono>

#include "addresscheck/dns/transport/http.h"
#include "addresscheck/dns/trust/trust.h"
#include "addresscheck/dns/address/address.h"
#include "common/files.h"
#include "driver/ending.h"
#include "driver/logfile.h"
#include "driver/settings.h"
#include "driver/wiring.h"

namespace hostedby {

void startUp(int argc, char** argv) {
    runlog::check(runlog::createLog("logfile.log", settings::_quiet));
    const std::vector<std::string> arguments = files::commandLine(argc, argv);
    if (arguments.size() < 2) {
        runlog::writeFatalLine("Critical error: no arguments\n");
        ending::showUsage();
        ending::endProcess(1);
    }
    settings::_listName = arguments[1];

    const std::chrono::seconds timeout(settings::_timeout);
    settings::_dialer.connectTimeout = timeout;
    configureWhoisClient(timeout, settings::_dialer);

    // libcurl's global set-up is not safe to race with the first lookups of
    // the tasks: it runs here, alone, and a failure ends the run at once.
    if (auto ready = doh::globalInit(); !ready) {
        runlog::check(Error::wrap("can't set up the HTTPS client", std::move(ready.error())));
    }
    // The resolver address is parsed and checked here, once for the run;
    // every lookup takes it as it is. An address that does not parse is no
    // reason to stop: each lookup then fails with the reason, as it would
    // have anyway.
    const Result<upstream::Address>& address = dohConfig().resolver.parsed();
    // A resolver that speaks TLS gets its trust roots read here too
    // (indexing the system's bundle takes a while), not inside the first
    // handshakes, whose time-out it would eat into; plain DNS never needs
    // it. A store that cannot be built is no reason to stop either.
    if (!settings::_skipVerify && address &&
        (address->kind == upstream::Kind::https || address->kind == upstream::Kind::h3 ||
         address->kind == upstream::Kind::tls || address->kind == upstream::Kind::quic)) {
        (void)doh::trustRoots(std::string(settings::_caFile));
    }
}

}  // namespace hostedby
