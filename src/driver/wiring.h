#pragma once

// The build-time settings put into the address check: the resolver client's
// configuration, the process-wide whois client and the check of one name.
// The address check itself reads no settings; these thin functions give it
// the program's.

#include <chrono>
#include <string>
#include <string_view>

#include "addresscheck/dns/message/response.h"
#include "addresscheck/dns/lookup.h"
#include "addresscheck/inspect.h"
#include "addresscheck/whois/client.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby {

DohConfig dohConfigFromSettings();
// The run's resolver configuration, made from the settings on the first
// call (start-up makes it, before any lookup): its address is parsed and
// checked there, once, and every lookup takes it as it is.
const DohConfig& dohConfig();
whois::ClientConfig whoisConfigFromSettings(std::chrono::milliseconds queryTimeout, const net::Dialer& dialer);

// Configures the process-wide whois client; start-up calls it once, before
// any search runs. Until then the client uses the build settings as they are.
void configureWhoisClient(std::chrono::seconds queryTimeout, const net::Dialer& dialer);
const whois::Client& whoisClient();

// The check of one name with the program's lookup, search and settings.
const AddressCheck& settingsAddressCheck();

Result<dnsResponse> dnsLookup(std::string_view addrToResolve);
Result<std::string> doWhoisIPSearchLine(std::string_view ipToWhois, std::string_view lineToSearch);
std::string returnSingularIP(const dnsResponse& response);
bool inspectAddress(const std::string& name);

}  // namespace hostedby
