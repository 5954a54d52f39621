// The trust anchors: roots looked up on demand in the system's hashed
// directory hold the same roots as its bundle, and a chain to a root that is
// only in such a directory verifies.

#include "addresscheck/dns/trust/trust.h"

#include "addresscheck/dns/transport/http.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <atomic>
#include <vector>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/dohpeers.h"
#include "support/process.h"

namespace hostedby::doh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

std::vector<CertPtr> readPem(const fs::path& file) {
    std::vector<CertPtr> out;
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return out;
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.emplace_back(x);
    std::fclose(f);
    return out;
}

// Whether `store` verifies `leaf` (no intermediates).
bool verifies(X509_STORE* store, X509* leaf) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
}

TEST(TrustRoots, SystemDirectoryHoldsTheBundlesRoots) {
    const auto found = systemRoots();
    ASSERT_TRUE(found) << found.error().message();
    const SystemRoots& roots = *found;
    if (!isHashedDirectory(roots.directory) || roots.bundle.empty()) {
        GTEST_SKIP() << "no hashed root directory and bundle here: '" << roots.directory << "', '" << roots.bundle
                     << "'";
    }
    const auto bundle = readPem(roots.bundle);
    ASSERT_FALSE(bundle.empty());
    auto store = buildStore(SystemRoots{"", roots.directory}, "");
    ASSERT_TRUE(store) << store.error().message();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, *store, nullptr, nullptr);
    std::size_t inDirectory = 0;
    for (const auto& cert : bundle) {
        X509_OBJECT* obj = X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, X509_get_subject_name(cert.get()));
        // Several roots may share a subject: look at every one of them.
        bool same = false;
        if (obj != nullptr) {
            STACK_OF(X509)* matches = X509_STORE_CTX_get1_certs(ctx, X509_get_subject_name(cert.get()));
            for (int i = 0; matches != nullptr && i < sk_X509_num(matches); ++i) {
                same = same || X509_cmp(sk_X509_value(matches, i), cert.get()) == 0;
            }
            sk_X509_pop_free(matches, X509_free);
            X509_OBJECT_free(obj);
        }
        EXPECT_TRUE(same) << "a root of the bundle is not in the directory";
        inDirectory += same ? 1 : 0;
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(*store);
    const std::regex hashName("[0-9a-f]{8}\\.[0-9]+");
    std::size_t hashed = 0;
    for (const auto& entry : fs::directory_iterator(roots.directory)) {
        hashed += std::regex_match(entry.path().filename().string(), hashName) ? 1 : 0;
    }
    std::printf("bundle %s: %zu roots, all in %s (%zu hashed names)\n", roots.bundle.c_str(), bundle.size(),
                roots.directory.c_str(), hashed);
    EXPECT_EQ(inDirectory, bundle.size());
    EXPECT_EQ(hashed, bundle.size());
}

TEST(TrustRoots, ChainToARootOnlyInTheDirectoryVerifies) {
    testing::TempDir dir;
    const auto certs = testing::TestCertificates::make(dir.path());
    const auto ca = readPem(certs.caFile);
    const auto leaf = readPem(certs.serverCert);
    ASSERT_EQ(ca.size(), 1u);
    ASSERT_EQ(leaf.size(), 1u);

    const fs::path hashed = dir / "roots";
    fs::create_directory(hashed);
    fs::copy_file(certs.caFile, hashed / fmt::format("{:08x}.0", X509_subject_name_hash(ca[0].get())));
    ASSERT_TRUE(isHashedDirectory(hashed.string()));
    auto onDemand = buildStore(SystemRoots{"", hashed.string()}, "");
    ASSERT_TRUE(onDemand) << onDemand.error().message();
    EXPECT_TRUE(verifies(*onDemand, leaf[0].get()));
    X509_STORE_free(*onDemand);

    // Without the root, or with a directory of unhashed names and no
    // bundle, nothing verifies; a bundle alone is parsed and trusted.
    const fs::path empty = dir / "empty";
    fs::create_directory(empty);
    fs::copy_file(certs.caFile, empty / "ca.pem");
    EXPECT_FALSE(isHashedDirectory(empty.string()));
    auto none = buildStore(SystemRoots{"", empty.string()}, "");
    ASSERT_TRUE(none);
    EXPECT_FALSE(verifies(*none, leaf[0].get()));
    X509_STORE_free(*none);
    auto bundleOnly = buildStore(SystemRoots{certs.caFile.string(), empty.string()}, "");
    ASSERT_TRUE(bundleOnly);
    EXPECT_TRUE(verifies(*bundleOnly, leaf[0].get()));
    X509_STORE_free(*bundleOnly);
}

