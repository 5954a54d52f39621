#pragma once

// Checking one name of the list: ask the resolver for its address, take the
// first one of the wanted family, skip what blocking resolvers answer with,
// and look for the marker in the whois record of that address. Each outcome
// is written to the run log.

#include <functional>
#include <string>
#include <string_view>

#include "addresscheck/dnsresponse.h"
#include "common/error.h"
#include "driver/scheduler.h"

namespace hostedby {

// The first A text (ipv 4) or AAAA text (ipv 6) of the answers that is not
// empty; empty when there is none, and always for another ipv.
std::string returnSingularIP(const dnsResponse& response, int ipv);
std::string returnSingularIP(const dnsResponse& response);  // with the setting _ipv

// The resolver and whois calls a check makes, kept replaceable so that tests
// can run a check against fakes.
struct AddressCheck {
    std::function<Result<dnsResponse>(std::string_view name)> lookup;
    std::function<Result<std::string>(std::string_view ip, std::string_view lineToSearch)> search;
    int ipv = 4;
    std::string lineToSearch;
};

// The real lookup and whois search, with the build-time settings.
const AddressCheck& defaultAddressCheck();

// One task of a batch. Whether it returns or throws, it completes `wg`
// exactly once, after its last log line and after adding `name` to `found`
// (which it does when the marker turns up). Failures end up in the log; none
// of them stops the run.
void inspectAddress(const std::string& name, WaitGroup& wg, FoundList& found);
void inspectAddress(const AddressCheck& check, const std::string& name, WaitGroup& wg, FoundList& found);

}  // namespace hostedby
