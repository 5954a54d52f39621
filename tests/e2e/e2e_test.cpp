// The whole run, end to end: the real program against unbound serving DNS
// over HTTPS from tests/e2e/e2e.zone and scripted whois registries:
//   127.0.0.2:43    the root registry (IANA-like): refers to 127.0.0.3, to
//                   ARIN at 127.0.0.4 for 198.51.100.20, to nobody for
//                   203.0.113.99; it names the block of each referral, and
//                   three blocks of the names *.a to *.d.test
//   127.0.0.3:43    a registry (RIPE-like): the marker for 198.51.100.10
//                   (CRLF reply) and 2001:db8::10
//   127.0.0.4:43    ARIN-like: refers to rwhois://127.0.0.5:4321
//   127.0.0.5:4321  the referral, with the marker on its last line

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "support/dohpeers.h"
#include "support/doqpeer.h"
#include "support/h3peers.h"
#include "support/process.h"

namespace hostedby {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

using Lines = std::vector<std::string>;

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

const std::string ianaRefer =
    "% IANA WHOIS server\n% for more information on IANA, visit http://www.iana.org\n"
    "% This query returned 1 object\n\nrefer:        127.0.0.3\n\ninetnum:      198.51.100.0 - 198.51.100.15\n"
    "organisation: Test Registry\nstatus:       ALLOCATED\n\nwhois:        127.0.0.3\n\nchanged:      1993-05\n"
    "source:       IANA\n\n";
const std::string ianaReferArin =
    "% IANA WHOIS server\n% This query returned 1 object\n\nrefer:        127.0.0.4\n\n"
    "inetnum:      198.51.100.16 - 198.51.100.31\norganisation: ARIN\nwhois:        127.0.0.4\n\n";
// The root's replies by block for the names *.a to *.d.test.
std::string ianaBlock(const std::string& block) {
    return "% IANA WHOIS server\n\nrefer:        127.0.0.3\n\ninetnum:      " + block + "\nwhois:        127.0.0.3\n\n";
}
const std::string ripeMarkerBlock = "inetnum:        198.51.100.64 - 198.51.100.127\nnetname:        BRISKFEN-BLOCK\n";
const std::string ianaNothing = "% IANA WHOIS server\n% This query returned 0 objects\n\n";
const std::string ripePlain =
    "% This is the test registry's database.\n\ninetnum:        203.0.113.0 - 203.0.113.255\n"
    "netname:        TEST-NET-3\ndescr:          Documentation addresses\ncountry:        ZZ\nsource:         TEST\n";
const std::string ripeMarkerCrlf =
    "% This is the test registry's database.\r\n\r\ninetnum:        198.51.100.0 - 198.51.100.255\r\n"
    "netname:        EXAMPLE-NET\r\norg-name:       BRISKFEN Networks\r\ncountry:        ZZ\r\nsource:         TEST\r\n";
const std::string ripeMarkerV6 =
    "inet6num:       2001:db8::/32\nnetname:        BRISKFEN-V6\ncountry:        ZZ\n";
const std::string arinReply =
    "\n#\n# ARIN WHOIS data and services are subject to the Terms of Use\n#\n\n"
    "NetRange:       198.51.100.0 - 198.51.100.255\nCIDR:           198.51.100.0/24\nNetName:        TEST-NET-2\n"
    "OrgName:        Example Holdings\nReferralServer: rwhois://127.0.0.5:4321\n\n";
const std::string rwhoisReply = "%rwhois V-1.5:003fff:00 rwhois.example (by Network Solutions, Inc. V-1.5.9.5)\n"
                                "network:Network-Name:EXAMPLE-HOSTING\nnetwork:Org-Name:BRISKFEN Hosting";

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Where the programs were told at build time to find the test CA:
        // the Windows build's own folder when its programs are the ones run.
        const fs::path peers = windowsBuild().empty() ? fs::path(HOSTEDBY_E2E_DIR) : windowsBuild() / "e2e-peers";
        fs::create_directories(peers);
        _certs = TestCertificates::make(peers);
        _unbound.emplace(_peers.path(), fs::path(HOSTEDBY_TEST_DIR) / "e2e" / "e2e.zone", _certs.serverCert,
                         _certs.serverKey, 18443, 18853, 18053);
        startWhois();
    }

    void startWhois() {
        const std::string blockX = hex(ianaBlock("198.51.100.64 - 198.51.100.127"));
        const std::string blockY = hex(ianaBlock("203.0.113.64 - 203.0.113.127"));
        const std::string blockZ = hex(ianaBlock("198.51.100.192 - 198.51.100.255"));
        const std::string config = fmt::format(
            R"({{"servers":[)"
            R"({{"host":"127.0.0.2","port":43,"replyHex":"{}","repliesHex":{{"198.51.100.20":"{}","203.0.113.99":"{}",)"
            R"("198.51.100.65":"{}","198.51.100.66":"{}","203.0.113.65":"{}","198.51.100.193":"{}"}}}},)"
            R"({{"host":"127.0.0.3","port":43,"replyHex":"{}","repliesHex":{{"198.51.100.10":"{}","2001:db8::10":"{}",)"
            R"("198.51.100.65":"{}","203.0.113.65":"{}"}}}},)"
            R"({{"host":"127.0.0.4","port":43,"replyHex":"{}"}},)"
            R"({{"host":"127.0.0.5","port":4321,"replyHex":"{}"}}]}})",
            hex(ianaRefer), hex(ianaReferArin), hex(ianaNothing), blockX, blockX, blockY, blockZ, hex(ripePlain),
            hex(ripeMarkerCrlf), hex(ripeMarkerV6), hex(ripeMarkerBlock), hex(ripeMarkerBlock), hex(arinReply),
            hex(rwhoisReply));
        writeFile(_peers / "whois.json", config);
        writeFile(_peers / "queries.log", "");
        ProcessOptions options;
        options.stdoutFile = _peers / "whois.out";
        options.stderrFile = _peers / "whois.err";
        _whois = ChildProcess({"node", std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/whois/fake_whois.js",
                               (_peers / "whois.json").string(), (_peers / "queries.log").string()},
                              options);
        for (int i = 0; i < 1000 && readFile(_peers / "whois.out").find("ready") == std::string::npos; ++i) {
            ASSERT_TRUE(_whois.running()) << readFile(_peers / "whois.err");
            std::this_thread::sleep_for(10ms);
        }
    }

    struct Run {
        RunResult result;
        std::string log;
    };

    Run run(const std::string& program, const Lines& names) {
        std::string list;
        for (const auto& n : names) list += n + "\n";
        writeFile(_work / "domains.txt", list);
        Run r;
        auto command = programCommand(program);
        command.push_back("domains.txt");
        r.result = runProcess(command, _work.path(), 5min);
        r.log = readFile(_work / "logfile.log");
        return r;
    }

    std::string whoisQueries() { return readFile(_peers / "queries.log"); }

    // The DoQ peer that the quic programs were built to ask, in front of
    // unbound's plain port.
    DoqPeer startDoq() {
        DoqPeer::Options options;
        options.port = 18784;
        return DoqPeer(_peers.path(), _certs.serverCert, _certs.serverKey, 18053, options);
    }

    // caddy, which the h3 programs were built to ask, in front of a second
    // unbound that serves the same zone over DoH without TLS and over plain
    // DNS (the referee of the h3 programs).
    struct Caddy {
        UnboundPeer unbound;
        CaddyPeer caddy;
    };
    std::unique_ptr<Caddy> startCaddy() {
        const fs::path zone = fs::path(HOSTEDBY_TEST_DIR) / "e2e" / "e2e.zone";
        UnboundPeer unbound(_caddyDir.path(), zone, _certs.serverCert, _certs.serverKey, 18450, 0, 18054, true);
        CaddyPeer caddy(_caddyDir.path(), _certs.serverCert, _certs.serverKey, 18450, 18449);
        return std::unique_ptr<Caddy>(new Caddy{std::move(unbound), std::move(caddy)});
    }

    TempDir _peers;
    TempDir _caddyDir;
    TempDir _work;
    TestCertificates _certs;
    std::optional<UnboundPeer> _unbound;
    ChildProcess _whois;
};

