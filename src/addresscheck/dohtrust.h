#pragma once

// The trust anchors against which the resolver's certificate is checked.
// Parsing the system's whole CA bundle costs more CPU than a TLS handshake,
// so where the system keeps its roots in a hashed directory as well, the
// store looks a root up there only when a chain needs it; the bundle is
// parsed (once) only where there is no such directory. Stores are built once
// per process and then shared read-only by every handshake of every lookup.

#include <string>

#include <openssl/x509_vfy.h>

#include "common/error.h"

namespace hostedby::doh {

// The system's trusted roots, plus the certificates of `extraAnchorsFile`
// (PEM) when it is not empty. One store per distinct file, built on first
// use and kept until the process ends; the caller must not free it.
// Fails when the extra file cannot be read; a missing system store yields a
// store that trusts nothing of the system's.
Result<X509_STORE*> trustStore(const std::string& extraAnchorsFile);

// Where the system keeps its roots: the bundle and the hashed directory that
// libcurl was built to trust (both may be empty; on Windows both are, and the
// "ROOT" system store is read instead).
struct SystemRoots {
    std::string bundle;
    std::string directory;
};
SystemRoots systemRoots();

// True when `directory` holds certificates under hashed names ("1a2b3c4d.0"),
// so that a store can look them up on demand.
bool isHashedDirectory(const std::string& directory);

// A new store for `roots` (the directory looked up on demand when it is a
// hashed one, else the bundle parsed whole) and `extraAnchorsFile`. The
// caller owns it.
Result<X509_STORE*> buildStore(const SystemRoots& roots, const std::string& extraAnchorsFile);

}  // namespace hostedby::doh
