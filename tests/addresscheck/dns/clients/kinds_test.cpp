// Lookups through resolvers of the other kinds: DNS over TLS and plain DNS
// over TCP and UDP against unbound (kdig, run against the same server, is
// the referee for what each name resolves to), scripted servers for what a
// real server will not do (answers that must be ignored or refused, a
// truncated answer, a TLS server that closes), and DNS stamps made here for
// each kind, with and without the hashes of the server's chain.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "addresscheck/dns/clients/https.h"
#include "addresscheck/dns/lookup.h"
#include "support/dohpeers.h"
#include "support/logfile.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/stamps.h"

namespace hostedby {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::TestCertificates;

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string zoneFile() { return std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/test.zone"; }

class KindsTest : public ::testing::Test {
protected:
    TempDir dir;
    TestCertificates certs = TestCertificates::make(dir.path());

    void SetUp() override { ASSERT_TRUE(testing::logToFile(dir / "logfile.log")); }

    std::string log() const {
        std::string text = readFile(dir / "logfile.log");
        if (text.starts_with("Log created at ")) text.erase(0, text.find('\n') + 1);
        return text;
    }

    DohConfig config(const std::string& resolver, std::chrono::milliseconds timeout = 2s) const {
        DohConfig c;
        c.resolver = ResolverAddress(resolver);
        c.attemptsLookup = 3;
        c.client.timeout = timeout;
        c.client.caFile = certs.caFile.string();
        return c;
    }
};

// --- Against unbound, with kdig as the referee ---------------------------------

// What kdig finds in the answer section, as the program reduces it: an entry
// per record, the address of an A or AAAA record, nothing for the others.
dnsResponse kdigAnswer(const std::string& kind, const testing::UnboundPeer& unbound, const TestCertificates& certs,
                       const std::string& name, int ipv) {
    std::vector<std::string> argv{"kdig", "@127.0.0.1", "-p",
                                  std::to_string(kind == "tls" ? unbound.tlsPort() : unbound.plainPort())};
    if (kind == "tls") {
        argv.insert(argv.end(), {"+tls", "+tls-ca=" + certs.caFile.string(), "+tls-hostname=localhost"});
    } else if (kind == "tcp") {
        argv.push_back("+tcp");
    }
    argv.insert(argv.end(), {name, ipv == 6 ? "AAAA" : "A", "+noall", "+answer", "+timeout=5"});
    const auto r = testing::runProcess(argv, {}, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    dnsResponse out{true, false, {}};
    for (const auto& line : splitLines(r.out)) {
        std::istringstream fields(line);
        std::string owner, ttl, klass, type, data;
        if (!(fields >> owner >> ttl >> klass >> type >> data)) continue;
        out.Answer.push_back(dnsAnswer{type == "A" ? data : "", type == "AAAA" ? data : ""});
    }
    return out;
}

// A name whose query is over 255 bytes, so that both bytes of the TCP
// length prefix count (unbound answers NXDOMAIN, with the question).
const std::string longName = std::string(63, 'l') + "." + std::string(63, 'o') + "." + std::string(63, 'n') + "." +
                             std::string(50, 'g') + ".test";

struct KindCase {
    std::string kind;
    std::string name;
    int ipv;
};

std::string shortName(const std::string& name) { return name == longName ? "long.name" : name; }

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.kind << " " << shortName(c.name) << " ipv" << c.ipv; }

class UnboundKindsTest : public KindsTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(UnboundKindsTest, ResolvesAsKdigDoes) {
    const KindCase& c = GetParam();
    testing::UnboundPeer unbound(dir.path(), zoneFile(), certs.serverCert, certs.serverKey);
    DohConfig cfg = config(unbound.address(c.kind));
    cfg.ipv = c.ipv;
    auto result = dnsLookup(c.name, cfg);
    ASSERT_TRUE(result) << result.error().message();
    const dnsResponse referee = kdigAnswer(c.kind, unbound, certs, c.name, c.ipv);
    EXPECT_EQ(*result, referee);
    // kdig's answer is not empty for the names that have records, so the
    // comparison is not between two empty answers.
    if (c.name != "missing.test" && c.name != longName) {
        EXPECT_FALSE(referee.Answer.empty());
    }
    EXPECT_EQ(log(), "");
}

std::vector<KindCase> kindCases() {
    std::vector<KindCase> out;
    for (const std::string kind : {"tls", "tcp", "udp"}) {
        for (const auto& [name, ipv] : std::vector<std::pair<std::string, int>>{
                 {"a.test", 4}, {"multi.test", 4}, {"alias.test", 4}, {"dual.test", 6}, {"missing.test", 4}, {longName, 4}}) {
            out.push_back(KindCase{kind, name, ipv});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Zone, UnboundKindsTest, ::testing::ValuesIn(kindCases()), [](const auto& info) {
    std::string name = info.param.kind + "_" + shortName(info.param.name) + "_" + std::to_string(info.param.ipv);
    for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
    return name;
});

TEST_F(KindsTest, AHostNameIsResolvedAsTheHttpsClientResolvesIt) {
    testing::UnboundPeer unbound(dir.path(), zoneFile(), certs.serverCert, certs.serverKey);
    // localhost comes from the system's resolution (127.0.0.1 first), and is
    // the name the certificate is checked against.
    for (const std::string kind : {"tls", "tcp", "udp"}) {
        const int port = kind == "tls" ? unbound.tlsPort() : unbound.plainPort();
        auto result = dnsLookup("a.test", config(fmt::format("{}://localhost:{}", kind, port)));
        ASSERT_TRUE(result) << kind << ": " << result.error().message();
        EXPECT_EQ(result->Answer, (std::vector<dnsAnswer>{{"198.51.100.7", ""}})) << kind;
    }
    // A bare address is plain DNS over UDP.
    auto bare = dnsLookup("a.test", config(fmt::format("127.0.0.1:{}", unbound.plainPort())));
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_EQ(bare->Answer, (std::vector<dnsAnswer>{{"198.51.100.7", ""}}));
}

TEST_F(KindsTest, TlsCertificateIsCheckedUnlessVerificationIsSkipped) {
    testing::UnboundPeer unbound(dir.path(), zoneFile(), certs.otherCert, certs.otherKey);
    const std::string resolver = unbound.address("tls");
    DohConfig cfg = config(resolver);
    auto refused = dnsLookup("a.test", cfg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("can't resolve 'a.test' (no attempts left): exchanging with {}: tls handshake: "
                          "certificate verify failed: IP address mismatch",
                          resolver));
    // Three attempts, counted down, and no time-out line of the https client.
    const auto lines = splitLines(log());
    ASSERT_EQ(lines.size(), 3u) << log();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[static_cast<std::size_t>(i)].starts_with(
            fmt::format("Can't resolve 'a.test' (attempt {}): exchanging with {}: tls handshake: ", 3 - i, resolver)))
            << lines[static_cast<std::size_t>(i)];
    }

    cfg.client.skipVerify = true;
    auto accepted = dnsLookup("a.test", cfg);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->Answer, (std::vector<dnsAnswer>{{"198.51.100.7", ""}}));
}

TEST_F(KindsTest, TlsNeedsTheTestCaToTrustTheServer) {
    testing::UnboundPeer unbound(dir.path(), zoneFile(), certs.serverCert, certs.serverKey);
    DohConfig cfg = config(unbound.address("tls"));
    cfg.attemptsLookup = 1;
    cfg.client.caFile.clear();
    auto result = dnsLookup("a.test", cfg);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              fmt::format("can't resolve 'a.test' (no attempts left): exchanging with {}: tls handshake: "
                          "certificate verify failed: unable to get local issuer certificate",
                          unbound.address("tls")));
}