Lines splitLines(const std::string& text) {
    Lines out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size() - 1;
        out.push_back(text.substr(pos, end - pos + 1));
        pos = end + 1;
    }
    return out;
}

const std::string banner = "\n";
const std::string resultsLine = "---------------------RESULTS---------------------\n";

// The log cut into its parts: the batches' lines (after each "Sending
// request" line) and the report's names.
struct Parsed {
    Lines batchLines;  // "Sending request i-j\n" in order
    std::vector<Lines> batches;
    Lines report;
};

Parsed parse(const std::string& log) {
    Lines lines = splitLines(log);
    Parsed p;
    EXPECT_TRUE(!lines.empty() && lines[0].rfind("Log created at ", 0) == 0);
    std::size_t i = 1;
    for (; i < lines.size(); ++i) {
        if (lines[i] == "\n" && i + 1 < lines.size() && lines[i + 1] == resultsLine) break;
        if (lines[i].rfind("Sending request ", 0) == 0) {
            p.batchLines.push_back(lines[i]);
            p.batches.emplace_back();
        } else {
            EXPECT_FALSE(p.batches.empty()) << "task line before any batch: " << lines[i];
            if (!p.batches.empty()) p.batches.back().push_back(lines[i]);
        }
    }
    EXPECT_LT(i + 2, lines.size()) << "no report";
    if (i + 2 < lines.size()) {
        EXPECT_EQ(lines[i + 2], "\n");
        p.report.assign(lines.begin() + static_cast<std::ptrdiff_t>(i + 3), lines.end());
    }
    return p;
}

