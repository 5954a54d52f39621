// Lookups against real servers on loopback: unbound (h2) and dnsdist with
// local data only, and the scripted fake resolver for what real servers do
// not do on demand. Every server is started by the test and stopped with it.

#include "addresscheck/dns/clients/https.h"
#include "addresscheck/dns/lookup.h"
#include "addresscheck/dns/trust/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/logfile.h"
#include "support/dohpeers.h"
#include "support/process.h"

namespace hostedby {
namespace {

using namespace std::chrono_literals;

// Long enough for a TLS handshake with a loaded machine under a sanitizer,
// short enough to keep the time-out tests quick.
constexpr auto shortTimeout = 1500ms;
using testing::FakeResolver;
using testing::readFile;
using testing::TempDir;
using testing::TestCertificates;

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string base64urlDecode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto v = alphabet.find(c);
        if (v == std::string::npos) throw std::runtime_error("not base64url: " + text);
        buffer = buffer << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

dnsResponse addresses(std::vector<dnsAnswer> answers) { return dnsResponse{true, false, std::move(answers)}; }

// A fixture with a test CA, a run log captured in a file, and lookups that
// trust the test CA.
class DohTest : public ::testing::Test {
protected:
    TempDir dir;
    TestCertificates certs = TestCertificates::make(dir.path(), {loopbackFor443()});

    void SetUp() override {
        ASSERT_TRUE(testing::logToFile(dir / "logfile.log"));
        // As the program's start-up does: the store (with the system's
        // bundle) is built before the first handshake, not inside its
        // time-out.
        ASSERT_TRUE(doh::trustStore(certs.caFile.string()));
    }

    // The log without the line that creating it writes.
    std::string log() const {
        std::string text = readFile(dir / "logfile.log");
        if (text.starts_with("Log created at ")) text.erase(0, text.find('\n') + 1);
        return text;
    }

    DohConfig config(const std::string& resolver) const {
        DohConfig c;
        c.resolver = ResolverAddress(resolver);
        c.ipv = 4;
        c.attemptsLookup = 3;
        c.client.timeout = 2s;
        c.client.caFile = certs.caFile.string();
        return c;
    }

    FakeResolver fake(const std::string& behaviours, FakeResolver::Options options = {}) const {
        options.behavioursJson = behaviours;
        return FakeResolver(dir.path(), certs, options);
    }

    // A loopback address of this process alone, so that tests running side
    // by side can each listen on port 443.
    static std::string loopbackFor443() {
        const auto pid = static_cast<unsigned>(::getpid());
        return fmt::format("127.{}.{}.{}", 100 + pid % 100, (pid / 100) % 250 + 1, (pid / 25000) % 250 + 2);
    }
};

// --- Real servers ---------------------------------------------------------

struct ZoneCase {
    std::string name;
    int ipv;
    dnsResponse expected;
};

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name << " ipv" << c.ipv; }

class UnboundLookupTest : public DohTest, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(UnboundLookupTest, ResolvesFromLocalZoneOverH2) {
    const ZoneCase& c = GetParam();
    testing::UnboundPeer unbound(dir.path(), std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/test.zone", certs.serverCert,
                                 certs.serverKey);
    DohConfig cfg = config(unbound.url());
    cfg.ipv = c.ipv;
    auto result = dnsLookup(c.name, cfg);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Zone, UnboundLookupTest,
    ::testing::Values(ZoneCase{"a.test", 4, addresses({{"198.51.100.7", ""}})},
                      ZoneCase{"a.test.", 4, addresses({{"198.51.100.7", ""}})},
                      ZoneCase{"multi.test", 4, addresses({{"198.51.100.8", ""}, {"198.51.100.9", ""}})},
                      ZoneCase{"v6.test", 6, addresses({{"", "2001:db8::7"}})},
                      ZoneCase{"dual.test", 6, addresses({{"", "2001:db8::1:0:0:1"}})},
                      // Any _ipv other than 6 asks for A records.
                      ZoneCase{"dual.test", 5, addresses({{"203.0.113.5", ""}})},
                      // The chain comes whole: two CNAME entries, then the address.
                      ZoneCase{"alias.test", 4, addresses({{"", ""}, {"", ""}, {"198.51.100.7", ""}})},
                      // NXDOMAIN and NODATA are answers, not failures.
                      ZoneCase{"missing.test", 4, addresses({})},
                      ZoneCase{"a.test", 6, addresses({})}));

TEST_F(DohTest, ResolvesThroughDnsdist) {
    testing::UnboundPeer unbound(dir.path(), std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/test.zone", certs.serverCert,
                                 certs.serverKey);
    testing::DnsdistPeer dnsdist(dir.path(), unbound.plainPort(), certs.serverCert, certs.serverKey);
    auto result = dnsLookup("alias.test", config(dnsdist.url()));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, addresses({{"", ""}, {"", ""}, {"198.51.100.7", ""}}));
}