// A directory of a few local roots beside public roots in the bundle: both
// are trusted, the directory's looked up on demand, the bundle's parsed.
TEST(TrustRoots, BundleIsTrustedBesideAHashedDirectory) {
    testing::TempDir local, bundled;
    const auto localCerts = testing::TestCertificates::make(local.path(), {}, "hostedby local root");
    const auto bundledCerts = testing::TestCertificates::make(bundled.path(), {}, "hostedby public root");
    const auto localRoot = readPem(localCerts.caFile);
    ASSERT_EQ(localRoot.size(), 1u);
    const fs::path hashed = local / "roots";
    fs::create_directory(hashed);
    fs::copy_file(localCerts.caFile, hashed / fmt::format("{:08x}.0", X509_subject_name_hash(localRoot[0].get())));
    ASSERT_TRUE(isHashedDirectory(hashed.string()));

    auto store = buildStore(SystemRoots{bundledCerts.caFile.string(), hashed.string()}, "");
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE(verifies(*store, readPem(localCerts.serverCert).at(0).get())) << "the directory's root";
    EXPECT_TRUE(verifies(*store, readPem(bundledCerts.serverCert).at(0).get())) << "the bundle's root";
    X509_STORE_free(*store);
}

// Only names of eight hex digits, a dot and a number count as hashed.
TEST(TrustRoots, HashedNamesAreHexDotNumber) {
    struct Case {
        const char* name;
        bool hashed;
    };
    const Case cases[] = {
        {"1a2b3c4d.0", true},   {"FFFFFFFF.12", true},  {"00000000.9", true},
        {"1a2b3c4d.pem", false}, {"zzzzzzzz.0", false}, {"1a2b3c4d.", false},
        {"1a2b3c4.0", false},    {"1a2b3c4dd.0", false}, {"ca-certificates.crt", false},
        {"1a2b3c4d.0x", false},  {"1a2b3g4d.0", false}, {"1a2b\xc3\xa9" "4d.0", false},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        testing::writeFile(dir / c.name, "");
        EXPECT_EQ(isHashedDirectory(dir.path().string()), c.hashed) << c.name;
    }
    testing::TempDir empty;
    EXPECT_FALSE(isHashedDirectory(empty.path().string()));
    EXPECT_FALSE(isHashedDirectory((empty / "missing").string()));
    EXPECT_FALSE(isHashedDirectory(""));
}

unsigned long flagsOf(X509_STORE* store) { return X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(store)); }

// libcurl sets storeFlags on the store of every handshake it verifies,
// while other handshakes verify with the same store: the store has them
// from the start, so that libcurl's call changes nothing.
TEST(TrustRoots, StoresAreBuiltWithTheFlagsLibcurlSets) {
    testing::TempDir dir;
    const auto certs = testing::TestCertificates::make(dir.path());
    auto built = buildStore(SystemRoots{}, certs.caFile.string());
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(flagsOf(*built), storeFlags);
    X509_STORE_free(*built);

    auto shared = trustStore(certs.caFile.string());
    ASSERT_TRUE(shared) << shared.error().message();
    const unsigned long before = flagsOf(*shared);
    EXPECT_EQ(before & storeFlags, storeFlags);
    {
        testing::FakeResolver server(dir.path(), certs,
                                     {.behavioursJson = R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})"});
        auto handle = newSharedEasyHandle();
        ASSERT_TRUE(handle) << handle.error().message();
        const TlsSettings tls{false, certs.caFile.string(), *handle, {}};
        auto client = HttpClient::create(
            tls, Connector{{*net::parseIP("127.0.0.1")}, static_cast<std::uint16_t>(server.port()), 2s}, 2s);
        ASSERT_TRUE(client) << client.error().message();
        const std::string host = fmt::format("127.0.0.1:{}", server.port());
        auto response =
            (*client)->get(Request{"https://" + host + "/tavri?dns=AAABAAABAAAAAAAAAWEEdGVzdAAAAQAB", host, ""});
        ASSERT_TRUE(response) << response.error().error.message();
        EXPECT_EQ(response->status, 200);
    }
    EXPECT_EQ(flagsOf(*shared), before) << "the handshake changed the shared store's flags";
}

}  // namespace
}  // namespace hostedby::doh

