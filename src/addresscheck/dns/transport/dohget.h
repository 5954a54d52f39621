#pragma once

// DNS over HTTPS in the GET form of RFC 8484, whatever HTTP carries it: the
// request of one query and what its response must be, with the words of
// each failure. The https client (libcurl: HTTP/2 or HTTP/1.1) and the h3
// client (HTTP/3 on the QUIC connection) both go through here, so that an
// address asks the same thing and judges the answer the same way over
// either.

#include <cstddef>
#include <string>
#include <string_view>

#include "addresscheck/dns/address/address.h"
#include "addresscheck/dns/message/wire.h"
#include "common/error.h"

namespace hostedby::doh {

// The most a 200 response's body may hold: the largest DNS message. The
// body is not read past it.
inline constexpr std::size_t maxBodySize = 65535;

// What is sent for one query: a GET without a body, "accept:
// application/dns-message" and no user agent.
struct GetRequest {
    // The path as a URL carries it (upstream::Address::requestPath), then
    // "?dns=" and the query in base64url without padding. The address's
    // own query string and fragment are not carried over.
    std::string target;
    // The host with its port written out, 443 included: the Host header of
    // HTTP/1.1, the authority of HTTP/2 and HTTP/3.
    std::string authority;
    // "Basic " and the address's user information in base64; empty when it
    // has none.
    std::string authorization;
};

// The Authorization value for `address`: empty without user information.
std::string basicAuthorization(const upstream::Address& address);

// The request for `query` exactly as given (its ID too: the clients send 0).
// Error: "packing message: %w" with the codec's ("dns: bad rdata").
Result<GetRequest> buildGetRequest(const upstream::Address& address, const dns::Message& query,
                                   std::string authorization);

// Where an HTTP exchange failed: the request could not be made, it could
// not be sent or got no final response head, or the body of the final
// response could not be read in full.
enum class Stage { create, send, read };

// The failure of an exchange with the resolver that messages show as
// `shown`, as the resolver client returns it: "creating http request to
// %s: %w", "requesting %s: %w" or "reading %s: %w" around `cause`. One that
// ran out of time also writes the run log's line
//   ERROR response received addr=SHOWN proto=tcp status="MESSAGE"
// (key=value fields, logfmt::value).
Error exchangeFailed(Stage stage, Error cause, const std::string& shown);

// "body longer than 65535 bytes, the most a DNS message holds": the cause
// of a read that stopped at maxBodySize.
Error bodyTooLong();

// The answer in a response that came whole. Errors:
//   "expected status 200, got %d from %s"       the body is not looked at; its
//                                                media type never is
//   "unpacking response from %s: body is %s: %w" the body's first bytes,
//                                                terminal-safe, and the codec's error
//   "dns: id mismatch"                          an ID other than 0
Result<dns::Message> answerOf(long status, std::string_view body, const std::string& shown);

}  // namespace hostedby::doh
