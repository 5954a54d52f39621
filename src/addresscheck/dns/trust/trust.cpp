// The trust anchors: the system's roots read once and indexed by subject, each decoded when first asked for, and
// the store each connection verifies with.

#include "addresscheck/dns/trust/trust.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include "common/winapi.h"
#endif

namespace hostedby::doh {

namespace {

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

std::string openSSLErrorText() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// The subject name's bytes (tag and length included) within a certificate's
// DER, found by walking the outer sequences and stepping over the fields
// before it; nothing is decoded. Empty when the bytes are no certificate.
std::optional<std::pair<const unsigned char*, long>> subjectOf(const unsigned char* der, std::size_t size) {
    const unsigned char* p = der;
    const unsigned char* end = der + size;
    long length = 0;
    int tag = 0;
    int cls = 0;
    const auto next = [&]() {
        const int got = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(end - p));
        // 0x80: malformed or longer than what is left; 0x01: indefinite
        // length, which DER never uses.
        return (got & 0x81) == 0 ? std::optional<int>(got) : std::nullopt;
    };
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { ... } ... }
    for (int outer = 0; outer < 2; ++outer) {
        const auto got = next();
        if (!got || *got != V_ASN1_CONSTRUCTED || cls != V_ASN1_UNIVERSAL || tag != V_ASN1_SEQUENCE) return std::nullopt;
        end = p + length;
    }
    // [0] version (optional), serialNumber, signature, issuer, validity,
    // then the subject.
    bool versionSeen = false;
    for (int field = 0;;) {
        const unsigned char* start = p;
        if (!next()) return std::nullopt;
        if (field == 0 && !versionSeen && cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {
            versionSeen = true;
        } else if (field == 4) {
            if (cls != V_ASN1_UNIVERSAL || tag != V_ASN1_SEQUENCE) return std::nullopt;
            return std::pair{start, static_cast<long>(p - start) + length};
        } else {
            ++field;
        }
        p += length;
    }
}

#ifndef _WIN32
// Reads a PEM bundle's certificates into `index` without decoding them.
// False when the file holds anything the index cannot take (a CRL, a block
// that is no certificate): the caller then parses it whole, as OpenSSL
// would. A file that cannot be opened yields an empty index.
bool indexBundle(const std::string& file, RootIndex& index) {
    BIO* in = BIO_new_file(file.c_str(), "r");
    if (in == nullptr) return true;
    bool readable = true;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long size = 0;
        if (PEM_read_bio(in, &name, &header, &data, &size) != 1) {
            // The end of the file reads as "no start line"; anything else
            // (bad base64, a block cut short) is left to OpenSSL's loader.
            const unsigned long why = ERR_peek_last_error();
            readable = ERR_GET_LIB(why) == ERR_LIB_PEM && ERR_GET_REASON(why) == PEM_R_NO_START_LINE;
            break;
        }
        const std::string_view kind(name);
        const bool plain = kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD;
        const bool withTrust = kind == PEM_STRING_X509_TRUSTED;
        const bool added = (plain || withTrust) && index.add(data, static_cast<std::size_t>(size), withTrust);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!added) {
            readable = false;
            break;
        }
    }
    BIO_free(in);
    ERR_clear_error();
    return readable;
}
#endif

#ifdef _WIN32
// Windows keeps its roots in the "ROOT" system store rather than in a file,
// already as DER: indexed like the bundle's, a root that cannot be read is
// left out.
void indexWindowsRoots(RootIndex& index) {
    winapi::forEachRootCertificate(
        [&index](const unsigned char* der, std::size_t size) { (void)index.add(der, size, false); });
    ERR_clear_error();
}
#endif

using IndexHold = std::shared_ptr<const RootIndex>;

