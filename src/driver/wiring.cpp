#include "driver/wiring.h"

#include "driver/settings.h"

namespace hostedby {

namespace {

whois::Client& whoisClientSlot() {
    static whois::Client client(whoisConfigFromSettings(std::chrono::seconds(settings::_timeout), settings::_dialer));
    return client;
}

}  // namespace

DohConfig dohConfigFromSettings() {
    // Made in place, the address included: a default one would parse an empty text first.
    return DohConfig{
        .resolver = ResolverAddress(std::string(settings::_resolver)),
        .ipv = settings::_ipv,
        .attemptsLookup = settings::_attemptsLookup,
        .client = {.timeout = std::chrono::seconds(settings::_timeout),
                   .skipVerify = settings::_skipVerify,
                   .caFile = std::string(settings::_caFile),
                   .resolveHost = {}},
    };
}

whois::ClientConfig whoisConfigFromSettings(std::chrono::milliseconds queryTimeout, const net::Dialer& dialer) {
    whois::ClientConfig config;
    config.queryTimeout = queryTimeout;
    config.rootHost = settings::_whoisRoot;
    config.arinHost = settings::_whoisArin;
    config.connect = whois::dialerConnector(dialer);
    config.holdOff = std::chrono::seconds(settings::_whoisHoldOff);
    config.reuse = settings::_whoisReuse;
    return config;
}

void configureWhoisClient(std::chrono::seconds queryTimeout, const net::Dialer& dialer) {
    whoisClientSlot() = whois::Client(whoisConfigFromSettings(queryTimeout, dialer));
}

const whois::Client& whoisClient() { return whoisClientSlot(); }

const DohConfig& dohConfig() {
    static const DohConfig config = dohConfigFromSettings();
    return config;
}

Result<dnsResponse> dnsLookup(std::string_view addrToResolve) { return dnsLookup(addrToResolve, dohConfig()); }

Result<std::string> doWhoisIPSearchLine(std::string_view ipToWhois, std::string_view lineToSearch) {
    return doWhoisIPSearchLine(whoisClient(), settings::_attemptsWhois, ipToWhois, lineToSearch);
}

std::string returnSingularIP(const dnsResponse& response) { return returnSingularIP(response, settings::_ipv); }

const AddressCheck& settingsAddressCheck() {
    static const AddressCheck check{
        [](std::string_view name) { return dnsLookup(name); },
        [](std::string_view ip, std::string_view line) { return doWhoisIPSearchLine(ip, line); },
        settings::_ipv,
        std::string(settings::_lineToSearch),
    };
    return check;
}

bool inspectAddress(const std::string& name) { return inspectAddress(settingsAddressCheck(), name); }

}  // namespace hostedby
