// DNS over QUIC against the Go peer on Debian's quic-go (tests/addresscheck/dns/doq_peer), which forwards
// each query to unbound over UDP: the same names through udp:// to the same unbound are the referee. What
// the peer logs shows what reached it (SNI, ALPN, the query's ID, the stream's end, how the client closed the
// connection); its modes are the misbehaviours a server may show, each of which must end the attempt with
// words that say what happened, within the time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "addresscheck/dns/lookup.h"
#include "support/dohpeers.h"
#include "support/doqpeer.h"
#include "support/process.h"
#include "support/quiclookup.h"
#include "support/quicpeer.h"
#include "support/scriptedpeer.h"
#include "support/stamps.h"

namespace hostedby {
namespace {

using namespace std::chrono_literals;
using testing::DoqPeer;
using testing::makeStamp;

std::string zoneFile() { return std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/test.zone"; }

class DoqTest : public testing::QuicLookupTest {
protected:
    DoqTest() : QuicLookupTest({"127.0.0.3"}) {}

    testing::UnboundPeer unbound{dir.path(), zoneFile(), certs.serverCert, certs.serverKey};

    DoqPeer peer(const DoqPeer::Options& options = {}) {
        return DoqPeer(dir.path(), certs.serverCert, certs.serverKey, unbound.plainPort(), options);
    }
};

using testing::expectClosedByClient;

const std::vector<dnsAnswer> aTest{{"198.51.100.7", ""}};

// A name resolves as the same unbound answers it over UDP: the referee for
// every kind of answer, with nothing in the log.
TEST_F(DoqTest, AnswersAsUdpToTheSameUnbound) {
    const DoqPeer doq = peer();
    const std::size_t asked = expectAnswersOfTheReferee("quic://" + doq.address(), unbound.address("udp"));
    EXPECT_EQ(log(), "");
    // Each query reached the peer with ID 0 and the stream's end after it.
    const auto queries = doq.events("query");
    ASSERT_EQ(queries.size(), asked);
    for (const auto& q : queries) {
        EXPECT_EQ(q["id"], "0");
        EXPECT_EQ(q["fin"], "true");
    }
    // What the client lets the server send bounds what the server can make
    // it hold: on the query's stream the largest answer and its length
    // (65,537 bytes) and little more, on the connection no more than that,
    // and no stream of the server's own.
    for (const auto& announced : doq.events("params")) {
        for (const char* window : {"bidi_local", "data"}) {
            SCOPED_TRACE(window);
            EXPECT_GE(std::stoull(announced[window]), 65537u);
            EXPECT_LE(std::stoull(announced[window]), 65537u + 1024u);
        }
        EXPECT_EQ(announced["streams_bidi"], "0");
        EXPECT_EQ(announced["streams_uni"], "0");
    }
    EXPECT_EQ(doq.events("params").size(), asked);
}

// Every form of the address reaches the peer: a host name goes out as SNI
// without the trailing dot of a fully qualified name and is resolved as
// written, whether or not the certificate is checked; an address sends no
// SNI; a DoQ stamp connects to its address (or resolves its host name) and
// names its host. The ALPN offered and
// chosen is "doq" on QUIC version 1, and the client closes each connection
// with DOQ_NO_ERROR once it has the answer.
TEST_F(DoqTest, EveryAddressFormReachesThePeer) {
    const DoqPeer doq = peer();
    DoqPeer::Options v6;
    v6.host = "::1";
    const DoqPeer doq6 = peer(v6);
    const std::string port = std::to_string(doq.port());
    struct Case {
        std::string resolver;
        const DoqPeer* reached;
        std::string sni;
        std::string resolved;
    };
    const Case cases[] = {
        {"quic://localhost:" + port, &doq, "localhost", "localhost"},
        {"quic://localhost.:" + port, &doq, "localhost", "localhost."},
        {"quic://127.0.0.1:" + port, &doq, "-", ""},
        {"quic://" + doq6.address(), &doq6, "-", ""},
        {makeStamp(4, doq.address(), {}, "localhost"), &doq, "localhost", ""},
        {makeStamp(4, doq.address()), &doq, "-", ""},
        {makeStamp(4, "", {}, "localhost.:" + port), &doq, "localhost", "localhost."},
    };
    std::size_t connections = 0;
    std::size_t connections6 = 0;
    // The same with the certificate not checked: the host name still goes
    // out as SNI, for the server to choose its certificate by.
    for (const bool skipVerify : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolver + (skipVerify ? ", unverified" : ""));
        DohConfig cfg = config(c.resolver);
        cfg.client.skipVerify = skipVerify;
        auto result = dnsLookup("a.test", cfg);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->Answer, aTest);
        EXPECT_EQ(hosts.asked(), c.resolved.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.resolved});
        std::size_t& count = c.reached == &doq ? connections : connections6;
        ++count;
        expectClosedByClient(*c.reached, 0, count);
        testing::expectLastHandshake(*c.reached, c.sni, "doq");
        const auto query = c.reached->events("query").back();
        EXPECT_EQ(query["id"], "0");
        EXPECT_EQ(query["fin"], "true");
    }
    EXPECT_EQ(log(), "");
}