TEST_F(DohTest, ConcurrentLookupsEachGetTheirOwnAnswer) {
    testing::UnboundPeer unbound(dir.path(), std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/test.zone", certs.serverCert,
                                 certs.serverKey);
    const DohConfig cfg = config(unbound.url());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto result = dnsLookup(i % 2 == 0 ? "a.test" : "multi.test", cfg);
            if (result && result->Answer.size() == static_cast<std::size_t>(i % 2 == 0 ? 1 : 2)) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 8);
}

// --- What goes on the wire --------------------------------------------------

struct WireCase {
    std::string label;
    bool http1Only;
    bool port443;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.label; }

class WireTest : public DohTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireTest, SendsTheQueryInRfc8484GetForm) {
    const WireCase& c = GetParam();
    FakeResolver::Options options;
    options.http1Only = c.http1Only;
    if (c.port443) {
        options.host = loopbackFor443();
        options.port = 443;
    }
    auto server = fake(R"({"www.example.test.": {"action": "answer", "A": ["203.0.113.9"]}})", options);
    const std::string resolver = c.port443 ? fmt::format("https://{}/tavri", options.host) : server.url();

    auto created = dohClient::create(resolver, config(resolver).client);
    ASSERT_TRUE(created) << created.error().message();
    dns::Message query = dns::buildQuery("www.example.test.", 4);
    query.id = 0xbeef;
    const dns::Message before = query;
    auto answer = (*created)->exchangeQuery(query);
    ASSERT_TRUE(answer) << answer.error().message();
    // The answer carries the caller's ID; the caller's query is untouched.
    EXPECT_EQ(answer->id, 0xbeef);
    EXPECT_EQ(query.id, before.id);
    ASSERT_EQ(answer->answer.size(), 1u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    const std::string hostPort = c.port443 ? options.host + ":443" : fmt::format("127.0.0.1:{}", server.port());
    EXPECT_EQ(r["version"], c.http1Only ? "1.1" : "2.0");
    EXPECT_EQ(r[c.http1Only ? "host" : "authority"], hostPort);
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["path"], "/tavri");
    EXPECT_EQ(r["accept"], "application/dns-message");
    EXPECT_EQ(r["user-agent"], "-");
    EXPECT_EQ(r["accept-encoding"], "-");
    EXPECT_EQ(r["authorization"], "-");
    EXPECT_EQ(r["headers"], c.http1Only ? "accept,host" : "accept");
    // ID 0, RD alone, one question and nothing else, base64url unpadded.
    EXPECT_EQ(r["id"], "0");
    EXPECT_EQ(r["flags"], "256");
    EXPECT_EQ(r["qd"] + r["an"] + r["ns"] + r["ar"], "1000");
    EXPECT_EQ(r["qname"], "www.example.test.");
    EXPECT_EQ(r["qtype"], "1");
    EXPECT_EQ(r["rawquery"], "dns=" + r["dns"]);
    EXPECT_TRUE(std::regex_match(r["dns"], std::regex("[A-Za-z0-9_-]+"))) << r["dns"];
    dns::Message sent = query;
    sent.id = 0;
    auto wire = dns::encode(sent);
    ASSERT_TRUE(wire);
    EXPECT_EQ(base64urlDecode(r["dns"]), std::string(wire->begin(), wire->end()));

    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0]["alpn"], c.http1Only ? "http/1.1" : "h2");
    EXPECT_TRUE(connections[0]["protocol"] == "TLSv1.3" || connections[0]["protocol"] == "TLSv1.2");
}

INSTANTIATE_TEST_SUITE_P(Protocols, WireTest,
                         ::testing::Values(WireCase{"h2", false, false}, WireCase{"http1", true, false},
                                           WireCase{"h2port443", false, true},
                                           WireCase{"http1port443", true, true}),
                         [](const auto& info) { return info.param.label; });

struct AddressCase {
    std::string label;
    std::string resolverFormat;  // {} is the port
    std::string path;
    std::string authority;
    std::string authorization;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.label; }

class AddressFormTest : public DohTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressFormTest, BuildsTheRequestFromTheAddress) {
    const AddressCase& c = GetParam();
    FakeResolver::Options options;
    if (c.label == "ipv6") options.host = "::1";
    auto server = fake(R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})", options);
    const std::string resolver = fmt::format(fmt::runtime(c.resolverFormat), server.port());
    auto result = dnsLookup("a.test", config(resolver));
    ASSERT_TRUE(result) << result.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], c.path);
    EXPECT_EQ(requests[0]["rawquery"], "dns=" + requests[0]["dns"]);
    EXPECT_EQ(requests[0]["authority"], fmt::format(fmt::runtime(c.authority), server.port()));
    EXPECT_EQ(requests[0]["authorization"], c.authorization);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AddressFormTest,
    ::testing::Values(
        AddressCase{"nopath", "https://127.0.0.1:{}", "/", "127.0.0.1:{}", "-"},
        AddressCase{"ownquery", "https://127.0.0.1:{}/q/x?ignored=1#frag", "/q/x", "127.0.0.1:{}", "-"},
        AddressCase{"ipv6", "https://[::1]:{}/tavri", "/tavri", "[::1]:{}", "-"},
        // A path that a URL cannot hold as written goes out escaped.
        AddressCase{"blankinpath", "https://127.0.0.1:{}/dns query/caf\xc3\xa9", "/dns%20query/caf%C3%A9",
                    "127.0.0.1:{}", "-"},
        // "user:pa:ss" in standard base64.
        AddressCase{"credentials", "https://user:pa%3Ass@127.0.0.1:{}/tavri", "/tavri", "127.0.0.1:{}",
                    "Basic dXNlcjpwYTpzcw=="},
        AddressCase{"useronly", "https://user@127.0.0.1:{}/tavri", "/tavri", "127.0.0.1:{}", "Basic dXNlcjo="}),
    [](const auto& info) { return info.param.label; });

