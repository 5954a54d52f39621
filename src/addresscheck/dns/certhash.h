#pragma once

// The certificate hashes of DNS stamps: SHA-256 of a certificate's
// to-be-signed part, and a TLS context that requires one of them in the
// server's chain. Used by the DNS-over-TLS client and the HTTPS client alike.

#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "addresscheck/dns/stamp.h"
#include "common/error.h"

namespace hostedby::certhash {

// SHA-256 of the DER form of `cert`'s to-be-signed part.
stamp::CertHash tbsHash(X509* cert);

// What a context checks on every full handshake, and what it found. Lives
// as long as the context it is installed in.
struct Check {
    std::vector<stamp::CertHash> hashes;
    // True: the chain is not verified against the trust roots, only held
    // against the hashes (the certificates the server sent).
    bool skipVerify = false;
    // Set when a handshake failed because no certificate matched.
    bool mismatch = false;
};

// Makes every full handshake of connections made from `ctx` verify the
// chain (unless `check->skipVerify`) and then require that one certificate
// of the verified chain (or of the chain sent, when not verifying) has one
// of `check->hashes`. Does nothing when there are no hashes. A resumed
// session was checked when it was made.
void requireHashes(SSL_CTX* ctx, Check* check);

// "no certificate of the chain matches the stamp's hashes"
Error mismatchError();

}  // namespace hostedby::certhash