namespace hostedby::doh {
namespace {

namespace fs = std::filesystem;

struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};

std::vector<std::unique_ptr<X509, CertFree>> readCerts(const fs::path& file) {
    std::vector<std::unique_ptr<X509, CertFree>> out;
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return out;
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.emplace_back(x);
    std::fclose(f);
    return out;
}

bool verifiesWith(X509_STORE* store, X509* leaf) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
}

std::string der(X509* cert) {
    unsigned char* out = nullptr;
    const int size = i2d_X509(cert, &out);
    std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(std::max(size, 0)));
    OPENSSL_free(out);
    return bytes;
}

// A bundle of two roots is indexed at start-up and nothing of it decoded;
// each connection's store starts empty and finds a root through the index
// the first time a chain asks for its subject; the root is decoded once
// however many stores and chains ask; a chain to a root outside the bundle
// fails.
TEST(RootIndex, RootsAreDecodedOnceWhenAChainAsksForThem) {
    testing::TempDir first, second, outside;
    const auto firstCerts = testing::TestCertificates::make(first.path(), {}, "hostedby first root");
    const auto secondCerts = testing::TestCertificates::make(second.path(), {}, "hostedby second root");
    const auto outsideCerts = testing::TestCertificates::make(outside.path(), {}, "hostedby outside root");
    const fs::path bundle = first / "bundle.pem";
    testing::writeFile(bundle, testing::readFile(firstCerts.caFile) + testing::readFile(secondCerts.caFile));

    auto trust = TrustRoots::build(SystemRoots{bundle.string(), ""}, "");
    ASSERT_TRUE(trust) << trust.error().message();
    const RootIndex& index = (*trust)->index();
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.decoded(), 0u) << "start-up decoded a root";

    X509_STORE* one = (*trust)->newStore();
    X509_STORE* two = (*trust)->newStore();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(one)), 0) << "a new store holds roots already";

    const auto firstLeaf = readCerts(firstCerts.serverCert);
    const auto outsideLeaf = readCerts(outsideCerts.serverCert);
    ASSERT_EQ(firstLeaf.size(), 1u);
    ASSERT_EQ(outsideLeaf.size(), 1u);
    EXPECT_TRUE(verifiesWith(one, firstLeaf[0].get())) << "a root found only through the index";
    EXPECT_EQ(index.decoded(), 1u);
    EXPECT_TRUE(verifiesWith(two, firstLeaf[0].get())) << "the same root from another connection's store";
    EXPECT_TRUE(verifiesWith(one, firstLeaf[0].get()));
    EXPECT_EQ(index.decoded(), 1u) << "a root asked for again was decoded again";

    EXPECT_FALSE(verifiesWith(one, outsideLeaf[0].get())) << "a chain to a root outside the bundle";
    EXPECT_FALSE(verifiesWith(two, readCerts(outsideCerts.caFile).at(0).get())) << "a root outside the bundle";
    EXPECT_EQ(index.decoded(), 1u);
    EXPECT_TRUE(verifiesWith(two, readCerts(secondCerts.serverCert).at(0).get()));
    EXPECT_EQ(index.decoded(), 2u);
    X509_STORE_free(one);
    X509_STORE_free(two);
}

// Connections that ask for the same root at once, each with its own store,
// all verify, and the root is still decoded once.
TEST(RootIndex, ARootAskedForByManyAtOnceIsDecodedOnce) {
    testing::TempDir dir;
    const auto certs = testing::TestCertificates::make(dir.path(), {}, "hostedby shared root");
    auto trust = TrustRoots::build(SystemRoots{certs.caFile.string(), ""}, "");
    ASSERT_TRUE(trust) << trust.error().message();
    const auto leaf = readCerts(certs.serverCert);
    ASSERT_EQ(leaf.size(), 1u);
    constexpr int connections = 8;
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            X509_STORE* store = (*trust)->newStore();
            if (store != nullptr && verifiesWith(store, leaf[0].get())) verified.fetch_add(1);
            X509_STORE_free(store);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(verified.load(), connections);
    EXPECT_EQ((*trust)->index().decoded(), 1u);
}

