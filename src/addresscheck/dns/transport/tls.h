#pragma once

// TLS for DNS over TLS (RFC 7858), with OpenSSL over a connected socket of
// the socket layer, whose deadlines bound every step. A context belongs to
// one resolver client: it holds the TLS settings and the newest session of
// its connections, so that a later connection of the same lookup resumes it.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "addresscheck/dns/trust/certcheck.h"
#include "addresscheck/dns/address/stamp.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby::dnstls {

struct Settings {
    bool skipVerify = false;
    // Trust anchors beyond the system's roots (PEM file); empty for none.
    std::string extraAnchorsFile;
    // The server's host: a name (sent as SNI, checked against the
    // certificate's DNS names; one trailing dot dropped for both) or an IP
    // address (checked against its IP addresses; no SNI).
    std::string serverName;
    // From a stamp: one certificate of the chain must have one of these.
    std::vector<stamp::CertHash> certHashes;
};

class Stream;

class Context {
public:
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    // TLS 1.2 to 1.3, the certificate checked against the same trust roots
    // as the HTTPS client's unless `skipVerify`. Fails when the trust
    // anchors file cannot be read.
    static Result<std::unique_ptr<Context>> create(Settings settings);

    // The handshake over `socket`, within its deadlines, resuming the newest
    // session kept. Errors: "tls handshake: %s" with OpenSSL's reason or,
    // when the certificate check failed, the check's (certcheck.h:
    // "certificate verify failed: hostname mismatch", "no certificate of the
    // chain matches the stamp's hashes"), or the socket's own (a deadline
    // passed).
    Result<std::unique_ptr<Stream>> connect(net::Socket socket);

private:
    Context() = default;
    static int onNewSession(SSL* ssl, SSL_SESSION* session);

    Settings _settings;
    SSL_CTX* _ctx = nullptr;
    SSL_SESSION* _session = nullptr;
    certcheck::HandshakeCheck _check;
};

// One TLS connection; closed (with a close_notify, if it can be sent at
// once) when it goes away.
class Stream {
public:
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    Status writeAll(std::string_view data);
    // Exactly `out.size()` bytes; "tls read: unexpected EOF" when the server
    // closes first.
    Status readFull(std::span<char> out);

private:
    friend class Context;
    Stream(net::Socket socket, SSL* ssl) : _socket(std::move(socket)), _ssl(ssl) {}

    // Waits as OpenSSL asks after a call that returned `result`; an error
    // when the call failed for good, or the socket's time-out when a
    // deadline has passed.
    Status settle(int result, std::string_view what);
    // The socket's time-out once its read or write deadline has passed, as
    // a write's when `what` is one ("write"), else as a read's.
    Status timeLeft(std::string_view what) const;
    // The socket BIO's callback: a read or write after its deadline fails.
    static long keepDeadlines(BIO* bio, int operation, const char* data, std::size_t length, int flags, long argl,
                              int result, std::size_t* processed) noexcept;

    net::Socket _socket;
    SSL* _ssl;
};

}  // namespace hostedby::dnstls