TEST_F(DohTest, ShowsXxxxxForThePassword) {
    auto server = fake(R"({"*": {"action": "status", "status": 404}})");
    DohConfig cfg = config(fmt::format("https://user:secret@127.0.0.1:{}/tavri", server.port()));
    cfg.attemptsLookup = 1;
    auto result = dnsLookup("a.test", cfg);
    ASSERT_FALSE(result);
    const std::string shown = fmt::format("https://user:xxxxx@127.0.0.1:{}/tavri", server.port());
    EXPECT_EQ(result.error().message(),
              fmt::format("can't resolve 'a.test' (no attempts left): expected status 200, got 404 from {}", shown));
    EXPECT_EQ(log().find("secret"), std::string::npos);
}

// Every address that parses makes a request: a path that a URL cannot hold
// as written goes out escaped, rather than failing every attempt at
// "creating http request to ...".
TEST_F(DohTest, EveryPathThatParsesMakesARequest) {
    auto server = fake(R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})");
    struct Case {
        std::string path;
        std::string sent;
    };
    const Case cases[] = {
        {"/ta vri", "/ta%20vri"},
        {"/\"q\"<x>", "/%22q%22%3Cx%3E"},
        {"/[a]{b}|c^d`e\\f", "/%5Ba%5D%7Bb%7D%7Cc%5Ed%60e%5Cf"},
        {"/a%00b", "/a%00b"},
        {"/caf\xc3\xa9", "/caf%C3%A9"},
    };
    for (const auto& c : cases) {
        const std::string resolver = fmt::format("https://127.0.0.1:{}{}", server.port(), c.path);
        DohConfig cfg = config(resolver);
        cfg.attemptsLookup = 1;
        auto result = dnsLookup("a.test", cfg);
        ASSERT_TRUE(result) << resolver << ": " << result.error().message();
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty()) << resolver;
        EXPECT_EQ(requests.back()["path"], c.sent) << resolver;
    }
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(DohTest, IgnoresTheEnvironmentsProxySettings) {
    auto server = fake(R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})");
    const int deadPort = testing::freePort();
    const std::string proxy = fmt::format("http://127.0.0.1:{}", deadPort);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        ::setenv(name, proxy.c_str(), 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto result = dnsLookup("a.test", config(server.url()));
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DohTest, AsksForAaaaWhenIpvIs6) {
    auto server = fake(R"({"*": {"action": "answer", "AAAA": ["2001:db8::1"]}})");
    DohConfig cfg = config(server.url());
    cfg.ipv = 6;
    auto result = dnsLookup("a.test", cfg);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, addresses({{"", "2001:db8::1"}}));
    EXPECT_EQ(server.requests().at(0)["qtype"], "28");
}

// --- Failures, attempts and repeats ------------------------------------------