// The names that a kind is held against plain DNS over UDP to the same
// unbound with: every outcome a name can have.
const Lines heldAgainstUdp{"found-registry.test", "found-referral.test", "notfound.test", "zero.test",
                           "blocked.test", "chain.test", "missing.test", "nodata.test", "bad..test",
                           "whoisfail.test", "outside.example", "n1.test", "n2.test"};

// A run's log gave the lines that the referee's (the same names over plain
// DNS over UDP to the same unbound) gave: batch by batch, and the same
// report, in which the referee found something (not two empty runs).
void expectTheLinesOfTheReferee(const std::string& log, const std::string& refereeLog) {
    const Parsed got = parse(log);
    const Parsed referee = parse(refereeLog);
    EXPECT_EQ(got.batchLines, referee.batchLines);
    ASSERT_EQ(got.batches.size(), referee.batches.size());
    for (std::size_t b = 0; b < referee.batches.size(); ++b) {
        EXPECT_EQ(std::multiset<std::string>(got.batches[b].begin(), got.batches[b].end()),
                  std::multiset<std::string>(referee.batches[b].begin(), referee.batches[b].end()))
            << "batch " << b;
    }
    EXPECT_EQ(std::multiset<std::string>(got.report.begin(), got.report.end()),
              std::multiset<std::string>(referee.report.begin(), referee.report.end()));
    EXPECT_EQ(referee.report.size(), 3u) << refereeLog;
}

