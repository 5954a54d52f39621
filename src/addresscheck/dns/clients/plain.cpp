// The resolver client for DNS over TLS and plain DNS over TCP and UDP.

#include "addresscheck/dns/clients/plain.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>


namespace hostedby {

namespace {

using Clock = net::Clock;

std::chrono::milliseconds until(Clock::time_point deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// The addresses in order, each connect limited by `connectTimeout` and by
// what is left before `deadline`; the first that connects is used. When
// all fail, the texts of all, one per line, in the order tried.
Result<net::Socket> connectFirst(const std::vector<net::IPAddress>& addresses, std::uint16_t port,
                                 std::chrono::milliseconds connectTimeout, Clock::time_point deadline) {
    if (addresses.empty()) return fail("no addresses");
    std::vector<Error> failures;
    for (const auto& address : addresses) {
        const auto left = until(deadline);
        if (left <= std::chrono::milliseconds::zero()) break;
        auto socket = net::connectTo(address, port, std::min(connectTimeout, left));
        if (socket) return socket;
        failures.push_back(std::move(socket.error()));
    }
    return fail(net::failedTries(std::move(failures)));
}

std::string framed(const std::vector<std::uint8_t>& wire) {
    std::string out;
    out.reserve(wire.size() + 2);
    out.push_back(static_cast<char>(wire.size() >> 8));
    out.push_back(static_cast<char>(wire.size() & 0xff));
    out.append(reinterpret_cast<const char*>(wire.data()), wire.size());
    return out;
}

std::span<const std::uint8_t> asBytes(std::string_view bytes) {
    return std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Result<dns::Message> headOfAnswerTo(const dns::Message& sent, std::string_view bytes) {
    return dns::decodeHeadOfAnswer(sent, asBytes(bytes));
}

Result<dns::Message> answerTo(const dns::Message& sent, std::string_view bytes) {
    return dns::decodeAnswer(sent, asBytes(bytes));
}

}  // namespace

dnsClient::dnsClient(upstream::Address address, DohClientSettings settings, std::unique_ptr<dnstls::Context> tls)
    : _address(std::move(address)), _shown(_address.shown()), _settings(std::move(settings)), _tls(std::move(tls)) {
    std::from_chars(_address.port.data(), _address.port.data() + _address.port.size(), _port);
    if (!_settings.resolveHost) _settings.resolveHost = net::resolveHost;
}

Result<std::unique_ptr<dnsClient>> dnsClient::create(upstream::Address address, DohClientSettings settings) {
    using upstream::Kind;
    if (address.kind != Kind::tls && address.kind != Kind::tcp && address.kind != Kind::udp) {
        return fail(fmt::format("resolvers of kind {} are not served by the plain DNS client",
                                upstream::kindName(address.kind)));
    }
    std::unique_ptr<dnstls::Context> tls;
    if (address.kind == Kind::tls) {
        auto context = dnstls::Context::create(
            dnstls::Settings{settings.skipVerify, settings.caFile, address.host, address.certHashes});
        if (!context) return fail(std::move(context.error()));
        tls = std::move(*context);
    }
    return std::unique_ptr<dnsClient>(new dnsClient(std::move(address), std::move(settings), std::move(tls)));
}

Result<dns::Message> dnsClient::exchangeQuery(const dns::Message& query) {
    // A new ID for every attempt, so that an answer to an earlier one can
    // never pass for the answer to this one.
    dns::Message sent = query;
    sent.id = dns::secureRandomId();
    auto wire = dns::encode(sent);
    if (!wire) return fail(Error::wrap("packing message", std::move(wire.error())));

    auto addresses = serverAddresses(_address, _settings);
    if (!addresses) return fail(std::move(addresses.error()));

    Result<dns::Message> answer = _address.kind == upstream::Kind::udp
                                      ? exchangeUDP(*addresses, sent, *wire)
                                      : exchangeStream(*addresses, sent, *wire, _address.kind == upstream::Kind::tls);
    if (!answer) {
        if (_address.kind == upstream::Kind::udp) return answer;
        return fail(Error::wrap(fmt::format("exchanging with {}", _shown), std::move(answer.error())));
    }
    answer->id = query.id;
    return answer;
}

Result<dns::Message> dnsClient::exchangeStream(const std::vector<net::IPAddress>& addresses, const dns::Message& sent,
                                               const std::vector<std::uint8_t>& wire, bool tls) {
    const auto deadline = Clock::now() + _settings.timeout;
    auto socket = connectFirst(addresses, _port, _settings.timeout, deadline);
    if (!socket) return fail(std::move(socket.error()));
    socket->setReadDeadline(deadline);
    socket->setWriteDeadline(deadline);

    std::array<char, 2> prefix{};
    std::string body;
    const auto readAnswer = [&](auto& stream) -> Status {
        if (auto s = stream.writeAll(framed(wire)); !s) return s;
        if (auto s = stream.readFull(prefix); !s) return s;
        body.resize(static_cast<std::size_t>(static_cast<unsigned char>(prefix[0]) << 8 |
                                             static_cast<unsigned char>(prefix[1])));
        return stream.readFull(body);
    };
    if (tls) {
        auto stream = _tls->connect(std::move(*socket));
        if (!stream) return fail(std::move(stream.error()));
        if (auto s = readAnswer(**stream); !s) return fail(std::move(s.error()));
    } else {
        if (auto s = readAnswer(*socket); !s) return fail(std::move(s.error()));
    }
    return answerTo(sent, body);
}

Result<dns::Message> dnsClient::exchangeUDP(const std::vector<net::IPAddress>& addresses, const dns::Message& sent,
                                            const std::vector<std::uint8_t>& wire) {
    const auto deadline = Clock::now() + _settings.timeout;
    const auto exchangeError = [&](Error&& e) { return fail(Error::wrap(fmt::format("exchanging with {}", _shown), std::move(e))); };
    if (addresses.empty()) return exchangeError(Error("no addresses"));

    // The first address that takes the query is the server; one that fails
    // at once (no route, say) gives way to the next.
    const std::string_view datagram(reinterpret_cast<const char*>(wire.data()), wire.size());
    std::optional<net::DatagramSocket> socket;
    const net::IPAddress* server = nullptr;
    std::string joined;
    for (const auto& address : addresses) {
        auto opened = net::DatagramSocket::open(address, _port);
        Status sentOk = opened ? opened->send(datagram, deadline) : Status(std::unexpected(std::move(opened.error())));
        if (sentOk) {
            socket = std::move(*opened);
            server = &address;
            break;
        }
        if (!joined.empty()) joined.push_back('\n');
        joined += sentOk.error().message();
    }
    if (!socket) return exchangeError(Error(std::move(joined)));

    int ignored = 0;
    for (;;) {
        auto datagram = socket->receive(deadline);
        if (!datagram) {
            if (ignored == 0) return exchangeError(std::move(datagram.error()));
            std::string message = fmt::format("{} ({} datagram{} that did not answer the query ignored)",
                                              datagram.error().message(), ignored, ignored == 1 ? "" : "s");
            return exchangeError(Error(std::move(message), std::move(datagram.error())));
        }
        // Only the server's own answer to this very query counts (RFC 5452):
        // anything else may be forged, and the wait goes on.
        if (datagram->source != *server || datagram->sourcePort != _port) {
            ++ignored;
            continue;
        }
        // The header and question decide whether this is the answer; a
        // truncated one may be cut anywhere after its question (RFC 2181
        // section 9), so the rest is read only when TC is clear.
        auto head = headOfAnswerTo(sent, datagram->bytes);
        if (!head) {
            ++ignored;
            continue;
        }
        if ((head->flags & dns::flagTC) == 0) {
            auto answer = dns::decode(asBytes(datagram->bytes));
            if (answer) return answer;
            ++ignored;
            continue;
        }
        // Cut short: the whole answer over TCP, from the same server.
        auto whole = exchangeStream({*server}, sent, wire, false);
        if (!whole) {
            return fail(Error::wrap(fmt::format("retrying {} over tcp after a truncated answer", _shown),
                                    std::move(whole.error())));
        }
        return whole;
    }
}

}  // namespace hostedby
