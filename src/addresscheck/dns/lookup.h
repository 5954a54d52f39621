#pragma once

// A DNS lookup through the resolver: the client of whatever kind of resolver
// the address names (DNS over HTTPS, a dohClient; DNS over TLS, or plain DNS
// over TCP or UDP, a dnsClient; each also from a DNS stamp), up to the
// configured number of attempts through it, and the answer reduced to a
// dnsResponse. One client serves one lookup.

#include <memory>
#include <string>
#include <string_view>

#include "addresscheck/dns/client.h"
#include "addresscheck/dns/response.h"
#include "common/error.h"

namespace hostedby {

// Checks the address and prepares the client; no network traffic. Errors as
// upstream::parse, and for the kinds that are not built in:
//   "resolvers of kind quic are not built into this program: OpenSSL 3.0 has no QUIC interface"
//   "resolvers of kind h3 are not built into this program: libcurl 7.88 has no HTTP/3"
Result<std::unique_ptr<ResolverClient>> createResolverClient(std::string_view address, DohClientSettings settings);

// Everything dnsLookup reads.
struct DohConfig {
    std::string resolver;
    int ipv = 4;
    int attemptsLookup = 3;
    DohClientSettings client;
};

// Resolves `addrToResolve` through the resolver that `config` names.
Result<dnsResponse> dnsLookup(std::string_view addrToResolve, const DohConfig& config);

}  // namespace hostedby
