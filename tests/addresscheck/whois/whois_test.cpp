// The whois search end to end over real TCP, against scripted whois servers
// (tests/addresscheck/whois/fake_whois.js) that each test starts on loopback addresses of
// its own and that always stop with the test.

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "addresscheck/whois/client.h"
#include "support/logfile.h"
#include "support/process.h"
#include "support/loopback.h"

namespace hostedby::whois {
namespace {

using namespace std::chrono_literals;
using hostedby::testing::ChildProcess;
using hostedby::testing::FullBacklog;
using hostedby::testing::ProcessOptions;
using hostedby::testing::readFile;
using hostedby::testing::TempDir;
using hostedby::testing::writeFile;

// Runs the whois client's search end to end against scripted servers and checks the records, found
// lines, error texts, run-log lines and queries the servers logged. Each test describes its
// servers as FakeServer entries, and FakeWhois writes them to a JSON file, starts the script and
// waits for it to report ready. The WhoisSearch fixture gives each test a random 127.x.y. prefix,
// a temporary directory and a run log, and builds ClientConfig values whose root and ARIN hosts
// are host(1) and host(2). Assertions compare fake.queries() and logLines() with the expected
// sequences after each search.
const std::string testDir = HOSTEDBY_TEST_DIR "/addresscheck/whois";

// One scripted server as the fake script reads it; the tests use close = false for a server that
// never ends its reply, reset = true for one that resets the connection, and loop with intervalMs
// for one that keeps sending its reply.
struct FakeServer {
    std::string host{};
    // The default port, so most entries give only host and reply.
    int port = 43;
    std::string reply{};
    int delayMs = 0;
    int intervalMs = 0;
    bool loop = false;
    bool close = true;
    bool hangup = false;
    bool reset = false;
};

// Lower-case hex, two digits per byte, so any reply bytes (quotes, CR, terminal controls) fit in
// the JSON string; "%\n" becomes "250a".
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", c);
    return out;
}

// A fixture file with each ${NAME} replaced.
std::string fixture(const std::string& name, const std::map<std::string, std::string>& values = {}) {
    // An empty text means the fixture file is missing or empty; the test is marked failed but goes
    // on with the empty text.
    std::string text = readFile(testDir + "/fixtures/" + name);
    EXPECT_FALSE(text.empty()) << name;
    for (const auto& [key, value] : values) {
        const std::string token = "${" + key + "}";
        // The next search starts after the inserted value, so a value that itself contains the
        // token is not expanded again and the loop ends.
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
            text.replace(at, token.size(), value);
        }
    }
    return text;
}

// The scripted servers, running in one Node.js process for as long as the
// object lives.
class FakeWhois {
public:
    // _log is declared before _process, so the log path is set when the command line is built; the
    // log is emptied first so queries() shows only this object's servers.
    FakeWhois(const TempDir& dir, const std::vector<FakeServer>& servers) : _log(dir / "queries.log") {
        std::string config = R"({"servers":[)";
        for (std::size_t i = 0; i < servers.size(); ++i) {
            const auto& s = servers[i];
            // fmt prints the bools as true and false, which are valid JSON; hosts are written
            // unescaped, so they must not contain quotes.
            fmt::format_to(std::back_inserter(config),
                           R"({}{{"host":"{}","port":{},"replyHex":"{}","delayMs":{},"intervalMs":{},)"
                           R"("loop":{},"close":{},"hangup":{},"reset":{}}})",
                           i == 0 ? "" : ",", s.host, s.port, hex(s.reply), s.delayMs, s.intervalMs, s.loop,
                           s.close, s.hangup, s.reset);
        }
        config += "]}";
        writeFile(dir / "servers.json", config);
        writeFile(_log, "");
        ProcessOptions options;
        options.stdoutFile = dir / "fake.out";
        options.stderrFile = dir / "fake.err";
        _process = ChildProcess({"node", testDir + "/fake_whois.js", (dir / "servers.json").string(), _log.string()},
                                options);
        // Polls the script's stdout for "ready" for at most 1000 x 10 ms, about ten seconds, and
        // stops early once the child has exited.
        for (int i = 0; i < 1000; ++i) {
            if (readFile(dir / "fake.out").find("ready") != std::string::npos) return;
            if (!_process.running()) break;
            std::this_thread::sleep_for(10ms);
        }
        // Reached on timeout or early exit; the test is marked failed and goes on, so the
        // following checks report too.
        ADD_FAILURE() << "the fake whois servers did not start (run the tests as root in a network namespace): "
                      << readFile(dir / "fake.err");
    }