// A later attempt of a lookup resumes the TLS session of an earlier one; the
// next lookup starts afresh.
TEST_F(KindsTest, ALaterTlsAttemptResumesTheSessionOfAnEarlierOne) {
    const std::string eventLog = (dir / "dot.log").string();
    const int port = testing::freePort();
    testing::ProcessOptions options;
    options.stderrFile = dir / "dot.err";
    testing::ChildProcess server({"node", std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/fake_dot.js",
                                  certs.serverCert.string(), certs.serverKey.string(), std::to_string(port), eventLog,
                                  "close,answer,close,answer"},
                                 options);
    ASSERT_TRUE(testing::waitForPort("127.0.0.1", port)) << readFile(dir / "dot.err");
    const std::string resolver = fmt::format("tls://127.0.0.1:{}", port);
    for (int lookup = 0; lookup < 2; ++lookup) {
        auto result = dnsLookup("a.test", config(resolver));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->Answer, (std::vector<dnsAnswer>{{"198.51.100.9", ""}}));
    }
    std::vector<std::string> resumed;
    std::set<std::string> ids;
    for (const auto& line : splitLines(readFile(eventLog))) {
        const std::smatch m = [&] {
            std::smatch match;
            std::regex_search(line, match, std::regex("^connection conn=\\d+ resumed=(\\d)"));
            return match;
        }();
        if (!m.empty()) resumed.push_back(m[1]);
    }
    EXPECT_EQ(resumed, (std::vector<std::string>{"0", "1", "0", "1"}));
    const auto lines = splitLines(log());
    ASSERT_EQ(lines.size(), 2u) << log();
    EXPECT_TRUE(lines[0].starts_with("Can't resolve 'a.test' (attempt 3): exchanging with " + resolver + ": tls read: "))
        << lines[0];
}

