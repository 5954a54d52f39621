// The resolver client for DNS over HTTPS: one GET exchange per attempt through the HTTPS client under it.

#include "addresscheck/dns/clients/https.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/dns/transport/dohget.h"
#include "addresscheck/dns/message/logfmt.h"

namespace hostedby {

// The initialiser list fills `_shown` from `_address` after the move, which works only because
// `_address` is declared before `_shown`. The authorization is worked out once here for every
// request. A missing `resolveHost` falls back to `net::resolveHost`, so `buildHTTPClient` can call
// it without checking.
dohClient::dohClient(upstream::Address address, DohClientSettings settings, doh::TlsSettings tls)
    : _address(std::move(address)), _shown(_address.shown()), _settings(std::move(settings)), _tls(std::move(tls)) {
    _authorization = doh::basicAuthorization(_address);
    if (!_settings.resolveHost) _settings.resolveHost = net::resolveHost;
}

// Errors from `upstream::parse` are passed on unchanged.
Result<std::unique_ptr<dohClient>> dohClient::create(std::string_view address, DohClientSettings settings) {
    auto parsed = upstream::parse(address);
    if (!parsed) return fail(parsed.error());
    return create(std::move(*parsed), std::move(settings));
}

Result<std::unique_ptr<dohClient>> dohClient::create(upstream::Address address, DohClientSettings settings) {
    if (address.kind != upstream::Kind::https) {
        return fail(fmt::format("resolvers of kind {} are not served by the DNS-over-HTTPS client",
                                upstream::kindName(address.kind)));
    }
    // One shared handle per client object: every HTTP client that `buildHTTPClient` makes later
    // gets it through `_tls`.
    auto shared = doh::newSharedEasyHandle();
    if (!shared) return fail(shared.error());
    doh::TlsSettings tls{settings.skipVerify, settings.caFile, std::move(*shared), address.certHashes};
    return std::unique_ptr<dohClient>(new dohClient(std::move(address), std::move(settings), std::move(tls)));
}

Status dohClient::buildHTTPClient() {
    // The old client is dropped first. If building then fails, the slot stays empty and the next
    // `exchangeQuery` builds afresh instead of reusing the client that failed.
    _slot.reset();
    doh::Connector connector;
    // The result of `from_chars` is not checked: a port text that does not parse leaves
    // `connector.port` at its default.
    std::from_chars(_address.port.data(), _address.port.data() + _address.port.size(), connector.port);
    connector.connectTimeout = _settings.timeout;
    // Addresses are chosen in this order: an address fixed by the parsed address, then a literal
    // IP taken as it is, and only then a lookup of the host name.
    if (_address.fixedAddress) {
        connector.addresses.push_back(*_address.fixedAddress);
    } else if (auto ip = net::parseIP(_address.host)) {
        connector.addresses.push_back(std::move(*ip));
    } else {
        auto resolved = _settings.resolveHost(_address.host, _settings.timeout);
        if (!resolved) {
            // Each wrap goes outside the last, so the text reads "initializing http transport:
            // bootstrapping <shown>: dialing <quoted host:port>: resolving hostname: <cause>".
            Error resolving = Error::wrap("resolving hostname", std::move(resolved.error()));
            Error dialing =
                Error::wrap(fmt::format("dialing {}", logfmt::quote(_address.hostPort())), std::move(resolving));
            Error bootstrapping = Error::wrap(fmt::format("bootstrapping {}", _shown), std::move(dialing));
            return fail(Error::wrap("initializing http transport", std::move(bootstrapping)));
        }
        connector.addresses = std::move(*resolved);
        net::orderForDialing(connector.addresses);
    }
    auto client = doh::HttpClient::create(_tls, std::move(connector), _settings.timeout);
    if (!client) return fail(Error::wrap("initializing http transport", std::move(client.error())));
    _slot = std::move(*client);
    return {};
}

Result<dns::Message> dohClient::exchangeQuery(const dns::Message& query) {
    // The copy leaves `query` untouched, and ID 0 goes on the wire.
    dns::Message copy = query;
    copy.id = 0;

    // This is decided before any build, so only a client kept from an earlier call gets the
    // repeats below. A fresh one has just one send.
    const bool reused = _slot != nullptr;
    if (!reused) {
        if (auto built = buildHTTPClient(); !built) {
            return fail(Error::wrap("failed to init http client", std::move(built.error())));
        }
    }

    auto answer = sendDoHRequest(*_slot, copy);
    // A reused client may hold a connection that went bad since it was
    // built: on a time-out, try up to twice more on fresh clients.
    for (int repeats = 0; reused && !answer && answer.error().isTimeout() && repeats < 2; ++repeats) {
        // At most two repeats, three sends in all, and only while each failure is a time-out.
        if (auto built = buildHTTPClient(); !built) {
            return fail(Error::wrap("failed to reset http client", std::move(built.error())));
        }
        answer = sendDoHRequest(*_slot, copy);
    }

    // After any failure the slot is rebuilt. If that rebuild fails too, both texts are joined and
    // the send's error stays the cause.
    if (!answer) {
        // The next attempt must not start from the client that failed.
        if (auto built = buildHTTPClient(); !built) {
            return fail(Error(fmt::format("returned: {}, deferred: {}", logfmt::quote(answer.error().message()),
                                          logfmt::quote(built.error().message())),
                              std::move(answer.error())));
        }
        return fail(std::move(answer.error()));
    }
    // The answer came back with ID 0; the caller's ID is put back.
    answer->id = query.id;
    return answer;
}

Result<dns::Message> dohClient::sendDoHRequest(doh::HttpClient& client, const dns::Message& query) {
    auto get = doh::buildGetRequest(_address, query, _authorization);
    if (!get) return fail(std::move(get.error()));
    doh::Request request;
    request.url = fmt::format("{}://{}{}", _address.scheme, get->authority, get->target);
    request.host = std::move(get->authority);
    request.authorization = std::move(get->authorization);

    auto response = client.get(request);
    // `exchangeFailed` turns the failure's stage into the text's context.
    if (!response) return fail(doh::exchangeFailed(response.error().stage, std::move(response.error().error), _shown));
    // `answerOf` checks the status, decodes the body and checks the ID.
    return doh::answerOf(response->status, response->body, _shown);
}

}  // namespace hostedby