    // "host:port \"query line\\r\\n\"", one per query received, in order.
    std::vector<std::string> queries() const {
        std::vector<std::string> lines;
        const std::string text = readFile(_log);
        std::size_t begin = 0;
        // Only lines ended by a line feed are taken; a last line still being written without one
        // is left out.
        for (auto end = text.find('\n'); end != std::string::npos; begin = end + 1, end = text.find('\n', begin)) {
            lines.push_back(text.substr(begin, end - begin));
        }
        return lines;
    }

private:
    std::filesystem::path _log;
    ChildProcess _process;
};

std::string asked(const std::string& target, const std::string& line) {
    return fmt::format(R"({} "{}\r\n")", target, line);
}

class WhoisSearch : public ::testing::Test {
protected:
    void SetUp() override {
        // Loopback addresses of this test alone, so that tests running at
        // the same time never share a port.
        std::random_device rd;
        // The second byte is 100 to 199 and the third 0 to 249; hosts 1 to 9 then give addresses
        // such as 127.150.3.2.
        _prefix = fmt::format("127.{}.{}.", 100 + rd() % 100, rd() % 250);
        ASSERT_TRUE(testing::logToFile(dir / "logfile.log"));
    }

    std::string host(int n) const { return _prefix + std::to_string(n); }

    // The same time-out bounds each query and each connect, since the dialer gets it too.
    ClientConfig config(std::chrono::milliseconds timeout = 1000ms) const {
        ClientConfig c;
        c.queryTimeout = timeout;
        c.rootHost = host(1);
        c.arinHost = host(2);
        c.connect = dialerConnector(net::Dialer{timeout});
        return c;
    }

    // The run log's lines after its first.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        const std::string text = readFile(dir / "logfile.log");
        // With no line feed, npos + 1 wraps to 0 and the loop below finds no line, so an empty or
        // one-line log gives an empty vector.
        std::size_t begin = text.find('\n') + 1;
        // As in queries(), a trailing line with no line feed is not returned.
        for (auto end = text.find('\n', begin); end != std::string::npos; begin = end + 1, end = text.find('\n', begin)) {
            lines.push_back(text.substr(begin, end - begin));
        }
        return lines;
    }

    // Each test's temporary directory, holding the run log and, unless a case makes its own, the
    // fake servers' files.
    TempDir dir;
    std::string _prefix;
};

// Splits a record into its body and the footer's two values, checking the
// footer's shape on the way.
struct Footer {
    std::string body;
    // Stays -1 when the record has no footer, so checks on it fail rather than pass by accident.
    long queryMs = -1;
    std::string when;
};

Footer splitFooter(const std::string& record) {
    // Anchored at the end of the record: a blank line, the query time in whole milliseconds and
    // the WHEN text, each ending in a line feed.
    static const std::regex footer(R"(\n\n% Query time: (\d+) msec\n% WHEN: ([^\n]*)\n$)");
    std::smatch m;
    Footer out;
    if (!std::regex_search(record, m, footer)) {
        ADD_FAILURE() << "no footer in: " << record;
        out.body = record;
        return out;
    }
    // The body is everything before the footer's leading blank line.
    out.body = record.substr(0, static_cast<std::size_t>(m.position(0)));
    out.queryMs = std::stol(m[1].str());
    out.when = m[2].str();
    return out;
}

