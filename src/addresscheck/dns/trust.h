#pragma once

// The trust anchors against which the resolver's certificate is checked.
// Stores are built once per process and then shared by every handshake of
// every lookup. The only write to a store after it is built is libcurl's: it
// sets storeFlags on the store of each handshake's TLS context. A store is
// built with them, so that write stores the value that is already there.

#include <string>

#include <openssl/x509_vfy.h>

#include "common/error.h"

namespace hostedby::doh {

// What libcurl (7.88) sets on the store of a handshake whose peer it
// verifies: issuers from the store are tried before those the peer sent, and
// a certificate of the store counts as an anchor even when it is not a root.
inline constexpr unsigned long storeFlags = X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN;

// The system's trusted roots, plus the certificates of `extraAnchorsFile`
// (PEM) when it is not empty. One store per distinct file, built on first
// use and kept until the process ends; the caller must not free it.
// Fails when the extra file cannot be read or libcurl cannot say where the
// system's roots are; a missing system store yields a store that trusts
// nothing of the system's.
Result<X509_STORE*> trustStore(const std::string& extraAnchorsFile);

// Where the system keeps its roots: the bundle and the hashed directory that
// libcurl was built to trust (both may be empty; on Windows both are, and the
// "ROOT" system store is read instead). Fails when libcurl cannot say.
struct SystemRoots {
    std::string bundle;
    std::string directory;
};
Result<SystemRoots> systemRoots();

// True when `directory` holds certificates under hashed names ("1a2b3c4d.0"),
// so that a store can look them up on demand.
bool isHashedDirectory(const std::string& directory);

// A new store for `roots` (the directory looked up on demand when it is a
// hashed one, and the bundle parsed whole) and `extraAnchorsFile`, with
// storeFlags set. The caller owns it.
Result<X509_STORE*> buildStore(const SystemRoots& roots, const std::string& extraAnchorsFile);

}  // namespace hostedby::doh