// Checks one batch: exactly the expected lines, whole, each name's lines in
// their order; lines of different names may interleave.
void expectBatch(const Lines& actual, const Lines& names, const std::map<std::string, Lines>& expected) {
    std::multiset<std::string> want;
    for (const auto& n : names) want.insert(expected.at(n).begin(), expected.at(n).end());
    EXPECT_EQ(std::multiset<std::string>(actual.begin(), actual.end()), want);
    for (const auto& n : names) {
        std::size_t from = 0;
        for (const auto& line : expected.at(n)) {
            auto it = std::find(actual.begin() + static_cast<std::ptrdiff_t>(from), actual.end(), line);
            EXPECT_NE(it, actual.end()) << n << ": out of order or missing: " << line;
            if (it == actual.end()) break;
            from = static_cast<std::size_t>(it - actual.begin()) + 1;
        }
    }
}

std::string mention(const std::string& name, const std::string& line) {
    return "Mention of 'BRISKFEN' found in whois record for '" + name + "': " + line + "\n";
}
std::string noMention(const std::string& name) {
    return "No mentions of 'BRISKFEN' found in whois record for '" + name + "'\n";
}
std::string url(const std::string& name, const std::string& ip) { return "URL: " + name + " IP: " + ip + "\n"; }
std::string skipped(const std::string& name, const std::string& ip) {
    return "URL: " + name + " IP: " + ip + " (not a valid IP, ad blockage?; skipping)\n";
}
std::string noIp(const std::string& name) { return "No IP found for '" + name + "'\n"; }

Lines badName(const std::string& name) {
    Lines out;
    for (int left = 3; left >= 1; --left) {
        out.push_back(fmt::format("Can't resolve '{}' (attempt {}): packing message: dns: bad rdata\n", name, left));
    }
    out.push_back(fmt::format(
        "Can't finish DNS lookup for '{0}': can't resolve '{0}' (no attempts left): packing message: dns: bad rdata\n",
        name));
    return out;
}

Lines whoisFails(const std::string& name, const std::string& ip) {
    Lines out{url(name, ip)};
    const std::string cause = "whois: no whois server found for domain: " + ip;
    for (int left = 3; left >= 1; --left) {
        out.push_back(fmt::format("Can't obtain a whois record for ip '{}' (attempt {}): {}\n", ip, left, cause));
    }
    out.push_back(fmt::format(
        "Can't finish whois reading for '{}': can't obtain a whois record for ip '{}' (no attempts left): {}\n", name,
        ip, cause));
    return out;
}