TEST_F(WhoisSearch, FollowsTheRootRegistryAndOneReferral) {
    // The registry reply names host(3) on port 4321 as its rwhois referral; the referral reply
    // names host(4) in turn, which the search must not ask.
    const std::string registry = fixture("arin-rwhois.txt", {{"REFERRAL", fmt::format("rwhois://{}:4321/", host(3))}});
    const std::string referral = fixture("rwhois-briskfen.txt") + "network:Notes:refer: " + host(4) + "\n";
    FakeWhois fake(dir, {
                            {.host = host(1), .reply = fixture("iana-refer.txt", {{"REFER", host(9)}, {"WHOIS", host(2)}})},
                            {.host = host(2), .reply = registry},
                            {.host = host(3), .port = 4321, .reply = referral},
                            {.host = host(4), .reply = "a third referral is never asked\n"},
                        });
    Client client(config());
    const auto before = std::chrono::system_clock::now();
    const auto monoBefore = net::Clock::now();
    // Wall-clock time brackets the WHEN text; the monotonic clock gives the upper bound for the
    // footer's query time.
    auto record = client.fetchWhoisRecord("198.51.100.7");
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - monoBefore).count();
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(record) << record.error().message();

    const Footer f = splitFooter(*record);
    // The body is the registry's and referral's replies joined with no separator and trimmed; the
    // root's reply does not appear.
    EXPECT_EQ(f.body, std::string(trimSpace(registry + referral)));
    EXPECT_GE(f.queryMs, 0);
    EXPECT_LE(f.queryMs, tookMs);
    // The footer shows the start of the fetch, to the second.
    std::vector<std::string> possible;
    // Every whole second from the floor of before up to after; a fetch spanning 12:00:00.9 to
    // 12:00:01.2 accepts both seconds' texts.
    for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after; t += 1s) {
        possible.push_back(footerTime(clock::toLocal(t)));
    }
    EXPECT_NE(std::find(possible.begin(), possible.end(), f.when), possible.end()) << f.when;

    // The root and the referral server get the bare address, the registry at host(2) gets "n + "
    // before it, and host(4) is never asked.
    EXPECT_EQ(fake.queries(), (std::vector<std::string>{
                                  asked(host(1) + ":43", "198.51.100.7"),
                                  asked(host(2) + ":43", "n + 198.51.100.7"),
                                  asked(host(3) + ":4321", "198.51.100.7"),
                              }));

    // A second search on the same client; the queries were already checked above, so the extra
    // queries it makes do not matter.
    auto line = doWhoisIPSearchLine(client, 3, "198.51.100.7", "BRISKFEN");
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, "network:Network-Name:BRISKFEN-HOSTING");
    EXPECT_TRUE(logLines().empty());
}

TEST_F(WhoisSearch, IPv6TakesTheSameRoad) {
    // The root's reply names host(2) both as referral and as whois server, and host(2) is also the
    // client's ARIN host.
    FakeWhois fake(dir, {
                            {.host = host(1), .reply = fixture("iana-refer.txt", {{"REFER", host(2)}, {"WHOIS", host(2)}})},
                            {.host = host(2), .reply = fixture("ripe-briskfen.txt")},
                        });
    Client client(config());
    auto line = doWhoisIPSearchLine(client, 3, "2001:db8::7", "BRISKFEN-NET");
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, "netname:        BRISKFEN-NET");
    // The registry at host(2) gets the same "n + " form for an IPv6 address.
    EXPECT_EQ(fake.queries(), (std::vector<std::string>{asked(host(1) + ":43", "2001:db8::7"),
                                                        asked(host(2) + ":43", "n + 2001:db8::7")}));
}

TEST_F(WhoisSearch, ReferralToTheSameHostOnAnotherPortIsNotFollowed) {
    // The registry refers to its own host on port 4343; the search stops there, so the marker on
    // that port is never read.
    const std::string registry = "NetRange: 198.51.100.0 - 198.51.100.255\nReferralServer: whois://" + host(2) + ":4343\n";
    FakeWhois fake(dir, {
                            {.host = host(1), .reply = fixture("iana-refer.txt", {{"REFER", host(2)}, {"WHOIS", host(2)}})},
                            {.host = host(2), .reply = registry},
                            {.host = host(2), .port = 4343, .reply = "BRISKFEN\n"},
                        });
    Client client(config());
    auto record = client.fetchWhoisRecord("198.51.100.7");
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(splitFooter(*record).body, std::string(trimSpace(registry)));
    // Two queries: the root and the registry, none to port 4343.
    EXPECT_EQ(fake.queries().size(), 2u);
}

