#pragma once

// The resolver client for DNS over QUIC (RFC 9250): one QUIC connection per
// attempt (connection.h), ALPN "doq", the query on its own stream with its
// two-byte length prefix and ID 0, then the stream's end; the answer is the
// length-prefixed message on the same stream, then the server's end of it,
// and must answer the query as over TLS (a response with the query's
// opcode, ID and question). The certificate is checked as for DNS over TLS.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addresscheck/dns/address/address.h"
#include "addresscheck/dns/clients/client.h"
#include "addresscheck/dns/transport/quic/connection.h"
#include "common/error.h"

namespace hostedby {

namespace doq {

// DoQ's error codes (RFC 9250 section 8.4).
inline constexpr std::uint64_t noError = 0x0;
inline constexpr std::uint64_t internalError = 0x1;
inline constexpr std::uint64_t protocolError = 0x2;
inline constexpr std::uint64_t requestCancelled = 0x3;
inline constexpr std::uint64_t excessiveLoad = 0x4;
inline constexpr std::uint64_t unspecifiedError = 0x5;

// What the server may send on the answer's stream ahead of being read: the
// length prefix, the largest message, and a little slack beyond it.
inline constexpr std::uint64_t streamWindow = 2 + 65535 + 512;

// "DOQ_PROTOCOL_ERROR" and so on; empty for a code DoQ does not define.
std::string_view errorName(std::uint64_t code);

// What the client reads from the answer's stream: the two-byte length, the
// message, the server's end of the stream, and nothing else. Fed the
// stream's data in order as it arrives, in pieces of any size; holds at
// most the length prefix and the message (65,537 bytes). Its errors:
//   "doq: the stream ended after %d bytes, before the answer's length prefix"
//   "doq: the stream ended after %d of the %d bytes its length prefix promised"
//   "doq: %d bytes after the answer"
// ("1 byte" for one).
class AnswerReader {
public:
    // The next piece of the stream; `fin`: the stream ends after it. After
    // an error or the end nothing more is read.
    Status feed(std::span<const std::uint8_t> data, bool fin);
    // The whole message arrived and the stream ended right after it.
    bool complete() const { return _complete; }
    // The length prefix and every byte of the message arrived (the stream's
    // end may still be to come).
    bool messageArrived() const { return _prefixBytes == 2 && _message.size() == _length; }
    std::span<const std::uint8_t> message() const { return _message; }
    // The stream's bytes so far.
    std::size_t received() const { return _received; }

private:
    std::uint8_t _prefix[2] = {0, 0};
    std::size_t _prefixBytes = 0;
    std::size_t _length = 0;
    std::vector<std::uint8_t> _message;
    std::size_t _received = 0;
    bool _complete = false;
    bool _failed = false;
};

}  // namespace doq

class doqClient : public ResolverClient {
public:
    // `address` of kind quic. No network traffic; reads the trust roots
    // unless the certificate is not checked.
    static Result<std::unique_ptr<doqClient>> create(upstream::Address address, DohClientSettings settings);

    // Errors of an attempt:
    //   "packing message: %w"            the query cannot be encoded
    //   "bootstrapping %s: %w" ...       the server's host name resolves to nothing
    //   "exchanging with %s: %w"         anything from the handshake to the answer:
    //                                    connection.h's texts, one line per address tried
    //                                    when no handshake completed; the
    //                                    AnswerReader's; "doq: the server reset the
    //                                    stream with error %#x (%s)"; "doq: sending
    //                                    the query (%d of %d bytes sent): %w" (the
    //                                    server gave its stream no room for it);
    //                                    "doq: waiting for the answer: %w" (the
    //                                    socket's time-out);
    //                                    "doq: the answer came but the stream did not
    //                                    end: %w"; the codec's and the checks' texts as
    //                                    over TLS ("dns: id mismatch", ...)
    // %s is the shown address.
    Result<dns::Message> exchangeQuery(const dns::Message& query) override;

    const std::string& shownAddress() const { return _shown; }

private:
    doqClient(upstream::Address address, DohClientSettings settings, std::unique_ptr<quic::Context> quic);

    Result<dns::Message> exchange(const std::vector<net::IPAddress>& addresses, const dns::Message& sent,
                                  const std::vector<std::uint8_t>& framed);

    upstream::Address _address;
    std::string _shown;
    std::uint16_t _port = 0;
    DohClientSettings _settings;
    std::unique_ptr<quic::Context> _quic;
};

}  // namespace hostedby
