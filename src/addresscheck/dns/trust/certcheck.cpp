// The one check of a resolver's certificate: the chain against the trust roots, the host against the
// certificate, a stamp's hashes against the chain; inside OpenSSL's handshakes and on a chain handed over.

#include "addresscheck/dns/trust/certcheck.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/net.h"

namespace hostedby::certcheck {

namespace {

bool matches(const Policy& policy, X509* cert) {
    if (cert == nullptr) return false;
    const stamp::CertHash h = tbsHash(cert);
    return std::find(policy.hashes.begin(), policy.hashes.end(), h) != policy.hashes.end();
}

// Verified, a hash must name a certificate of the chain OpenSSL built from
// the server's certificate to a trusted root: one the server sent beside
// that chain does not count, a root it did not send does. Not verified,
// only the certificates the server sent are there to hold it against.
bool chainHasHash(const Policy& policy, X509_STORE_CTX* ctx) {
    if (policy.skipVerify) {
        if (matches(policy, X509_STORE_CTX_get0_cert(ctx))) return true;
        STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
        for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
            if (matches(policy, sk_X509_value(sent, i))) return true;
        }
        return false;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        if (matches(policy, sk_X509_value(chain, i))) return true;
    }
    return false;
}

// The host as certificates name it: one trailing dot dropped.
std::string hostToCheck(std::string_view host) {
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    return std::string(host);
}

// What a TLS client's handshake asks of a chain beyond the store's rules:
// the security level of OpenSSL's configuration (the system's openssl.cnf),
// as DNS over TLS gets it from its context. Read once.
int securityLevel() {
    static const int level = [] {
        SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
        const int found = probe != nullptr ? SSL_CTX_get_security_level(probe) : 1;
        SSL_CTX_free(probe);
        ERR_clear_error();
        return found;
    }();
    return level;
}

// Called by OpenSSL in place of its own chain verification; never lets an
// exception out.
int verifyInHandshake(X509_STORE_CTX* ctx, void* arg) noexcept {
    auto* state = static_cast<HandshakeCheck*>(arg);
    try {
        auto checked = check(state->policy, ctx);
        if (checked) return 1;
        state->hashMismatch = X509_STORE_CTX_get_error(ctx) == X509_V_ERR_APPLICATION_VERIFICATION;
        state->failure = std::move(checked.error());
    } catch (...) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_OUT_OF_MEM);
    }
    return 0;
}

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
struct ContextFree {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

}  // namespace

stamp::CertHash tbsHash(X509* cert) {
    // The to-be-signed part exactly as the certificate carries it: the first
    // element of the certificate's outer SEQUENCE, cut from its DER form
    // (OpenSSL keeps the bytes it parsed), not encoded anew.
    stamp::CertHash out{};
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length > 0) {
        const unsigned char* p = der;
        long contentLength = 0;
        int tag = 0;
        int objectClass = 0;
        if ((ASN1_get_object(&p, &contentLength, &tag, &objectClass, length) & 0x80) == 0) {
            const unsigned char* tbs = p;
            const long left = length - (p - der);
            if ((ASN1_get_object(&p, &contentLength, &tag, &objectClass, left) & 0x80) == 0) {
                const auto tbsLength = static_cast<std::size_t>((p - tbs) + contentLength);
                unsigned int size = 0;
                EVP_Digest(tbs, tbsLength, out.data(), &size, EVP_sha256(), nullptr);
            }
        }
    }
    OPENSSL_free(der);
    ERR_clear_error();
    return out;
}

Status check(const Policy& policy, X509_STORE_CTX* ctx) {
    if (!policy.skipVerify) {
        if (!policy.host.empty()) {
            const std::string host = hostToCheck(policy.host);
            X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
            const bool set = net::parseIP(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                                : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
            if (!set) {
                X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
                return fail("certificate verify failed: can't set the host to check");
            }
        }
        if (X509_verify_cert(ctx) <= 0) {
            int why = X509_STORE_CTX_get_error(ctx);
            if (why == X509_V_OK) {
                why = X509_V_ERR_UNSPECIFIED;
                X509_STORE_CTX_set_error(ctx, why);
            }
            return fail(fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(why)));
        }
    }
    if (!policy.hashes.empty() && !chainHasHash(policy, ctx)) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return fail("no certificate of the chain matches the stamp's hashes");
    }
    return {};
}

Status checkChain(const Policy& policy, X509_STORE* store, std::span<const std::span<const std::uint8_t>> chain) {
    if (policy.skipVerify && policy.hashes.empty()) return {};
    const auto unreadable = [](std::string_view why) {
        ERR_clear_error();
        return fail(fmt::format("certificate verify failed: {}", why));
    };
    if (chain.empty()) return unreadable("the server sent no certificate");
    std::vector<std::unique_ptr<X509, X509Free>> certs;
    for (const auto& der : chain) {
        const unsigned char* p = der.data();
        std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert || p != der.data() + der.size()) return unreadable("a certificate the server sent does not parse");
        certs.push_back(std::move(cert));
    }
    std::unique_ptr<STACK_OF(X509), StackFree> sent(sk_X509_new_null());
    std::unique_ptr<X509_STORE_CTX, ContextFree> ctx(X509_STORE_CTX_new());
    if (!sent || !ctx) return unreadable("out of memory");
    for (std::size_t i = 1; i < certs.size(); ++i) {
        if (sk_X509_push(sent.get(), certs[i].get()) <= 0) return unreadable("out of memory");
    }
    // As OpenSSL's handshake sets up the check of a server's chain: the
    // purpose of a TLS server's certificate, the security level.
    if (X509_STORE_CTX_init(ctx.get(), store, certs.front().get(), sent.get()) != 1 ||
        X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) {
        return unreadable("can't set up the check");
    }
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), securityLevel());
    auto checked = check(policy, ctx.get());
    ERR_clear_error();
    return checked;
}

void install(SSL_CTX* ctx, HandshakeCheck* state) {
    if (state->policy.skipVerify && state->policy.hashes.empty()) return;
    SSL_CTX_set_cert_verify_callback(ctx, &verifyInHandshake, state);
    // Without verification the handshake would go on whatever the callback
    // says; the check itself skips the roots when it is told to.
    if (state->policy.skipVerify) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

std::string serverNameFor(std::string_view host) {
    std::string name = hostToCheck(host);
    if (net::parseIP(name)) return {};
    return name;
}

}  // namespace hostedby::certcheck
