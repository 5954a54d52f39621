#pragma once

// The resolver client for DNS over HTTPS carried on HTTP/3 alone (h3://):
// one QUIC connection per attempt (quic.h, ALPN "h3"), HTTP/3 on it with
// nghttp3 (RFC 9114), and on that the very GET request and response checks
// of the https client (dohget.h), with its texts. The certificate is
// checked as for every other kind (certcheck.h). There is no fallback to
// HTTP/2: an https:// address is asked by the https client.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "addresscheck/dns/address/address.h"
#include "addresscheck/dns/clients/client.h"
#include "addresscheck/dns/transport/dohget.h"
#include "addresscheck/dns/transport/quic/connection.h"
#include "common/error.h"

namespace hostedby {

namespace h3 {

// HTTP/3's code for no error (RFC 9114 section 8.1), which the client
// closes its connections with.
inline constexpr std::uint64_t noError = 0x100;

// "H3_REQUEST_CANCELLED", "QPACK_DECOMPRESSION_FAILED" and so on; empty for
// a code neither defines.
std::string_view errorName(std::uint64_t code);

// The most the fields of the response's head may hold, names and values:
// far more than a resolver's answer carries.
inline constexpr std::size_t maxHeadBytes = 16384;

// What the client makes of the response on the request stream, fed as
// HTTP/3 hands it over: each head (a field at a time; interim 1xx heads
// before the final one), the body in pieces of any size, then the
// stream's end. The body of a 200 response is kept up to
// doh::maxBodySize; any other body is passed over, unkept. Its errors:
//   "h3: the response's head holds more than %d bytes of fields"
//   "h3: a response head without a status"
//   "h3: the response's status %q is not a number from 100 to 599"
//   "h3: body bytes before the response's head"
//   "h3: the response stream ended before the response's head"
//   doh::bodyTooLong()
// After an error, or the end, nothing more is taken.
class ResponseReader {
public:
    Status beginHead();
    Status field(std::string_view name, std::string_view value);
    Status endHead();
    Status body(std::span<const std::uint8_t> data);
    Status end();

    // The stream ended after a final head, and nothing went wrong.
    bool complete() const { return _complete; }
    // The head of the final response (not 1xx) arrived.
    bool finalHeadReceived() const { return _finalHead; }
    long status() const { return _status; }
    // The kept body (of a 200 response).
    const std::string& keptBody() const { return _body; }
    // The body bytes of the final response so far, kept or not.
    std::size_t bodyBytes() const { return _bodyBytes; }

private:
    Status failWith(Error error);

    bool _inHead = false;
    std::size_t _headBytes = 0;
    long _headStatus = 0;
    bool _statusSeen = false;
    bool _finalHead = false;
    long _status = 0;
    std::string _body;
    std::size_t _bodyBytes = 0;
    bool _complete = false;
    bool _failed = false;
};

}  // namespace h3

class h3Client : public ResolverClient {
public:
    // `address` of kind h3. No network traffic; reads the trust roots
    // unless the certificate is not checked.
    static Result<std::unique_ptr<h3Client>> create(upstream::Address address, DohClientSettings settings);

    // One attempt, one connection. Errors, with the https client's words:
    //   "failed to init http client: initializing http transport: bootstrapping %s: %w"
    //                                      the host name resolves to nothing
    //   "packing message: %w"              the query cannot be encoded
    //   "requesting %s: %w"                from the handshake to the response's
    //                                      head: quic.h's texts (one line per
    //                                      address tried when no handshake
    //                                      completed); "h3: sending the request
    //                                      (%d of %d bytes sent): %w" (a server
    //                                      that gave the request's stream no
    //                                      room), "h3: waiting for the
    //                                      response: %w" and "h3: the response's
    //                                      head did not end (%d bytes of its
    //                                      stream came): %w" (the time-out);
    //                                      ResponseReader's; and the ones below
    //   "reading %s: %w"                   the same after the head came: "h3: the
    //                                      response's body did not end (%d bytes
    //                                      of it came): %w", doh::bodyTooLong()
    //     where the server may have "reset the request stream with error %#x (%s)",
    //     sent a response that breaks HTTP/3's rules for a message ("h3: the
    //     server's response broke HTTP/3's rules for a message: the request
    //     stream is reset with error %#x (%s)", H3_MESSAGE_ERROR),
    //     sent "GOAWAY before the answer (...)", closed the connection (quic.h,
    //     with HTTP/3's code and name), or "broke HTTP/3 (%s): closing the
    //     connection with error %#x (%s)" (nghttp3's name for the rule, and
    //     the code it calls for)
    //   and doh::answerOf's: "expected status 200, got %d from %s", "unpacking
    //   response from %s: body is %s: %w", "dns: id mismatch".
    // %s is the shown address. A time-out writes the https client's ERROR line.
    Result<dns::Message> exchangeQuery(const dns::Message& query) override;

    const std::string& shownAddress() const { return _shown; }

private:
    h3Client(upstream::Address address, DohClientSettings settings, std::unique_ptr<quic::Context> quic);

    upstream::Address _address;
    std::string _shown;
    std::string _authorization;
    std::uint16_t _port = 0;
    DohClientSettings _settings;
    std::unique_ptr<quic::Context> _quic;
};

}  // namespace hostedby