// Where the marker stands in the replies, and what line comes back.
TEST_F(WhoisSearch, TheLineFoundInTheRecord) {
    // The root's reply size lets the last case build a registry reply whose size plus this equals
    // fetchBudget exactly.
    const std::size_t rootReplySize = fixture("iana-refer.txt", {{"REFER", host(2)}, {"WHOIS", host(2)}}).size();
    struct Case {
        const char* name;
        std::string registry;
        std::string referral;  // empty: the registry names no server
        std::string expected;
    } cases[] = {
        {"only in the referral reply", "ReferralServer: rwhois://{3}:4321\nOrgName: Example\n",
         "network:Org-Name:BRISKFEN\n", "network:Org-Name:BRISKFEN"},
        {"last line with no line feed", "inetnum: x\ndescr:  BRISKFEN rack 7", "", "descr:  BRISKFEN rack 7"},
        {"crlf keeps its carriage return", "inetnum: x\r\nnetname: BRISKFEN-NET\r\nsource: RIPE\r\n", "",
         "netname: BRISKFEN-NET\r"},
        {"crlf on the last line is trimmed", "inetnum: x\r\nnetname: BRISKFEN-NET\r\n", "", "netname: BRISKFEN-NET"},
        {"registry's last line joins the referral's first", "ReferralServer: whois://{3}:4321\nremarks: BRISK",
         "FEN tail\nmore\n", "remarks: BRISKFEN tail"},
        {"first of two", "a: BRISKFEN one\nb: BRISKFEN two\n", "", "a: BRISKFEN one"},
        {"other letter case", "netname: Briskfen\n", "", ""},
        {"first line loses its leading blanks, others keep them", "\n  \t netname: BRISKFEN\n   descr: BRISKFEN\n",
         "", "netname: BRISKFEN"},
        {"empty registry reply", "", "", ""},
        // The root's reply and the registry's share one budget.
        {"replies of exactly the budget are read whole",
         std::string(fetchBudget - rootReplySize - 18, '.') + "\nnetname: BRISKFEN", "", "netname: BRISKFEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts host(3) into a reply, for the cases whose registry names a referral server.
        auto expand = [&](std::string text) {
            for (auto at = text.find("{3}"); at != std::string::npos; at = text.find("{3}")) text.replace(at, 3, host(3));
            return text;
        };
        std::vector<FakeServer> servers = {
            {.host = host(1), .reply = fixture("iana-refer.txt", {{"REFER", host(2)}, {"WHOIS", host(2)}})},
            {.host = host(2), .reply = expand(c.registry)},
        };
        // A referral server only for cases that give a referral reply; otherwise host(3) has no
        // listener.
        if (!c.referral.empty()) servers.push_back({.host = host(3), .port = 4321, .reply = c.referral});
        // A directory and server process per case, started after the previous case's FakeWhois has
        // gone at the end of its loop body, so the same addresses are free again.
        TempDir caseDir;
        FakeWhois fake(caseDir, servers);
        Client client(config());
        auto line = doWhoisIPSearchLine(client, 3, "198.51.100.7", "BRISKFEN");
        ASSERT_TRUE(line) << line.error().message();
        EXPECT_EQ(*line, c.expected);
        // Three queries exactly when a referral reply was given, so the referral server was asked
        // once.
        EXPECT_EQ(fake.queries().size(), c.referral.empty() ? 2u : 3u);
    }
    EXPECT_TRUE(logLines().empty());
}

// Each failing attempt logs a line, counting down, and starts at the root
// again; after the last the search returns the final error.
struct FailureCase {
    // The failure cases share one shape; the loop in the test below fills in hosts and checks
    // error, time-out flag, log lines and queries alike.
    const char* name;
    std::vector<FakeServer> servers;  // host texts are numbers, filled in by the test
    std::string error;                // regex; {N} stands for host(N)
    // Whether the final error must report itself as a time-out.
    bool timeout;
    // "N:port" texts, expected to repeat once per attempt in the query log.
    std::vector<std::string> queriesPerAttempt;  // targets asked in one attempt
};

TEST_F(WhoisSearch, FailedAttemptsAreLoggedAndRepeatedFromTheRoot) {
    // The dial to it is expected to time out, which gives the "registry unreachable" case its
    // connect time-out.
    FullBacklog blackhole;
    const std::string blackholePort = std::to_string(blackhole.server.port());
    // Placeholders stay as {2} here and are turned into host(2) by fill for each case.
    const std::string refer2 = fixture("iana-refer.txt", {{"REFER", "{2}"}, {"WHOIS", "{2}"}});
    FailureCase cases[] = {
        {"root names no server", {{.host = "1", .reply = fixture("iana-none.txt")}},
         R"(whois: no whois server found for domain: 198\.51\.100\.7)", false, {"1:43"}},
        {"root sends nothing", {{.host = "1", .reply = ""}},
         R"(whois: no whois server found for domain: 198\.51\.100\.7)", false, {"1:43"}},
        {"root never answers", {{.host = "1", .close = false}},
         R"(whois: query for whois server failed: whois: read from whois server failed: read tcp [0-9.:]+->{1}:43: i/o timeout)",
         true, {"1:43"}},
        {"root trickles forever", {{.host = "1", .reply = "%", .intervalMs = 100, .loop = true, .close = false}},
         R"(whois: query for whois server failed: whois: read from whois server failed: read tcp [0-9.:]+->{1}:43: i/o timeout)",
         true, {"1:43"}},
        {"root refuses", {},
         R"(whois: query for whois server failed: whois: connect to whois server failed: dial tcp {1}:43: connect: connection refused)",
         false, {}},
        {"registry answers but never closes",
         {{.host = "1", .reply = refer2}, {.host = "2", .reply = "NetName: BRISKFEN\n", .close = false}},
         R"(whois: read from whois server failed: read tcp [0-9.:]+->{2}:43: i/o timeout)", true, {"1:43", "2:43"}},
        {"registry refuses", {{.host = "1", .reply = fixture("iana-refer.txt", {{"REFER", "{5}"}, {"WHOIS", "{5}"}})}},
         R"(whois: connect to whois server failed: dial tcp {5}:43: connect: connection refused)", false, {"1:43"}},
        {"registry unreachable",
         {{.host = "1", .reply = fixture("iana-refer.txt", {{"REFER", "x"}, {"WHOIS", "127.0.0.1:" + blackholePort}})}},
         "whois: connect to whois server failed: dial tcp 127\\.0\\.0\\.1:" + blackholePort + ": i/o timeout", true,
         {"1:43"}},
        {"registry resets",
         {{.host = "1", .reply = refer2}, {.host = "2", .reset = true}},
         R"(whois: read from whois server failed: read tcp [0-9.:]+->{2}:43: read: connection reset by peer)", false,
         {"1:43", "2:43"}},
        {"referral fails after the registry answered",
         {{.host = "1", .reply = refer2},
          {.host = "2", .reply = "NetName: BRISKFEN\nReferralServer: rwhois://{6}:4321/\n"}},
         R"(whois: connect to whois server failed: dial tcp {6}:4321: connect: connection refused)", false,
         {"1:43", "2:43"}},
        // A flood is cut off at the cap, as a read failure, wherever it
        // comes from.
        {"root floods", {{.host = "1", .reply = std::string(2 * fetchBudget, 'x')}},
         R"(whois: query for whois server failed: whois: read from whois server failed: reply longer than 1048576 bytes)",
         false, {"1:43"}},
        // One budget for all the replies of a fetch: the root's reply
        // counts, though it is no longer held.
        {"registry floods", {{.host = "1", .reply = refer2}, {.host = "2", .reply = std::string(fetchBudget - 100, 'x')}},
         R"(whois: read from whois server failed: replies longer than 1048576 bytes in all)", false, {"1:43", "2:43"}},
        // What a referral names reaches the log only with its terminal
        // controls escaped.
        {"referral port holds terminal controls",
         {{.host = "1", .reply = refer2}, {.host = "2", .reply = "ReferralServer: rwhois://{3}:43\x1b[2J\x9b/\n"}},
         R"(whois: connect to whois server failed: dial tcp: lookup tcp/43\\x1b\[2J\\x9b: unknown port)", false,
         {"1:43", "2:43"}},
        {"referral never answers",
         {{.host = "1", .reply = refer2},
          {.host = "2", .reply = "NetName: BRISKFEN\nReferralServer: rwhois://{3}:4321/\n"},
          {.host = "3", .port = 4321, .close = false}},
         R"(whois: read from whois server failed: read tcp [0-9.:]+->{3}:4321: i/o timeout)", true,
         {"1:43", "2:43", "3:4321"}},
    };
    // Replaces each {N} with host(N); with escape set, dots are escaped for regex use, so {2} with
    // prefix 127.150.3. becomes 127\.150\.3\.2.
    auto fill = [&](std::string text, bool escape) {
        static const std::regex token(R"(\{(\d+)\})");
        std::string out;
        std::sregex_iterator it(text.begin(), text.end(), token), end;
        std::size_t last = 0;
        for (; it != end; ++it) {
            out.append(text, last, static_cast<std::size_t>(it->position(0)) - last);
            std::string h = host(std::stoi((*it)[1].str()));
            if (escape) h = std::regex_replace(h, std::regex(R"(\.)"), R"(\.)");
            out += h;
            last = static_cast<std::size_t>(it->position(0) + it->length(0));
        }
        out.append(text, last);
        return out;
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        // The run log is opened again for each case, and the three-line check below counts only
        // this case's lines.
        ASSERT_TRUE(testing::logToFile(dir / "logfile.log"));
        std::vector<FakeServer> servers = c.servers;
        for (auto& s : servers) {
            s.host = host(std::stoi(s.host));
            s.reply = fill(s.reply, false);
        }
        FakeWhois fake(caseDir, servers);
        // A short time-out of 300 ms keeps the time-out cases quick; "root trickles forever" sends
        // a byte every 100 ms and still times out, so the limit bounds the whole read, not the gap
        // between bytes.
        Client client(config(300ms));
        auto line = doWhoisIPSearchLine(client, 3, "198.51.100.7", "BRISKFEN");
        ASSERT_FALSE(line);

        const std::string error = fill(c.error, true);
        // The final error repeats the last attempt's error after a fixed prefix that says no
        // attempts are left.
        EXPECT_TRUE(std::regex_match(line.error().message(),
                                     std::regex(R"(can't obtain a whois record for ip '198\.51\.100\.7' \(no attempts left\): )" + error)))
            << line.error().message();
        EXPECT_EQ(line.error().isTimeout(), c.timeout);

        const auto lines = logLines();
        // One log line for each of the three attempts, numbered 3, 2, 1 from the first line down.
        ASSERT_EQ(lines.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(fmt::format(
                                                       R"(Can't obtain a whois record for ip '198\.51\.100\.7' \(attempt {}\): )",
                                                       3 - i) + error)))
                << lines[i];
        }
        std::vector<std::string> expected;
        // Every attempt starts at the root again, so the per-attempt queries repeat three times;
        // only the registry at host(2) is asked with "n + ".
        for (int attempt = 0; attempt < 3; ++attempt) {
            for (const auto& target : c.queriesPerAttempt) {
                const auto colon = target.find(':');
                const std::string line = target.substr(0, colon) == "2" ? "n + 198.51.100.7" : "198.51.100.7";
                expected.push_back(asked(host(std::stoi(target.substr(0, colon))) + target.substr(colon), line));
            }
        }
        EXPECT_EQ(fake.queries(), expected);
    }
}

