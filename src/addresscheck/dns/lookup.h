#pragma once

// The resolver client of a lookup, whatever kind of resolver the address
// names: DNS over HTTPS (dohClient), DNS over TLS, or plain DNS over TCP or
// UDP (dnsClient), each also from a DNS stamp. One client serves one lookup.

#include <memory>
#include <string_view>

#include "addresscheck/dns/wire.h"
#include "addresscheck/dns/https.h"
#include "common/error.h"

namespace hostedby {

class ResolverClient {
public:
    virtual ~ResolverClient() = default;
    // One attempt; the answer comes back with the query's ID. `query`
    // itself is never altered.
    virtual Result<dns::Message> exchangeQuery(const dns::Message& query) = 0;
};

// Checks the address and prepares the client; no network traffic. Errors as
// upstream::parse, and for the kinds that are not built in:
//   "resolvers of kind quic are not built into this program: OpenSSL 3.0 has no QUIC interface"
//   "resolvers of kind h3 are not built into this program: libcurl 7.88 has no HTTP/3"
Result<std::unique_ptr<ResolverClient>> createResolverClient(std::string_view address, DohClientSettings settings);

}  // namespace hostedby
