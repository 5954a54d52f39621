#include "addresscheck/dns/trust.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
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

#ifdef _WIN32
// Windows keeps its roots in the "ROOT" system store rather than in a file.
void addWindowsRoots(X509_STORE* store) {
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (system == nullptr) return;
    for (PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(system, nullptr); ctx != nullptr;
         ctx = CertEnumCertificatesInStore(system, ctx)) {
        const unsigned char* der = ctx->pbCertEncoded;
        if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(ctx->cbCertEncoded))) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
    }
    CertCloseStore(system, 0);
    ERR_clear_error();
}
#endif

}  // namespace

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

Result<X509_STORE*> buildStore(const SystemRoots& roots, const std::string& extraAnchorsFile) {
    StorePtr store(X509_STORE_new());
    if (!store) return fail("can't allocate a certificate store");
    // libcurl sets these on the store of every handshake's TLS context, after
    // its set-up hook has put this shared store there, while other threads
    // verify with it. Set from the start, its call changes nothing.
    X509_STORE_set_flags(store.get(), storeFlags);
#ifdef _WIN32
    (void)roots;
    addWindowsRoots(store.get());
#else
    // Roots are read from a hashed directory when a chain needs one. The
    // bundle is parsed as well (once, when the store is built): nothing says
    // that the directory holds every root of the bundle, and a directory of a
    // few local roots beside public roots in the bundle is a usual set-up.
    if (isHashedDirectory(roots.directory)) X509_STORE_load_path(store.get(), roots.directory.c_str());
    if (!roots.bundle.empty()) X509_STORE_load_file(store.get(), roots.bundle.c_str());
    ERR_clear_error();
#endif
    if (!extraAnchorsFile.empty() && X509_STORE_load_file(store.get(), extraAnchorsFile.c_str()) != 1) {
        return fail(fmt::format("can't load trust anchors from '{}': {}", extraAnchorsFile, openSSLErrorText()));
    }
    ERR_clear_error();
    return store.release();
}

Result<X509_STORE*> trustStore(const std::string& extraAnchorsFile) {
    // Stores are never freed, nor is the table that holds them: handshakes
    // on other threads may still use one while the process exits, and the
    // set of files is fixed by the build (tests use a few more).
    static std::mutex lock;
    static auto& stores = *new std::map<std::string, Result<X509_STORE*>, std::less<>>();
    static const Result<SystemRoots> roots = systemRoots();
    if (!roots) return fail(roots.error());
    const std::lock_guard guard(lock);
    auto it = stores.find(extraAnchorsFile);
    if (it == stores.end()) it = stores.emplace(extraAnchorsFile, buildStore(*roots, extraAnchorsFile)).first;
    return it->second;
}

}  // namespace hostedby::doh
