// The resolver client for DNS over QUIC: the answer's stream as the client reads it, and one exchange per attempt
// on a QUIC connection of its own.

#include "addresscheck/dns/clients/doq.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace hostedby {

namespace doq {

std::string_view errorName(std::uint64_t code) {
    switch (code) {
        case noError: return "DOQ_NO_ERROR";
        case internalError: return "DOQ_INTERNAL_ERROR";
        case protocolError: return "DOQ_PROTOCOL_ERROR";
        case requestCancelled: return "DOQ_REQUEST_CANCELLED";
        case excessiveLoad: return "DOQ_EXCESSIVE_LOAD";
        case unspecifiedError: return "DOQ_UNSPECIFIED_ERROR";
        default: return {};
    }
}

namespace {

std::string bytes(std::size_t n) { return fmt::format("{} byte{}", n, n == 1 ? "" : "s"); }

}  // namespace

Status AnswerReader::feed(std::span<const std::uint8_t> data, bool fin) {
    if (_failed || _complete) return {};
    _received += data.size();
    std::size_t at = 0;
    while (_prefixBytes < 2 && at < data.size()) {
        _prefix[_prefixBytes++] = data[at++];
        if (_prefixBytes == 2) {
            _length = static_cast<std::size_t>(_prefix[0]) << 8 | _prefix[1];
            _message.reserve(_length);
        }
    }
    if (_prefixBytes == 2) {
        const std::size_t take = std::min(_length - _message.size(), data.size() - at);
        _message.insert(_message.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        if (at < data.size()) {
            _failed = true;
            return fail(fmt::format("doq: {} after the answer", bytes(data.size() - at)));
        }
    }
    if (!fin) return {};
    _failed = true;
    if (_prefixBytes < 2) {
        return fail(fmt::format("doq: the stream ended after {}, before the answer's length prefix", bytes(_received)));
    }
    if (_message.size() < _length) {
        return fail(fmt::format("doq: the stream ended after {} of the {} bytes its length prefix promised",
                                _message.size(), _length));
    }
    _failed = false;
    _complete = true;
    return {};
}

}  // namespace doq

namespace {

using Clock = net::Clock;

// One query on its own stream of one connection, and the answer read from it.
class Exchange : public quic::Application {
public:
    explicit Exchange(std::span<const std::uint8_t> framed) : _framed(framed) {}

    // The query goes out as soon as the handshake allows, with the stream's
    // end right after it.
    Status onHandshakeCompleted(quic::Connection& connection) override {
        _connection = &connection;
        auto stream = connection.openBidiStream();
        if (!stream) return fail(std::move(stream.error()));
        _stream = *stream;
        return connection.write(_stream, _framed, true);
    }

    Status onStreamData(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) override {
        if (stream != _stream) return {};
        auto fed = _reader.feed(data, fin);
        // A stream that breaks DoQ's framing is a protocol error (RFC 9250
        // section 4.3.3), and the connection says so when it closes.
        if (!fed && _connection != nullptr) _connection->closeWith(doq::protocolError);
        return fed;
    }

    Status onStreamReset(std::int64_t stream, std::uint64_t code) override {
        if (stream != _stream) return {};
        const std::string_view name = doq::errorName(code);
        return fail(fmt::format("doq: the server reset the stream with error {:#x} ({})", code,
                                name.empty() ? "unknown" : name));
    }

    std::string_view errorName(std::uint64_t code) const override { return doq::errorName(code); }

