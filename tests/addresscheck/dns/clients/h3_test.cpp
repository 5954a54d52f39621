// DNS over HTTPS on HTTP/3 against real servers no one here wrote: Debian's caddy in front of unbound, which serves
// DoH without TLS behind it (so the answers are unbound's, and a path unbound does not serve gets its 404), with
// the same names through udp:// to the same unbound as the referee. And against the HTTP/3 peer of
// tests/addresscheck/dns/h3_peer (Go on quic-go's http3), which logs what reached it (the request's fields, SNI,
// ALPN, how the client closed the connection) and whose modes are what a server may do wrong: each must end the
// attempt with words that say what happened, within the time-out, in the https client's texts.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "addresscheck/dns/message/logfmt.h"
#include "addresscheck/dns/lookup.h"
#include "support/dohpeers.h"
#include "support/doqpeer.h"
#include "support/h3peers.h"
#include "support/process.h"
#include "support/quiclookup.h"
#include "support/quicpeer.h"

namespace hostedby {
namespace {

using namespace std::chrono_literals;
using testing::CaddyPeer;
using testing::H3Peer;

std::string zoneFile() { return std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/test.zone"; }

// `text` with the characters a regular expression gives a meaning escaped.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class H3Test : public testing::QuicLookupTest {
protected:
    // DoH without TLS for caddy on its DoH port, and plain DNS (the referee,
    // and the Go peer's upstream).
    testing::UnboundPeer unbound{dir.path(), zoneFile(), certs.serverCert, certs.serverKey, 0, 0, 0, true};

    CaddyPeer caddy() { return CaddyPeer(dir.path(), certs.serverCert, certs.serverKey, unbound.port()); }

    H3Peer peer(const H3Peer::Options& options = {}) {
        return H3Peer(dir.path(), certs.serverCert, certs.serverKey, unbound.plainPort(), options);
    }
};

using testing::expectClosedByClient;

const std::vector<dnsAnswer> aTest{{"198.51.100.7", ""}};

// Through caddy, a name resolves as the same unbound answers it over UDP:
// the referee for every kind of answer, with nothing in the log. A host name
// and an address both reach caddy.
TEST_F(H3Test, ThroughCaddyAnswersAsUdpToTheSameUnbound) {
    const CaddyPeer server = caddy();
    const std::string port = std::to_string(server.port());
    for (const std::string& resolver : {server.address(), "h3://localhost:" + port + "/tavri"}) {
        expectAnswersOfTheReferee(resolver, unbound.address("udp"));
    }
    EXPECT_EQ(log(), "");
}

// caddy passes a path that unbound does not serve to it, and unbound's 404
// fails the attempt with the https client's words; no time-out line.
TEST_F(H3Test, ThroughCaddyAPathUnboundDoesNotServeIs404) {
    const CaddyPeer server = caddy();
    const std::string resolver = server.address("/elsewhere");
    auto result = dnsLookup("a.test", config(resolver));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), fmt::format("can't resolve 'a.test' (no attempts left): expected status 200, "
                                                    "got 404 from {}",
                                                    resolver));
    EXPECT_EQ(log(), fmt::format("Can't resolve 'a.test' (attempt 1): expected status 200, got 404 from {}\n",
                                 resolver));
}