TEST_F(KindsTest, UnresolvableServerHostSendsNothing) {
    for (const std::string kind : {"tls", "tcp", "udp"}) {
        const std::string resolver = kind + "://resolver.invalid:5353";
        auto result = dnsLookup("a.test", config(resolver));
        ASSERT_FALSE(result);
        const std::string chain = fmt::format(
            "bootstrapping {}: dialing \"resolver.invalid:5353\": resolving hostname: lookup resolver.invalid: ", resolver);
        EXPECT_TRUE(result.error().message().starts_with("can't resolve 'a.test' (no attempts left): " + chain))
            << result.error().message();
    }
    EXPECT_EQ(splitLines(log()).size(), 9u) << log();
}

TEST_F(KindsTest, ServerThatIsDownFailsEachAttemptAtOnce) {
    const int port = testing::freePort();
    for (const std::string kind : {"tls", "tcp", "udp"}) {
        const std::string resolver = fmt::format("{}://127.0.0.1:{}", kind, port);
        DohConfig cfg = config(resolver);
        cfg.attemptsLookup = 2;
        const auto started = std::chrono::steady_clock::now();
        auto result = dnsLookup("a.test", cfg);
        ASSERT_FALSE(result);
        const std::string cause = kind == "udp"
                                      ? "read udp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:" + std::to_string(port) +
                                            ": read: connection refused"
                                      : "dial tcp 127\\.0\\.0\\.1:" + std::to_string(port) + ": connect: connection refused";
        EXPECT_TRUE(std::regex_match(result.error().message(),
                                     std::regex("can't resolve 'a\\.test' \\(no attempts left\\): exchanging with " +
                                                std::regex_replace(resolver, std::regex("[.]"), "\\.") + ": " + cause)))
            << result.error().message();
        // Refused at once, not after the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << kind;
    }
}

// The time-out bounds an attempt over all of the server's addresses: an
// address that fails late leaves the next one what is left of it, not a
// time-out of its own. The first address refuses the connect a second in
// (its listener goes away while the SYN waits to be sent again), the
// second never accepts.
TEST_F(KindsTest, ConnectsToTheServersAddressesShareTheAttemptsTimeOut) {
    const auto port = static_cast<std::uint16_t>(testing::freePort());
    for (const std::string kind : {"tcp", "tls"}) {
        std::optional<testing::FullBacklog> late(std::in_place, "127.0.0.21", port);
        testing::FullBacklog never("127.0.0.22", port);
        DohConfig cfg = config(fmt::format("{}://two.test:{}", kind, port), 2s);
        cfg.attemptsLookup = 1;
        cfg.client.resolveHost = [](std::string_view, std::chrono::milliseconds) {
            return Result<std::vector<net::IPAddress>>(
                std::vector<net::IPAddress>{*net::parseIP("127.0.0.21"), *net::parseIP("127.0.0.22")});
        };
        std::thread goAway([&late] {
            std::this_thread::sleep_for(300ms);
            late.reset();
        });
        const auto started = std::chrono::steady_clock::now();
        auto result = dnsLookup("a.test", cfg);
        const auto took = std::chrono::steady_clock::now() - started;
        goAway.join();
        ASSERT_FALSE(result) << kind;
        const std::string& message = result.error().message();
        EXPECT_NE(message.find(fmt::format("dial tcp 127.0.0.21:{}: connect: connection refused\n", port)),
                  std::string::npos)
            << kind << ": " << message;
        EXPECT_NE(message.find(fmt::format("dial tcp 127.0.0.22:{}: i/o timeout", port)), std::string::npos)
            << kind << ": " << message;
        // Two seconds in all; a second address given a full time-out of its
        // own would take a third.
        EXPECT_LT(took, 2600ms) << kind;
        EXPECT_GE(took, 1900ms) << kind;
    }
}

// --- A scripted plain DNS server -----------------------------------------------