    const doq::AnswerReader& reader() const { return _reader; }
    std::int64_t stream() const { return _stream; }
    std::size_t querySize() const { return _framed.size(); }

private:
    std::span<const std::uint8_t> _framed;
    quic::Connection* _connection = nullptr;
    std::int64_t _stream = -1;
    doq::AnswerReader _reader;
};

// The answer to `sent` on a connection whose handshake completed.
Result<dns::Message> answerOn(quic::Connection& connection, const Exchange& exchange, const dns::Message& sent,
                              Clock::time_point deadline) {
    auto ran = connection.run([&exchange] { return exchange.reader().complete(); }, deadline);
    if (!ran) {
        if (!ran.error().isTimeout()) return fail(std::move(ran.error()));
        if (exchange.reader().messageArrived()) {
            connection.closeWith(doq::protocolError);
            return fail(Error::wrap("doq: the answer came but the stream did not end", std::move(ran.error())));
        }
        // A server that gives the query's stream no room holds the query
        // itself back: the answer was never asked for.
        if (const std::size_t left = connection.unsent(exchange.stream()); left > 0) {
            return fail(Error::wrap(fmt::format("doq: sending the query ({} of {} bytes sent)",
                                                exchange.querySize() - left, exchange.querySize()),
                                    std::move(ran.error())));
        }
        return fail(Error::wrap("doq: waiting for the answer", std::move(ran.error())));
    }
    auto answer = dns::decodeAnswer(sent, exchange.reader().message());
    // A message ID other than 0 breaks DoQ itself (RFC 9250 section 4.2.1).
    if (!answer && answer.error().has(ErrorCode::idMismatch)) connection.closeWith(doq::protocolError);
    return answer;
}

}  // namespace

doqClient::doqClient(upstream::Address address, DohClientSettings settings, std::unique_ptr<quic::Context> quic)
    : _address(std::move(address)), _shown(_address.shown()), _settings(std::move(settings)), _quic(std::move(quic)) {
    std::from_chars(_address.port.data(), _address.port.data() + _address.port.size(), _port);
}

Result<std::unique_ptr<doqClient>> doqClient::create(upstream::Address address, DohClientSettings settings) {
    if (address.kind != upstream::Kind::quic) {
        return fail(fmt::format("resolvers of kind {} are not served by the DNS-over-QUIC client",
                                upstream::kindName(address.kind)));
    }
    quic::Settings q;
    q.alpn = "doq";
    q.certificate = certcheck::Policy{settings.skipVerify, address.host, address.certHashes};
    q.extraAnchorsFile = settings.caFile;
    // The server sends one message with its length on the one stream: the
    // windows hold that and a little more, so flow control bounds what it
    // can make the client hold, while bytes sent after the largest answer
    // still reach the reader and are named as such, not as a breach of
    // flow control. It may open no stream of its own.
    q.maxStreamData = doq::streamWindow;
    q.maxData = doq::streamWindow;
    q.noErrorCode = doq::noError;
    auto context = quic::Context::create(std::move(q));
    if (!context) return fail(std::move(context.error()));
    return std::unique_ptr<doqClient>(new doqClient(std::move(address), std::move(settings), std::move(*context)));
}

Result<dns::Message> doqClient::exchangeQuery(const dns::Message& query) {
    // The ID is 0 on the wire (RFC 9250 section 4.2.1): the stream alone
    // tells which query an answer belongs to.
    dns::Message sent = query;
    sent.id = 0;
    auto wire = dns::encode(sent);
    if (!wire) return fail(Error::wrap("packing message", std::move(wire.error())));
    std::vector<std::uint8_t> framed;
    framed.reserve(wire->size() + 2);
    framed.push_back(static_cast<std::uint8_t>(wire->size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(wire->size() & 0xff));
    framed.insert(framed.end(), wire->begin(), wire->end());

    auto addresses = serverAddresses(_address, _settings);
    if (!addresses) return fail(std::move(addresses.error()));
    auto answer = exchange(*addresses, sent, framed);
    if (!answer) return fail(Error::wrap(fmt::format("exchanging with {}", _shown), std::move(answer.error())));
    answer->id = query.id;
    return answer;
}

Result<dns::Message> doqClient::exchange(const std::vector<net::IPAddress>& addresses, const dns::Message& sent,
                                         const std::vector<std::uint8_t>& framed) {
    // As a DNS-over-TLS exchange: the whole within the time-out, each
    // handshake too; the addresses in order until one completes it.
    const auto deadline = Clock::now() + _settings.timeout;
    std::unique_ptr<Exchange> exchange;
    auto connection = _quic->connectFirst(
        addresses, _port,
        [&]() -> quic::Application& {
            exchange = std::make_unique<Exchange>(framed);
            return *exchange;
        },
        _settings.timeout, deadline);
    if (!connection) return fail(std::move(connection.error()));
    return answerOn(**connection, *exchange, sent, deadline);
}

}  // namespace hostedby