struct FailureCase {
    std::string label;
    std::string behaviour;
    std::string attemptError;  // {url} is the shown address; a regex
    int requests;              // at the resolver, over three attempts
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class FailureTest : public DohTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, EachAttemptFailsOnAFreshClientWithoutRepeats) {
    const FailureCase& c = GetParam();
    auto server = fake(fmt::format(R"({{"bad.test.": {}}})", c.behaviour));
    auto result = dnsLookup("bad.test", config(server.url()));
    ASSERT_FALSE(result);
    const std::string url = std::regex_replace(server.url(), std::regex("\\."), "\\.");
    const std::string attempt = std::regex_replace(c.attemptError, std::regex("\\{url\\}"), url);
    EXPECT_TRUE(std::regex_match(result.error().message(),
                                 std::regex("can't resolve 'bad\\.test' \\(no attempts left\\): " + attempt)))
        << result.error().message();

    // Messages may span lines (a body is quoted whole), so the log is
    // matched as one text.
    std::string expected;
    for (int left = 3; left >= 1; --left) {
        expected += fmt::format("Can't resolve 'bad\\.test' \\(attempt {}\\): ", left) + attempt + "\n";
    }
    EXPECT_TRUE(std::regex_match(log(), std::regex(expected))) << log();
    EXPECT_EQ(static_cast<int>(server.requests().size()), c.requests);
    // One new connection, with its own handshake, per attempt.
    EXPECT_EQ(server.connections().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Misbehaviours, FailureTest,
    ::testing::Values(
        FailureCase{"status404", R"({"action": "status", "status": 404, "body": "not here"})",
                    "expected status 200, got 404 from {url}", 3},
        FailureCase{"status503", R"({"action": "status", "status": 503})", "expected status 200, got 503 from {url}",
                    3},
        // Only 200 carries an answer: another success is refused by its
        // status, a DNS message in its body or not.
        FailureCase{"status203_with_an_answer", R"({"action": "answer", "status": 203, "A": ["198.51.100.1"]})",
                    "expected status 200, got 203 from {url}", 3},
        FailureCase{"status204", R"({"action": "status", "status": 204})", "expected status 200, got 204 from {url}",
                    3},
        FailureCase{"status206_with_an_answer", R"({"action": "answer", "status": 206, "A": ["198.51.100.1"]})",
                    "expected status 200, got 206 from {url}", 3},
        // A short page stands whole in the message, its line ends escaped
        // so that the message stays one line.
        FailureCase{"html", R"({"action": "html"})",
                    "unpacking response from {url}: body is <html><body><h1>Welcome</h1>\\\\x0a<p>No DNS here</p>"
                    "</body></html>\\\\x0a: dns: .+",
                    3},
        // A body is quoted cut to its first 256 bytes, never splitting a
        // character, and nothing of it can drive the terminal.
        FailureCase{"hostile_body",
                    R"({"action": "body", "hex": "1b5d303b7469746c65071b5b324a9b)" + std::string(480, '6') +
                        R"(d0b0d0b0"})",
                    "unpacking response from {url}: body is \\\\x1b\\]0;title\\\\x07\\\\x1b\\[2J\\\\x9b" +
                        std::string(240, 'f') + R"(\.\.\. \[259 bytes, cut after 255\]: dns: .+)",
                    3},
        // A body of exactly 256 bytes fits whole, without a mark.
        FailureCase{"body_of_256_bytes", R"({"action": "body", "hex": "61", "repeat": 256})",
                    "unpacking response from {url}: body is a{256}: dns: .+", 3},
        // The cut backs off over all three continuation bytes of a
        // four-byte character rather than split it.
        FailureCase{"cut_before_four_byte_character",
                    R"({"action": "body", "hex": ")" + std::string(506, '6') + R"(f09f988062"})",
                    "unpacking response from {url}: body is f{253}\\.\\.\\. \\[258 bytes, cut after 253\\]: dns: .+",
                    3},
        // A DNS message holds at most 65,535 bytes: a body that long is read
        // (and quoted, cut); a flood of 20 MiB ends the exchange at the cap,
        // without being held or quoted.
        FailureCase{"body_of_65535_bytes", R"({"action": "body", "hex": "00", "repeat": 65535})",
                    "unpacking response from {url}: body is (\\\\x00){256}\\.\\.\\. \\[65535 bytes, cut after 256\\]: dns: .+",
                    3},
        FailureCase{"body_over_65535_bytes", R"({"action": "body", "hex": "00", "repeat": 1048576})",
                    "reading {url}: body longer than 65535 bytes, the most a DNS message holds", 3},
        // An error page is not looked at, whatever its size.
        FailureCase{"long_error_page", R"({"action": "body", "status": 404, "hex": "3c703e", "repeat": 100000})",
                    "expected status 200, got 404 from {url}", 3},
        FailureCase{"wrongid", R"({"action": "wrongid", "A": ["198.51.100.1"]})", "dns: id mismatch", 3},
        FailureCase{"closed", R"({"action": "close"})", "requesting {url}: .+", 3},
        FailureCase{"redirectloop", R"({"action": "redirect", "to": "/loop", "loop": true})",
                    "requesting {url}: .*redirects.*", 33}),
    [](const auto& info) { return info.param.label; });

// The HTTP clients of one lookup share an easy handle, which keeps their TLS
// sessions; another lookup has a handle of its own. openssl's test server
// answers every GET with a status page that says whether the session was
// resumed.
TEST_F(DohTest, ClientsSharingAHandleResumeTheirTlsSession) {
    const int port = testing::freePort();
    testing::ProcessOptions options;
    options.stdoutFile = dir / "s_server.out";
    testing::ChildProcess server({"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert",
                                  certs.serverCert.string(), "-key", certs.serverKey.string(), "-www"},
                                 options);
    ASSERT_TRUE(testing::waitForPort("127.0.0.1", port));
    std::vector<std::string> sessions;
    for (int lookup = 0; lookup < 2; ++lookup) {
        auto shared = doh::newSharedEasyHandle();
        ASSERT_TRUE(shared) << shared.error().message();
        const doh::TlsSettings tls{false, certs.caFile.string(), *shared, {}};
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto client = doh::HttpClient::create(tls, doh::Connector{{*net::parseIP("127.0.0.1")},
                                                                      static_cast<std::uint16_t>(port), 2s}, 2s);
            ASSERT_TRUE(client) << client.error().message();
            const std::string host = fmt::format("127.0.0.1:{}", port);
            auto response = (*client)->get(doh::Request{"https://" + host + "/", host, ""});
            ASSERT_TRUE(response) << response.error().error.message();
            sessions.push_back(response->body.find("Reused, TLSv") != std::string::npos ? "reused" : "new");
        }
    }
    EXPECT_EQ(sessions, (std::vector<std::string>{"new", "reused", "reused", "new", "reused", "reused"}));
}