// Registries over their limits answer with a reply that refuses the query:
// a failed attempt, never a record without the marker, and the refusing
// server is not asked again in the attempts after it. Answers that merely
// look alike are records as any other.
TEST_F(WhoisSearch, RefusalsAreFailuresAndTheRefusingServerIsLeftAlone) {
    // Here the root's reply holds the real host(2), as the cases are used without filling.
    const std::string refer2 = fixture("iana-refer.txt", {{"REFER", host(2)}, {"WHOIS", host(2)}});
    struct Case {
        const char* name;
        std::string root;
        std::string registry;
        // An empty first marks a case where the search succeeds; line then holds the expected
        // result and the log must stay empty.
        std::string first;  // the first attempt's error; empty: an answer
        std::string later;  // the error of the attempts after it
        std::string line;   // for an answer: the line found
        std::vector<std::string> asked;  // "N" for each server asked, in order
    } cases[] = {
        {"RIPE-style limit", refer2,
         "% This is the RIPE Database query service.\n%\n%ERROR:202: access control limit reached for 198.51.100.7\n",
         "whois: {2}:43 refused the query: %ERROR:202: access control limit reached for 198.51.100.7",
         "whois: {2}:43 refused queries 0 s ago; not asked again before 600 s have passed", "", {"1", "2", "1", "1"}},
        {"RIPE-style denial", refer2,
         "%ERROR:201: access denied for 198.51.100.7\n%\n% Sorry, access from your host has been permanently\n",
         "whois: {2}:43 refused the query: %ERROR:201: access denied for 198.51.100.7",
         "whois: {2}:43 denied access 0 s ago; not asked again in this run", "", {"1", "2", "1", "1"}},
        {"LACNIC-style limit", refer2, "% Query rate limit exceeded\r\n",
         "whois: {2}:43 refused the query: % Query rate limit exceeded",
         "whois: {2}:43 refused queries 0 s ago; not asked again before 600 s have passed", "", {"1", "2", "1", "1"}},
        {"the root refuses", "% Query rate limit exceeded\n", "",
         "whois: query for whois server failed: whois: {1}:43 refused the query: % Query rate limit exceeded",
         "whois: query for whois server failed: whois: {1}:43 refused queries 0 s ago; not asked again before 600 s "
         "have passed",
         "", {"1"}},
        {"no entries found", refer2, "% This is the RIPE Database query service.\n%\n%ERROR:101: no entries found\n", "",
         "", "", {"1", "2"}},
        {"remarks about access", refer2,
         "inetnum: 198.51.100.0 - 198.51.100.255\nremarks: access denied to abusers; Query rate limit exceeded\n"
         "netname: BRISKFEN-NET\n",
         "", "", "netname: BRISKFEN-NET", {"1", "2"}},
    };
    // Fills only {1} and {2}, the hosts the expected messages name.
    auto fill = [&](std::string text) {
        for (const char* n : {"1", "2"}) {
            const std::string token = fmt::format("{{{}}}", n);
            for (auto at = text.find(token); at != std::string::npos; at = text.find(token)) {
                text.replace(at, token.size(), host(std::stoi(n)));
            }
        }
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        ASSERT_TRUE(testing::logToFile(dir / "logfile.log"));
        // The root is host(1) and the registry host(2) in every case; only their reply texts
        // differ.
        FakeWhois fake(caseDir, {{.host = host(1), .reply = c.root}, {.host = host(2), .reply = c.registry}});
        Client client(config());
        auto line = doWhoisIPSearchLine(client, 3, "198.51.100.7", "BRISKFEN");
        std::vector<std::string> expectedQueries;
        for (const auto& n : c.asked) {
            expectedQueries.push_back(asked(host(std::stoi(n)) + ":43", n == "2" ? "n + 198.51.100.7" : "198.51.100.7"));
        }
        EXPECT_EQ(fake.queries(), expectedQueries);
        // An answer: the refusal-like wording in these replies must not stop the search, and "no
        // entries found" gives an empty line.
        if (c.first.empty()) {
            ASSERT_TRUE(line) << line.error().message();
            EXPECT_EQ(*line, c.line);
            EXPECT_TRUE(logLines().empty());
            continue;
        }
        ASSERT_FALSE(line);
        // The final error is the refusal, marked as refused, in the limit cases and the denial
        // case alike.
        EXPECT_TRUE(line.error().has(ErrorCode::refused));
        const std::string prefix = "Can't obtain a whois record for ip '198.51.100.7' (attempt ";
        // The first attempt logs the server's own refusal line; the two after it log the client's
        // note that the server is skipped, with 0 s since the refusal.
        EXPECT_EQ(logLines(), (std::vector<std::string>{prefix + "3): " + fill(c.first), prefix + "2): " + fill(c.later),
                                                        prefix + "1): " + fill(c.later)}));
    }
}

