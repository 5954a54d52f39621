#include "addresscheck/inspect.h"

#include "addresscheck/doh.h"
#include "addresscheck/whois.h"
#include "driver/runlog.h"
#include "driver/settings.h"

namespace hostedby {

std::string returnSingularIP(const dnsResponse& response, int ipv) {
    for (const dnsAnswer& answer : response.Answer) {
        if (ipv == 4 && !answer.A.empty()) return answer.A;
        if (ipv == 6 && !answer.AAAA.empty()) return answer.AAAA;
    }
    return {};
}

std::string returnSingularIP(const dnsResponse& response) { return returnSingularIP(response, settings::_ipv); }

const AddressCheck& defaultAddressCheck() {
    static const AddressCheck check{
        [](std::string_view name) { return dnsLookup(name); },
        [](std::string_view ip, std::string_view line) { return doWhoisIPSearchLine(ip, line); },
        settings::_ipv,
        std::string(settings::_lineToSearch),
    };
    return check;
}

void inspectAddress(const std::string& name, WaitGroup& wg, FoundList& found) {
    inspectAddress(defaultAddressCheck(), name, wg, found);
}

void inspectAddress(const AddressCheck& check, const std::string& name, WaitGroup& wg, FoundList& found) {
    // The first local, so the last destroyed: whatever way this function is
    // left, throws included, the batch's wait returns only after the log
    // lines and the append below are done.
    WaitGroup::Done done(wg);

    auto response = check.lookup(name);
    if (!response) {
        runlog::printf("Can't finish DNS lookup for '{}': {}\n", name, response.error().message());
        return;
    }
    if (!response->Response || response->Zero) {
        runlog::printf("Response from DNS for '{}' doesn't contain IP\n", name);
        return;
    }
    const std::string ip = returnSingularIP(*response, check.ipv);
    if (ip.empty()) {
        runlog::printf("No IP found for '{}'\n", name);
        return;
    }
    // What blocking resolvers answer for a name they refuse: there is no
    // network owner to look up.
    if (ip == "0.0.0.0" || ip == "127.0.0.1") {
        runlog::printf("URL: {} IP: {} (not a valid IP, ad blockage?; skipping)\n", name, ip);
        return;
    }
    runlog::printf("URL: {} IP: {}\n", name, ip);

    auto line = check.search(ip, check.lineToSearch);
    if (!line) {
        runlog::printf("Can't finish whois reading for '{}': {}\n", name, line.error().message());
        return;
    }
    if (line->empty()) {
        runlog::printf("No mentions of '{}' found in whois record for '{}'\n", check.lineToSearch, name);
        return;
    }
    runlog::printf("Mention of '{}' found in whois record for '{}': {}\n", check.lineToSearch, name, *line);
    found.append(name);
}

}  // namespace hostedby