// Within one lookup the next attempt's new connection resumes the first
// one's session; the next lookup starts afresh. (Whether the third resumes
// too is the server's choice: this one takes each ticket once and sends
// the new ones late.)
TEST_F(DohTest, ALookupsLaterConnectionsResumeItsTlsSession) {
    auto server = fake(R"({"*": {"action": "body", "status": 404, "hex": "00"}})");
    for (const char* name : {"one.test", "two.test"}) {
        auto result = dnsLookup(name, config(server.url()));
        ASSERT_FALSE(result);
    }
    std::vector<std::string> resumed;
    for (auto& connection : server.connections()) resumed.push_back(connection["resumed"]);
    ASSERT_EQ(resumed.size(), 6u);
    EXPECT_EQ(resumed[0] + resumed[1], "01");
    EXPECT_EQ(resumed[3] + resumed[4], "01");
}

// Clients of one handle take turns: once a newer one is made, an older one
// no longer sends anything, and its going away leaves the newer one's state
// in the handle. The last one to go leaves nothing of its own there.
TEST_F(DohTest, ClientsOfASharedHandleTakeTurns) {
    auto server = fake(R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})");
    auto shared = doh::newSharedEasyHandle();
    ASSERT_TRUE(shared) << shared.error().message();
    const doh::TlsSettings tls{false, certs.caFile.string(), *shared, {}};
    const doh::Connector connector{{*net::parseIP("127.0.0.1")}, static_cast<std::uint16_t>(server.port()), 2s};
    auto older = doh::HttpClient::create(tls, connector, 2s);
    auto newer = doh::HttpClient::create(tls, connector, 2s);
    ASSERT_TRUE(older && newer);
    const std::string host = fmt::format("127.0.0.1:{}", server.port());
    const doh::Request request{"https://" + host + "/tavri?dns=AAABAAABAAAAAAAAAWEEdGVzdAAAAQAB", host, ""};
    auto stale = (*older)->get(request);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().stage, doh::Failure::Stage::create);
    EXPECT_EQ(stale.error().error.message(), "the HTTP client was replaced by a newer one of its shared handle");
    older->reset();
    EXPECT_TRUE(doh::holdsClientState(**shared));
    auto current = (*newer)->get(request);
    ASSERT_TRUE(current) << current.error().error.message();
    EXPECT_EQ(current->status, 200);
    EXPECT_EQ(server.requests().size(), 1u);

    newer->reset();
    EXPECT_FALSE(doh::holdsClientState(**shared)) << "a client that went away left its state in the handle";
}

// A hook that libcurl calls never lets an exception through libcurl's frames:
// the exchange fails with the exception's words instead.
TEST_F(DohTest, ExceptionInAHookFailsTheExchange) {
    auto server = fake(R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})");
    const doh::TlsSettings tls{false, certs.caFile.string(), nullptr, {}};
    const doh::Connector connector{{*net::parseIP("127.0.0.1")}, static_cast<std::uint16_t>(server.port()), 2s};
    auto client = doh::HttpClient::create(
        tls, connector, 2s, [](const net::IPAddress&, std::uint16_t, std::chrono::milliseconds) -> Result<net::Socket> {
            throw std::bad_alloc();
        });
    ASSERT_TRUE(client) << client.error().message();
    const std::string host = fmt::format("127.0.0.1:{}", server.port());
    auto failed =
        (*client)->get(doh::Request{"https://" + host + "/tavri?dns=AAABAAABAAAAAAAAAWEEdGVzdAAAAQAB", host, ""});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().stage, doh::Failure::Stage::send);
    EXPECT_EQ(failed.error().error.message(), "std::bad_alloc");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DohTest, FollowsARedirectWithinTheExchange) {
    auto server = fake(R"({"moved.test.": {"action": "redirect", "to": "/elsewhere",
                                            "then": {"action": "answer", "A": ["198.51.100.44"]}}})");
    auto result = dnsLookup("moved.test", config(server.url()));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, addresses({{"198.51.100.44", ""}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/elsewhere");
    EXPECT_EQ(requests[1]["authority"], fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(server.connections().size(), 1u);
    EXPECT_EQ(log(), "");
}

TEST_F(DohTest, ResolverThatNeverAnswersCostsSevenExchanges) {
    auto server = fake(R"({"slow.test.": {"action": "hang"}})");
    DohConfig cfg = config(server.url());
    cfg.client.timeout = shortTimeout;
    auto result = dnsLookup("slow.test", cfg);
    ASSERT_FALSE(result);

    const std::string url = std::regex_replace(server.url(), std::regex("\\."), "\\.");
    const std::string requesting = "requesting " + url + ": [^\"\\\\\n]*timed out[^\"\\\\\n]*";
    const std::regex timeoutLine("ERROR response received addr=" + url + " proto=tcp status=\"" + requesting + "\"");
    const auto failureLine = [&](int n) {
        return std::regex(fmt::format("Can't resolve 'slow\\.test' \\(attempt {}\\): ", n) + requesting);
    };
    const auto lines = splitLines(log());
    ASSERT_EQ(lines.size(), 10u) << log();
    const std::vector<int> failureAt{1, 5, 9};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 1) {
            EXPECT_TRUE(std::regex_match(lines[i], failureLine(3))) << lines[i];
        } else if (i == 5) {
            EXPECT_TRUE(std::regex_match(lines[i], failureLine(2))) << lines[i];
        } else if (i == 9) {
            EXPECT_TRUE(std::regex_match(lines[i], failureLine(1))) << lines[i];
        } else {
            EXPECT_TRUE(std::regex_match(lines[i], timeoutLine)) << lines[i];
        }
    }
    EXPECT_TRUE(std::regex_match(result.error().message(),
                                 std::regex("can't resolve 'slow\\.test' \\(no attempts left\\): " + requesting)))
        << result.error().message();
    EXPECT_EQ(server.requests().size(), 7u);
    EXPECT_EQ(server.connections().size(), 7u);
}