TEST_F(WhoisSearch, NoAttemptsMeansNoQuery) {
    FakeWhois fake(dir, {{.host = host(1), .reply = "BRISKFEN\n"}});
    Client client(config());
    // Zero and negative attempt counts both return success with an empty line before any query is
    // sent.
    for (int attempts : {0, -1}) {
        auto line = doWhoisIPSearchLine(client, attempts, "198.51.100.7", "BRISKFEN");
        ASSERT_TRUE(line) << line.error().message();
        EXPECT_EQ(*line, "");
    }
    // No query reached the fake server and no attempt was logged.
    EXPECT_TRUE(fake.queries().empty());
    EXPECT_TRUE(logLines().empty());
}

TEST_F(WhoisSearch, ManySearchesAtOnceThroughOneClient) {
    std::vector<FakeServer> servers = {
        {.host = host(1), .reply = fixture("iana-refer.txt", {{"REFER", host(2)}, {"WHOIS", host(2)}})},
        {.host = host(2), .reply = fixture("ripe-briskfen.txt"), .delayMs = 20},
    };
    FakeWhois fake(dir, servers);
    // The client is const and shared by all threads, so the search must work on a const client.
    const Client client(config(2000ms));
    constexpr int searches = 8;
    std::vector<std::string> found(searches);
    std::vector<std::thread> threads;
    for (int i = 0; i < searches; ++i) {
        threads.emplace_back([&, i] {
            auto line = doWhoisIPSearchLine(client, 3, fmt::format("203.0.113.{}", i + 1), "netname:");
            // Each thread writes only its own slot, and join() comes before the reads; a failure
            // stores its message so the check below shows it.
            found[i] = line ? *line : line.error().message();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& line : found) EXPECT_EQ(line, "netname:        BRISKFEN-NET");
    // Each search asks the root and the registry once, 16 queries in all.
    EXPECT_EQ(fake.queries().size(), 2u * searches);
}

// However the servers behave, one search lasts about attempts x 3 x the
// time-out at most. The worst case: every attempt spends nearly a whole
// time-out with the root and the registry, each of which answers just in
// time, and the whole of one with a referral server that trickles a byte a
// second and never closes. Prints the figures; the outcome is checked, the
// duration is not.
TEST_F(WhoisSearch, SearchTimeIsBoundedWhateverTheServersDo) {
    // With these values the bound printed below is 3 x 3 x 1 s = 9 s.
    const auto timeout = 1000ms;
    const int attempts = 3;
    // Root and registry each wait 800 ms, inside the 1000 ms time-out; the referral server sends
    // its reply, marker included, every second without closing, so the search must time out rather
    // than return it.
    FakeWhois fake(dir, {
                            {.host = host(1),
                             .reply = fixture("iana-refer.txt", {{"REFER", host(2)}, {"WHOIS", host(2)}}),
                             .delayMs = 800},
                            {.host = host(2),
                             .reply = fixture("arin-rwhois.txt", {{"REFERRAL", "rwhois://" + host(3) + ":4321"}}),
                             .delayMs = 800},
                            {.host = host(3), .port = 4321, .reply = "BRISKFEN ", .intervalMs = 1000, .loop = true, .close = false},
                        });
    Client client(config(timeout));
    const auto start = net::Clock::now();
    auto line = doWhoisIPSearchLine(client, attempts, "198.51.100.7", "BRISKFEN");
    const double took = std::chrono::duration<double>(net::Clock::now() - start).count();
    ASSERT_FALSE(line);
    EXPECT_TRUE(line.error().isTimeout()) << line.error().message();
    // Root, registry and referral are each asked once per attempt, nine queries for three
    // attempts.
    EXPECT_EQ(fake.queries().size(), 3u * attempts);

    // A root that trickles forever: one exchange per attempt.
    TempDir trickleDir;
    // The run log is opened again before the second search.
    ASSERT_TRUE(testing::logToFile(dir / "logfile.log"));
    // host(7) is not used by the first servers, so both fake processes can run side by side.
    FakeWhois trickle(trickleDir, {{.host = host(7), .reply = "%", .intervalMs = 1000, .loop = true, .close = false}});
    ClientConfig trickleConfig = config(timeout);
    trickleConfig.rootHost = host(7);
    const auto start2 = net::Clock::now();
    auto line2 = doWhoisIPSearchLine(Client(trickleConfig), attempts, "198.51.100.7", "BRISKFEN");
    const double took2 = std::chrono::duration<double>(net::Clock::now() - start2).count();
    ASSERT_FALSE(line2);
    EXPECT_TRUE(line2.error().isTimeout()) << line2.error().message();

    // Only printed: the durations depend on the machine, so they are reported against the bound,
    // not asserted.
    fmt::print("search bound with time-out {} s and {} attempts (bound 3 x attempts x time-out = {} s):\n"
               "  root and registry answer just in time, referral trickles a byte a second: {:.2f} s\n"
               "  root trickles a byte a second: {:.2f} s\n",
               timeout.count() / 1000.0, attempts, 3 * attempts * timeout.count() / 1000.0, took, took2);
}

}  // namespace
}  // namespace hostedby::whois