// What the scripted server sends for a UDP query, one datagram a step.
enum class Step {
    answer,         // the answer: A 198.51.100.7
    wrongId,        // an answer with another ID (A 198.51.100.66)
    wrongQuestion,  // an answer for another name (A 198.51.100.66)
    otherPort,      // the answer, but from another port of the server (A 198.51.100.66)
    garbage,        // bytes that are no DNS message
    truncated,      // the answer with the TC bit, and no records
    truncatedShort, // the answer with the TC bit, whose count promises a record that is not there
    truncatedCut,   // the answer with the TC bit, cut in the middle of its record
    echoedQuery,    // the query sent back as it came (QR clear)
    otherOpcode,    // an answer with opcode 2 (STATUS) in place of the query's 0 (A 198.51.100.66)
    otherCase,      // the answer, its question's name with every letter in the other case (A 198.51.100.7)
    wrongIdStream,  // answers with another ID, one every 50 ms, up to 200 of them (A 198.51.100.66)
};

// And what it sends for a TCP query.
enum class TcpStep { answer /* A 198.51.100.77 */, wrongId, wrongQuestion, echoedQuery, otherOpcode };

// Plain DNS on 127.0.0.1, UDP and TCP on the same port, as scripted. Every
// UDP query is noted with its source port and ID; the TCP connections are
// counted.
class ScriptedDns {
public:
    ScriptedDns(std::vector<Step> steps, TcpStep tcp = TcpStep::answer) : _steps(std::move(steps)), _tcp(tcp) {
        for (;;) {
            _port = testing::freePort();
            _udp = bound(SOCK_DGRAM, _port);
            _other = bound(SOCK_DGRAM, 0);
            _listener = bound(SOCK_STREAM, _port);
            if (_udp >= 0 && _other >= 0 && _listener >= 0 && ::listen(_listener, 8) == 0) break;
            closeAll();
        }
        _thread = std::thread([this] { run(); });
    }
    ~ScriptedDns() {
        _stop = true;
        _thread.join();
        closeAll();
    }
    int port() const { return _port; }

