// The TLS of the DNS-over-TLS client against a scripted peer
// (tests/addresscheck/dns/tls_peer.js) that shows what a real server would not: the
// server name the client sent, a certificate for another name, old TLS
// versions, a demand for a client certificate, and chains with extra
// certificates, held against the hashes of DNS stamps. DNS over QUIC checks
// the certificate exactly as DNS over TLS does, with the same words: the
// tests of the certificate run against the DoQ peer (in front of unbound)
// too. And what a trailing dot in the host name does for each kind that
// speaks TLS.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "addresscheck/dns/clients/https.h"
#include "addresscheck/dns/lookup.h"
#include "support/dohpeers.h"
#include "support/doqpeer.h"
#include "support/hosts.h"
#include "support/logfile.h"
#include "support/process.h"
#include "support/stamps.h"

namespace hostedby {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::makeStamp;
using testing::readFile;
using testing::TempDir;
using testing::TestCertificates;

void run(const std::vector<std::string>& argv, const fs::path& dir) {
    const auto r = testing::runProcess(argv, dir, 30s);
    ASSERT_EQ(r.exitCode, 0) << argv[0] << " " << argv[1] << ": " << r.err;
}

// SHA-256 of the to-be-signed part of `pem`'s certificate, cut out by
// openssl's own ASN.1 parser.
std::string tbsSha256(const fs::path& pem, const fs::path& work) {
    const auto tbs = work / "tbs.der";
    run({"openssl", "asn1parse", "-in", pem.string(), "-strparse", "4", "-noout", "-out", tbs.string()}, work);
    const auto r = testing::runProcess({"openssl", "dgst", "-sha256", "-binary", tbs.string()}, work, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.size(), 32u);
    return r.out;
}

// A certificate and its key; the certificate file may hold more
// certificates after the first, all sent by the peer.
struct CertKey {
    fs::path cert;
    fs::path key;
};

// tls_peer.js, started with `settings` (JSON members without the braces;
// the port and the log are added) and stopped when the object goes away.
class TlsPeer {
public:
    TlsPeer(const fs::path& dir, const CertKey& served, const std::string& settings = "") {
        static int count = 0;
        const std::string name = fmt::format("peer{}", ++count);
        _log = dir / (name + ".log");
        const fs::path file = dir / (name + ".json");
        testing::writeFile(file, fmt::format(R"({{"port": {}, "log": "{}", "cert": "{}", "key": "{}"{}{}}})", _port,
                                             _log.generic_string(), served.cert.generic_string(),
                                             served.key.generic_string(), settings.empty() ? "" : ", ", settings));
        testing::ProcessOptions options;
        options.stderrFile = dir / (name + ".err");
        _process = testing::ChildProcess({"node", std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/tls_peer.js", file.string()},
                                         options);
        if (!testing::waitForPort("127.0.0.1", _port)) {
            throw std::runtime_error("tls_peer.js did not start: " + readFile(options.stderrFile));
        }
    }
    int port() const { return _port; }
    std::string address() const { return fmt::format("127.0.0.1:{}", _port); }
    // The server name of each connection, "-" for none.
    std::vector<std::string> serverNames() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(_log));
        const std::regex connection("^connection conn=\\d+ servername=(\\S+) ");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, connection)) out.push_back(m[1]);
        }
        return out;
    }

private:
    int _port = testing::freePort();
    fs::path _log;
    testing::ChildProcess _process;
};

class DotTest : public ::testing::Test {
protected:
    TempDir dir;
    TestCertificates certs = TestCertificates::make(dir.path());
    CertKey server{certs.serverCert, certs.serverKey};  // localhost, 127.0.0.1, ::1
    CertKey other{certs.otherCert, certs.otherKey};     // other.invalid

    // A server of the kind of resolver that `scheme` names, serving
    // `served`'s chain: tls_peer.js for "tls", the DoQ peer in front of
    // unbound (started once a test) for "quic".
    class Server {
    public:
        Server(DotTest& test, const std::string& scheme, const CertKey& served) : _scheme(scheme) {
            if (scheme == "tls") {
                _tls.emplace(test.dir.path(), served);
            } else {
                if (!test._unbound) {
                    test._unbound.emplace(test.dir.path(), std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/test.zone",
                                          test.certs.serverCert, test.certs.serverKey);
                }
                _doq.emplace(test.dir.path(), served.cert, served.key, test._unbound->plainPort());
            }
        }
        std::string address() const { return _tls ? _tls->address() : _doq->address(); }
        std::string port() const { return std::to_string(_tls ? _tls->port() : _doq->port()); }
        // The DNS stamp protocol of the kind.
        int stampProtocol() const { return _tls ? 3 : 4; }
        // What the server answers for a.test.
        std::vector<dnsAnswer> answer() const {
            return {{_tls ? "198.51.100.9" : "198.51.100.7", ""}};
        }
        // "SCHEME://HOST:PORT"
        std::string url(const std::string& host) const { return _scheme + "://" + host + ":" + port(); }