// Two roots of one name (a root renewed with a new key keeps its name): a
// chain to either verifies, as with the bundle parsed whole, whichever of
// them the index holds first.
TEST(RootIndex, RootsSharingANameAreAllTried) {
    testing::TempDir older, newer;
    const auto olderCerts = testing::TestCertificates::make(older.path(), {}, "hostedby renewed root");
    const auto newerCerts = testing::TestCertificates::make(newer.path(), {}, "hostedby renewed root");
    for (const bool newerFirst : {false, true}) {
        const fs::path bundle = older / "bundle.pem";
        const std::string a = testing::readFile(olderCerts.caFile);
        const std::string b = testing::readFile(newerCerts.caFile);
        testing::writeFile(bundle, newerFirst ? b + a : a + b);
        auto store = buildStore(SystemRoots{bundle.string(), ""}, "");
        ASSERT_TRUE(store) << store.error().message();
        EXPECT_TRUE(verifiesWith(*store, readCerts(olderCerts.serverCert).at(0).get())) << newerFirst;
        EXPECT_TRUE(verifiesWith(*store, readCerts(newerCerts.serverCert).at(0).get())) << newerFirst;
        X509_STORE_free(*store);
    }
}

// The index finds a certificate by the subject read from its bytes, not by
// its issuer or any other name, and refuses bytes that are no certificate.
TEST(RootIndex, SubjectIsReadFromTheCertificatesBytes) {
    testing::TempDir dir;
    const auto certs = testing::TestCertificates::make(dir.path(), {}, "hostedby index root");
    auto ca = readCerts(certs.caFile);
    auto leaf = readCerts(certs.serverCert);
    ASSERT_EQ(ca.size(), 1u);
    ASSERT_EQ(leaf.size(), 1u);
    RootIndex index;
    for (X509* cert : {ca[0].get(), leaf[0].get()}) {
        const std::string bytes = der(cert);
        ASSERT_TRUE(index.add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false));
    }
    const std::string whole = der(leaf[0].get());
    struct Bad {
        const char* name;
        std::string bytes;
    };
    const Bad bad[] = {
        {"empty", ""},
        {"cut in the subject", whole.substr(0, 200)},
        {"cut after the outer header", whole.substr(0, 4)},
        {"a subject name alone", [&] {
             unsigned char* out = nullptr;
             const int size = i2d_X509_NAME(X509_get_subject_name(leaf[0].get()), &out);
             std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
             OPENSSL_free(out);
             return bytes;
         }()},
        {"a string of 0x30", std::string(64, '\x30')},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(index.add(reinterpret_cast<const unsigned char*>(b.bytes.data()), b.bytes.size(), false))
            << b.name;
    }
    index.seal();
    EXPECT_EQ(index.size(), 2u);
    const auto byLeafName = index.roots(X509_get_subject_name(leaf[0].get()));
    ASSERT_EQ(byLeafName.size(), 1u);
    EXPECT_EQ(X509_cmp(byLeafName[0], leaf[0].get()), 0);
    const auto byIssuer = index.roots(X509_get_issuer_name(leaf[0].get()));
    ASSERT_EQ(byIssuer.size(), 1u);
    EXPECT_EQ(X509_cmp(byIssuer[0], ca[0].get()), 0);
    EXPECT_EQ(index.decoded(), 2u);
}

// The system's bundle, indexed, finds every one of its roots by subject,
// each as the bundle holds it.
TEST(RootIndex, SystemBundleIsIndexedWhole) {
    const auto found = systemRoots();
    ASSERT_TRUE(found) << found.error().message();
    if (found->bundle.empty() || !fs::exists(found->bundle)) GTEST_SKIP() << "no system bundle here";
    auto trust = TrustRoots::build(SystemRoots{found->bundle, ""}, "");
    ASSERT_TRUE(trust) << trust.error().message();
    const auto bundle = readCerts(found->bundle);
    ASSERT_FALSE(bundle.empty());
    EXPECT_EQ((*trust)->index().size(), bundle.size());
    for (const auto& cert : bundle) {
        bool same = false;
        for (X509* root : (*trust)->index().roots(X509_get_subject_name(cert.get()))) {
            same = same || X509_cmp(root, cert.get()) == 0;
        }
        EXPECT_TRUE(same) << "a root of the bundle is not found by its subject";
    }
    std::printf("bundle %s: %zu roots indexed\n", found->bundle.c_str(), (*trust)->index().size());
}