TEST_F(EndToEnd, TwentyFiveNamesOverThreeBatches) {
    const std::string registryLine = "org-name:       BRISKFEN Networks\r";
    std::map<std::string, Lines> expected{
        {"found-registry.test", {url("found-registry.test", "198.51.100.10"), mention("found-registry.test", registryLine)}},
        {"found-referral.test",
         {url("found-referral.test", "198.51.100.20"), mention("found-referral.test", "network:Org-Name:BRISKFEN Hosting")}},
        {"notfound.test", {url("notfound.test", "203.0.113.5"), noMention("notfound.test")}},
        {"zero.test", {skipped("zero.test", "0.0.0.0")}},
        {"blocked.test", {skipped("blocked.test", "127.0.0.1")}},
        {"loop2.test", {url("loop2.test", "127.0.0.2"), noMention("loop2.test")}},
        {"chain.test", {url("chain.test", "198.51.100.10"), mention("chain.test", registryLine)}},
        {"missing.test", {noIp("missing.test")}},
        {"nodata.test", {noIp("nodata.test")}},
        {"bad..test", badName("bad..test")},
        {"whoisfail.test", whoisFails("whoisfail.test", "203.0.113.99")},
        // Outside the resolver's zone: refused, an answer without records.
        {"outside.example", {noIp("outside.example")}},
    };
    const std::map<int, std::string> fillers{{1, "203.0.113.1"},  {2, "203.0.113.2"},  {3, "203.0.113.3"},
                                             {4, "203.0.113.4"},  {5, "203.0.113.6"},  {6, "203.0.113.7"},
                                             {7, "203.0.113.8"},  {8, "203.0.113.9"},  {9, "203.0.113.10"},
                                             {10, "203.0.113.11"}, {11, "203.0.113.12"}, {12, "203.0.113.13"}};
    for (const auto& [k, ip] : fillers) {
        const std::string name = fmt::format("n{}.test", k);
        expected[name] = {url(name, ip), noMention(name)};
    }
    const std::vector<Lines> batches{
        {"found-registry.test", "found-referral.test", "notfound.test", "zero.test", "blocked.test", "loop2.test",
         "chain.test", "missing.test", "nodata.test", "bad..test"},
        {"whoisfail.test", "found-registry.test", "outside.example", "n1.test", "n2.test", "n3.test", "n4.test",
         "n5.test", "n6.test", "n7.test"},
        {"n8.test", "n9.test", "n10.test", "n11.test", "n12.test"},
    };
    Lines list;
    for (const auto& b : batches) list.insert(list.end(), b.begin(), b.end());
    ASSERT_EQ(list.size(), 25u);

    const auto r = run("hostedby_e2e", list);
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.result.out, r.log);
    const Parsed p = parse(r.log);
    EXPECT_EQ(p.batchLines, (Lines{"Sending request 0-10\n", "Sending request 10-20\n", "Sending request 20-30\n"}));
    ASSERT_EQ(p.batches.size(), 3u);
    for (std::size_t b = 0; b < batches.size(); ++b) {
        SCOPED_TRACE("batch " + std::to_string(b));
        expectBatch(p.batches[b], batches[b], expected);
    }
    // The report: exactly the names found, a batch's names before the next
    // batch's, in any order within a batch.
    ASSERT_EQ(p.report.size(), 4u) << r.log;
    EXPECT_EQ(std::multiset<std::string>(p.report.begin(), p.report.begin() + 3),
              (std::multiset<std::string>{"found-registry.test\n", "found-referral.test\n", "chain.test\n"}));
    EXPECT_EQ(p.report[3], "found-registry.test\n");

    // What reached the registries: ARIN's query form, the referral on its own
    // port, and nothing for the addresses set aside.
    const std::string queries = whoisQueries();
    EXPECT_NE(queries.find("127.0.0.4:43 \"n + 198.51.100.20\\r\\n\""), std::string::npos) << queries;
    EXPECT_NE(queries.find("127.0.0.5:4321 \"198.51.100.20\\r\\n\""), std::string::npos) << queries;
    EXPECT_EQ(queries.find("\"0.0.0.0\\r\\n\""), std::string::npos);
    EXPECT_EQ(queries.find("\"127.0.0.1\\r\\n\""), std::string::npos);
    EXPECT_NE(queries.find("127.0.0.2:43 \"127.0.0.2\\r\\n\""), std::string::npos);

    const double floor = 3 * 0.2 + 25 * 0.1;
    std::printf("25 names in 3 batches: %.2f s wall time, pacing floor %.1f s\n",
                static_cast<double>(r.result.elapsed.count()) / 1000.0, floor);
}