// The answer read in pieces: the length's two bytes apart, the message in
// two pieces, the stream's end alone.
TEST_F(DoqTest, AnAnswerInPiecesIsReadWhole) {
    DoqPeer::Options options;
    options.mode = "pieces";
    const DoqPeer doq = peer(options);
    auto result = dnsLookup("a.test", config("quic://" + doq.address()));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Answer, aTest);
    expectClosedByClient(doq, 0);
}

// The certificate is checked by the code that checks every kind's, with the
// same words: one a trusted CA issued for another name is refused for a
// host name and for an address, one from a CA that is not trusted too, and
// the client tells the server why with a TLS alert; unverified, both are
// taken.
TEST_F(DoqTest, TheCertificateIsCheckedAsForEveryKind) {
    const DoqPeer other(dir.path(), certs.otherCert, certs.otherKey, unbound.plainPort());
    const std::string port = std::to_string(other.port());
    struct Case {
        std::string resolver;
        bool trusted;
        std::string words;
        std::uint64_t alert;  // the client's close: QUIC's code for the alert
    };
    const Case cases[] = {
        {"quic://localhost:" + port, true, "hostname mismatch", 0x12a},
        {"quic://localhost.:" + port, true, "hostname mismatch", 0x12a},
        {"quic://127.0.0.1:" + port, true, "IP address mismatch", 0x12a},
        {"quic://localhost:" + port, false, "unable to get local issuer certificate", 0x12a},
    };
    std::size_t connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolver + (c.trusted ? "" : ", CA not trusted"));
        DohConfig cfg = config(c.resolver);
        if (!c.trusted) cfg.client.caFile.clear();
        auto refused = dnsLookup("a.test", cfg);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  fmt::format("can't resolve 'a.test' (no attempts left): exchanging with {}: tls handshake: "
                              "certificate verify failed: {}",
                              c.resolver, c.words));
        expectClosedByClient(other, c.alert, ++connections, "transport");
        // Nothing was asked of a server that was refused.
        EXPECT_EQ(other.events("query").size(), connections / 2);
        cfg.client.skipVerify = true;
        auto taken = dnsLookup("a.test", cfg);
        ASSERT_TRUE(taken) << taken.error().message();
        EXPECT_EQ(taken->Answer, aTest);
        expectClosedByClient(other, 0, ++connections);
    }
}

// The largest message DNS allows (65,535 bytes) is read whole: the stream's
// window holds it with its length.
TEST_F(DoqTest, TheLargestAnswerIsReadWhole) {
    DoqPeer::Options options;
    options.mode = "largest";
    const DoqPeer doq = peer(options);
    auto result = dnsLookup("a.test", config("quic://" + doq.address()));
    ASSERT_TRUE(result) << result.error().message();
    // One record, of a type that gives no address.
    EXPECT_EQ(result->Answer, (std::vector<dnsAnswer>{{"", ""}}));
    expectClosedByClient(doq, 0);
}

