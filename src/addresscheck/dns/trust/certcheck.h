#pragma once

// The one check of a resolver's certificate, for every client that speaks
// TLS: the chain against the trust roots (trust.h), the server's host name
// or IP address against the certificate, and a DNS stamp's certificate
// hashes against the chain, with the words each failure gets. DNS over TLS
// runs it inside OpenSSL's handshake, DNS over HTTPS inside libcurl's (which
// checks the host name itself), and DNS over QUIC on the chain that the QUIC
// handshake hands over: OpenSSL is the one verifier of every kind.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "addresscheck/dns/address/stamp.h"
#include "common/error.h"

namespace hostedby::certcheck {

// SHA-256 of the DER form of `cert`'s to-be-signed part: what a stamp's
// hashes are made of.
stamp::CertHash tbsHash(X509* cert);

struct Policy {
    // True: the chain is not verified against the trust roots and the host
    // is not checked; the hashes still hold, against the certificates sent.
    bool skipVerify = false;
    // The server's host as the address names it: a name, checked against
    // the certificate's DNS names with one trailing dot dropped, or an IP
    // address, checked against its IP addresses. Empty: not checked here
    // (libcurl checks it itself).
    std::string host;
    // From a stamp: one certificate of the verified chain (or of those sent,
    // with skipVerify) must have one of these. Empty: no such check.
    std::vector<stamp::CertHash> hashes;
};

// Checks the chain that `ctx` holds, as OpenSSL hands it to a verify
// callback: initialised on the trust store with the server's certificate
// and the others it sent. Errors (and `ctx`'s error set for OpenSSL):
//   "certificate verify failed: %s"  OpenSSL's words for the check ("hostname
//                                    mismatch", "IP address mismatch", "unable
//                                    to get local issuer certificate", ...)
//   "no certificate of the chain matches the stamp's hashes"
Status check(const Policy& policy, X509_STORE_CTX* ctx);

// Checks a chain of DER certificates, the server's own first, as a
// handshake outside OpenSSL hands it over, on `store` (null with
// skipVerify) with the rules of a TLS client's handshake. Errors as check(),
// and "certificate verify failed: %s" when the server sent no certificate
// or one that does not parse.
Status checkChain(const Policy& policy, X509_STORE* store, std::span<const std::span<const std::uint8_t>> chain);

// A policy and what its last full handshake found, for OpenSSL's handshakes
// (install()). Lives as long as the context it is installed in.
struct HandshakeCheck {
    Policy policy;
    // Set when a handshake failed in the check: why, and whether it was
    // the stamp's hashes that no certificate matched.
    std::optional<Error> failure;
    bool hashMismatch = false;
};

// Makes every full handshake of connections made from `ctx` run check()
// with `state->policy` in place of OpenSSL's own verification, noting a
// failure in `state->failure`, and fail when it fails; with skipVerify and
// no hashes it leaves `ctx` alone. A resumed session was checked when it
// was made.
void install(SSL_CTX* ctx, HandshakeCheck* state);

// The server name a host sends as SNI: a name without one trailing dot (RFC
// 6066 section 3: "dns.example." names the host "dns.example"); empty for
// an IP address, which is not sent.
std::string serverNameFor(std::string_view host);

}  // namespace hostedby::certcheck
