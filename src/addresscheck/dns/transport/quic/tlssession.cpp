// The TLS glue of a QUIC connection: GnuTLS's credentials and session, set up for QUIC through ngtcp2's helper, and
// the server's chain handed to the certificate check of every resolver client.

#include "addresscheck/dns/transport/quic/tlssession.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "addresscheck/dns/transport/quic/errors.h"
#include "addresscheck/dns/trust/trust.h"

namespace hostedby::quic {

namespace {

// TLS 1.3 alone (QUIC has no other), with the ciphers and groups QUIC
// clients offer, and without the compatibility mode of TLS over TCP, whose
// change_cipher_spec messages QUIC forbids (RFC 9001 section 8.4).
constexpr const char* priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

Status globalInit() {
    // A static GnuTLS (Windows) has no constructor to do this; a shared one
    // counts the calls.
    static const int result = gnutls_global_init();
    if (result < 0) return fail(fmt::format("can't initialise GnuTLS: {}", gnutls_strerror(result)));
    return {};
}

Status setTo(int rv, std::string_view what) {
    if (rv >= 0) return {};
    return fail(fmt::format("tls handshake: can't set {}: {}", what, gnutls_strerror(rv)));
}

}  // namespace

bool randomBytes(std::span<std::uint8_t> out) { return gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) == 0; }

// ---- TlsContext.

Result<std::unique_ptr<TlsContext>> TlsContext::create(bool verify, const std::string& extraAnchorsFile) {
    if (auto s = globalInit(); !s) return fail(std::move(s.error()));
    std::unique_ptr<TlsContext> c(new TlsContext());
    if (verify) {
        // A store of the client's own, as a DNS-over-TLS context has: the
        // lookups of its handshakes fill it, the roots behind it are shared.
        auto store = doh::connectionStore(extraAnchorsFile);
        if (!store) return fail(std::move(store.error()));
        c->_store = *store;
    }
    if (const int rv = gnutls_certificate_allocate_credentials(&c->_credentials); rv != 0) {
        c->_credentials = nullptr;
        return fail(fmt::format("can't create a TLS context: {}", gnutls_strerror(rv)));
    }
    return c;
}

TlsContext::~TlsContext() {
    if (_credentials != nullptr) gnutls_certificate_free_credentials(_credentials);
    if (_store != nullptr) X509_STORE_free(_store);
}

// ---- TlsSession.

TlsSession::~TlsSession() {
    if (_session != nullptr) gnutls_deinit(_session);
}

Status TlsSession::setUp(const TlsContext& context, const certcheck::Policy& policy, const std::string& alpn) {
    _policy = &policy;
    _store = context._store;
    _ref.get_conn = &TlsSession::connOf;
    _ref.user_data = this;
    // No 0-RTT: nothing is sent before the handshake completes (a query
    // sent early could be replayed), so early data is not enabled.
    if (auto ok = setTo(gnutls_init(&_session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA), "up the session"); !ok) {
        _session = nullptr;
        return ok;
    }
    if (auto ok = setTo(gnutls_priority_set_direct(_session, priority, nullptr), "the priorities"); !ok) return ok;
    if (ngtcp2_crypto_gnutls_configure_client_session(_session) != 0) {
        return fail("tls handshake: can't set up the session for QUIC");
    }
    gnutls_session_set_ptr(_session, &_ref);
    if (auto ok = setTo(gnutls_credentials_set(_session, GNUTLS_CRD_CERTIFICATE, context._credentials),
                        "the credentials");
        !ok) {
        return ok;
    }
    gnutls_session_set_verify_function(_session, &TlsSession::verifyPeer);
    const gnutls_datum_t offered{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                 static_cast<unsigned int>(alpn.size())};
    if (auto ok = setTo(gnutls_alpn_set_protocols(_session, &offered, 1, GNUTLS_ALPN_MANDATORY), "the ALPN protocol");
        !ok) {
        return ok;
    }
    const std::string name = certcheck::serverNameFor(policy.host);
    if (!name.empty()) {
        if (auto ok = setTo(gnutls_server_name_set(_session, GNUTLS_NAME_DNS, name.data(), name.size()),
                            "the server name");
            !ok) {
            return ok;
        }
    }
    return {};
}

ngtcp2_conn* TlsSession::connOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsSession*>(ref->user_data)->_conn; }

// What ngtcp2's helper does with the handshake's bytes, keeping GnuTLS's
// code of a failure for the text.
int TlsSession::receiveCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, const std::uint8_t* data,
                                  std::size_t length) noexcept {
    if (length > 0) {
        const int rv = gnutls_handshake_write(_session, ngtcp2_crypto_gnutls_from_ngtcp2_level(level), data, length);
        if (rv != 0) {
            if (gnutls_error_is_fatal(rv) == 0) return 0;
            _tlsError = rv;
            gnutls_alert_send_appropriate(_session, rv);
            return NGTCP2_ERR_CRYPTO;
        }
    }
    if (ngtcp2_conn_get_handshake_completed(conn) == 0) {
        const int rv = gnutls_handshake(_session);
        if (rv < 0) {
            if (gnutls_error_is_fatal(rv) == 0) return 0;
            _tlsError = rv;
            gnutls_alert_send_appropriate(_session, rv);
            return NGTCP2_ERR_CRYPTO;
        }
        ngtcp2_conn_handshake_completed(conn);
    }
    return 0;
}

// The server's chain, as GnuTLS received it, goes to the one certificate
// check.
int TlsSession::verifyPeer(gnutls_session_t session) noexcept {
    auto* s = static_cast<TlsSession*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
    try {
        unsigned int count = 0;
        const gnutls_datum_t* sent = gnutls_certificate_get_peers(session, &count);
        std::vector<std::span<const std::uint8_t>> chain;
        for (unsigned int i = 0; sent != nullptr && i < count; ++i) chain.emplace_back(sent[i].data, sent[i].size);
        auto checked = certcheck::checkChain(*s->_policy, s->_store, chain);
        if (checked) return 0;
        s->_certificateFailure = std::move(checked.error());
    } catch (...) {
        s->_certificateFailure = Error("certificate verify failed: out of memory");
    }
    return GNUTLS_E_CERTIFICATE_ERROR;
}

Status TlsSession::checkAlpn(const std::string& offered) const {
    gnutls_datum_t chosen{};
    if (gnutls_alpn_get_selected_protocol(_session, &chosen) != 0 || chosen.size != offered.size() ||
        !std::equal(offered.begin(), offered.end(), chosen.data)) {
        return fail(alpnRefused(std::string_view(reinterpret_cast<const char*>(chosen.data), chosen.size), offered));
    }
    return {};
}

}  // namespace hostedby::quic