// The lookup a connection's store asks when a chain needs a subject that the
// store does not hold yet. Like OpenSSL's own directory lookup, it adds every
// root of that subject to the asking store (which belongs to one connection),
// so that OpenSSL's later searches of the store, which choose among
// same-named roots by key, see them all; and it hands back the first without
// a reference of its own, as that lookup does.
int lookUpIndex(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) noexcept {
    try {
        const auto* held = static_cast<const IndexHold*>(X509_LOOKUP_get_method_data(lookup));
        X509_STORE* store = X509_LOOKUP_get_store(lookup);
        if (type != X509_LU_X509 || held == nullptr || *held == nullptr || store == nullptr || name == nullptr) {
            return 0;
        }
        const std::vector<X509*> found = (*held)->roots(name);
        for (X509* cert : found) {
            if (X509_STORE_add_cert(store, cert) != 1) return 0;
        }
        if (found.empty() || X509_OBJECT_set1_X509(ret, found.front()) != 1) return 0;
        // The caller takes its own reference of what it is handed; the index
        // and the store keep theirs.
        X509_free(found.front());
        return 1;
    } catch (...) {
        return 0;
    }
}

void freeIndexHold(X509_LOOKUP* lookup) noexcept {
    delete static_cast<IndexHold*>(X509_LOOKUP_get_method_data(lookup));
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

// Made once, used by every store, never freed.
X509_LOOKUP_METHOD* indexLookupMethod() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("hostedby root index");
        if (m != nullptr && (X509_LOOKUP_meth_set_free(m, &freeIndexHold) != 1 ||
                             X509_LOOKUP_meth_set_get_by_subject(m, &lookUpIndex) != 1)) {
            X509_LOOKUP_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

RootIndex::~RootIndex() {
    for (auto& root : _roots) {
        X509_NAME_free(root->subject);
        X509_free(root->cert);
    }
}

bool RootIndex::add(const unsigned char* der, std::size_t size, bool withTrust) {
    const auto subject = subjectOf(der, size);
    if (!subject) return false;
    const unsigned char* p = subject->first;
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, subject->second);
    if (name == nullptr) {
        ERR_clear_error();
        return false;
    }
    auto root = std::make_unique<Root>();
    root->subject = name;
    root->der.assign(der, der + size);
    root->withTrust = withTrust;
    root->order = _roots.size();
    _roots.push_back(std::move(root));
    return true;
}

void RootIndex::seal() {
    // Roots that share a subject keep the order they came in. (std::sort
    // with the position as tie-breaker rather than std::stable_sort, whose
    // libstdc++ 12 form uses a deprecated buffer that clang warns about.)
    std::sort(_roots.begin(), _roots.end(), [](const auto& a, const auto& b) {
        const int byName = X509_NAME_cmp(a->subject, b->subject);
        return byName != 0 ? byName < 0 : a->order < b->order;
    });
}

std::vector<X509*> RootIndex::roots(const X509_NAME* name) const {
    const auto [first, last] = std::equal_range(
        _roots.begin(), _roots.end(), name, [](const auto& a, const auto& b) {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, const X509_NAME*>) {
                return X509_NAME_cmp(a, b->subject) < 0;
            } else {
                return X509_NAME_cmp(a->subject, b) < 0;
            }
        });
    std::vector<X509*> found;
    for (auto it = first; it != last; ++it) {
        const Root& root = **it;
        std::call_once(root.once, [&root, this] {
            const unsigned char* p = root.der.data();
            const long size = static_cast<long>(root.der.size());
            root.cert = root.withTrust ? d2i_X509_AUX(nullptr, &p, size) : d2i_X509(nullptr, &p, size);
            if (root.cert == nullptr) ERR_clear_error();
            _decoded.fetch_add(1);
        });
        if (root.cert != nullptr) found.push_back(root.cert);
    }
    return found;
}