TEST_F(DohTest, BodyThatStopsComingFailsAtReading) {
    auto server = fake(R"({"*": {"action": "stall"}})");
    DohConfig cfg = config(server.url());
    cfg.client.timeout = shortTimeout;
    cfg.attemptsLookup = 1;
    auto result = dnsLookup("a.test", cfg);
    ASSERT_FALSE(result);
    const std::string reading = "reading " + server.url() + ": ";
    const auto lines = splitLines(log());
    ASSERT_EQ(lines.size(), 2u) << log();
    EXPECT_TRUE(lines[0].starts_with("ERROR response received addr=" + server.url() + " proto=tcp status=\"" +
                                     reading))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Can't resolve 'a.test' (attempt 1): " + reading)) << lines[1];
}

TEST_F(DohTest, RepeatsATimedOutReusedClientOnAFreshOne) {
    // Attempt 1: a new client, one exchange, time-out. Attempt 2: the client
    // rebuilt after it times out too, and the repeat on a fresh client works.
    auto server = fake(R"({"flaky.test.": {"action": "sequence", "steps": [
        {"action": "hang"}, {"action": "hang"}, {"action": "answer", "A": ["198.51.100.5"]}]}})");
    DohConfig cfg = config(server.url());
    cfg.client.timeout = shortTimeout;
    auto result = dnsLookup("flaky.test", cfg);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, addresses({{"198.51.100.5", ""}}));
    const auto lines = splitLines(log());
    ASSERT_EQ(lines.size(), 3u) << log();
    EXPECT_TRUE(lines[0].starts_with("ERROR response received addr="));
    EXPECT_TRUE(lines[1].starts_with("Can't resolve 'flaky.test' (attempt 3): requesting "));
    EXPECT_TRUE(lines[2].starts_with("ERROR response received addr="));
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connections().size(), 3u);
}

TEST_F(DohTest, NoRepeatOnAReusedClientForOtherFailures) {
    auto server = fake(R"({"flaky.test.": {"action": "sequence", "steps": [
        {"action": "status", "status": 500}, {"action": "close"}, {"action": "answer", "A": ["198.51.100.6"]}]}})");
    auto result = dnsLookup("flaky.test", config(server.url()));
    ASSERT_TRUE(result) << result.error().message();
    const auto lines = splitLines(log());
    ASSERT_EQ(lines.size(), 2u) << log();
    EXPECT_TRUE(lines[0].starts_with("Can't resolve 'flaky.test' (attempt 3): expected status 200, got 500 from "));
    EXPECT_TRUE(lines[1].starts_with("Can't resolve 'flaky.test' (attempt 2): requesting "));
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(DohTest, AttemptsZeroSendsNothing) {
    auto server = fake(R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})");
    DohConfig cfg = config(server.url());
    for (int attempts : {0, -1}) {
        cfg.attemptsLookup = attempts;
        auto result = dnsLookup("a.test", cfg);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, dnsResponse{});
    }
    EXPECT_TRUE(server.events().size() == 1u);  // "ready" alone
    EXPECT_EQ(log(), "");
}

// --- Certificates -------------------------------------------------------------

TEST_F(DohTest, CertificateForAnotherHostFailsUnlessVerificationIsSkipped) {
    FakeResolver::Options options;
    options.otherCertificate = true;
    auto server = fake(R"({"*": {"action": "answer", "A": ["198.51.100.3"]}})", options);
    DohConfig cfg = config(server.url());
    auto refused = dnsLookup("a.test", cfg);
    ASSERT_FALSE(refused);
    const std::string prefix = "can't resolve 'a.test' (no attempts left): requesting " + server.url() + ": ";
    EXPECT_TRUE(refused.error().message().starts_with(prefix)) << refused.error().message();
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
    EXPECT_TRUE(server.requests().empty());

    cfg.client.skipVerify = true;
    auto accepted = dnsLookup("a.test", cfg);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(*accepted, addresses({{"198.51.100.3", ""}}));
}

