#pragma once

// The trust anchors against which the resolver's certificate is checked.
// Parsing the system's CA bundle costs more CPU than a TLS handshake, so the
// stores are built once per process and then shared read-only by every
// handshake of every lookup.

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

}  // namespace hostedby::doh