// The request is the https client's GET, field for field: the same path
// (escaped as a URL requires) with the query in base64url under "dns", the
// same authority (the host with its port), accept, no user agent, no
// compression asked for, and Basic authorization from the address's user
// information. Held against what the https client sends to the scripted
// resolver for the same name and the same address with the scheme changed.
TEST_F(H3Test, SendsTheGetOfTheHttpsClient) {
    const H3Peer h3 = peer();
    testing::FakeResolver::Options fakeOptions;
    fakeOptions.behavioursJson = R"({"*": {"action": "answer", "A": ["198.51.100.7"]}})";
    const testing::FakeResolver https(dir.path(), certs, fakeOptions);
    struct Case {
        std::string userAndHost;  // what stands between "://" and the port
        std::string path;
    };
    const Case cases[] = {
        {"127.0.0.1", "/tavri"},
        {"localhost", ""},
        {"localhost.", "/dns query/\"x\""},
        {"user:pa%20ss@localhost", "/tavri"},
        {"us%C3%A9r@127.0.0.1", "/t%41vri"},
    };
    for (const auto& c : cases) {
        const std::string h3Address = fmt::format("h3://{}:{}{}", c.userAndHost, h3.port(), c.path);
        const std::string httpsAddress = fmt::format("https://{}:{}{}", c.userAndHost, https.port(), c.path);
        SCOPED_TRACE(h3Address);
        auto overH3 = dnsLookup("a.test", config(h3Address));
        ASSERT_TRUE(overH3) << overH3.error().message();
        EXPECT_EQ(overH3->Answer, aTest);
        auto overHttps = dnsLookup("a.test", config(httpsAddress));
        ASSERT_TRUE(overHttps) << overHttps.error().message();

        const auto sent = h3.events("request").back();
        const auto expected = https.requests().back();
        EXPECT_EQ(sent["method"], "GET");
        EXPECT_EQ(sent["id"], "0");
        for (const char* field : {"path", "rawquery", "accept", "user-agent", "accept-encoding", "authorization",
                                  "headers"}) {
            EXPECT_EQ(sent[field], expected[field]) << field;
        }
        // The authorities differ by their ports alone.
        EXPECT_EQ(std::regex_replace(sent["authority"], std::regex(":\\d+$"), ""),
                  std::regex_replace(expected["authority"], std::regex(":\\d+$"), ""));
        EXPECT_TRUE(sent["authority"].ends_with(":" + std::to_string(h3.port()))) << sent["authority"];
    }
    EXPECT_EQ(log(), "");
}

// Every form of the address reaches the peer: a host name goes out as SNI
// without the trailing dot of a fully qualified name and is resolved as
// written; an address sends no SNI, over IPv4 and IPv6. The ALPN offered and
// chosen is "h3" alone, on QUIC version 1, and the client closes each
// connection with H3_NO_ERROR once it has the answer.
TEST_F(H3Test, EveryAddressFormReachesThePeer) {
    const H3Peer h3 = peer();
    H3Peer::Options v6;
    v6.host = "::1";
    const H3Peer h36 = peer(v6);
    const std::string port = std::to_string(h3.port());
    struct Case {
        std::string resolver;
        const H3Peer* reached;
        std::string sni;
        std::string resolved;
    };
    const Case cases[] = {
        {"h3://localhost:" + port + "/tavri", &h3, "localhost", "localhost"},
        {"h3://localhost.:" + port + "/tavri", &h3, "localhost", "localhost."},
        {"h3://127.0.0.1:" + port, &h3, "-", ""},
        {"h3://" + h36.address() + "/tavri", &h36, "-", ""},
    };
    std::size_t connections = 0;
    std::size_t connections6 = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolver);
        auto result = dnsLookup("a.test", config(c.resolver));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->Answer, aTest);
        EXPECT_EQ(hosts.asked(), c.resolved.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.resolved});
        std::size_t& count = c.reached == &h3 ? connections : connections6;
        ++count;
        expectClosedByClient(*c.reached, 0x100, count);
        testing::expectLastHandshake(*c.reached, c.sni, "h3");
    }
    EXPECT_EQ(log(), "");
    // What the client lets the server send ahead of being read, which
    // bounds what it holds: on a stream at most two of the largest bodies,
    // on the connection four; and the streams the server may open: its
    // control and QPACK streams, three, and no request stream.
    ASSERT_EQ(h3.events("params").size(), connections);
    for (const auto& announced : h3.events("params")) {
        EXPECT_LE(std::stoull(announced["bidi_local"]), 2u * 65535u);
        EXPECT_LE(std::stoull(announced["uni"]), 2u * 65535u);
        EXPECT_LE(std::stoull(announced["data"]), 4u * 65535u);
        EXPECT_EQ(announced["streams_uni"], "3");
        EXPECT_EQ(announced["streams_bidi"], "0");
    }
}

