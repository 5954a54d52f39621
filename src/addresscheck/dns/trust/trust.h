#pragma once

// The trust anchors against which the resolver's certificate is checked.
// The system's bundle (or Windows' "ROOT" store) is read once per process
// and indexed by subject, each root decoded the first time a chain asks for
// its subject and then kept. Every connection verifies with a store of its
// own made from that index, so that what libcurl writes into the store of
// each handshake (its flags) lands in an object no other thread reads; the
// objects shared between connections are never written after start-up,
// except each root's one-time decoding, which is done under a once-flag.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

#include "common/error.h"

namespace hostedby::doh {

// What libcurl (7.88) sets on the store of a handshake whose peer it
// verifies: issuers from the store are tried before those the peer sent, and
// a certificate of the store counts as an anchor even when it is not a root.
// Every store is made with them, so verification is the same whichever
// store libcurl writes them to, and DNS over TLS gets the same rules.
inline constexpr unsigned long storeFlags = X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN;

// Roots kept as the DER bytes they came in, sorted by subject; a root is
// decoded (its key and extensions, which cost most of the parsing) only
// when a chain asks for its subject, once however many ask.
class RootIndex {
public:
    RootIndex() = default;
    RootIndex(const RootIndex&) = delete;
    RootIndex& operator=(const RootIndex&) = delete;
    ~RootIndex();

    // Adds a certificate's DER (with OpenSSL's trust settings after it when
    // `withTrust`: a PEM "TRUSTED CERTIFICATE"). False, with nothing added,
    // when its subject cannot be read from it.
    bool add(const unsigned char* der, std::size_t size, bool withTrust);
    // Sorts what was added: no add() after it; lookups only after it.
    void seal();

    // Every root whose subject is `name`, decoded, in the order they were
    // added; the index keeps its reference. Safe from any thread.
    std::vector<X509*> roots(const X509_NAME* name) const;

    std::size_t size() const { return _roots.size(); }
    // How many roots have been decoded so far (each counts once).
    std::size_t decoded() const { return _decoded.load(); }

private:
    struct Root {
        std::vector<unsigned char> der;
        bool withTrust = false;
        X509_NAME* subject = nullptr;
        std::size_t order = 0;  // where it stood in the bundle or store
        mutable std::once_flag once;
        mutable X509* cert = nullptr;
    };
    std::vector<std::unique_ptr<Root>> _roots;
    mutable std::atomic<std::size_t> _decoded{0};
};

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

// Everything a connection's store is made from, read once: the indexed
// bundle (or Windows' roots), the hashed directory, and a store that holds
// the extra anchors (parsed whole: a file of the user's, usually a few
// certificates) and storeFlags. Never written once built.
class TrustRoots {
public:
    // Fails when the extra file cannot be read; a missing or unreadable
    // system bundle trusts nothing of it. A bundle that holds anything
    // other than certificates (say, a CRL) is parsed whole into the anchors,
    // as OpenSSL would load it.
    static Result<std::shared_ptr<const TrustRoots>> build(const SystemRoots& roots,
                                                           const std::string& extraAnchorsFile);
    TrustRoots(const TrustRoots&) = delete;
    TrustRoots& operator=(const TrustRoots&) = delete;
    ~TrustRoots();

    // A new store for one connection, owned by the caller: storeFlags, the
    // extra anchors with the system's roots of their subjects, the index
    // looked up first and the directory after it.
    // It keeps what it needs of this alive. Null when out of memory.
    X509_STORE* newStore() const;

    // The store of the extra anchors that every new store copies.
    X509_STORE* anchors() const { return _anchors; }
    const RootIndex& index() const { return *_index; }

private:
    TrustRoots() = default;
    // The system's roots (bundle, directory or Windows' store) whose subject
    // is also the subject of an extra anchor, decoded at start-up.
    void findRootsNamedLikeAnchors();

    std::shared_ptr<RootIndex> _index;
    std::string _directory;
    X509_STORE* _anchors = nullptr;
    // A store asks its lookups (the index, the directory) only for a subject
    // it holds no certificate of. A new store holds the extra anchors, so a
    // system root with an anchor's subject would never be asked for: an
    // expired copy of a root in the extra file, or a cross-signed version,
    // would hide the valid root. Every new store gets these beside the
    // anchors, and OpenSSL chooses among all certificates of one subject
    // (the valid one first), as it did when the bundle and the extra file
    // were loaded into one store.
    std::vector<X509*> _namedLikeAnchors;
};

// The trust roots of this process for `extraAnchorsFile` (PEM; empty for
// none): built on first use, once per distinct file, and kept until the
// process ends. Fails when the extra file cannot be read or libcurl cannot
// say where the system's roots are.
Result<std::shared_ptr<const TrustRoots>> trustRoots(const std::string& extraAnchorsFile);

// A new store for one connection from trustRoots(extraAnchorsFile); the
// caller owns it.
Result<X509_STORE*> connectionStore(const std::string& extraAnchorsFile);

// The shared store of trustRoots(extraAnchorsFile)'s extra anchors: read by
// every connection's new store, written by none. The caller must not free
// it.
Result<X509_STORE*> trustStore(const std::string& extraAnchorsFile);

// A store for one connection from `roots` and `extraAnchorsFile`, built
// anew. The caller owns it.
Result<X509_STORE*> buildStore(const SystemRoots& roots, const std::string& extraAnchorsFile);

}  // namespace hostedby::doh
