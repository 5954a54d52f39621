#pragma once

// The resolver client for DNS over HTTPS (RFC 8484, GET form).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addresscheck/dns/clients/client.h"
#include "addresscheck/dns/message/wire.h"
#include "addresscheck/dns/transport/http.h"
#include "addresscheck/dns/address/address.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby {

// The resolver client of one lookup whose resolver is an https address:
// each call of dnsLookup makes one (createResolverClient) and lets it go
// when the call ends. It belongs to that call alone and must not
// be used from two threads: its HTTP clients take turns on one libcurl handle
// (doh::SharedEasyHandle), which is no more to be shared than the handle.
// Nothing needs closing: what it holds goes with it.
class dohClient {
public:
    // Checks the address and prepares the client; no network traffic.
    // Errors as upstream::parse, or one saying that a known kind of
    // resolver other than https is not built into this program.
    static Result<std::unique_ptr<dohClient>> create(std::string_view address, DohClientSettings settings);
    // The same for an address parsed already; one from a DNS stamp connects
    // to the stamp's address and requires one of its certificate hashes.
    static Result<std::unique_ptr<dohClient>> create(upstream::Address address, DohClientSettings settings);

    // One attempt: the query goes out with ID 0 and the answer comes back
    // with the query's ID. `query` itself is never altered.
    Result<dns::Message> exchangeQuery(const dns::Message& query);

    // The address as messages show it, with "xxxxx" for a password.
    const std::string& shownAddress() const { return _shown; }

    // Makes a new HTTP client (resolving the resolver's host when it is a
    // name) and puts it in the slot, replacing the one there.
    Status buildHTTPClient();

private:
    dohClient(upstream::Address address, DohClientSettings settings, doh::TlsSettings tls);

    Result<dns::Message> sendDoHRequest(doh::HttpClient& client, const dns::Message& query);

    upstream::Address _address;
    std::string _shown;
    std::string _authorization;
    DohClientSettings _settings;
    doh::TlsSettings _tls;

    std::unique_ptr<doh::HttpClient> _slot;
};

}  // namespace hostedby