// A response read in pieces (the head's frame cut in three, the body's in
// three, the stream's end alone), and one with an interim head (103) before
// the final one, are read whole.
TEST_F(H3Test, ResponsesInPiecesAndAfterAnInterimHeadAreReadWhole) {
    for (const char* mode : {"pieces", "interim"}) {
        SCOPED_TRACE(mode);
        H3Peer::Options options;
        options.mode = mode;
        const H3Peer h3 = peer(options);
        auto result = dnsLookup("a.test", config("h3://" + h3.address() + "/tavri"));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->Answer, aTest);
        expectClosedByClient(h3, 0x100);
    }
    EXPECT_EQ(log(), "");
}

// The media type of a 200 response is not checked, as by the https client:
// a DNS message sent as "text/html" is taken; an HTML page fails as a body
// that is no DNS message, quoted in the text (terminal-safe).
TEST_F(H3Test, TheMediaTypeIsNotCheckedTheBodyIs) {
    H3Peer::Options options;
    options.mode = "content-type";
    const H3Peer dnsAsHtml = peer(options);
    auto taken = dnsLookup("a.test", config("h3://" + dnsAsHtml.address() + "/tavri"));
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->Answer, aTest);

    options.mode = "html";
    const H3Peer page = peer(options);
    const std::string resolver = "h3://" + page.address() + "/tavri";
    auto refused = dnsLookup("a.test", config(resolver));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::regex_match(
        refused.error().message(),
        std::regex(literal("can't resolve 'a.test' (no attempts left): unpacking response from " + resolver +
                           ": body is <!DOCTYPE html>\\x0a<html><body><h1>Welcome</h1></body></html>\\x0a: dns: ") +
                   ".+")))
        << refused.error().message();
    expectClosedByClient(page, 0x100);
}

// The certificate is checked by the code that checks every kind's, with the
// same words: one a trusted CA issued for another name is refused for a
// host name and for an address, one from a CA that is not trusted too;
// unverified, both are taken. No time-out line: nothing timed out.
TEST_F(H3Test, TheCertificateIsCheckedAsForEveryKind) {
    const H3Peer other(dir.path(), certs.otherCert, certs.otherKey, unbound.plainPort());
    const std::string port = std::to_string(other.port());
    struct Case {
        std::string resolver;
        bool trusted;
        std::string words;
    };
    const Case cases[] = {
        {"h3://localhost:" + port + "/tavri", true, "hostname mismatch"},
        {"h3://localhost.:" + port + "/tavri", true, "hostname mismatch"},
        {"h3://127.0.0.1:" + port + "/tavri", true, "IP address mismatch"},
        {"h3://localhost:" + port + "/tavri", false, "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolver);
        DohConfig cfg = config(c.resolver);
        if (!c.trusted) cfg.client.caFile.clear();
        auto refused = dnsLookup("a.test", cfg);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  fmt::format("can't resolve 'a.test' (no attempts left): requesting {}: tls handshake: certificate "
                              "verify failed: {}",
                              c.resolver, c.words));
        cfg.client.skipVerify = true;
        auto taken = dnsLookup("a.test", cfg);
        ASSERT_TRUE(taken) << taken.error().message();
        EXPECT_EQ(taken->Answer, aTest);
    }
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
}

