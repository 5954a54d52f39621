#pragma once

// The work done for one name: resolve it, pick and screen its address,
// search the address's whois record for the marker, and log every outcome.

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

// What a check calls on the way, so tests can put fakes in place of the
// resolver and the registries.
struct AddressCheck {
    std::function<Result<dnsResponse>(std::string_view name)> lookup;
    std::function<Result<std::string>(std::string_view ip, std::string_view lineToSearch)> search;
    int ipv = 4;
    std::string lineToSearch;
};

// The check as the program runs it: the real lookup and whois search, with
// the settings.
const AddressCheck& defaultAddressCheck();

// The task of the batch scheduler. It lowers `wg` once, on every way out, as
// its very last act; it appends `name` to `found` when the marker was found;
// it never ends the run.
void inspectAddress(const std::string& name, WaitGroup& wg, FoundList& found);
void inspectAddress(const AddressCheck& check, const std::string& name, WaitGroup& wg, FoundList& found);

}  // namespace hostedby