// A list of real domains has many names on one address. By default a run
// fetches each address's record once and asks the root once for each block
// it names; the names' lines are those of a fetch all the same. A build with
// reuse off asks the root and the registry for every name.
TEST_F(EndToEnd, ThirtyNamesOnFourAddressesInThreeBlocks) {
    const std::map<char, std::string> address{
        {'a', "198.51.100.65"}, {'b', "198.51.100.66"}, {'c', "203.0.113.65"}, {'d', "198.51.100.193"}};
    // b's block is a's: b comes only in the later batches, once the first
    // has learned it.
    const std::vector<std::string> layout{"aaaaccccdd", "bbbaaccddd", "bbbaaaccdd"};
    Lines list;
    std::map<std::string, Lines> expected;
    std::vector<Lines> batches;
    for (const auto& batch : layout) {
        batches.emplace_back();
        for (const char block : batch) {
            const std::string name = fmt::format("n{}.{}.test", list.size() + 1, block);
            list.push_back(name);
            batches.back().push_back(name);
            const std::string ip = address.at(block);
            expected[name] = {url(name, ip), block == 'a' || block == 'c' ? mention(name, "netname:        BRISKFEN-BLOCK")
                                                                          : noMention(name)};
        }
    }
    ASSERT_EQ(list.size(), 30u);
    for (const bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "reuse" : "anew");
        writeFile(_peers / "queries.log", "");
        const auto r = run(reuse ? "hostedby_e2e" : "hostedby_e2e_anew", list);
        EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
        const Parsed p = parse(r.log);
        ASSERT_EQ(p.batches.size(), 3u);
        for (std::size_t b = 0; b < batches.size(); ++b) expectBatch(p.batches[b], batches[b], expected);
        EXPECT_EQ(p.report.size(), 17u);  // the names on a and c

        std::size_t root = 0, registry = 0;
        const std::string queries = whoisQueries();
        for (const auto& line : splitLines(queries)) {
            root += line.starts_with("127.0.0.2:43 ") ? 1 : 0;
            registry += line.starts_with("127.0.0.3:43 ") ? 1 : 0;
        }
        EXPECT_EQ(root, reuse ? 3u : 30u) << queries;
        EXPECT_EQ(registry, reuse ? 4u : 30u) << queries;
        std::printf("30 names on 4 addresses in 3 blocks, %s: %zu root queries, %zu registry queries\n",
                    reuse ? "reuse on" : "reuse off", root, registry);
    }
}

TEST_F(EndToEnd, IPv6Build) {
    const std::map<std::string, Lines> expected{
        {"found-registry.test", {url("found-registry.test", "2001:db8::10"), mention("found-registry.test", "netname:        BRISKFEN-V6")}},
        {"chain.test", {url("chain.test", "2001:db8::10"), mention("chain.test", "netname:        BRISKFEN-V6")}},
        // The IPv4-mapped form of 127.0.0.1 reads as 127.0.0.1 and is set aside.
        {"blocked.test", {skipped("blocked.test", "127.0.0.1")}},
        {"zero.test", {url("zero.test", "::"), noMention("zero.test")}},
        {"loop2.test", {url("loop2.test", "::1"), noMention("loop2.test")}},
        {"notfound.test", {noIp("notfound.test")}},
    };
    const Lines names{"found-registry.test", "chain.test", "blocked.test", "zero.test", "loop2.test", "notfound.test"};
    const auto r = run("hostedby_e2e_v6", names);
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    const Parsed p = parse(r.log);
    ASSERT_EQ(p.batches.size(), 1u);
    expectBatch(p.batches[0], names, expected);
    EXPECT_EQ(std::multiset<std::string>(p.report.begin(), p.report.end()),
              (std::multiset<std::string>{"found-registry.test\n", "chain.test\n"}));
    EXPECT_NE(whoisQueries().find("127.0.0.3:43 \"2001:db8::10\\r\\n\""), std::string::npos) << whoisQueries();
}

TEST_F(EndToEnd, AddressFamilyFiveFindsNoAddress) {
    const Lines names{"found-registry.test", "notfound.test", "missing.test", "blocked.test", "bad..test"};
    std::map<std::string, Lines> expected;
    for (const auto& n : names) expected[n] = {noIp(n)};
    expected["bad..test"] = badName("bad..test");
    const auto r = run("hostedby_e2e_v5", names);
    EXPECT_EQ(r.result.exitCode, 0);
    const Parsed p = parse(r.log);
    ASSERT_EQ(p.batches.size(), 1u);
    expectBatch(p.batches[0], names, expected);
    EXPECT_EQ(p.report, (Lines{"No URLs with mentions of 'BRISKFEN' found\n"}));
    EXPECT_EQ(whoisQueries(), "");
}