// A host name's addresses are tried in order (IPv4 first, ascending) until
// a handshake completes: a closed port fails at once and the next address
// gets its turn; when all fail, the text has a line for each.
TEST_F(H3Test, EachAddressOfAHostNameIsTriedInOrder) {
    H3Peer::Options options;
    options.host = "127.0.0.3";
    const H3Peer h3 = peer(options);
    hosts.to = {*net::parseIP("127.0.0.3"), *net::parseIP("127.0.0.2")};
    const std::string resolver = fmt::format("h3://localhost:{}/tavri", h3.port());
    const auto started = std::chrono::steady_clock::now();
    auto result = dnsLookup("a.test", config(resolver));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(result->Answer, aTest);

    hosts.to = {*net::parseIP("127.0.0.5"), *net::parseIP("127.0.0.4")};
    auto failed = dnsLookup("a.test", config(resolver));
    ASSERT_FALSE(failed);
    const std::regex twoLines(fmt::format(
        "can't resolve 'a\\.test' \\(no attempts left\\): requesting {0}: "
        "quic handshake: read udp 127\\.0\\.0\\.\\d+:\\d+->127\\.0\\.0\\.4:{1}: read: connection refused\n"
        "quic handshake: read udp 127\\.0\\.0\\.\\d+:\\d+->127\\.0\\.0\\.5:{1}: read: connection refused",
        literal(resolver), h3.port()));
    EXPECT_TRUE(std::regex_match(failed.error().message(), twoLines)) << failed.error().message();
}

// A handshake that completes without the protocol asked for is that
// address failing, as a refused handshake is: the next address is tried, and
// when every address fails so, the text has a line for each. (The DoQ peer
// names no protocol to the h3 client, whatever it offers.)
TEST_F(H3Test, AHandshakeThatCompletesWithoutTheProtocolIsThatAddressFailing) {
    testing::DoqPeer::Options first;
    first.host = "127.0.0.2";
    first.mode = "alpn-none";
    const testing::DoqPeer bad(dir.path(), certs.serverCert, certs.serverKey, unbound.plainPort(), first);
    H3Peer::Options second;
    second.host = "127.0.0.3";
    second.port = bad.port();
    const H3Peer good = peer(second);
    const std::string resolver = fmt::format("h3://localhost:{}/tavri", bad.port());
    const std::string refused = "tls handshake: the server chose no application protocol (h3 offered)";

    hosts.to = {*net::parseIP("127.0.0.2"), *net::parseIP("127.0.0.3")};
    auto result = dnsLookup("a.test", config(resolver));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Answer, aTest);
    expectClosedByClient(bad, 0x178, 1, "transport");
    EXPECT_EQ(good.events("request").size(), 1u);

    first.host = "127.0.0.4";
    first.port = bad.port();
    const testing::DoqPeer alsoBad(dir.path(), certs.serverCert, certs.serverKey, unbound.plainPort(), first);
    hosts.to = {*net::parseIP("127.0.0.2"), *net::parseIP("127.0.0.4")};
    auto failed = dnsLookup("a.test", config(resolver));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              fmt::format("can't resolve 'a.test' (no attempts left): requesting {}: {}\n{}", resolver, refused,
                          refused));
}

// What fails before a request is made, in the https client's words: a host
// name that does not resolve, and a name that cannot be encoded.
TEST_F(H3Test, FailuresBeforeAnyRequest) {
    hosts.to.clear();
    auto unresolved = dnsLookup("a.test", config("h3://nowhere.invalid/tavri"));
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message(),
              "can't resolve 'a.test' (no attempts left): failed to init http client: initializing http transport: "
              "bootstrapping h3://nowhere.invalid:443/tavri: dialing \"nowhere.invalid:443\": resolving hostname: no "
              "such host");
    hosts.to = {*net::parseIP("127.0.0.1")};
    auto unencodable = dnsLookup("a..test", config("h3://127.0.0.1:9/tavri"));
    ASSERT_FALSE(unencodable);
    EXPECT_EQ(unencodable.error().message(), "can't resolve 'a..test' (no attempts left): packing message: dns: bad rdata");
}

