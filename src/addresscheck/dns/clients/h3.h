#pragma once

// The resolver client for DNS over HTTPS carried on HTTP/3 alone (h3://):
// one QUIC connection per attempt (connection.h, ALPN "h3"), one HTTP/3
// exchange on it (exchange.h, nghttp3), and on that the very GET request and
// response checks of the https client (dohget.h), with its texts. The
// certificate is checked as for every other kind (certcheck.h). There is no
// fallback to HTTP/2: an https:// address is asked by the https client.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "addresscheck/dns/address/address.h"
#include "addresscheck/dns/clients/client.h"
#include "addresscheck/dns/transport/quic/connection.h"
#include "common/error.h"

namespace hostedby {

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
    //                                      head: connection.h's texts (one line per
    //                                      address tried when no handshake
    //                                      completed); "h3: sending the request
    //                                      (%d of %d bytes sent): %w" (a server
    //                                      that gave the request's stream no
    //                                      room), "h3: waiting for the
    //                                      response: %w" and "h3: the response's
    //                                      head did not end (%d bytes of its
    //                                      stream came): %w" (the time-out);
    //                                      the response's (response.h); and the
    //                                      ones below
    //   "reading %s: %w"                   the same after the head came: "h3: the
    //                                      response's body did not end (%d bytes
    //                                      of it came): %w", doh::bodyTooLong()
    //     where the server may have "reset the request stream with error %#x (%s)",
    //     sent a response that breaks HTTP/3's rules for a message ("h3: the
    //     server's response broke HTTP/3's rules for a message: the request
    //     stream is reset with error %#x (%s)", H3_MESSAGE_ERROR),
    //     sent "GOAWAY before the answer (...)", closed the connection (connection.h,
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
