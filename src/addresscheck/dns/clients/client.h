#pragma once

// What every resolver client is and is made with: one attempt of a lookup
// at a time, and the settings that the lookup hands to the client of
// whatever kind the resolver address names.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "addresscheck/dns/address/address.h"
#include "addresscheck/dns/message/wire.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby {

// How the resolver's host name becomes addresses: the operating system's
// resolution by default; tests count or replace it.
using HostResolver = std::function<Result<std::vector<net::IPAddress>>(std::string_view host,
                                                                       std::chrono::milliseconds limit)>;

// What the resolver client is created with.
struct DohClientSettings {
    std::chrono::milliseconds timeout{2000};
    bool skipVerify = false;
    // Extra trust anchors (PEM) beside the system's roots; empty for none.
    std::string caFile;
    HostResolver resolveHost;  // empty: net::resolveHost
};

// A resolver client of any kind, as a lookup uses it (see lookup.h, which
// makes one for the address).
class ResolverClient {
public:
    virtual ~ResolverClient() = default;
    // One attempt; the answer comes back with the query's ID. `query`
    // itself is never altered.
    virtual Result<dns::Message> exchangeQuery(const dns::Message& query) = 0;
};

// Where a client that connects by itself (DNS over TLS or QUIC, plain DNS)
// goes for `address`: the stamp's address; the host when it is an IP
// address; otherwise the host resolved with `settings.resolveHost` within
// the time-out, in the order to try them (net::orderForDialing). Error:
// "bootstrapping %s: %w" (the shown address) around "dialing %q: %w" (host
// and port) around "resolving hostname: %w".
Result<std::vector<net::IPAddress>> serverAddresses(const upstream::Address& address,
                                                    const DohClientSettings& settings);

}  // namespace hostedby