// Every kind makes its attempts with the same lines, and a time-out writes
// the https client's ERROR line: a server that never answers costs each
// attempt one exchange and its time-out, counted down in the log.
TEST_F(H3Test, AttemptsAndLinesAsForTheHttpsClient) {
    H3Peer::Options options;
    options.mode = "silent";
    const H3Peer h3 = peer(options);
    const std::string resolver = "h3://" + h3.address() + "/tavri";
    auto result = dnsLookup("a.test", config(resolver, 1s, 3));
    ASSERT_FALSE(result);
    const std::string cause = literal(fmt::format("requesting {}: h3: waiting for the response: read udp ", resolver)) +
                              "127\\.0\\.0\\.1:\\d+->" + literal(h3.address()) + ": i/o timeout";
    const std::regex errorLine(literal("ERROR response received addr=" + resolver + " proto=tcp status=\"") + cause +
                               "\"");
    const std::regex failureLine("Can't resolve 'a\\.test' \\(attempt (\\d)\\): " + cause);
    std::vector<std::string> counted;
    std::istringstream lines(log());
    int errors = 0;
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_match(l, errorLine)) {
            EXPECT_EQ(errors, static_cast<int>(counted.size())) << "two ERROR lines for one attempt";
            ++errors;
            continue;
        }
        ASSERT_TRUE(std::regex_match(l, m, failureLine)) << l;
        EXPECT_EQ(errors, static_cast<int>(counted.size()) + 1) << "no ERROR line before " << l;
        counted.push_back(m[1]);
    }
    EXPECT_EQ(counted, (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_TRUE(std::regex_match(result.error().message(),
                                 std::regex("can't resolve 'a\\.test' \\(no attempts left\\): " + cause)))
        << result.error().message();
    EXPECT_TRUE(result.error().isTimeout());
    EXPECT_EQ(h3.events("request").size(), 3u);
    expectClosedByClient(h3, 0x100, 3);
}

// A 200 response whose body runs past the largest DNS message: the client
// stops reading at the cap, at once, and the server cannot send the rest
// (flow control gives it no more room than the client read).
TEST_F(H3Test, ABodyOverTheCapStopsTheReading) {
    H3Peer::Options options;
    options.mode = "big-body";
    const H3Peer h3 = peer(options);
    const std::string resolver = "h3://" + h3.address() + "/tavri";
    const auto started = std::chrono::steady_clock::now();
    auto result = dnsLookup("a.test", config(resolver));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              fmt::format("can't resolve 'a.test' (no attempts left): reading {}: body longer than 65535 bytes, the "
                          "most a DNS message holds",
                          resolver));
    expectClosedByClient(h3, 0x100);
    ASSERT_TRUE(h3.waitFor("wrote", 1));
    const auto wrote = h3.events("wrote").front();
    EXPECT_LT(std::stoul(wrote["bytes"]), 512u * 1024) << "of " << wrote["of"];
}

// The largest message DNS allows (65,535 bytes) is a body the client takes
// whole: the cap is on bodies longer than that.
TEST_F(H3Test, TheLargestAnswerIsReadWhole) {
    H3Peer::Options options;
    options.mode = "largest";
    const H3Peer h3 = peer(options);
    auto result = dnsLookup("a.test", config("h3://" + h3.address() + "/tavri"));
    ASSERT_TRUE(result) << result.error().message();
    // One record, of a type that gives no address.
    EXPECT_EQ(result->Answer, (std::vector<dnsAnswer>{{"", ""}}));
    expectClosedByClient(h3, 0x100);
}

// --- What a server may do wrong ---------------------------------------------------------------

struct Misbehaviour {
    const char* title;
    const char* mode;  // the peer's mode; "closed-port": no peer; "doq": the DoQ peer
    std::uint64_t code;
    const char* reason;
    int status;
    // The attempt's error after "can't resolve 'a.test' (no attempts
    // left): ", a regular expression; ADDRESS stands for the shown address
    // and UDP for the socket's words ("read udp A->B: ").
    std::string error;
    bool timesOut;  // the attempt waits for its time-out (and writes the ERROR line), else it fails at once
    // The code the client closes the connection with, as the peer saw it;
    // nothing when the connection is not the client's to close.
    std::optional<std::uint64_t> closedWith;
    int page = 0;  // the size of the page of "status"
    const char* name = nullptr;  // the test's name when the mode's own is taken
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.title; }