TEST_F(EndToEnd, ResolverDownForTheWholeRun) {
    Lines names;
    for (int i = 1; i <= 12; ++i) names.push_back(fmt::format("n{}.test", i));
    const auto r = run("hostedby_e2e_down", names);
    EXPECT_EQ(r.result.exitCode, 0);
    const Parsed p = parse(r.log);
    EXPECT_EQ(p.batchLines, (Lines{"Sending request 0-10\n", "Sending request 10-20\n"}));
    const std::regex attempt(
        R"(Can't resolve '(n\d+\.test)' \(attempt ([321])\): requesting https://127\.0\.0\.1:18444/tavri: [^\n]+\n)");
    const std::regex final(R"(Can't finish DNS lookup for '(n\d+\.test)': can't resolve '(n\d+\.test)' \(no attempts )"
                           R"(left\): requesting https://127\.0\.0\.1:18444/tavri: [^\n]+\n)");
    std::map<std::string, std::string> seen;  // name -> attempts seen, in order, then "F"
    for (const auto& batch : p.batches) {
        for (const auto& line : batch) {
            std::smatch m;
            if (std::regex_match(line, m, attempt)) {
                seen[m[1]] += m[2].str();
            } else if (std::regex_match(line, m, final)) {
                EXPECT_EQ(m[1], m[2]);
                seen[m[1]] += "F";
            } else {
                ADD_FAILURE() << "unexpected line: " << line;
            }
        }
    }
    for (const auto& n : names) EXPECT_EQ(seen[n], "321F") << n;
    EXPECT_EQ(p.report, (Lines{"No URLs with mentions of 'BRISKFEN' found\n"}));
    std::printf("resolver down, 12 names: %.2f s wall time (pacing floor %.1f s)\n",
                static_cast<double>(r.result.elapsed.count()) / 1000.0, 2 * 0.2 + 12 * 0.1);
}

// Every kind of resolver the build can name reaches the same unbound and
// finds the same: DNS over TLS, TCP, UDP (a bare address), DNS over QUIC
// (through the DoQ peer), DNS over HTTPS on HTTP/3 (through caddy, in front
// of an unbound of the same zone) and DNS stamps.
TEST_F(EndToEnd, ResolversOfEveryKind) {
    const std::string registryLine = "org-name:       BRISKFEN Networks\r";
    const std::map<std::string, Lines> expected{
        {"found-registry.test", {url("found-registry.test", "198.51.100.10"), mention("found-registry.test", registryLine)}},
        {"chain.test", {url("chain.test", "198.51.100.10"), mention("chain.test", registryLine)}},
        {"blocked.test", {skipped("blocked.test", "127.0.0.1")}},
        {"missing.test", {noIp("missing.test")}},
        {"bad..test", badName("bad..test")},
    };
    const Lines names{"found-registry.test", "chain.test", "blocked.test", "missing.test", "bad..test"};
    const DoqPeer doq = startDoq();
    const auto caddy = startCaddy();
    for (const std::string program : {"hostedby_e2e_tls", "hostedby_e2e_tcp", "hostedby_e2e_udp", "hostedby_e2e_stamp",
                                      "hostedby_e2e_quic", "hostedby_e2e_quic_stamp", "hostedby_e2e_h3"}) {
        SCOPED_TRACE(program);
        const auto r = run(program, names);
        EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
        const Parsed p = parse(r.log);
        ASSERT_EQ(p.batches.size(), 1u) << r.log;
        expectBatch(p.batches[0], names, expected);
        EXPECT_EQ(std::multiset<std::string>(p.report.begin(), p.report.end()),
                  (std::multiset<std::string>{"found-registry.test\n", "chain.test\n"}));
    }
}

