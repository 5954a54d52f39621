// The resolver client for DNS over HTTPS on HTTP/3: one exchange per attempt, on a QUIC connection of its own, told
// in the https client's words.

#include "addresscheck/dns/clients/h3.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/dns/transport/dohget.h"
#include "addresscheck/dns/transport/http3/exchange.h"

namespace hostedby {

namespace {

using Clock = net::Clock;

// Where an exchange that got as far as `exchange` went stands: before the
// final response's head it is still the request, after it the body.
doh::Stage stageOf(const h3::Exchange& exchange) {
    return exchange.reader().finalHeadReceived() ? doh::Stage::read : doh::Stage::send;
}

}  // namespace

h3Client::h3Client(upstream::Address address, DohClientSettings settings, std::unique_ptr<quic::Context> quic)
    : _address(std::move(address)),
      _shown(_address.shown()),
      _authorization(doh::basicAuthorization(_address)),
      _settings(std::move(settings)),
      _quic(std::move(quic)) {
    std::from_chars(_address.port.data(), _address.port.data() + _address.port.size(), _port);
}

Result<std::unique_ptr<h3Client>> h3Client::create(upstream::Address address, DohClientSettings settings) {
    if (address.kind != upstream::Kind::h3) {
        return fail(fmt::format("resolvers of kind {} are not served by the HTTP/3 client",
                                upstream::kindName(address.kind)));
    }
    quic::Settings q;
    q.alpn = "h3";
    q.certificate = certcheck::Policy{settings.skipVerify, address.host, address.certHashes};
    q.extraAnchorsFile = settings.caFile;
    // What the server may send ahead of being read: the client reads as it
    // comes and gives the credit back, so these only pace the server.
    q.maxStreamData = 2 * doh::maxBodySize;
    q.maxData = 4 * doh::maxBodySize;
    // The server's control and QPACK streams (RFC 9114 section 6.2), and
    // no request streams of its own.
    q.maxStreamsUni = 3;
    q.noErrorCode = h3::noError;
    auto context = quic::Context::create(std::move(q));
    if (!context) return fail(std::move(context.error()));
    return std::unique_ptr<h3Client>(new h3Client(std::move(address), std::move(settings), std::move(*context)));
}

Result<dns::Message> h3Client::exchangeQuery(const dns::Message& query) {
    auto addresses = serverAddresses(_address, _settings);
    if (!addresses) {
        return fail(Error::wrap("failed to init http client",
                                Error::wrap("initializing http transport", std::move(addresses.error()))));
    }
    dns::Message sent = query;
    sent.id = 0;
    auto request = doh::buildGetRequest(_address, sent, _authorization);
    if (!request) return fail(std::move(request.error()));

    // As the https client's exchange: the whole within the time-out, each
    // address's handshake too.
    const auto deadline = Clock::now() + _settings.timeout;
    std::unique_ptr<h3::Exchange> exchange;
    auto connection = _quic->connectFirst(
        *addresses, _port,
        [&]() -> quic::Application& {
            exchange = std::make_unique<h3::Exchange>(*request);
            return *exchange;
        },
        _settings.timeout, deadline);
    if (!connection) return fail(doh::exchangeFailed(doh::Stage::send, std::move(connection.error()), _shown));
    auto response = h3::responseOn(**connection, *exchange, deadline);
    if (!response) return fail(doh::exchangeFailed(stageOf(*exchange), std::move(response.error()), _shown));
    auto answer = doh::answerOf(response->status(), response->keptBody(), _shown);
    if (!answer) return fail(std::move(answer.error()));
    answer->id = query.id;
    return answer;
}

}  // namespace hostedby