Result<SystemRoots> systemRoots() {
    SystemRoots roots;
#ifndef _WIN32
    // The same bundle and directory that libcurl was built to trust, so the
    // program trusts exactly what curl on this system would.
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return fail("can't find the system's trusted roots: can't create an HTTP client");
    char* bundle = nullptr;
    char* directory = nullptr;
    const CURLcode bundleRead = curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
    const CURLcode directoryRead = curl_easy_getinfo(probe, CURLINFO_CAPATH, &directory);
    if (bundleRead == CURLE_OK && bundle != nullptr) roots.bundle = bundle;
    if (directoryRead == CURLE_OK && directory != nullptr) roots.directory = directory;
    curl_easy_cleanup(probe);
    for (const auto& [read, name] :
         {std::pair{bundleRead, "CURLINFO_CAINFO"}, std::pair{directoryRead, "CURLINFO_CAPATH"}}) {
        if (read != CURLE_OK) {
            return fail(fmt::format("can't find the system's trusted roots: can't read {} from libcurl: {}", name,
                                    curl_easy_strerror(read)));
        }
    }
#endif
    return roots;
}

bool isHashedDirectory(const std::string& directory) {
    if (directory.empty()) return false;
    // Every step of the walk, not only the first, reports through `ec`: a
    // directory that cannot be read to the end is an answer here, not an
    // exception thrown into libcurl's TLS set-up.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto dot = name.find('.');
        if (dot != 8 || name.size() < 10) continue;
        const bool hex = std::all_of(name.begin(), name.begin() + 8,
                                     [](unsigned char c) { return std::isxdigit(c) != 0; });
        const bool digits =
            std::all_of(name.begin() + 9, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
        if (hex && digits) return true;
    }
    return false;
}

Result<std::shared_ptr<const TrustRoots>> TrustRoots::build(const SystemRoots& roots,
                                                            const std::string& extraAnchorsFile) {
    std::shared_ptr<TrustRoots> trust(new TrustRoots());
    trust->_index = std::make_shared<RootIndex>();
    trust->_anchors = X509_STORE_new();
    if (trust->_anchors == nullptr) return fail("can't allocate a certificate store");
    X509_STORE_set_flags(trust->_anchors, storeFlags);
#ifdef _WIN32
    (void)roots;
    indexWindowsRoots(*trust->_index);
#else
    // Roots are read from a hashed directory when a chain needs one, and
    // from the bundle too: nothing says that the directory holds every root
    // of the bundle, and a directory of a few local roots beside public
    // roots in the bundle is a usual set-up.
    if (isHashedDirectory(roots.directory)) trust->_directory = roots.directory;
    if (!roots.bundle.empty() && !indexBundle(roots.bundle, *trust->_index)) {
        trust->_index = std::make_shared<RootIndex>();
        X509_STORE_load_file(trust->_anchors, roots.bundle.c_str());
    }
    ERR_clear_error();
#endif
    trust->_index->seal();
    if (!extraAnchorsFile.empty() && X509_STORE_load_file(trust->_anchors, extraAnchorsFile.c_str()) != 1) {
        return fail(fmt::format("can't load trust anchors from '{}': {}", extraAnchorsFile, openSSLErrorText()));
    }
    ERR_clear_error();
    trust->findRootsNamedLikeAnchors();
    return trust;
}

void TrustRoots::findRootsNamedLikeAnchors() {
    // The directory is asked through a store of its own, as a connection's
    // store would ask it: every file of the subject's hash that holds the
    // subject.
    StorePtr directory;
    X509_STORE_CTX* ask = nullptr;
    if (!_directory.empty()) {
        directory.reset(X509_STORE_new());
        ask = X509_STORE_CTX_new();
        if (!directory || ask == nullptr || X509_STORE_load_path(directory.get(), _directory.c_str()) != 1 ||
            X509_STORE_CTX_init(ask, directory.get(), nullptr, nullptr) != 1) {
            X509_STORE_CTX_free(ask);
            ask = nullptr;
        }
    }
    const auto keep = [this](X509* cert) {
        for (X509* kept : _namedLikeAnchors) {
            if (X509_cmp(kept, cert) == 0) return;
        }
        if (X509_up_ref(cert) == 1) _namedLikeAnchors.push_back(cert);
    };
    STACK_OF(X509_OBJECT)* anchors = X509_STORE_get0_objects(_anchors);
    for (int i = 0; i < sk_X509_OBJECT_num(anchors); ++i) {
        X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(anchors, i));
        if (anchor == nullptr) continue;
        const X509_NAME* subject = X509_get_subject_name(anchor);
        for (X509* root : _index->roots(subject)) keep(root);
        if (ask != nullptr) {
            STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(ask, subject);
            for (int j = 0; found != nullptr && j < sk_X509_num(found); ++j) keep(sk_X509_value(found, j));
            sk_X509_pop_free(found, X509_free);
        }
    }
    X509_STORE_CTX_free(ask);
    ERR_clear_error();
}

