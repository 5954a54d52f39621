#pragma once

// The TLS glue of a QUIC connection, on GnuTLS through ngtcp2's helper: what
// a client's connections share (GnuTLS's credentials, and the certificate
// check's store that their handshakes fill, as a DNS-over-TLS context's
// store), and one connection's session: TLS 1.3 as QUIC wants it, the ALPN
// protocol offered and checked, SNI, the handshake's bytes both ways, and the
// server's chain handed to the one certificate check (certcheck.h), which
// OpenSSL runs. Another TLS library would replace this file, not edit the
// connection. Included by the connection alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "addresscheck/dns/trust/certcheck.h"
#include "common/error.h"

namespace hostedby::quic {

// Random bytes from the TLS library, for the connection's IDs and tokens;
// false when it has none.
bool randomBytes(std::span<std::uint8_t> out);

// What the sessions of one resolver client share.
class TlsContext {
public:
    // Reads the trust roots unless `verify` is false; fails as the trust
    // roots do, or "can't initialise GnuTLS: %s", "can't create a TLS
    // context: %s".
    static Result<std::unique_ptr<TlsContext>> create(bool verify, const std::string& extraAnchorsFile);
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ~TlsContext();

private:
    friend class TlsSession;
    TlsContext() = default;

    X509_STORE* _store = nullptr;
    gnutls_certificate_credentials_t _credentials = nullptr;
};

// The TLS session of one connection. It stays where it was made: GnuTLS
// and ngtcp2's helper hold its address.
class TlsSession {
public:
    TlsSession() = default;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    ~TlsSession();

    // A client session that offers `alpn` and has the server's chain
    // checked with `policy` (which must outlive it) against the context's
    // store, the host sent as SNI when it is a name. No 0-RTT. Errors:
    //   "tls handshake: can't set %s: %s"  (what, and GnuTLS's words)
    //   "tls handshake: can't set up the session for QUIC"
    Status setUp(const TlsContext& context, const certcheck::Policy& policy, const std::string& alpn);

    // The QUIC connection that runs the handshake, made with nativeHandle()
    // once the session is set up: ngtcp2's helper reaches it from the
    // session.
    void attach(ngtcp2_conn* conn) { _conn = conn; }
    gnutls_session_t nativeHandle() const { return _session; }

    // ngtcp2's recv_crypto_data: the handshake's bytes of `level` go to
    // GnuTLS, which goes on with the handshake, and ngtcp2 is told when it
    // completed. Returns ngtcp2's value: 0, or NGTCP2_ERR_CRYPTO (the alert
    // to send chosen, GnuTLS's code kept for tlsError()).
    int receiveCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, const std::uint8_t* data,
                          std::size_t length) noexcept;

    // At the handshake's end: the server chose the protocol offered.
    // GnuTLS takes a server that names none; QUIC must not. Errors:
    // errors.h's alpnRefused().
    Status checkAlpn(const std::string& offered) const;
    // The alert a connection closes with when checkAlpn() failed.
    static constexpr std::uint8_t noApplicationProtocol = GNUTLS_A_NO_APPLICATION_PROTOCOL;

    // Why a handshake failed, for errors.h's handshakeFailed(): the
    // certificate check's words when it refused the server's chain, and
    // GnuTLS's code (0 for none).
    const std::optional<Error>& certificateFailure() const { return _certificateFailure; }
    int tlsError() const { return _tlsError; }

private:
    static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref);
    static int verifyPeer(gnutls_session_t session) noexcept;

    gnutls_session_t _session = nullptr;
    ngtcp2_crypto_conn_ref _ref{};
    ngtcp2_conn* _conn = nullptr;
    const certcheck::Policy* _policy = nullptr;
    X509_STORE* _store = nullptr;
    std::optional<Error> _certificateFailure;
    int _tlsError = 0;
};

}  // namespace hostedby::quic