// A host name's addresses are tried in order (IPv4 first, ascending) until
// a handshake completes: a closed port fails at once and the next address
// gets its turn; when all fail, the text has a line for each.
TEST_F(DoqTest, EachAddressOfAHostNameIsTriedInOrder) {
    DoqPeer::Options options;
    options.host = "127.0.0.3";
    const DoqPeer doq = peer(options);
    hosts.to = {*net::parseIP("127.0.0.3"), *net::parseIP("127.0.0.2")};
    const std::string resolver = fmt::format("quic://localhost:{}", doq.port());
    const auto started = std::chrono::steady_clock::now();
    auto result = dnsLookup("a.test", config(resolver));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(result->Answer, aTest);

    hosts.to = {*net::parseIP("127.0.0.5"), *net::parseIP("127.0.0.4")};
    auto failed = dnsLookup("a.test", config(resolver));
    ASSERT_FALSE(failed);
    const std::regex twoLines(fmt::format(
        "can't resolve 'a.test' \\(no attempts left\\): exchanging with {0}: "
        "quic handshake: read udp 127\\.0\\.0\\.\\d+:\\d+->127\\.0\\.0\\.4:{1}: read: connection refused\n"
        "quic handshake: read udp 127\\.0\\.0\\.\\d+:\\d+->127\\.0\\.0\\.5:{1}: read: connection refused",
        std::regex_replace(resolver, std::regex("\\."), "\\."), doq.port()));
    EXPECT_TRUE(std::regex_match(failed.error().message(), twoLines)) << failed.error().message();
}

// A handshake that completes without what the client asked of it (the
// protocol, a certificate for the name, a stream for the query) is that
// address failing, as a refused handshake is: the next address is tried,
// and when every address fails so, the text has a line for each.
TEST_F(DoqTest, AHandshakeThatCompletesWithoutWhatWasAskedIsThatAddressFailing) {
    struct Case {
        const char* mode;
        bool otherCertificate;
        std::string error;
        // How the client closed the first address's connection, as it saw
        // it (kind, code).
        const char* closedKind;
        std::uint64_t closedWith;
    };
    const Case cases[] = {
        {"alpn-none", false, "tls handshake: the server chose no application protocol (doq offered)", "transport",
         0x178},
        // The client closes with DOQ_NO_ERROR before the server confirmed
        // the handshake: only the Handshake packet's copy of the close
        // reaches the server, as APPLICATION_ERROR (0xc), without the code.
        {"no-streams", false, "the server allows no more streams", "transport", 0xc},
        {"answer", true, "tls handshake: certificate verify failed: hostname mismatch", "transport", 0x12a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + std::string(c.otherCertificate ? ", another name's certificate" : ""));
        DoqPeer::Options first;
        first.host = "127.0.0.2";
        first.mode = c.mode;
        const DoqPeer bad(dir.path(), c.otherCertificate ? certs.otherCert : certs.serverCert,
                          c.otherCertificate ? certs.otherKey : certs.serverKey, unbound.plainPort(), first);
        DoqPeer::Options second;
        second.host = "127.0.0.3";
        second.port = bad.port();
        const DoqPeer good = peer(second);
        const std::string resolver = fmt::format("quic://localhost:{}", bad.port());

        hosts.to = {*net::parseIP("127.0.0.2"), *net::parseIP("127.0.0.3")};
        auto result = dnsLookup("a.test", config(resolver));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->Answer, aTest);
        expectClosedByClient(bad, c.closedWith, 1, c.closedKind);
        expectClosedByClient(good, 0);

        // Both addresses fail so: both lines, in the order tried.
        second.mode = c.mode;
        const DoqPeer alsoBad(dir.path(), c.otherCertificate ? certs.otherCert : certs.serverCert,
                              c.otherCertificate ? certs.otherKey : certs.serverKey, unbound.plainPort(),
                              [&] {
                                  DoqPeer::Options o = second;
                                  o.host = "127.0.0.4";
                                  return o;
                              }());
        hosts.to = {*net::parseIP("127.0.0.2"), *net::parseIP("127.0.0.4")};
        auto failed = dnsLookup("a.test", config(resolver));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(),
                  fmt::format("can't resolve 'a.test' (no attempts left): exchanging with {}: {}\n{}", resolver,
                              c.error, c.error));
    }
}