    private:
        std::string _scheme;
        std::optional<TlsPeer> _tls;
        std::optional<testing::DoqPeer> _doq;
    };

    void SetUp() override { ASSERT_TRUE(testing::logToFile(dir / "logfile.log")); }

    // Host names resolve to 127.0.0.1 (the names asked are kept).
    testing::ScriptedHosts hosts;

    // One attempt.
    DohConfig config(const std::string& resolver, bool skipVerify = false) {
        DohConfig c;
        c.resolver = ResolverAddress(resolver);
        c.attemptsLookup = 1;
        c.client.timeout = 2s;
        c.client.caFile = certs.caFile.string();
        c.client.skipVerify = skipVerify;
        c.client.resolveHost = hosts.resolver();
        return c;
    }

    // A certificate made here: `name` ("x": x.pem, x.key) for `subject`,
    // issued by `issuer` (empty: self-signed), with `extensions`.
    CertKey makeCert(const std::string& name, const std::string& subject, const CertKey& issuer,
                     const std::string& extensions, const std::string& keyKind = "ec") {
        const std::vector<std::string> key = keyKind == "rsa"
                                                 ? std::vector<std::string>{"-newkey", "rsa:2048", "-nodes"}
                                                 : std::vector<std::string>{"-newkey", "ec", "-pkeyopt",
                                                                            "ec_paramgen_curve:P-256", "-nodes"};
        testing::writeFile(dir / (name + ".ext"), extensions);
        std::vector<std::string> req{"openssl", "req"};
        req.insert(req.end(), key.begin(), key.end());
        req.insert(req.end(), {"-keyout", name + ".key", "-subj", "/CN=" + subject});
        if (issuer.cert.empty()) {
            req.insert(req.end(), {"-x509", "-days", "36500", "-extensions", "v3", "-config", name + ".cnf", "-out",
                                   name + ".pem"});
            testing::writeFile(dir / (name + ".cnf"), "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" + extensions);
            run(req, dir.path());
        } else {
            req.insert(req.end(), {"-out", name + ".csr"});
            run(req, dir.path());
            run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", issuer.cert.string(), "-CAkey",
                 issuer.key.string(), "-set_serial", std::to_string(++_serial), "-days", "36500", "-extfile",
                 name + ".ext", "-out", name + ".pem"},
                dir.path());
        }
        return CertKey{dir / (name + ".pem"), dir / (name + ".key")};
    }

    // `first`'s certificate followed by `then`'s, as one file.
    fs::path chain(const std::string& name, const fs::path& first, const fs::path& then) {
        testing::writeFile(dir / name, readFile(first) + readFile(then));
        return dir / name;
    }

    std::string failure(const DohConfig& cfg, const std::string& cause) const {
        return fmt::format("can't resolve 'a.test' (no attempts left): exchanging with {}: tls handshake: {}",
                           cfg.resolver.text(), cause);
    }

    static constexpr const char* leafExtensions =
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    static constexpr const char* caExtensions = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";

private:
    int _serial = 100;
    std::optional<testing::UnboundPeer> _unbound;
};

// The kinds of resolver whose certificate check is DNS over TLS's.
const std::vector<std::string> tlsKinds{"tls", "quic"};

const std::vector<dnsAnswer> peerAnswer{{"198.51.100.9", ""}};