TEST_F(DohTest, TestCaIsNeededToTrustTheResolver) {
    auto server = fake(R"({"*": {"action": "answer", "A": ["198.51.100.3"]}})");
    DohConfig cfg = config(server.url());
    cfg.attemptsLookup = 1;
    cfg.client.caFile.clear();
    auto result = dnsLookup("a.test", cfg);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("can't resolve 'a.test' (no attempts left): requesting "))
        << result.error().message();

    cfg.client.caFile = (dir / "missing.pem").string();
    result = dnsLookup("a.test", cfg);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(
        fmt::format("can't resolve 'a.test' (no attempts left): requesting {}: can't load trust anchors from '{}': ",
                    server.url(), cfg.client.caFile)))
        << result.error().message();
    EXPECT_TRUE(server.requests().empty());
}

// --- Resolving the resolver's host ----------------------------------------------

// A stand-in for the system's resolution that counts calls, answers with
// fixed addresses, and fails from a given call on.
struct ScriptedResolution {
    std::vector<std::string> addresses{"127.0.0.1"};
    int failFrom = 0;  // 0: never
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    HostResolver function() const {
        return [self = *this](std::string_view host, std::chrono::milliseconds) -> Result<std::vector<net::IPAddress>> {
            const int n = ++*self.calls;
            if (self.failFrom != 0 && n >= self.failFrom) return fail(fmt::format("lookup {}: scripted failure", host));
            std::vector<net::IPAddress> out;
            for (const auto& a : self.addresses) out.push_back(*net::parseIP(a));
            return out;
        };
    }

    // The chain an HTTP client that could not be built for `shown` (a
    // localhost address on `port`) reports once this resolution fails.
    static std::string transportError(const std::string& shown, int port) {
        return fmt::format(
            "initializing http transport: bootstrapping {0}: dialing \"localhost:{1}\": resolving hostname: "
            "lookup localhost: scripted failure",
            shown, port);
    }
};

TEST_F(DohTest, UnresolvableResolverHostSendsNothing) {
    // Inside the test's network namespace the system resolves nothing but
    // localhost, at once.
    auto server = fake(R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})");
    const std::string resolver = fmt::format("https://resolver.invalid:{}/tavri", server.port());
    auto result = dnsLookup("a.test", config(resolver));
    ASSERT_FALSE(result);
    const std::string chain = fmt::format(
        "failed to init http client: initializing http transport: bootstrapping {}: dialing "
        "\"resolver.invalid:{}\": resolving hostname: ",
        resolver, server.port());
    EXPECT_TRUE(result.error().message().starts_with("can't resolve 'a.test' (no attempts left): " + chain))
        << result.error().message();
    const auto lines = splitLines(log());
    ASSERT_EQ(lines.size(), 3u) << log();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].starts_with(fmt::format("Can't resolve 'a.test' (attempt {}): {}", 3 - i, chain)))
            << lines[i];
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DohTest, LocalhostResolvesThroughTheSystemIpv4First) {
    auto v4 = fake(R"({"*": {"action": "answer", "A": ["198.51.100.4"]}})");
    FakeResolver::Options options;
    options.host = "::1";
    options.port = v4.port();
    auto v6 = fake(R"({"*": {"action": "answer", "A": ["198.51.100.6"]}})", options);
    auto result = dnsLookup("a.test", config(fmt::format("https://localhost:{}/tavri", v4.port())));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, addresses({{"198.51.100.4", ""}}));
    EXPECT_EQ(v4.requests().at(0)["authority"], fmt::format("localhost:{}", v4.port()));
    EXPECT_TRUE(v6.requests().empty());
}

TEST_F(DohTest, TriesAddressesIpv4FirstThenAscending) {
    FakeResolver::Options options;
    options.host = "127.0.0.2";
    auto low = fake(R"({"*": {"action": "answer", "A": ["198.51.100.2"]}})", options);
    options.host = "127.0.0.3";
    options.port = low.port();
    auto high = fake(R"({"*": {"action": "answer", "A": ["198.51.100.3"]}})", options);
    ScriptedResolution resolution;
    resolution.addresses = {"::1", "127.0.0.3", "127.0.0.2"};
    DohConfig cfg = config(fmt::format("https://localhost:{}/tavri", low.port()));
    cfg.client.resolveHost = resolution.function();
    auto result = dnsLookup("a.test", cfg);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, addresses({{"198.51.100.2", ""}}));
    EXPECT_TRUE(high.requests().empty());
}

TEST_F(DohTest, ConnectFailuresAreJoinedOnePerLine) {
    const int port = testing::freePort();
    ScriptedResolution resolution;
    resolution.addresses = {"127.0.0.3", "127.0.0.2"};
    DohConfig cfg = config(fmt::format("https://localhost:{}/tavri", port));
    cfg.attemptsLookup = 1;
    cfg.client.resolveHost = resolution.function();
    auto result = dnsLookup("a.test", cfg);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              fmt::format("can't resolve 'a.test' (no attempts left): requesting https://localhost:{0}/tavri: "
                          "dial tcp 127.0.0.2:{0}: connect: connection refused\n"
                          "dial tcp 127.0.0.3:{0}: connect: connection refused",
                          port));

    resolution.addresses.clear();
    cfg.client.resolveHost = resolution.function();
    result = dnsLookup("a.test", cfg);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              fmt::format("can't resolve 'a.test' (no attempts left): requesting https://localhost:{}/tavri: "
                          "no addresses",
                          port));
}