    struct Query {
        int sourcePort;
        int id;
    };
    std::vector<Query> udpQueries() {
        std::lock_guard guard(_lock);
        return _queries;
    }
    int tcpConnections() const { return _tcpConnections; }
    // How many datagrams of a stream have been sent so far.
    int streamed() const { return _streamed; }
    static constexpr int streamLength = 200;

private:
    static int bound(int type, int port) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void closeAll() {
        for (int* fd : {&_udp, &_other, &_listener}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    // How a reply differs from the answer to the query.
    struct Twist {
        bool wrongId = false;
        bool wrongQuestion = false;
        bool truncated = false;
        bool otherOpcode = false;
        bool otherCase = false;
    };

    // The reply to `query` (header and question), as a step makes it.
    static std::string reply(const std::string& query, Twist twist, std::array<unsigned char, 4> address) {
        std::size_t end = 12;
        while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
        end += 5;
        std::string out = query.substr(0, end);
        if (twist.wrongId) out[1] = static_cast<char>(out[1] ^ 0x5a);
        out[2] = static_cast<char>(0x81 | (twist.truncated ? 0x02 : 0) | (twist.otherOpcode ? 0x10 : 0));
        out[3] = static_cast<char>(0x80);
        if (twist.wrongQuestion) out[13] = out[13] == 'x' ? 'y' : 'x';
        if (twist.otherCase) {
            for (std::size_t i = 12; i + 5 < end; ++i) {
                const auto c = static_cast<unsigned char>(out[i]);
                if (std::isalpha(c) != 0) out[i] = static_cast<char>(c ^ 0x20);
            }
        }
        if (twist.truncated) return out;
        out[7] = 1;
        out += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        for (unsigned char b : address) out.push_back(static_cast<char>(b));
        return out;
    }

    void run() {
        while (!_stop) {
            pollfd fds[2] = {{_udp, POLLIN, 0}, {_listener, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) answerUdp();
            if ((fds[1].revents & POLLIN) != 0) answerTcp();
        }
    }

    void answerUdp() {
        char buffer[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const auto n = ::recvfrom(_udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 12) return;
        const std::string query(buffer, static_cast<std::size_t>(n));
        {
            std::lock_guard guard(_lock);
            _queries.push_back(Query{ntohs(from.sin_port), static_cast<unsigned char>(query[0]) << 8 |
                                                               static_cast<unsigned char>(query[1])});
        }
        const std::array<unsigned char, 4> good{198, 51, 100, 7};
        const std::array<unsigned char, 4> bad{198, 51, 100, 66};
        for (Step step : _steps) {
            std::string datagram;
            int fd = _udp;
            switch (step) {
                case Step::answer: datagram = reply(query, {}, good); break;
                case Step::wrongId: datagram = reply(query, {.wrongId = true}, bad); break;
                case Step::wrongQuestion: datagram = reply(query, {.wrongQuestion = true}, bad); break;
                case Step::otherPort:
                    datagram = reply(query, {}, bad);
                    fd = _other;
                    break;
                case Step::garbage: datagram = "<html>no DNS here</html>"; break;
                case Step::truncated: datagram = reply(query, {.truncated = true}, good); break;
                case Step::truncatedShort:
                    datagram = reply(query, {.truncated = true}, good);
                    datagram[7] = 1;
                    break;
                case Step::truncatedCut:
                    datagram = reply(query, {}, good);
                    datagram[2] = static_cast<char>(datagram[2] | 0x02);
                    datagram.resize(datagram.size() - 9);
                    break;
                case Step::echoedQuery: datagram = query; break;
                case Step::otherOpcode: datagram = reply(query, {.otherOpcode = true}, bad); break;
                case Step::otherCase: datagram = reply(query, {.otherCase = true}, good); break;
                case Step::wrongIdStream:
                    datagram = reply(query, {.wrongId = true}, bad);
                    // Faster than any time-out the tests set; ends early
                    // when the server is shut down.
                    // Counted before it goes, so the count never lags
                    // behind what the client has seen.
                    while (_streamed < streamLength && !_stop) {
                        ++_streamed;
                        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                        std::this_thread::sleep_for(50ms);
                    }
                    continue;
            }
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    void answerTcp() {
        const int fd = ::accept(_listener, nullptr, nullptr);
        if (fd < 0) return;
        ++_tcpConnections;
        std::string data;
        char buffer[4096];
        while (data.size() < 2 || data.size() < 2u + (static_cast<unsigned char>(data[0]) << 8 |
                                                        static_cast<unsigned char>(data[1]))) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        if (data.size() > 14) {
            const std::string answer =
                _tcp == TcpStep::echoedQuery
                    ? data.substr(2)
                    : reply(data.substr(2),
                            {.wrongId = _tcp == TcpStep::wrongId, .wrongQuestion = _tcp == TcpStep::wrongQuestion,
                             .otherOpcode = _tcp == TcpStep::otherOpcode},
                            {198, 51, 100, 77});
            std::string framed{static_cast<char>(answer.size() >> 8), static_cast<char>(answer.size() & 0xff)};
            framed += answer;
            (void)::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    std::vector<Step> _steps;
    TcpStep _tcp;
    int _port = 0;
    int _udp = -1;
    int _other = -1;
    int _listener = -1;
    std::atomic<bool> _stop{false};
    std::atomic<int> _tcpConnections{0};
    std::atomic<int> _streamed{0};
    std::mutex _lock;
    std::vector<Query> _queries;
    std::thread _thread;
};

struct UdpCase {
    std::string label;
    std::vector<Step> steps;
    TcpStep tcp;
    std::string answer;  // the address found; empty: every attempt fails
    std::string error;   // a regex for the attempt's error ({url} the address)
    int tcpConnections;
};

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.label; }

class ScriptedUdpTest : public KindsTest, public ::testing::WithParamInterface<UdpCase> {};

TEST_P(ScriptedUdpTest, OnlyTheServersAnswerToTheQueryCounts) {
    const UdpCase& c = GetParam();
    ScriptedDns server(c.steps, c.tcp);
    const std::string resolver = fmt::format("udp://127.0.0.1:{}", server.port());
    auto result = dnsLookup("a.test", config(resolver, 1000ms));
    if (!c.answer.empty()) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->Answer, (std::vector<dnsAnswer>{{c.answer, ""}}));
        EXPECT_EQ(log(), "");
        EXPECT_EQ(server.udpQueries().size(), 1u);
    } else {
        ASSERT_FALSE(result);
        const std::string url = std::regex_replace(resolver, std::regex("[.]"), "\\.");
        const std::string attempt = std::regex_replace(c.error, std::regex("\\{url\\}"), url);
        EXPECT_TRUE(std::regex_match(result.error().message(),
                                     std::regex("can't resolve 'a\\.test' \\(no attempts left\\): " + attempt)))
            << result.error().message();
        const auto lines = splitLines(log());
        ASSERT_EQ(lines.size(), 3u) << log();
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::regex_match(lines[static_cast<std::size_t>(i)],
                                         std::regex(fmt::format("Can't resolve 'a\\.test' \\(attempt {}\\): ", 3 - i) +
                                                    attempt)))
                << lines[static_cast<std::size_t>(i)];
        }
        // A fresh socket, so a fresh source port, for every attempt.
        const auto queries = server.udpQueries();
        ASSERT_EQ(queries.size(), 3u);
        std::set<int> ports;
        for (const auto& q : queries) ports.insert(q.sourcePort);
        EXPECT_GT(ports.size(), 1u);
    }
    EXPECT_EQ(server.tcpConnections(), c.tcpConnections);
}

const std::string timedOut = "exchanging with {url}: read udp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:\\d+: i/o timeout";

INSTANTIATE_TEST_SUITE_P(
    Answers, ScriptedUdpTest,
    ::testing::Values(
        UdpCase{"wrong_id_then_wrong_question_then_the_answer", {Step::wrongId, Step::wrongQuestion, Step::answer},
                TcpStep::answer, "198.51.100.7", "", 0},
        UdpCase{"another_port_then_the_answer", {Step::otherPort, Step::answer}, TcpStep::answer, "198.51.100.7", "", 0},
        UdpCase{"garbage_then_the_answer", {Step::garbage, Step::answer}, TcpStep::answer, "198.51.100.7", "", 0},
        UdpCase{"from_another_port_alone", {Step::otherPort}, TcpStep::answer, "", timedOut, 0},
        UdpCase{"wrong_answers_alone",
                {Step::wrongId, Step::wrongQuestion, Step::garbage},
                TcpStep::answer,
                "",
                timedOut + " \\(3 datagrams that did not answer the query ignored\\)",
                0},
        UdpCase{"silent", {}, TcpStep::answer, "", timedOut, 0},
        UdpCase{"truncated_then_tcp", {Step::truncated}, TcpStep::answer, "198.51.100.77", "", 1},
        // Whatever follows the question of a truncated answer.
        UdpCase{"truncated_with_a_count_past_the_end_then_tcp", {Step::truncatedShort}, TcpStep::answer,
                "198.51.100.77", "", 1},
        UdpCase{"truncated_cut_in_its_record_then_tcp", {Step::truncatedCut}, TcpStep::answer, "198.51.100.77", "", 1},
        UdpCase{"echoed_query_then_other_opcode_then_the_answer",
                {Step::echoedQuery, Step::otherOpcode, Step::answer},
                TcpStep::answer,
                "198.51.100.7",
                "",
                0},
        UdpCase{"echoed_query_and_other_opcode_alone",
                {Step::echoedQuery, Step::otherOpcode},
                TcpStep::answer,
                "",
                timedOut + " \\(2 datagrams that did not answer the query ignored\\)",
                0},
        // As a resolver that varies the letter case of names sends it
        // (RFC 5452 section 9.1).
        UdpCase{"the_name_in_other_case", {Step::otherCase}, TcpStep::answer, "198.51.100.7", "", 0},
        UdpCase{"truncated_then_tcp_for_another_question",
                {Step::truncated},
                TcpStep::wrongQuestion,
                "",
                "retrying {url} over tcp after a truncated answer: dns: question mismatch",
                3}),
    [](const auto& info) { return info.param.label; });

TEST_F(KindsTest, TcpAnswerMustMatchTheQuery) {
    const std::vector<std::pair<TcpStep, std::string>> cases{
        {TcpStep::answer, ""},
        {TcpStep::wrongId, "dns: id mismatch"},
        {TcpStep::wrongQuestion, "dns: question mismatch"},
        {TcpStep::echoedQuery, "dns: not a response"},
        {TcpStep::otherOpcode, "dns: opcode mismatch"}};
    for (const auto& [step, error] : cases) {
        ScriptedDns server({}, step);
        const std::string resolver = fmt::format("tcp://127.0.0.1:{}", server.port());
        DohConfig cfg = config(resolver);
        cfg.attemptsLookup = 1;
        auto result = dnsLookup("a.test", cfg);
        if (error.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(result->Answer, (std::vector<dnsAnswer>{{"198.51.100.77", ""}}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(),
                      fmt::format("can't resolve 'a.test' (no attempts left): exchanging with {}: {}", resolver, error));
        }
        EXPECT_EQ(server.tcpConnections(), 1);
    }
}

TEST_F(KindsTest, TlsAnswerThatIsNoResponseFailsTheAttempt) {
    for (const auto& [step, error] : {std::pair<std::string, std::string>{"echo", "dns: not a response"},
                                      std::pair<std::string, std::string>{"opcode", "dns: opcode mismatch"}}) {
        const int port = testing::freePort();
        testing::ProcessOptions options;
        options.stderrFile = dir / "dot.err";
        testing::ChildProcess server({"node", std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/fake_dot.js",
                                      certs.serverCert.string(), certs.serverKey.string(), std::to_string(port),
                                      (dir / "dot.log").string(), step},
                                     options);
        ASSERT_TRUE(testing::waitForPort("127.0.0.1", port)) << readFile(dir / "dot.err");
        const std::string resolver = fmt::format("tls://127.0.0.1:{}", port);
        DohConfig cfg = config(resolver);
        cfg.attemptsLookup = 1;
        auto result = dnsLookup("a.test", cfg);
        ASSERT_FALSE(result) << step;
        EXPECT_EQ(result.error().message(),
                  fmt::format("can't resolve 'a.test' (no attempts left): exchanging with {}: {}", resolver, error));
    }
}

// Wrong datagrams that keep coming do not hold the wait past its time-out:
// the attempt ends while the server is still sending them.
TEST_F(KindsTest, AStreamOfWrongDatagramsDoesNotProlongTheWait) {
    ScriptedDns server({Step::wrongIdStream});
    const std::string resolver = fmt::format("udp://127.0.0.1:{}", server.port());
    DohConfig cfg = config(resolver, 500ms);
    cfg.attemptsLookup = 1;
    auto result = dnsLookup("a.test", cfg);
    const int sent = server.streamed();
    ASSERT_FALSE(result);
    std::smatch m;
    const std::string message = result.error().message();
    ASSERT_TRUE(std::regex_match(
        message, m,
        std::regex("can't resolve 'a\\.test' \\(no attempts left\\): " +
                   std::regex_replace(timedOut, std::regex("\\{url\\}"),
                                      std::regex_replace(resolver, std::regex("[.]"), "\\.")) +
                   " \\((\\d+) datagrams? that did not answer the query ignored\\)")))
        << message;
    EXPECT_LT(sent, ScriptedDns::streamLength) << message;
    EXPECT_LE(std::stoi(m[1]), sent) << message;
}

TEST_F(KindsTest, EachAttemptDrawsANewMessageId) {
    ScriptedDns server({});
    DohConfig cfg = config(fmt::format("udp://127.0.0.1:{}", server.port()), 300ms);
    cfg.attemptsLookup = 8;
    ASSERT_FALSE(dnsLookup("a.test", cfg));
    std::set<int> ids;
    for (const auto& q : server.udpQueries()) ids.insert(q.id);
    // Eight draws of 16 bits: all equal only if the ID were fixed.
    EXPECT_GT(ids.size(), 1u);
}

// --- DNS stamps -----------------------------------------------------------------

using testing::makeStamp;

// SHA-256 of the to-be-signed part of `pem`'s certificate, cut out by
// openssl's own ASN.1 parser.
std::string tbsSha256(const std::filesystem::path& pem, const std::filesystem::path& work) {
    const auto tbs = work / "tbs.der";
    auto r = testing::runProcess({"openssl", "asn1parse", "-in", pem.string(), "-strparse", "4", "-noout", "-out",
                                  tbs.string()},
                                 work, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = testing::runProcess({"openssl", "dgst", "-sha256", "-binary", tbs.string()}, work, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.size(), 32u);
    return r.out;
}

struct StampCase {
    std::string label;
    int protocol;
    std::string hashes;  // "none", "ca", "leaf", "other", "other+ca"
    bool passes;
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.label; }

class StampLookupTest : public KindsTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(StampLookupTest, ResolvesThroughTheKindTheStampNames) {
    const StampCase& c = GetParam();
    testing::UnboundPeer unbound(dir.path(), zoneFile(), certs.serverCert, certs.serverKey);
    std::vector<std::string> hashes;
    if (c.hashes.find("other") != std::string::npos) hashes.push_back(std::string(32, '\x5a'));
    if (c.hashes.find("ca") != std::string::npos) hashes.push_back(tbsSha256(certs.caFile, dir.path()));
    if (c.hashes == "leaf") hashes.push_back(tbsSha256(certs.serverCert, dir.path()));
    std::string stamp;
    switch (c.protocol) {
        case 0: stamp = makeStamp(0, fmt::format("127.0.0.1:{}", unbound.plainPort())); break;
        // The address is where to connect; the host name is checked.
        case 2: stamp = makeStamp(2, fmt::format("127.0.0.1:{}", unbound.port()), hashes, "localhost", "/tavri"); break;
        case 3: stamp = makeStamp(3, fmt::format("127.0.0.1:{}", unbound.tlsPort()), hashes, "localhost"); break;
    }
    DohConfig cfg = config(stamp);
    cfg.attemptsLookup = 1;
    auto result = dnsLookup("multi.test", cfg);
    if (c.passes) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->Answer, (std::vector<dnsAnswer>{{"198.51.100.8", ""}, {"198.51.100.9", ""}}));
    } else {
        ASSERT_FALSE(result);
        const std::string context = c.protocol == 2 ? "requesting " + stamp : "exchanging with " + stamp + ": tls handshake";
        EXPECT_EQ(result.error().message(),
                  "can't resolve 'multi.test' (no attempts left): " + context +
                      ": no certificate of the chain matches the stamp's hashes");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, StampLookupTest,
    ::testing::Values(StampCase{"plain", 0, "none", true}, StampCase{"doh", 2, "none", true},
                      StampCase{"doh_ca_hash", 2, "ca", true}, StampCase{"doh_leaf_hash", 2, "leaf", true},
                      StampCase{"doh_other_hash", 2, "other", false}, StampCase{"dot", 3, "none", true},
                      StampCase{"dot_ca_hash", 3, "ca", true}, StampCase{"dot_other_and_ca_hash", 3, "other+ca", true},
                      StampCase{"dot_other_hash", 3, "other", false}),
    [](const auto& info) { return info.param.label; });

// Hashes hold even when the certificate is not checked otherwise.
TEST_F(KindsTest, StampHashesAreRequiredWhenVerificationIsSkipped) {
    testing::UnboundPeer unbound(dir.path(), zoneFile(), certs.otherCert, certs.otherKey);
    const std::string other(32, '\x5a');
    const std::string leaf = tbsSha256(certs.otherCert, dir.path());
    for (const auto& [protocol, port] : {std::pair{2, unbound.port()}, std::pair{3, unbound.tlsPort()}}) {
        for (const auto& [hash, passes] : {std::pair{other, false}, std::pair{leaf, true}}) {
            const std::string stamp =
                makeStamp(protocol, fmt::format("127.0.0.1:{}", port), {hash}, "localhost", "/tavri");
            DohConfig cfg = config(stamp);
            cfg.attemptsLookup = 1;
            cfg.client.skipVerify = true;
            auto result = dnsLookup("a.test", cfg);
            EXPECT_EQ(result.has_value(), passes)
                << protocol << ": " << (result ? std::string("passed") : result.error().message());
        }
    }
}

// The resolver address is parsed once, when the configuration is made, and
// never again by a lookup, whatever its kind; one that does not parse gives
// every lookup the same error, still without parsing.
TEST_F(KindsTest, LookupsNeverParseTheResolverAddress) {
    testing::UnboundPeer unbound(dir.path(), zoneFile(), certs.serverCert, certs.serverKey);
    struct Case {
        std::string resolver;
        std::string error;  // empty: the lookups resolve
    };
    const std::vector<Case> cases{
        {unbound.address("https"), ""},
        {unbound.address("tls"), ""},
        {unbound.address("tcp"), ""},
        {unbound.address("udp"), ""},
        {makeStamp(3, fmt::format("127.0.0.1:{}", unbound.tlsPort()), {}, "localhost"), ""},
        {"ftp://127.0.0.1/", "can't create an upstream: unsupported url scheme: ftp"},
        {"sdns://AA", "can't create an upstream: invalid stamp sdns://AA: properties past the end"},
    };
    for (const Case& c : cases) {
        const DohConfig cfg = config(c.resolver);
        const std::uint64_t parsedBefore = upstream::parseCount();
        for (const std::string name : {"a.test", "multi.test"}) {
            auto result = dnsLookup(name, cfg);
            if (c.error.empty()) {
                ASSERT_TRUE(result) << c.resolver << ": " << result.error().message();
                EXPECT_FALSE(result->Answer.empty()) << c.resolver << " " << name;
            } else {
                ASSERT_FALSE(result) << c.resolver;
                EXPECT_EQ(result.error().message(), c.error);
            }
        }
        EXPECT_EQ(upstream::parseCount(), parsedBefore) << c.resolver;
    }
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace hostedby