// A copy of `root` (same subject, same key) that expired in 2021, signed
// with `keyFile`, written to `out`.
void writeExpiredCopy(X509* root, const fs::path& keyFile, const fs::path& out) {
    std::FILE* f = std::fopen(keyFile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(key, nullptr);
    X509* copy = X509_dup(root);
    ASN1_TIME* from = ASN1_TIME_set(nullptr, 1577836800);  // 2020-01-01
    ASN1_TIME* to = ASN1_TIME_set(nullptr, 1609459200);    // 2021-01-01
    X509_set1_notBefore(copy, from);
    X509_set1_notAfter(copy, to);
    ASSERT_GT(X509_sign(copy, key, EVP_sha256()), 0);
    std::FILE* o = std::fopen(out.c_str(), "w");
    ASSERT_NE(o, nullptr);
    PEM_write_X509(o, copy);
    std::fclose(o);
    ASN1_TIME_free(from);
    ASN1_TIME_free(to);
    X509_free(copy);
    EVP_PKEY_free(key);
}

// Extra anchors that share a subject with a system root (an expired copy of
// the root, as chain files and old bundles hold) never hide that root,
// wherever the system keeps it: OpenSSL still chooses the valid one. Only
// the roots named like an anchor are decoded at start-up.
TEST(RootIndex, AnAnchorNamedLikeASystemRootNeverHidesIt) {
    testing::TempDir dir, other;
    const auto certs = testing::TestCertificates::make(dir.path(), {}, "hostedby renewed anchor");
    const auto otherCerts = testing::TestCertificates::make(other.path(), {}, "hostedby unrelated root");
    const auto root = readCerts(certs.caFile);
    const auto leaf = readCerts(certs.serverCert);
    ASSERT_EQ(root.size(), 1u);
    ASSERT_EQ(leaf.size(), 1u);
    const fs::path expired = dir / "expired.pem";
    writeExpiredCopy(root[0].get(), dir / "ca.key", expired);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path bundle = dir / "bundle.pem";
    testing::writeFile(bundle, testing::readFile(otherCerts.caFile) + testing::readFile(certs.caFile));
    const fs::path hashed = dir / "roots";
    fs::create_directory(hashed);
    fs::copy_file(certs.caFile, hashed / fmt::format("{:08x}.0", X509_subject_name_hash(root[0].get())));
    const fs::path both = dir / "both.pem";
    testing::writeFile(both, testing::readFile(expired) + testing::readFile(certs.caFile));

    struct Case {
        const char* title;
        SystemRoots roots;
        fs::path extra;
        bool verifies;
        std::size_t decodedAtStart;
    };
    const Case cases[] = {
        {"valid root in the bundle, expired copy in the extra file", {bundle.string(), ""}, expired, true, 1},
        {"valid root in the directory, expired copy in the extra file", {"", hashed.string()}, expired, true, 0},
        {"expired copy in the bundle, valid root in the extra file", {expired.string(), ""}, certs.caFile, true, 1},
        {"both in the extra file", {"", ""}, both, true, 0},
        {"the expired copy alone, in the extra file", {"", ""}, expired, false, 0},
        {"the expired copy alone, in the bundle", {expired.string(), ""}, "", false, 0},
    };
    for (const auto& c : cases) {
        auto trust = TrustRoots::build(c.roots, c.extra.string());
        ASSERT_TRUE(trust) << c.title << ": " << trust.error().message();
        EXPECT_EQ((*trust)->index().decoded(), c.decodedAtStart) << c.title;
        X509_STORE* store = (*trust)->newStore();
        ASSERT_NE(store, nullptr) << c.title;
        EXPECT_EQ(verifiesWith(store, leaf[0].get()), c.verifies) << c.title;
        X509_STORE_free(store);
    }
}

// A bundle that holds more than certificates is parsed whole, as OpenSSL
// loads it, so what it trusts stays the same.
TEST(RootIndex, BundleWithOtherBlocksIsParsedWhole) {
    testing::TempDir dir;
    const auto certs = testing::TestCertificates::make(dir.path(), {}, "hostedby mixed root");
    const fs::path bundle = dir / "mixed.pem";
    testing::writeFile(bundle, testing::readFile(certs.caFile) + testing::readFile(certs.serverKey));
    auto trust = TrustRoots::build(SystemRoots{bundle.string(), ""}, "");
    ASSERT_TRUE(trust) << trust.error().message();
    EXPECT_EQ((*trust)->index().size(), 0u);
    X509_STORE* store = (*trust)->newStore();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(verifiesWith(store, readCerts(certs.serverCert).at(0).get()));
    X509_STORE_free(store);
}

}  // namespace
}  // namespace hostedby::doh