// The time-out bounds an attempt over all of the server's addresses: an
// address whose handshake fails late leaves the next one what is left of
// the time-out, not a time-out of its own. The first server goes away while
// the client waits for its answer, and the client's Initial sent again
// about a second in is refused; the second never completes a handshake.
TEST_F(DoqTest, HandshakesOfTheServersAddressesShareTheAttemptsTimeOut) {
    DoqPeer::Options first;
    first.host = "127.0.0.2";
    first.mode = "stall-handshake";
    std::optional<DoqPeer> late(peer(first));
    const int port = late->port();
    DoqPeer::Options second = first;
    second.host = "127.0.0.3";
    second.port = port;
    const DoqPeer never = peer(second);
    hosts.to = {*net::parseIP("127.0.0.2"), *net::parseIP("127.0.0.3")};
    const std::string resolver = fmt::format("quic://localhost:{}", port);
    std::thread goAway([&late] {
        std::this_thread::sleep_for(300ms);
        late.reset();
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = dnsLookup("a.test", config(resolver, 2s));
    const auto took = std::chrono::steady_clock::now() - started;
    goAway.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::regex_match(
        result.error().message(),
        std::regex(fmt::format("can't resolve 'a\\.test' \\(no attempts left\\): exchanging with quic://localhost:{0}: "
                               "quic handshake: read udp 127\\.0\\.0\\.\\d+:\\d+->127\\.0\\.0\\.2:{0}: read: connection "
                               "refused\n"
                               "quic handshake: read udp 127\\.0\\.0\\.\\d+:\\d+->127\\.0\\.0\\.3:{0}: i/o timeout",
                               port))))
        << result.error().message();
    EXPECT_TRUE(result.error().isTimeout());
    // Two seconds in all; a second address given a full time-out of its own
    // would take a third.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2600ms);
}

// A path that loses the first datagram each way: the client's Initial and
// the server's first answer to it. Each end sends its packet again when its
// timer says (the client's about a second in, from its first estimate of
// the round trip), well within the time-out; a client that waited for its
// deadline instead of its timer would never send it again.
TEST_F(DoqTest, ADatagramLostEachWayIsSentAgainWithinTheTimeOut) {
    const DoqPeer doq = peer();
    testing::ScriptedPeer lossy(dir.path(), "relay", {"-upstream", doq.address(), "-drop", "1"});
    const std::string resolver = "quic://" + lossy.address();
    const auto started = std::chrono::steady_clock::now();
    auto result = dnsLookup("a.test", config(resolver, 4s));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Answer, aTest);
    EXPECT_LT(took, 3s);
    // One of each way was lost, and the rest went through.
    ASSERT_EQ(lossy.events("dropped").size(), 2u);
    EXPECT_EQ(lossy.events("dropped")[0]["way"], "to-server");
    EXPECT_EQ(lossy.events("dropped")[1]["way"], "to-client");
    expectClosedByClient(doq, 0);
}

// A Version Negotiation packet names the versions the server offers, the
// first eight of them: a server cannot make the text long.
TEST_F(DoqTest, AVersionNegotiationNamesTheFirstEightVersions) {
    for (const int count : {1, 8, 9, 200}) {
        SCOPED_TRACE(count);
        testing::ScriptedPeer versions(dir.path(), "versions", {"-count", std::to_string(count)});
        auto result = dnsLookup("a.test", config("quic://" + versions.address()));
        ASSERT_FALSE(result);
        const std::regex offered(
            "can't resolve 'a\\.test' \\(no attempts left\\): exchanging with quic://[^ ]+: quic handshake: the server "
            "offers QUIC versions 0x[0-9a-f]+(, 0x[0-9a-f]+){" + std::to_string(std::min(count, 8) - 1) + "}" +
            (count > 8 ? ", \\.\\.\\." : "") + ", none of which this client speaks \\(0x1\\)");
        EXPECT_TRUE(std::regex_match(result.error().message(), offered)) << result.error().message();
    }
}