// DNS over QUIC through the DoQ peer, held against plain DNS over UDP to the
// same unbound: the same names give the same lines, batch by batch, and the
// same report; every query reached the peer with ID 0 and the stream's end,
// on a connection of its own that the program closed with DOQ_NO_ERROR.
TEST_F(EndToEnd, QuicGivesTheLinesThatUdpGives) {
    const Lines& names = heldAgainstUdp;
    const DoqPeer doq = startDoq();
    const auto udp = run("hostedby_e2e_udp", names);
    const auto quic = run("hostedby_e2e_quic", names);
    EXPECT_EQ(udp.result.exitCode, 0) << udp.result.err;
    EXPECT_EQ(quic.result.exitCode, 0) << quic.result.err;
    expectTheLinesOfTheReferee(quic.log, udp.log);

    // Every name but the one that cannot be encoded was asked once.
    ASSERT_TRUE(doq.waitFor("closed", names.size() - 1));
    const auto queries = doq.events("query");
    EXPECT_EQ(queries.size(), names.size() - 1);
    for (const auto& q : queries) {
        EXPECT_EQ(q["id"], "0");
        EXPECT_EQ(q["fin"], "true");
    }
    for (const auto& c : doq.events("closed")) {
        EXPECT_TRUE(testing::closedByClientWith(c, 0)) << c["by"] << " " << c["kind"] << " " << c["code"];
    }
}

// DNS over HTTPS on HTTP/3 through caddy, held against plain DNS over UDP to
// the unbound behind it: the same names give the same lines, batch by
// batch, and the same report. No ERROR line: nothing timed out.
TEST_F(EndToEnd, H3GivesTheLinesThatUdpGives) {
    const Lines& names = heldAgainstUdp;
    const auto caddy = startCaddy();
    const auto udp = run("hostedby_e2e_h3_udp", names);
    const auto h3 = run("hostedby_e2e_h3", names);
    EXPECT_EQ(udp.result.exitCode, 0) << udp.result.err;
    EXPECT_EQ(h3.result.exitCode, 0) << h3.result.err;
    expectTheLinesOfTheReferee(h3.log, udp.log);
    EXPECT_EQ(h3.log.find("ERROR"), std::string::npos) << h3.log;
}

// The resolver client's TLS as the program uses it: TLS 1.3 with h2 chosen
// by ALPN, the certificate checked against the build's trust anchors and the
// resolver's address, and not checked at all only in a build that says so.
TEST_F(EndToEnd, ResolverCertificateIsCheckedUnlessTheBuildSkipsIt) {
    FakeResolver::Options options;
    options.port = 18445;
    options.behavioursJson = R"({"*": {"action": "answer", "A": ["198.51.100.10"]}})";
    {
        FakeResolver resolver(_peers.path(), _certs, options);
        const auto r = run("hostedby_e2e_scripted", {"found-registry.test"});
        EXPECT_EQ(r.result.exitCode, 0);
        EXPECT_NE(r.log.find(url("found-registry.test", "198.51.100.10")), std::string::npos) << r.log;
        const auto connections = resolver.connections();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0]["alpn"], "h2");
        EXPECT_EQ(connections[0]["protocol"], "TLSv1.3");
    }
    options.otherCertificate = true;
    FakeResolver other(_peers.path(), _certs, options);
    const auto refused = run("hostedby_e2e_scripted", {"found-registry.test"});
    EXPECT_EQ(refused.result.exitCode, 0);
    const std::regex attempt(
        R"(Can't resolve 'found-registry\.test' \(attempt 3\): requesting https://127\.0\.0\.1:18445/tavri: [^\n]*)"
        R"((certificate|subject name|host name)[^\n]*\n)");
    EXPECT_TRUE(std::regex_search(refused.log, attempt)) << refused.log;
    EXPECT_EQ(other.requests().size(), 0u);

    const auto skipped = run("hostedby_e2e_scripted_skip", {"found-registry.test"});
    EXPECT_EQ(skipped.result.exitCode, 0);
    EXPECT_NE(skipped.log.find(url("found-registry.test", "198.51.100.10")), std::string::npos) << skipped.log;
    EXPECT_EQ(other.requests().size(), 1u);
}

}  // namespace
}  // namespace hostedby
