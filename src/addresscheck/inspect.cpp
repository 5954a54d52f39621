#include "addresscheck/inspect.h"

#include "common/runlog.h"
#include "common/text.h"

namespace hostedby {

std::string returnSingularIP(const dnsResponse& response, int ipv) {
    for (const dnsAnswer& answer : response.Answer) {
        if (ipv == 4 && !answer.A.empty()) return answer.A;
        if (ipv == 6 && !answer.AAAA.empty()) return answer.AAAA;
    }
    return {};
}

bool inspectAddress(const AddressCheck& check, const std::string& name) {
    auto response = check.lookup(name);
    if (!response) {
        runlog::printf("Can't finish DNS lookup for '{}': {}\n", name, response.error().message());
        return false;
    }
    if (!response->Response || response->Zero) {
        runlog::printf("Response from DNS for '{}' doesn't contain IP\n", name);
        return false;
    }
    const std::string ip = returnSingularIP(*response, check.ipv);
    if (ip.empty()) {
        runlog::printf("No IP found for '{}'\n", name);
        return false;
    }
    // What blocking resolvers answer for a name they refuse: there is no
    // network owner to look up.
    if (ip == "0.0.0.0" || ip == "127.0.0.1") {
        runlog::printf("URL: {} IP: {} (not a valid IP, ad blockage?; skipping)\n", name, ip);
        return false;
    }
    runlog::printf("URL: {} IP: {}\n", name, ip);

    auto line = check.search(ip, check.lineToSearch);
    if (!line) {
        runlog::printf("Can't finish whois reading for '{}': {}\n", name, line.error().message());
        return false;
    }
    if (line->empty()) {
        runlog::printf("No mentions of '{}' found in whois record for '{}'\n", check.lineToSearch, name);
        return false;
    }
    // The line is the registry's text: written so that it cannot drive the
    // terminal that shows the log.
    runlog::printf("Mention of '{}' found in whois record for '{}': {}\n", check.lineToSearch, name,
                   text::terminalSafeLine(*line));
    return true;
}

}  // namespace hostedby