TEST_F(DohTest, NameWithEmptyLabelIsNeverSentAndTheClientIsRebuiltEachTime) {
    auto server = fake(R"({"*": {"action": "answer", "A": ["198.51.100.1"]}})");
    ScriptedResolution resolution;
    DohConfig cfg = config(fmt::format("https://localhost:{}/tavri", server.port()));
    cfg.client.resolveHost = resolution.function();
    for (const std::string& name : std::vector<std::string>{"a..test", ".a.test", std::string(64, 'x') + ".test"}) {
        *resolution.calls = 0;
        auto result = dnsLookup(name, cfg);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  fmt::format("can't resolve '{}' (no attempts left): packing message: dns: bad rdata", name));
        // Built for attempt 1, then rebuilt after each of the three failures.
        EXPECT_EQ(*resolution.calls, 4);
    }
    EXPECT_TRUE(server.requests().empty());
    const auto lines = splitLines(log());
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "Can't resolve 'a..test' (attempt 3): packing message: dns: bad rdata");
    EXPECT_EQ(lines[2], "Can't resolve 'a..test' (attempt 1): packing message: dns: bad rdata");
}

TEST_F(DohTest, FailedRebuildAfterAFailedRunReportsBoth) {
    auto server = fake(R"({"*": {"action": "status", "status": 404}})");
    ScriptedResolution resolution;
    resolution.failFrom = 2;
    const std::string shown = fmt::format("https://localhost:{}/tavri", server.port());
    DohConfig cfg = config(shown);
    cfg.client.resolveHost = resolution.function();
    auto result = dnsLookup("a.test", cfg);
    ASSERT_FALSE(result);
    const std::string transport = ScriptedResolution::transportError(shown, server.port());
    const auto lines = splitLines(log());
    ASSERT_EQ(lines.size(), 3u) << log();
    EXPECT_EQ(lines[0], fmt::format("Can't resolve 'a.test' (attempt 3): returned: \"expected status 200, got 404 "
                                    "from {}\", deferred: \"{}\"",
                                    shown, std::regex_replace(transport, std::regex("\""), "\\\"")));
    // The slot stayed empty, so the next attempts build for themselves.
    EXPECT_EQ(lines[1], "Can't resolve 'a.test' (attempt 2): failed to init http client: " + transport);
    EXPECT_EQ(lines[2], "Can't resolve 'a.test' (attempt 1): failed to init http client: " + transport);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DohTest, FailedRebuildBetweenRepeatsEndsTheAttempt) {
    auto server = fake(R"({"*": {"action": "hang"}})");
    ScriptedResolution resolution;
    resolution.failFrom = 3;
    const std::string shown = fmt::format("https://localhost:{}/tavri", server.port());
    DohConfig cfg = config(shown);
    cfg.client.timeout = shortTimeout;
    cfg.client.resolveHost = resolution.function();
    auto result = dnsLookup("a.test", cfg);
    ASSERT_FALSE(result);
    const std::string transport = ScriptedResolution::transportError(shown, server.port());
    const auto lines = splitLines(log());
    ASSERT_EQ(lines.size(), 5u) << log();
    EXPECT_TRUE(lines[0].starts_with("ERROR response received addr=" + shown + " proto=tcp status=\"requesting "));
    EXPECT_TRUE(lines[1].starts_with("Can't resolve 'a.test' (attempt 3): requesting " + shown + ": "));
    EXPECT_TRUE(lines[2].starts_with("ERROR response received addr="));
    EXPECT_EQ(lines[3], "Can't resolve 'a.test' (attempt 2): failed to reset http client: " + transport);
    EXPECT_EQ(lines[4], "Can't resolve 'a.test' (attempt 1): failed to init http client: " + transport);
    EXPECT_EQ(server.requests().size(), 2u);
}

// --- Resolver addresses that make no client ---------------------------------------

TEST_F(DohTest, AddressesThatMakeNoClientFailAtOnceWithoutLogging) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"ftp://127.0.0.1/", "can't create an upstream: unsupported url scheme: ftp"},
        {"https://127.0.0.1:70000/", "can't create an upstream: invalid port 70000: value out of range"},
        {"h3://127.0.0.1:70000", "can't create an upstream: invalid port 70000: value out of range"},
        {"sdns://BQ", "can't create an upstream: stamps of kind Oblivious DoH target (0x05) are not built into this "
                      "program"},
        {"sdns://AQ", "can't create an upstream: stamps of kind DNSCrypt (0x01) are not built into this program"},
        {"sdns://AA", "can't create an upstream: invalid stamp sdns://AA: properties past the end"},
    };
    for (const auto& [address, error] : cases) {
        auto result = dnsLookup("a.test", config(address));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), error);
    }
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace hostedby