// A host name goes out as SNI, without the trailing dot of a fully
// qualified name, and is checked against the certificate the same way;
// the name is resolved as written. An address sends no SNI. A server
// still needs the name to choose its certificate when the client checks
// none: the same SNI goes out with verification skipped.
TEST_F(DotTest, ServerNameIsTheHostWithoutItsTrailingDot) {
    TlsPeer peer(dir.path(), server);
    const std::string port = std::to_string(peer.port());
    struct Case {
        std::string resolver;
        std::string sent;      // the server name the peer saw
        std::string resolved;  // the name resolved, "" for none
    };
    const Case cases[] = {
        {"tls://localhost:" + port, "localhost", "localhost"},
        {"tls://localhost.:" + port, "localhost", "localhost."},
        {"tls://127.0.0.1:" + port, "-", ""},
        {makeStamp(3, peer.address(), {}, "localhost"), "localhost", ""},
        {makeStamp(3, peer.address(), {}, "localhost."), "localhost", ""},
        {makeStamp(3, "", {}, "localhost.:" + port), "localhost", "localhost."},
    };
    for (const bool skipVerify : {false, true}) {
        for (const auto& c : cases) {
            const std::string title = c.resolver + (skipVerify ? ", unverified" : "");
            auto result = dnsLookup("a.test", config(c.resolver, skipVerify));
            ASSERT_TRUE(result) << title << ": " << result.error().message();
            EXPECT_EQ(result->Answer, peerAnswer) << title;
            const auto names = peer.serverNames();
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(names.back(), c.sent) << title;
            EXPECT_EQ(hosts.asked(), c.resolved.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.resolved})
                << title;
        }
    }
}

// A certificate a trusted CA issued for another name is refused for a host
// name as for an address, and one from a CA that is not trusted at all;
// unverified, both are taken. DNS over QUIC gives the same words.
TEST_F(DotTest, CertificateForAnotherHostNameIsRefused) {
    for (const auto& kind : tlsKinds) {
        SCOPED_TRACE(kind);
        const Server peer(*this, kind, other);
        for (const std::string& resolver : {peer.url("localhost"), peer.url("localhost."),
                                           makeStamp(peer.stampProtocol(), peer.address(), {}, "localhost")}) {
            const DohConfig cfg = config(resolver);
            auto refused = dnsLookup("a.test", cfg);
            ASSERT_FALSE(refused) << resolver;
            EXPECT_EQ(refused.error().message(), failure(cfg, "certificate verify failed: hostname mismatch"));
            auto taken = dnsLookup("a.test", config(resolver, true));
            ASSERT_TRUE(taken) << resolver << ": " << taken.error().message();
            EXPECT_EQ(taken->Answer, peer.answer());
        }
        const DohConfig byAddress = config(peer.url("127.0.0.1"));
        auto refused = dnsLookup("a.test", byAddress);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), failure(byAddress, "certificate verify failed: IP address mismatch"));

        const Server right(*this, kind, server);
        DohConfig untrusted = config(right.url("localhost"));
        untrusted.client.caFile.clear();
        auto unknown = dnsLookup("a.test", untrusted);
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().message(),
                  failure(untrusted, "certificate verify failed: unable to get local issuer certificate"));
        untrusted.client.skipVerify = true;
        auto taken = dnsLookup("a.test", untrusted);
        ASSERT_TRUE(taken) << taken.error().message();
        EXPECT_EQ(taken->Answer, right.answer());
    }
}

// TLS 1.2 at least, also when the certificate is not checked: a peer that
// speaks no newer version (with a cipher suite the client would take) is
// refused.
TEST_F(DotTest, PeersOlderThanTls12AreRefused) {
    const CertKey rsa = makeCert("rsa", "localhost", {}, leafExtensions, "rsa");
    struct Case {
        const char* maxVersion;
        bool taken;
    };
    for (const auto& c : {Case{"TLSv1", false}, Case{"TLSv1.1", false}, Case{"TLSv1.2", true}}) {
        TlsPeer peer(dir.path(), rsa,
                     fmt::format(R"("minVersion": "TLSv1", "maxVersion": "{}", "ciphers": "AES128-SHA:@SECLEVEL=0")",
                                 c.maxVersion));
        const DohConfig cfg = config("tls://" + peer.address(), true);
        auto result = dnsLookup("a.test", cfg);
        if (c.taken) {
            ASSERT_TRUE(result) << c.maxVersion << ": " << result.error().message();
        } else {
            ASSERT_FALSE(result) << c.maxVersion;
            EXPECT_EQ(result.error().message(), failure(cfg, "tlsv1 alert protocol version")) << c.maxVersion;
        }
    }
}

// A handshake that fails for another cause than the certificate says so,
// whether or not the certificate is checked: here a peer (TLS 1.2, where
// the demand fails the handshake itself) that demands a client
// certificate, with a certificate that would not verify.
TEST_F(DotTest, HandshakeFailureKeepsItsOwnReasonWhenNotVerifying) {
    struct Case {
        CertKey served;
        bool skipVerify;
    };
    for (const auto& c : {Case{other, true}, Case{server, true}, Case{server, false}}) {
        TlsPeer peer(dir.path(), c.served, R"("maxVersion": "TLSv1.2", "requestCert": true)");
        const DohConfig cfg = config("tls://" + peer.address(), c.skipVerify);
        auto result = dnsLookup("a.test", cfg);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), failure(cfg, "sslv3 alert handshake failure"))
            << c.served.cert << " skip " << c.skipVerify;
    }
}

