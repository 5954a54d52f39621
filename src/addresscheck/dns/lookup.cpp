#include "addresscheck/dns/lookup.h"

#include <utility>

#include <fmt/format.h>

#include "addresscheck/dns/plain.h"
#include "addresscheck/dns/address.h"

namespace hostedby {

namespace {

// The DNS-over-HTTPS client, which goes with the lookup that made it.
class HttpsResolverClient : public ResolverClient {
public:
    explicit HttpsResolverClient(std::unique_ptr<dohClient> client) : _client(std::move(client)) {}
    HttpsResolverClient(const HttpsResolverClient&) = delete;
    HttpsResolverClient& operator=(const HttpsResolverClient&) = delete;

    Result<dns::Message> exchangeQuery(const dns::Message& query) override { return _client->exchangeQuery(query); }

private:
    std::unique_ptr<dohClient> _client;
};

}  // namespace

Result<std::unique_ptr<ResolverClient>> createResolverClient(std::string_view address, DohClientSettings settings) {
    auto parsed = upstream::parse(address);
    if (!parsed) return fail(std::move(parsed.error()));
    switch (parsed->kind) {
        case upstream::Kind::https: {
            auto client = dohClient::create(std::move(*parsed), std::move(settings));
            if (!client) return fail(std::move(client.error()));
            return std::make_unique<HttpsResolverClient>(std::move(*client));
        }
        case upstream::Kind::tls:
        case upstream::Kind::tcp:
        case upstream::Kind::udp: {
            auto client = dnsClient::create(std::move(*parsed), std::move(settings));
            if (!client) return fail(std::move(client.error()));
            return std::unique_ptr<ResolverClient>(std::move(*client));
        }
        case upstream::Kind::quic:
            return fail("resolvers of kind quic are not built into this program: OpenSSL 3.0 has no QUIC interface");
        case upstream::Kind::h3:
            return fail("resolvers of kind h3 are not built into this program: libcurl 7.88 has no HTTP/3");
        case upstream::Kind::sdns:
            break;
    }
    // parse() gives a stamp the kind it names.
    return fail(fmt::format("unsupported url scheme: {}", parsed->scheme));
}

}  // namespace hostedby
