// The resolver address of a run, the resolver client for an address of any kind, and the DNS lookup that makes one
// client per call.

#include "addresscheck/dns/lookup.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/dns/address/address.h"
#include "addresscheck/dns/clients/doq.h"
#include "addresscheck/dns/clients/h3.h"
#include "addresscheck/dns/clients/https.h"
#include "addresscheck/dns/clients/plain.h"
#include "common/runlog.h"

namespace hostedby {

namespace {

// The resolver client of an https address: the DNS-over-HTTPS client, which goes with the lookup that made it.
class HttpsResolverClient : public ResolverClient {
public:
    // Adapts `dohClient`, which does not derive from `ResolverClient`, to that interface. Copies
    // are deleted because it owns the client alone.
    explicit HttpsResolverClient(std::unique_ptr<dohClient> client) : _client(std::move(client)) {}
    HttpsResolverClient(const HttpsResolverClient&) = delete;
    HttpsResolverClient& operator=(const HttpsResolverClient&) = delete;

    Result<dns::Message> exchangeQuery(const dns::Message& query) override { return _client->exchangeQuery(query); }

private:
    std::unique_ptr<dohClient> _client;
};

}  // namespace

// The text is parsed once, here. A bad address surfaces only when `createResolverClient` reads
// `parsed()`.
ResolverAddress::ResolverAddress(std::string text) : _text(std::move(text)), _parsed(upstream::parse(_text)) {}

Result<std::unique_ptr<ResolverClient>> createResolverClient(const ResolverAddress& address,
                                                            DohClientSettings settings) {
    // The client gets a copy of its own: the run's address serves every lookup, from any thread.
    auto parsed = address.parsed();
    // A parse error is returned as it is, once per client made.
    if (!parsed) return fail(std::move(parsed.error()));
    // Each kind goes to the client built for it. tls, tcp and udp share `dnsClient`.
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
        case upstream::Kind::quic: {
            auto client = doqClient::create(std::move(*parsed), std::move(settings));
            if (!client) return fail(std::move(client.error()));
            return std::unique_ptr<ResolverClient>(std::move(*client));
        }
        case upstream::Kind::h3: {
            auto client = h3Client::create(std::move(*parsed), std::move(settings));
            if (!client) return fail(std::move(client.error()));
            return std::unique_ptr<ResolverClient>(std::move(*client));
        }
        // An sdns kind breaks out to the error below, which names the scheme.
        case upstream::Kind::sdns:
            break;
    }
    // parse() gives a stamp the kind it names.
    return fail(fmt::format("unsupported url scheme: {}", parsed->scheme));
}

Result<std::unique_ptr<ResolverClient>> createResolverClient(std::string_view address, DohClientSettings settings) {
    // Builds a temporary `ResolverAddress`, so the text is parsed on every call.
    return createResolverClient(ResolverAddress(std::string(address)), std::move(settings));
}

Result<dnsResponse> dnsLookup(std::string_view addrToResolve, const DohConfig& config) {
    auto created = createResolverClient(config.resolver, config.client);
    if (!created) return fail(Error::wrap("can't create an upstream", std::move(created.error())));
    // The client goes, with everything it holds, on every way out.
    const std::unique_ptr<ResolverClient> client = std::move(*created);

    // One query serves every attempt. Each client puts its own ID on the wire and gives the answer
    // back with this query's ID.
    const dns::Message query = dns::buildQuery(dns::fullyQualified(addrToResolve), config.ipv);
    std::optional<dns::Message> answer;
    // The counter runs down from `attemptsLookup`, so 3 attempts log "attempt 3", "attempt 2" and
    // "attempt 1", and the failure at 1 returns at once. With zero or fewer attempts the loop
    // never runs.
    for (int counter = config.attemptsLookup; counter > 0; --counter) {
        auto exchanged = client->exchangeQuery(query);
        if (exchanged) {
            answer = std::move(*exchanged);
            break;
        }
        runlog::printf("Can't resolve '{}' (attempt {}): {}\n", addrToResolve, counter, exchanged.error().message());
        if (counter == 1) {
            return fail(Error(fmt::format("can't resolve '{}' (no attempts left): {}", addrToResolve,
                                          exchanged.error().message()),
                              std::move(exchanged.error())));
        }
    }

    // `reduceResponse` gets null only when the loop never ran.
    auto reduced = reduceResponse(answer ? &*answer : nullptr);
    if (!reduced) {
        ReduceError& failure = reduced.error();
        // An encoding failure reads as "can't marshal json"; every other kind reads as "can't
        // unmarshal json".
        const char* context =
            failure.kind == ReduceError::Kind::encoding ? "can't marshal json" : "can't unmarshal json";
        return fail(Error::wrap(context, std::move(failure.error)));
    }
    return std::move(*reduced);
}

}  // namespace hostedby
