// TLS for DNS over TLS, with OpenSSL: the context and one connection's handshake and I/O.

#include "addresscheck/dns/transport/tls.h"

#include <climits>

#include <fmt/format.h>
#include <openssl/err.h>

#include "addresscheck/dns/trust/trust.h"

namespace hostedby::dnstls {

namespace {

// OpenSSL's words for the newest error of this thread, the queue then
// emptied; `fallback` when it holds none.
std::string openSSLReason(std::string_view fallback) {
    unsigned long code = 0;
    for (unsigned long next = ERR_get_error(); next != 0; next = ERR_get_error()) code = next;
    if (code == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

// Keeps a copy of each new session of the context's connections, the newest
// replacing the one before: a copy, because OpenSSL marks a session that
// saw a fatal alert as not to be resumed, and a connection that fails after
// its handshake (a server that closes without answering) should not cost
// the next one its resumption. Nothing in it throws.
int Context::onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<Context*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (self == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy == nullptr) return 0;
    if (self->_session != nullptr) SSL_SESSION_free(self->_session);
    self->_session = copy;
    return 0;  // the session handed in stays OpenSSL's
}

Context::~Context() {
    if (_session != nullptr) SSL_SESSION_free(_session);
    if (_ctx != nullptr) SSL_CTX_free(_ctx);
}

Result<std::unique_ptr<Context>> Context::create(Settings settings) {
    std::unique_ptr<Context> c(new Context());
    c->_settings = std::move(settings);
    c->_ctx = SSL_CTX_new(TLS_client_method());
    if (c->_ctx == nullptr) return fail("can't create a TLS context: " + openSSLReason("out of memory"));
    SSL_CTX_set_min_proto_version(c->_ctx, TLS1_2_VERSION);
    SSL_CTX_set_app_data(c->_ctx, c.get());
    SSL_CTX_set_session_cache_mode(c->_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c->_ctx, &Context::onNewSession);
    if (!c->_settings.skipVerify) {
        // A store of the context's own, which belongs to one resolver
        // client as the context does: the lookups of its handshakes fill it,
        // while the roots behind it are shared and only read.
        auto store = doh::connectionStore(c->_settings.extraAnchorsFile);
        if (!store) return fail(std::move(store.error()));
        SSL_CTX_set_cert_store(c->_ctx, *store);
        SSL_CTX_set_verify(c->_ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(c->_ctx, SSL_VERIFY_NONE, nullptr);
    }
    c->_check.policy = certcheck::Policy{c->_settings.skipVerify, c->_settings.serverName, c->_settings.certHashes};
    certcheck::install(c->_ctx, &c->_check);
    ERR_clear_error();
    return c;
}

Result<std::unique_ptr<Stream>> Context::connect(net::Socket socket) {
    ERR_clear_error();
    SSL* ssl = SSL_new(_ctx);
    if (ssl == nullptr) return fail("tls handshake: " + openSSLReason("out of memory"));
    // The stream owns the SSL object from here on, whatever happens.
    const auto handle = socket.handle();
    std::unique_ptr<Stream> stream(new Stream(std::move(socket), ssl));
    if (handle > INT_MAX || SSL_set_fd(ssl, static_cast<int>(handle)) != 1) {
        return fail("tls handshake: " + openSSLReason("can't attach the socket"));
    }
    // The certificate check sees the host as the address names it; SNI
    // carries a name without its trailing dot, and no address.
    const std::string name = certcheck::serverNameFor(_settings.serverName);
    if (!name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return fail("tls handshake: " + openSSLReason("can't set the server name"));
    }
    if (_session != nullptr) SSL_set_session(ssl, _session);

    // OpenSSL reads and writes the socket through a BIO that keeps to the
    // socket's deadlines: a server that sends records faster than they are
    // read (a byte of data each, session tickets) would otherwise keep
    // SSL_read busy, inside one call or over many that each return at
    // once, for as long as it keeps sending.
    BIO* bio = SSL_get_rbio(ssl);
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(stream.get()));
    BIO_set_callback_ex(bio, &Stream::keepDeadlines);

    _check.failure.reset();
    for (;;) {
        const int result = SSL_connect(ssl);
        if (result == 1) break;
        if (_check.failure) {
            ERR_clear_error();
            return fail(Error::wrap("tls handshake", std::move(*_check.failure)));
        }
        if (auto waited = stream->settle(result, "handshake"); !waited) return fail(std::move(waited.error()));
    }
    return stream;
}

Stream::~Stream() {
    // A close_notify if it goes out at once, deadline or not; nothing is
    // waited for.
    if (BIO* bio = SSL_get_rbio(_ssl); bio != nullptr) BIO_set_callback_ex(bio, nullptr);
    if (SSL_is_init_finished(_ssl)) SSL_shutdown(_ssl);
    SSL_free(_ssl);
    ERR_clear_error();
}

long Stream::keepDeadlines(BIO* bio, int operation, const char*, std::size_t, int, long, int result,
                           std::size_t*) noexcept {
    const auto* self = reinterpret_cast<const Stream*>(BIO_get_callback_arg(bio));
    if (self == nullptr || (operation != BIO_CB_READ && operation != BIO_CB_WRITE)) return result;
    try {
        // Refused, the call fails as a read that broke off; settle() then
        // tells it for the time-out it is.
        if (!(operation == BIO_CB_READ ? self->_socket.readTimeLeft() : self->_socket.writeTimeLeft())) return -1;
    } catch (...) {
        return -1;
    }
    return result;
}

Status Stream::timeLeft(std::string_view what) const {
    if (what == "write") {
        if (auto left = _socket.writeTimeLeft(); !left) return left;
        return _socket.readTimeLeft();
    }
    if (auto left = _socket.readTimeLeft(); !left) return left;
    return _socket.writeTimeLeft();
}

Status Stream::settle(int result, std::string_view what) {
    if (auto left = timeLeft(what); !left) {
        ERR_clear_error();
        return left;
    }
    const int code = SSL_get_error(_ssl, result);
    switch (code) {
        case SSL_ERROR_WANT_READ:
            return _socket.waitReadable();
        case SSL_ERROR_WANT_WRITE:
            return _socket.waitWritable();
        case SSL_ERROR_ZERO_RETURN:
            return fail(fmt::format("tls {}: unexpected EOF", what));
        case SSL_ERROR_SYSCALL:
            return fail(fmt::format("tls {}: {}", what, openSSLReason("unexpected EOF")));
        default:
            return fail(fmt::format("tls {}: {}", what, openSSLReason("unknown error")));
    }
}

Status Stream::writeAll(std::string_view data) {
    ERR_clear_error();
    while (!data.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        const int n = SSL_write(_ssl, data.data(), chunk);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (auto waited = settle(n, "write"); !waited) return waited;
    }
    return {};
}

Status Stream::readFull(std::span<char> out) {
    ERR_clear_error();
    std::size_t got = 0;
    while (got < out.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - got, INT_MAX));
        const int n = SSL_read(_ssl, out.data() + got, chunk);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (auto waited = settle(n, "read"); !waited) return waited;
    }
    return {};
}

}  // namespace hostedby::dnstls