class H3MisbehaviourTest : public H3Test, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(H3MisbehaviourTest, EndsTheAttemptWithWordsForIt) {
    const Misbehaviour& m = GetParam();
    std::optional<H3Peer> h3;
    std::optional<testing::DoqPeer> doq;
    int port = 0;
    if (std::string(m.mode) == "closed-port") {
        port = testing::freePort();
    } else if (std::string(m.mode) == "doq") {
        doq.emplace(dir.path(), certs.serverCert, certs.serverKey, unbound.plainPort());
        port = doq->port();
    } else if (std::string_view(m.mode).starts_with("doq:")) {
        // The DoQ peer serving h3 in one of its modes that never read
        // what the client sends.
        testing::DoqPeer::Options options;
        options.mode = std::string(m.mode).substr(4);
        options.alpn = "h3";
        doq.emplace(dir.path(), certs.serverCert, certs.serverKey, unbound.plainPort(), options);
        port = doq->port();
    } else {
        H3Peer::Options options;
        options.mode = m.mode;
        options.code = m.code;
        options.reason = m.reason;
        options.status = m.status;
        options.page = m.page;
        h3.emplace(peer(options));
        port = h3->port();
    }
    const std::string resolver = fmt::format("h3://127.0.0.1:{}/tavri", port);
    const auto timeout = m.timesOut ? 1s : 3s;
    const auto started = std::chrono::steady_clock::now();
    auto result = dnsLookup("a.test", config(resolver, timeout));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result) << "answered: " << (result->Answer.empty() ? "" : result->Answer.front().A);

    const std::string prefix = "can't resolve 'a.test' (no attempts left): ";
    const std::string& message = result.error().message();
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    std::string pattern = std::regex_replace(m.error, std::regex("ADDRESS"), literal(resolver));
    pattern = std::regex_replace(pattern, std::regex("UDP"),
                                 "read udp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:" + std::to_string(port) + ": ");
    const std::string cause = message.substr(prefix.size());
    EXPECT_TRUE(std::regex_match(cause, std::regex(pattern))) << cause << "\n  is not\n" << pattern;
    EXPECT_EQ(result.error().isTimeout(), m.timesOut);
    if (m.timesOut) {
        EXPECT_GE(took, timeout);
        EXPECT_LT(took, timeout + 1500ms);
    } else {
        EXPECT_LT(took, 1500ms);
    }
    // The ERROR line where the https client writes one: for a time-out.
    const std::string errorLine = fmt::format("ERROR response received addr={} proto=tcp status={}\n", resolver,
                                              logfmt::quote(cause));
    EXPECT_EQ(log(), (m.timesOut ? errorLine : "") + fmt::format("Can't resolve 'a.test' (attempt 1): {}\n", cause));
    if (m.closedWith) {
        const testing::QuicPeer& seen = h3 ? static_cast<const testing::QuicPeer&>(*h3) : *doq;
        expectClosedByClient(seen, *m.closedWith);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peer, H3MisbehaviourTest,
    ::testing::Values(
        Misbehaviour{"a status other than 200", "status", 0, "", 503,
                     "expected status 200, got 503 from ADDRESS", false, 0x100},
        // A page larger than the windows the client gives the server: its
        // bytes are read and let go as they come, never waited out.
        Misbehaviour{"a status other than 200 with a page larger than the windows", "status", 0, "", 503,
                     "expected status 200, got 503 from ADDRESS", false, 0x100, 300 * 1024, "status_big_page"},
        // Only 200 carries an answer.
        Misbehaviour{"another success (203)", "status", 0, "", 203, "expected status 200, got 203 from ADDRESS", false,
                     0x100, 0, "status_203"},
        Misbehaviour{"no content (204)", "status", 0, "", 204, "expected status 200, got 204 from ADDRESS", false,
                     0x100, 0, "status_204"},
        Misbehaviour{"the connection closed with an error HTTP/3 does not name", "close", 0x111, "", 0,
                     "requesting ADDRESS: the server closed the connection with error 0x111 \\(unknown\\)", false,
                     std::nullopt, 0, "close_unknown"},
        Misbehaviour{"an answer with an ID other than 0", "id", 0, "", 0, "dns: id mismatch", false, 0x100},
        Misbehaviour{"the request stream reset before the response", "reset", 0x10c, "", 0,
                     "requesting ADDRESS: h3: the server reset the request stream with error 0x10c "
                     "\\(H3_REQUEST_CANCELLED\\)",
                     false, 0x100},
        Misbehaviour{"the request stream reset in the body", "reset-body", 0x102, "", 0,
                     "reading ADDRESS: h3: the server reset the request stream with error 0x102 "
                     "\\(H3_INTERNAL_ERROR\\)",
                     false, 0x100},
        Misbehaviour{"the connection closed with an HTTP/3 error", "close", 0x107, "too \"busy\"", 0,
                     "requesting ADDRESS: the server closed the connection with error 0x107 \\(H3_EXCESSIVE_LOAD\\): "
                     "\"too \\\\\"busy\\\\\"\"",
                     false, std::nullopt},
        Misbehaviour{"GOAWAY before the answer", "goaway", 0, "", 0,
                     "requesting ADDRESS: h3: the server sent GOAWAY before the answer \\(it takes no request from "
                     "stream 0 on; the request is on stream 0\\)",
                     false, 0x100},
        Misbehaviour{"a frame HTTP/3 does not allow there", "data-first", 0, "", 0,
                     "requesting ADDRESS: h3: the server broke HTTP/3 \\(ERR_H3_FRAME_UNEXPECTED\\): closing the connection "
                     "with error 0x105 "
                     "\\(H3_FRAME_UNEXPECTED\\)",
                     false, 0x105},
        Misbehaviour{"a head with a field HTTP/3 forbids (connection)", "bad-field", 0, "", 0,
                     "requesting ADDRESS: h3: the server's response broke HTTP/3's rules for a message: the request "
                     "stream is reset with error 0x10e \\(H3_MESSAGE_ERROR\\)",
                     false, 0x100},
        Misbehaviour{"a head whose status is no number", "bad-status", 0, "", 0,
                     "requesting ADDRESS: h3: the server's response broke HTTP/3's rules for a message: the request "
                     "stream is reset with error 0x10e \\(H3_MESSAGE_ERROR\\)",
                     false, 0x100},
        Misbehaviour{"a head whose fields hold more than the client takes", "big-head", 0, "", 0,
                     "requesting ADDRESS: h3: the response's head holds more than 16384 bytes of fields", false,
                     0x100},
        Misbehaviour{"a head that never ends", "head-never-ends", 0, "", 0,
                     "requesting ADDRESS: h3: the response's head did not end \\(\\d+ bytes of its stream came\\): "
                     "UDPi/o timeout",
                     true, 0x100},
        Misbehaviour{"a body that never ends", "body-never-ends", 0, "", 0,
                     "reading ADDRESS: h3: the response's body did not end \\(\\d+ bytes of it came\\): UDPi/o timeout",
                     true, 0x100},
        Misbehaviour{"a stream with no room for the request", "doq:no-credit", 0, "", 0,
                     "requesting ADDRESS: h3: sending the request \\(1 of \\d+ bytes sent\\): UDPi/o timeout", true,
                     0x100, 0, "no_credit"},
        Misbehaviour{"a peer that takes the request and never answers", "silent", 0, "", 0,
                     "requesting ADDRESS: h3: waiting for the response: UDPi/o timeout", true, 0x100},
        Misbehaviour{"a handshake that never completes", "stall-handshake", 0, "", 0,
                     "requesting ADDRESS: quic handshake: UDPi/o timeout", true, std::nullopt},
        Misbehaviour{"no port: ICMP port unreachable", "closed-port", 0, "", 0,
                     "requesting ADDRESS: quic handshake: UDPread: connection refused", false, std::nullopt},
        Misbehaviour{"a server that speaks DoQ, not h3", "doq", 0, "", 0,
                     "requesting ADDRESS: tls handshake: the server sent TLS alert no_application_protocol "
                     "\\(transport error 0x178\\)",
                     false, std::nullopt}),
    [](const auto& info) {
        std::string name = info.param.name != nullptr ? info.param.name : info.param.mode;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
        return name;
    });

}  // namespace
}  // namespace hostedby