// Every kind makes its attempts with the same lines: a server that never
// answers costs each attempt its time-out, counted down in the log.
TEST_F(DoqTest, AttemptsAndLinesAsForTheOtherKinds) {
    DoqPeer::Options options;
    options.mode = "silent";
    const DoqPeer doq = peer(options);
    const std::string resolver = "quic://" + doq.address();
    auto result = dnsLookup("a.test", config(resolver, 1s, 3));
    ASSERT_FALSE(result);
    const std::string cause = fmt::format("exchanging with {}: doq: waiting for the answer: read udp", resolver);
    const std::regex line(fmt::format("Can't resolve 'a\\.test' \\(attempt (\\d)\\): {}.*: i/o timeout",
                                      std::regex_replace(cause, std::regex("[.]"), "\\.")));
    std::vector<std::string> counted;
    std::istringstream lines(log());
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        counted.push_back(m[1]);
    }
    EXPECT_EQ(counted, (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_TRUE(result.error().message().starts_with("can't resolve 'a.test' (no attempts left): " + cause))
        << result.error().message();
    EXPECT_TRUE(result.error().isTimeout());
    EXPECT_EQ(doq.events("query").size(), 3u);
    expectClosedByClient(doq, 0, 3);
}

// --- What a server may do wrong ---------------------------------------------------------------

struct Misbehaviour {
    const char* title;
    const char* mode;  // the peer's mode; "closed-port": no peer at all
    std::uint64_t code;
    const char* reason;
    // The attempt's error after "exchanging with ADDRESS: ", a regular
    // expression; PORT stands for the peer's port.
    std::string error;
    bool timesOut;  // the attempt waits for its time-out, else it fails at once
    // The code the client closes the connection with, as the peer saw it;
    // nothing when the connection is not the client's to close. An
    // application's code (DoQ's), or QUIC's own.
    std::optional<std::uint64_t> closedWith;
    const char* closedKind = "application";
    const char* name = nullptr;  // the test's name when the mode's own is taken
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.title; }

class DoqMisbehaviourTest : public DoqTest, public ::testing::WithParamInterface<Misbehaviour> {};

const std::string readUdp = "read udp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:PORT: ";

TEST_P(DoqMisbehaviourTest, EndsTheAttemptWithWordsForIt) {
    const Misbehaviour& m = GetParam();
    std::optional<DoqPeer> doq;
    int port = 0;
    if (std::string(m.mode) == "closed-port") {
        port = testing::freePort();
    } else {
        DoqPeer::Options options;
        options.mode = m.mode;
        options.code = m.code;
        options.reason = m.reason;
        doq.emplace(peer(options));
        port = doq->port();
    }
    const std::string resolver = fmt::format("quic://127.0.0.1:{}", port);
    const auto timeout = m.timesOut ? 1s : 3s;
    const auto started = std::chrono::steady_clock::now();
    auto result = dnsLookup("a.test", config(resolver, timeout));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result) << "answered: " << (result->Answer.empty() ? "" : result->Answer.front().A);

    const std::string prefix = fmt::format("can't resolve 'a.test' (no attempts left): exchanging with {}: ", resolver);
    const std::string& message = result.error().message();
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    const std::string pattern = std::regex_replace(m.error, std::regex("PORT"), std::to_string(port));
    EXPECT_TRUE(std::regex_match(message.substr(prefix.size()), std::regex(pattern)))
        << message.substr(prefix.size()) << "\n  is not\n" << pattern;
    EXPECT_EQ(result.error().isTimeout(), m.timesOut);
    if (m.timesOut) {
        EXPECT_GE(took, timeout);
        EXPECT_LT(took, timeout + 1500ms);
    } else {
        EXPECT_LT(took, 1500ms);
    }
    if (m.closedWith) expectClosedByClient(*doq, *m.closedWith, 1, m.closedKind);
}