TrustRoots::~TrustRoots() {
    for (X509* cert : _namedLikeAnchors) X509_free(cert);
    X509_STORE_free(_anchors);
}

X509_STORE* TrustRoots::newStore() const {
    StorePtr store(X509_STORE_new());
    if (!store) return nullptr;
    X509_STORE_set_flags(store.get(), storeFlags);
    // The anchors' store is only read here, by any thread: it has no lookup
    // that could fill it, and nothing writes it once built.
    STACK_OF(X509_OBJECT)* anchors = X509_STORE_get0_objects(_anchors);
    for (int i = 0; i < sk_X509_OBJECT_num(anchors); ++i) {
        const X509_OBJECT* object = sk_X509_OBJECT_value(anchors, i);
        X509* cert = X509_OBJECT_get0_X509(object);
        X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object);
        if ((cert != nullptr && X509_STORE_add_cert(store.get(), cert) != 1) ||
            (crl != nullptr && X509_STORE_add_crl(store.get(), crl) != 1)) {
            return nullptr;
        }
    }
    for (X509* root : _namedLikeAnchors) {
        if (X509_STORE_add_cert(store.get(), root) != 1) return nullptr;
    }
    if (_index->size() > 0) {
        X509_LOOKUP_METHOD* method = indexLookupMethod();
        X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store.get(), method) : nullptr;
        if (lookup == nullptr) return nullptr;
        auto* held = new (std::nothrow) IndexHold(_index);
        if (held == nullptr) return nullptr;
        X509_LOOKUP_set_method_data(lookup, held);
    }
    if (!_directory.empty() && X509_STORE_load_path(store.get(), _directory.c_str()) != 1) return nullptr;
    ERR_clear_error();
    return store.release();
}

Result<std::shared_ptr<const TrustRoots>> trustRoots(const std::string& extraAnchorsFile) {
    // Never freed, nor is the table that holds them: handshakes on other
    // threads may still use them while the process exits, and the set of
    // files is fixed by the build (tests use a few more).
    static std::mutex lock;
    static auto& built = *new std::map<std::string, Result<std::shared_ptr<const TrustRoots>>, std::less<>>();
    static const Result<SystemRoots> roots = systemRoots();
    if (!roots) return fail(roots.error());
    const std::lock_guard guard(lock);
    auto it = built.find(extraAnchorsFile);
    if (it == built.end()) it = built.emplace(extraAnchorsFile, TrustRoots::build(*roots, extraAnchorsFile)).first;
    return it->second;
}

Result<X509_STORE*> connectionStore(const std::string& extraAnchorsFile) {
    auto trust = trustRoots(extraAnchorsFile);
    if (!trust) return fail(std::move(trust.error()));
    X509_STORE* store = (*trust)->newStore();
    if (store == nullptr) return fail("can't allocate a certificate store");
    return store;
}

Result<X509_STORE*> trustStore(const std::string& extraAnchorsFile) {
    auto trust = trustRoots(extraAnchorsFile);
    if (!trust) return fail(std::move(trust.error()));
    return (*trust)->anchors();
}

Result<X509_STORE*> buildStore(const SystemRoots& roots, const std::string& extraAnchorsFile) {
    auto trust = TrustRoots::build(roots, extraAnchorsFile);
    if (!trust) return fail(std::move(trust.error()));
    X509_STORE* store = (*trust)->newStore();
    if (store == nullptr) return fail("can't allocate a certificate store");
    return store;
}

}  // namespace hostedby::doh
