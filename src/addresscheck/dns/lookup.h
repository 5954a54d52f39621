#pragma once

// A DNS lookup through the resolver: the client of whatever kind of resolver
// the address names (DNS over HTTPS, a dohClient; DNS over TLS, or plain DNS
// over TCP or UDP, a dnsClient; DNS over QUIC, a doqClient; each also from a
// DNS stamp), up to the
// configured number of attempts through it, and the answer reduced to a
// dnsResponse. One client serves one lookup; the address it is made from is
// parsed once per run (ResolverAddress), not per lookup.

#include <memory>
#include <string>
#include <string_view>

#include "addresscheck/dns/address/address.h"
#include "addresscheck/dns/clients/client.h"
#include "addresscheck/dns/message/response.h"
#include "common/error.h"

namespace hostedby {

// The resolver address of a run: the text as configured, parsed and checked
// once (start-up makes the run's one) and handed as it is to every lookup.
// A text that does not parse keeps parse's error, which every lookup then
// gives as its own, as it would if it had parsed the text itself.
class ResolverAddress {
public:
    // Parses `text` (upstream::parse); an empty one by default.
    ResolverAddress() : ResolverAddress(std::string()) {}
    explicit ResolverAddress(std::string text);

    // The text as configured.
    const std::string& text() const { return _text; }
    // The address, or why the text is none.
    const Result<upstream::Address>& parsed() const { return _parsed; }

private:
    std::string _text;
    Result<upstream::Address> _parsed;
};

// Prepares the client for the address; no network traffic, no parsing.
// Errors: the address's own (as upstream::parse), the client's, and for
// the kind that is not built in:
//   "resolvers of kind h3 are not built into this program: libcurl 7.88 has no HTTP/3"
Result<std::unique_ptr<ResolverClient>> createResolverClient(const ResolverAddress& address,
                                                            DohClientSettings settings);
// The same for an address as text, parsed here (for tests and tools that
// make one client).
Result<std::unique_ptr<ResolverClient>> createResolverClient(std::string_view address, DohClientSettings settings);

// Everything dnsLookup reads.
struct DohConfig {
    ResolverAddress resolver;
    int ipv = 4;
    int attemptsLookup = 3;
    DohClientSettings client;
};

// Resolves `addrToResolve` through the resolver that `config` names.
Result<dnsResponse> dnsLookup(std::string_view addrToResolve, const DohConfig& config);

}  // namespace hostedby
