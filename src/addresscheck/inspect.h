#pragma once

// Checking one name of the list: ask the resolver for its address, take the
// first one of the wanted family, skip what blocking resolvers answer with,
// and look for the marker in the whois record of that address. Each outcome
// is written to the run log.

#include <functional>
#include <string>
#include <string_view>

#include "addresscheck/dns/message/response.h"
#include "common/error.h"

namespace hostedby {

// The first A text (ipv 4) or AAAA text (ipv 6) of the answers that is not
// empty; empty when there is none, and always for another ipv.
std::string returnSingularIP(const dnsResponse& response, int ipv);

// The resolver and whois calls a check makes, and the two settings it reads,
// handed in by the caller so that the check reads no settings of its own and
// tests can run it against fakes.
struct AddressCheck {
    std::function<Result<dnsResponse>(std::string_view name)> lookup;
    std::function<Result<std::string>(std::string_view ip, std::string_view lineToSearch)> search;
    int ipv = 4;
    std::string lineToSearch;
};

// The check of one name: every outcome is written to the run log, and the
// result says whether the name's whois record mentions the marker. Failures
// of the lookup or the search are logged outcomes, not errors; what the
// caller sees thrown is a fault of the process (memory, say).
bool inspectAddress(const AddressCheck& check, const std::string& name);

}  // namespace hostedby
