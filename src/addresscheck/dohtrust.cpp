#include "addresscheck/dohtrust.h"

#include <map>
#include <memory>
#include <mutex>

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
void addSystemRoots(X509_STORE* store) {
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
#else
// The same bundle and directory that libcurl was built to trust, so the
// program trusts exactly what curl on this system would.
void addSystemRoots(X509_STORE* store) {
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return;
    char* bundle = nullptr;
    char* directory = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(probe, CURLINFO_CAPATH, &directory);
    if (bundle != nullptr && *bundle != '\0') X509_STORE_load_file(store, bundle);
    // A hash directory is only looked into for an issuer the bundle lacks.
    if (directory != nullptr && *directory != '\0') X509_STORE_load_path(store, directory);
    curl_easy_cleanup(probe);
    ERR_clear_error();
}
#endif

X509_STORE* systemStore() {
    static X509_STORE* const store = [] {
        X509_STORE* s = X509_STORE_new();
        if (s != nullptr) addSystemRoots(s);
        return s;
    }();
    return store;
}

Result<StorePtr> storeWithExtraAnchors(const std::string& path) {
    StorePtr store(X509_STORE_new());
    if (!store) return fail("can't allocate a certificate store");
    if (X509_STORE* system = systemStore()) {
        STACK_OF(X509)* roots = X509_STORE_get1_all_certs(system);
        for (int i = 0; roots != nullptr && i < sk_X509_num(roots); ++i) {
            X509_STORE_add_cert(store.get(), sk_X509_value(roots, i));
        }
        sk_X509_pop_free(roots, X509_free);
    }
    if (X509_STORE_load_file(store.get(), path.c_str()) != 1) {
        return fail(fmt::format("can't load trust anchors from '{}': {}", path, openSSLErrorText()));
    }
    ERR_clear_error();
    return store;
}

}  // namespace

Result<X509_STORE*> trustStore(const std::string& extraAnchorsFile) {
    if (extraAnchorsFile.empty()) {
        X509_STORE* store = systemStore();
        if (store == nullptr) return fail("can't allocate a certificate store");
        return store;
    }
    // Stores are never freed, nor is the table that holds them: handshakes
    // on other threads may still use one while the process exits, and the
    // set of files is fixed by the build (tests use a few more).
    static std::mutex lock;
    static auto& stores = *new std::map<std::string, Result<X509_STORE*>, std::less<>>();
    const std::lock_guard guard(lock);
    auto it = stores.find(extraAnchorsFile);
    if (it == stores.end()) {
        auto built = storeWithExtraAnchors(extraAnchorsFile);
        Result<X509_STORE*> entry = built ? Result<X509_STORE*>(built->release()) : fail(built.error());
        it = stores.emplace(extraAnchorsFile, std::move(entry)).first;
    }
    return it->second;
}

}  // namespace hostedby::doh