INSTANTIATE_TEST_SUITE_P(
    Peer, DoqMisbehaviourTest,
    ::testing::Values(
        Misbehaviour{"a handshake that never completes", "stall-handshake", 0, "",
                     "quic handshake: " + readUdp + "i/o timeout", true, std::nullopt},
        Misbehaviour{"no port: ICMP port unreachable", "closed-port", 0, "",
                     "quic handshake: " + readUdp + "read: connection refused", false, std::nullopt},
        // The server's TLS refuses the client's protocol itself (the
        // client's own check is held by the next row), with no reason
        // phrase.
        Misbehaviour{"a server that speaks another ALPN protocol", "alpn-other", 0, "",
                     "tls handshake: the server sent TLS alert no_application_protocol \\(transport error 0x178\\)",
                     false, std::nullopt},
        Misbehaviour{"a server that names no ALPN protocol", "alpn-none", 0, "",
                     "tls handshake: the server chose no application protocol \\(doq offered\\)", false, 0x178,
                     "transport"},
        Misbehaviour{"a server that speaks other QUIC versions", "version", 0, "",
                     // Draft 29 and version 2, and a greasing version of quic-go's at any place.
                     "quic handshake: the server offers QUIC versions (?=.*0xff00001d)(?=.*0x709a50c4)"
                     "(0x[0-9a-f]+, )+0x[0-9a-f]+, none of which this client speaks \\(0x1\\)",
                     false, std::nullopt},
        Misbehaviour{"the stream reset", "reset", 3, "",
                     "doq: the server reset the stream with error 0x3 \\(DOQ_REQUEST_CANCELLED\\)", false, 0},
        Misbehaviour{"the connection closed with an error", "close", 4, "too \"busy\"",
                     "the server closed the connection with error 0x4 \\(DOQ_EXCESSIVE_LOAD\\): \"too \\\\\"busy\\\\\"\"",
                     false, std::nullopt},
        Misbehaviour{"a length that promises more than the stream holds", "long-prefix", 0, "",
                     "doq: the stream ended after \\d+ of the \\d+ bytes its length prefix promised", false, 2},
        Misbehaviour{"bytes after the message", "trailing", 0, "", "doq: 5 bytes after the answer", false, 2},
        Misbehaviour{"one byte after the message", "trailing", 1, "", "doq: 1 byte after the answer", false, 2,
                     "application", "trailing_1"},
        // The stream's window holds the largest message and more: what
        // comes after it is named, not taken for a breach of flow control.
        Misbehaviour{"bytes after the largest message", "largest-trailing", 0, "", "doq: 5 bytes after the answer",
                     false, 2},
        Misbehaviour{"a stream with no room for the query", "no-credit", 0, "",
                     "doq: sending the query \\(1 of \\d+ bytes sent\\): " + readUdp + "i/o timeout", true, 0},
        Misbehaviour{"the connection closed with an error DoQ does not name", "close", 6, "",
                     "the server closed the connection with error 0x6 \\(unknown\\)", false, std::nullopt,
                     "application", "close_unknown"},
        Misbehaviour{"an answer with an ID other than 0", "id", 0, "", "dns: id mismatch", false, 2},
        Misbehaviour{"the stream never ends", "no-fin", 0, "",
                     "doq: the answer came but the stream did not end: " + readUdp + "i/o timeout", true, 2},
        Misbehaviour{"a peer that takes the query and never answers", "silent", 0, "",
                     "doq: waiting for the answer: " + readUdp + "i/o timeout", true, 0}),
    [](const auto& info) {
        std::string name = info.param.name != nullptr ? info.param.name : info.param.mode;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
        return name;
    });

}  // namespace
}  // namespace hostedby
