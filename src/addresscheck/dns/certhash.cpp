// The certificate hashes of DNS stamps: a certificate's hash, and the chain check that
// requires one of the stamp's.

#include "addresscheck/dns/certhash.h"

#include <algorithm>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

namespace hostedby::certhash {

namespace {

bool matches(const Check& check, X509* cert) {
    if (cert == nullptr) return false;
    const stamp::CertHash h = tbsHash(cert);
    return std::find(check.hashes.begin(), check.hashes.end(), h) != check.hashes.end();
}

// Called by OpenSSL in place of its own chain verification; never lets an
// exception out (nothing in it throws).
int verifyChain(X509_STORE_CTX* ctx, void* arg) {
    auto* check = static_cast<Check*>(arg);
    if (!check->skipVerify && X509_verify_cert(ctx) <= 0) return 0;
    bool found = false;
    if (check->skipVerify) {
        found = matches(*check, X509_STORE_CTX_get0_cert(ctx));
        STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
        for (int i = 0; !found && sent != nullptr && i < sk_X509_num(sent); ++i) {
            found = matches(*check, sk_X509_value(sent, i));
        }
    } else {
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
        for (int i = 0; !found && chain != nullptr && i < sk_X509_num(chain); ++i) {
            found = matches(*check, sk_X509_value(chain, i));
        }
    }
    if (!found) {
        check->mismatch = true;
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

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

void requireHashes(SSL_CTX* ctx, Check* check) {
    if (check->hashes.empty()) return;
    SSL_CTX_set_cert_verify_callback(ctx, &verifyChain, check);
    // Without verification the handshake would go on whatever the callback
    // says; the callback itself skips the roots when it is told to.
    if (check->skipVerify) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

Error mismatchError() { return Error("no certificate of the chain matches the stamp's hashes"); }

}  // namespace hostedby::certhash