// A stamp's hashes are held against the chain verified from the trust
// roots, whatever else the server sends; not verifying, against every
// certificate the server sent (and those alone). The same for DNS over QUIC.
TEST_F(DotTest, StampHashesCountTheVerifiedChainOrWhenNotVerifyingTheCertificatesSent) {
    const CertKey root{certs.caFile, dir / "ca.key"};
    const CertKey unrelated = makeCert("unrelated", "hostedby unrelated CA", {}, caExtensions);
    const CertKey intermediate = makeCert("intermediate", "hostedby test intermediate", root, caExtensions);
    const CertKey below = makeCert("below", "localhost", intermediate, leafExtensions);
    const CertKey withUnrelated{chain("with-unrelated.pem", certs.serverCert, unrelated.cert), certs.serverKey};
    const CertKey withIntermediate{chain("with-intermediate.pem", below.cert, intermediate.cert), below.key};
    struct Case {
        const char* label;
        CertKey served;
        fs::path pinned;
        bool skipVerify;
        bool taken;
    };
    const Case cases[] = {
        {"an unrelated certificate sent beside the chain", withUnrelated, unrelated.cert, false, false},
        {"the same, not verifying", withUnrelated, unrelated.cert, true, true},
        {"the intermediate the chain goes through", withIntermediate, intermediate.cert, false, true},
        {"the intermediate sent, not verifying", withIntermediate, intermediate.cert, true, true},
        {"the root of the verified chain", withIntermediate, certs.caFile, false, true},
        {"the root, not sent, not verifying", withIntermediate, certs.caFile, true, false},
    };
    for (const auto& kind : tlsKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(kind + ": " + c.label);
            const Server peer(*this, kind, c.served);
            const DohConfig cfg = config(
                makeStamp(peer.stampProtocol(), peer.address(), {tbsSha256(c.pinned, dir.path())}, "localhost"),
                c.skipVerify);
            auto result = dnsLookup("a.test", cfg);
            if (c.taken) {
                ASSERT_TRUE(result) << result.error().message();
                EXPECT_EQ(result->Answer, peer.answer());
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().message(),
                          failure(cfg, "no certificate of the chain matches the stamp's hashes"));
            }
        }
    }
}

// DNS over HTTPS leaves the host to libcurl, which sends SNI without the
// trailing dot and checks the certificate against the name without it: an
// https address and a DoH stamp with a fully qualified host name verify,
// and a certificate for another name is still refused.
TEST_F(DotTest, HttpsHostWithATrailingDotVerifies) {
    testing::FakeResolver peer(dir.path(), certs,
                               {.behavioursJson = R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})"});
    const std::string port = std::to_string(peer.port());
    struct Case {
        std::string resolver;
        std::string resolved;
    };
    const Case cases[] = {
        {"https://localhost.:" + port + "/tavri", "localhost."},
        {makeStamp(2, fmt::format("127.0.0.1:{}", port), {}, "localhost.", "/tavri"), ""},
    };
    for (const auto& c : cases) {
        auto result = dnsLookup("a.test", config(c.resolver));
        ASSERT_TRUE(result) << c.resolver << ": " << result.error().message();
        EXPECT_EQ(result->Answer, (std::vector<dnsAnswer>{{"198.51.100.1", ""}})) << c.resolver;
        const auto connections = peer.connections();
        ASSERT_FALSE(connections.empty());
        EXPECT_EQ(connections.back()["servername"], "localhost") << c.resolver;
        EXPECT_EQ(hosts.asked(), c.resolved.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.resolved})
            << c.resolver;
    }

    testing::FakeResolver otherPeer(dir.path(), certs,
                                    {.behavioursJson = R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})",
                                     .otherCertificate = true});
    const std::string resolver = fmt::format("https://localhost.:{}/tavri", otherPeer.port());
    auto refused = dnsLookup("a.test", config(resolver));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("can't resolve 'a.test' (no attempts left): requesting {}: SSL: no alternative "
                          "certificate subject name matches target host name 'localhost.'",
                          resolver));
    EXPECT_TRUE(otherPeer.requests().empty());
}

}  // namespace
}  // namespace hostedby
