// The registries' limits, as the whois client meets them over scripted
// streams: replies that refuse the query, servers left alone after a
// refusal, one budget for the replies of a fetch, and a run that asks as
// little as it can (one fetch per address, one root query per block).

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "addresscheck/whois/client.h"
#include "addresscheck/whois/memory.h"
#include "support/logfile.h"
#include "support/process.h"
#include "addresscheck/whois/scripted.h"

namespace hostedby::whois {
namespace {

using namespace std::chrono_literals;
using hostedby::testing::readFile;
using hostedby::testing::TempDir;

// ---- What counts as a refusal.

const std::string ripeDenied =
    "% This is the RIPE Database query service.\n"
    "% The objects are in RPSL format.\n"
    "%\n"
    "%ERROR:201: access denied for 203.0.113.9\n"
    "%\n"
    "% Sorry, access from your host has been permanently\n"
    "% denied because of a repeated excessive querying.\n";

TEST(FindRefusal, RefusalsAndAnswers) {
    struct Case {
        const char* name;
        std::string reply;
        std::string line;  // empty: no refusal
        data::RefusalHold hold = data::RefusalHold::holdOff;
    } cases[] = {
        {"RIPE access denied", ripeDenied, "%ERROR:201: access denied for 203.0.113.9", data::RefusalHold::wholeRun},
        {"RIPE limit reached, CRLF",
         "% This is the RIPE Database query service.\r\n%\r\n%ERROR:202: access control limit reached for "
         "203.0.113.9\r\n",
         "%ERROR:202: access control limit reached for 203.0.113.9\r"},
        {"LACNIC", "Query rate limit exceeded\n", "Query rate limit exceeded"},
        {"LACNIC behind a comment mark", "%\n% Query rate limit exceeded.\n", "% Query rate limit exceeded."},
        {"connection rate", "% You have exceeded allowed connection rate\n",
         "% You have exceeded allowed connection rate"},
        {"connection rate behind hash marks", "#\n## You have exceeded allowed connection rate\n",
         "## You have exceeded allowed connection rate"},
        {"no line feed at the end", "%ERROR:202: access control limit reached", "%ERROR:202: access control limit reached"},
        // Answers.
        {"no entries found is an answer", "% This is the RIPE Database query service.\n%\n%ERROR:101: no entries found\n", ""},
        {"a record's remarks about access",
         "inetnum:        203.0.113.0 - 203.0.113.255\nremarks:        access denied for abusers; %ERROR:201\n"
         "remarks:        Query rate limit exceeded means: wait\n",
         ""},
        {"the code inside a line", "descr: see %ERROR:202 in the manual\n", ""},
        {"a longer code", "%ERROR:2010: something else\n", ""},
        {"a code with a blank before it", " %ERROR:201: access denied\n", ""},
        {"the text running on into a word", "Query rate limit exceededness\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = findRefusal(c.reply);
        if (c.line.empty()) {
            EXPECT_FALSE(refused) << refused->line;
            continue;
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->line, c.line);
        EXPECT_EQ(refused->row->hold, c.hold);
    }
}

// ---- The block that a root registry's reply names.

std::string text(const std::optional<Block>& block) {
    if (!block) return "none";
    return block->first.text() + " - " + block->last.text();
}

TEST(BlockOf, RangesAndPrefixes) {
    struct Case {
        const char* name;
        std::string reply;
        std::string block;
    } cases[] = {
        {"IPv4 range", "refer:        whois.afrinic.net\n\ninetnum:      41.0.0.0 - 41.255.255.255\norganisation: x\n",
         "41.0.0.0 - 41.255.255.255"},
        {"IPv6 prefix written out in full", "inet6num:     2c00:0:0:0:0:0:0:0/12\nwhois: whois.afrinic.net\n",
         "2c00:: - 2c0f:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"IPv4 prefix", "inetnum: 198.51.100.0/25\r\n", "198.51.100.0 - 198.51.100.127"},
        {"a prefix with host bits set", "inet6num: 2001:db8::1/32\n", "2001:db8:: - 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"an IPv6 prefix longer than 32", "inet6num: 2001:db8:1::/48\n", "2001:db8:1:: - 2001:db8:1:ffff:ffff:ffff:ffff:ffff"},
        {"an IPv6 prefix of one address", "inet6num: 2001:db8::7/128\n", "2001:db8::7 - 2001:db8::7"},
        {"an IPv6 prefix too long", "inet6num: 2001:db8::/129\n", "none"},
        {"a single address", "inetnum: 203.0.113.7 - 203.0.113.7\n", "203.0.113.7 - 203.0.113.7"},
        {"the whole space", "inetnum: 0.0.0.0/0\n", "0.0.0.0 - 255.255.255.255"},
        {"the first of two", "inetnum: 198.51.100.0/24\ninetnum: 203.0.113.0/24\n", "198.51.100.0 - 198.51.100.255"},
        {"none", "refer: whois.ripe.net\n", "none"},
        {"the key inside a line", "remarks: inetnum: 198.51.100.0/24\n", "none"},
        {"ends reversed", "inetnum: 198.51.100.255 - 198.51.100.0\n", "none"},
        {"families mixed", "inetnum: 198.51.100.0 - 2001:db8::\n", "none"},
        {"a prefix too long", "inetnum: 198.51.100.0/33\n", "none"},
        {"a prefix length that is no number", "inet6num: 2001:db8::/3x\n", "none"},
        {"no value", "inetnum:\n", "none"},
        {"a name, not an address", "inetnum: NET-198-51-100-0-1\n", "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(blockOf(c.reply)), c.block) << c.name;
    }
}

// ---- Refusals through the client, and the hold-off after them.

// A clock that moves only when the test says so.
struct TestClock {
    std::atomic<net::Clock::rep> ticks{net::Clock::now().time_since_epoch().count()};
    net::Clock::time_point now() const { return net::Clock::time_point(net::Clock::duration(ticks.load())); }
    void advance(std::chrono::seconds by) { ticks += std::chrono::duration_cast<net::Clock::duration>(by).count(); }
};

class Refusals : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testing::logToFile(dir / "logfile.log")); }

    ClientConfig config(std::chrono::seconds holdOff = 600s) {
        ClientConfig c = scriptedConfig(script);
        c.holdOff = holdOff;
        c.now = [this] { return clock.now(); };
        return c;
    }

    // The run log's lines after its first.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        const std::string log = readFile(dir / "logfile.log");
        std::size_t begin = log.find('\n') + 1;
        for (auto end = log.find('\n', begin); end != std::string::npos; begin = end + 1, end = log.find('\n', begin)) {
            lines.push_back(log.substr(begin, end - begin));
        }
        return lines;
    }

    TempDir dir;
    Script script;
    TestClock clock;
};

const std::string limitReached =
    "% This is the RIPE Database query service.\n%\n%ERROR:202: access control limit reached for 203.0.113.9\n";

// A refusal is a failed attempt, never a record without the marker; the
// server that refused is then not asked again during the hold-off: the
// later attempts fail at once, without connecting.
TEST_F(Refusals, ARefusalFailsTheSearchAndHoldsTheServerOff) {
    script.answers["whois.iana.test:43"].reply = "refer: whois.ripe.test\n";
    script.answers["whois.ripe.test:43"].reply = limitReached;
    const Client client(config());
    auto line = doWhoisIPSearchLine(client, 3, "203.0.113.9", "BRISKFEN");
    ASSERT_FALSE(line);
    EXPECT_TRUE(line.error().has(ErrorCode::refused));
    const std::string refused =
        "whois: whois.ripe.test:43 refused the query: %ERROR:202: access control limit reached for 203.0.113.9";
    const std::string held = "whois: whois.ripe.test:43 refused queries 0 s ago; not asked again before 600 s have passed";
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Can't obtain a whois record for ip '203.0.113.9' (attempt 3): " + refused,
                              "Can't obtain a whois record for ip '203.0.113.9' (attempt 2): " + held,
                              "Can't obtain a whois record for ip '203.0.113.9' (attempt 1): " + held,
                          }));
    EXPECT_EQ(line.error().message(),
              "can't obtain a whois record for ip '203.0.113.9' (no attempts left): " + held);
    EXPECT_EQ(script.count("whois.ripe.test:43"), 1u);

    // Later in the hold-off, for another address: still no connection.
    clock.advance(599s);
    auto later = client.fetchWhoisRecord("203.0.113.10");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(),
              "whois: whois.ripe.test:43 refused queries 599 s ago; not asked again before 600 s have passed");
    EXPECT_EQ(script.count("whois.ripe.test:43"), 1u);

    // After it, one query goes through; a new refusal starts a new hold-off.
    clock.advance(1s);
    auto after = client.fetchWhoisRecord("203.0.113.10");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), refused);
    EXPECT_EQ(script.count("whois.ripe.test:43"), 2u);
    clock.advance(300s);
    auto again = client.fetchWhoisRecord("203.0.113.10");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "whois: whois.ripe.test:43 refused queries 300 s ago; not asked again before 600 s have passed");

    // An answer after the next hold-off ends it.
    clock.advance(300s);
    script.answers["whois.ripe.test:43"].reply = "netname: BRISKFEN-NET\n";
    auto answered = client.searchRecord("203.0.113.10", "BRISKFEN");
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(*answered, "netname: BRISKFEN-NET");
    EXPECT_TRUE(client.searchRecord("203.0.113.11", "BRISKFEN"));
    EXPECT_EQ(script.count("whois.ripe.test:43"), 4u);
}

// Whoever refuses: the root, the registry, a referral; and an access
// denial holds the server off for the rest of the run.
TEST_F(Refusals, WhoeverRefuses) {
    struct Case {
        const char* name;
        std::string root, registry, referral;
        std::string first;  // the first attempt's error
        std::string later;  // the second's, a day later
    } cases[] = {
        {"the root", "% Query rate limit exceeded\n", "", "",
         "whois: query for whois server failed: whois: whois.iana.test:43 refused the query: % Query rate limit exceeded",
         "whois: query for whois server failed: whois: whois.iana.test:43 refused queries 0 s ago; not asked again "
         "before 600 s have passed"},
        {"the registry, denying access", "refer: whois.ripe.test\n", ripeDenied, "",
         "whois: whois.ripe.test:43 refused the query: %ERROR:201: access denied for 203.0.113.9",
         "whois: whois.ripe.test:43 denied access 0 s ago; not asked again in this run"},
        {"a referral", "refer: whois.arin.test\n", "ReferralServer: rwhois://rw.test:4321\n",
         "%\n% You have exceeded allowed connection rate\n",
         "whois: rw.test:4321 refused the query: % You have exceeded allowed connection rate",
         "whois: rw.test:4321 refused queries 0 s ago; not asked again before 600 s have passed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.answers["whois.iana.test:43"].reply = c.root;
        s.answers["whois.ripe.test:43"].reply = c.registry;
        s.answers["whois.arin.test:43"].reply = c.registry;
        s.answers["rw.test:4321"].reply = c.referral;
        ClientConfig cfg = scriptedConfig(s);
        TestClock t;
        cfg.now = [&t] { return t.now(); };
        const Client client(cfg);
        auto first = client.fetchWhoisRecord("203.0.113.9");
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message(), c.first);
        const std::size_t exchanges = sentLines(s).size();
        auto second = client.fetchWhoisRecord("203.0.113.9");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), c.later);
        // Held off: the refusing server was not asked (servers before it were).
        EXPECT_LT(sentLines(s).size(), 2 * exchanges);
        if (c.first.find("201") != std::string::npos) {
            t.advance(24h);
            auto day = client.fetchWhoisRecord("203.0.113.9");
            ASSERT_FALSE(day);
            EXPECT_EQ(day.error().message(), "whois: whois.ripe.test:43 denied access 86400 s ago; not asked again in this run");
        }
    }
}

TEST_F(Refusals, NoHoldOffAsksEveryTimeButAnAccessDenial) {
    script.answers["whois.iana.test:43"].reply = "refer: whois.lacnic.test\n";
    script.answers["whois.lacnic.test:43"].reply = "Query rate limit exceeded\n";
    const Client client(config(0s));
    for (int i = 0; i < 3; ++i) {
        auto record = client.fetchWhoisRecord("203.0.113.9");
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().message(), "whois: whois.lacnic.test:43 refused the query: Query rate limit exceeded");
    }
    EXPECT_EQ(script.count("whois.lacnic.test:43"), 3u);
    script.answers["whois.lacnic.test:43"].reply = ripeDenied;
    EXPECT_FALSE(client.fetchWhoisRecord("203.0.113.9"));
    auto denied = client.fetchWhoisRecord("203.0.113.9");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "whois: whois.lacnic.test:43 denied access 0 s ago; not asked again in this run");
    EXPECT_EQ(script.count("whois.lacnic.test:43"), 4u);
}

// After a hold-off exactly one query goes through; until it ends, the
// server stays held off for the others.
TEST(HoldOffs, OneQueryAfterTheHoldOff) {
    TestClock t;
    HoldOffs holdOffs(600s, [&t] { return t.now(); });
    {
        auto first = holdOffs.ask("r:43", "r:43");
        ASSERT_TRUE(first);
        first->refused(data::RefusalHold::holdOff);
    }
    t.advance(600s);
    auto probe = holdOffs.ask("r:43", "r:43");
    ASSERT_TRUE(probe);
    auto other = holdOffs.ask("r:43", "r:43");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "whois: r:43 refused queries 600 s ago; one query is under way to learn whether it answers again");
    EXPECT_TRUE(holdOffs.ask("s:43", "s:43")) << "another server is not held off";
    probe = fail("dropped");  // the probe ends without a refusal
    EXPECT_TRUE(holdOffs.ask("r:43", "r:43"));
    EXPECT_TRUE(holdOffs.ask("r:43", "r:43"));
}

// ---- One budget for the replies of a fetch.

TEST(Budget, TheRepliesOfAFetchShareOneBudget) {
    const std::size_t third = fetchBudget / 3;
    struct Case {
        const char* name;
        std::size_t root, registry, referral;
        std::string error;  // empty: the fetch succeeds
    } cases[] = {
        {"three replies under the budget together", third - 100, third - 100, third - 100, ""},
        {"three replies, each under the cap, over it together", third + 10, third + 10, third + 10,
         "whois: read from whois server failed: replies longer than 1048576 bytes in all"},
        {"the root's reply counts, though it is dropped", fetchBudget - 1000, 2000, 0,
         "whois: read from whois server failed: replies longer than 1048576 bytes in all"},
        {"one reply over the budget alone", fetchBudget + 1, 0, 0,
         "whois: query for whois server failed: whois: read from whois server failed: reply longer than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto padded = [](std::string head, std::size_t size) {
            if (head.size() < size) head.append(size - head.size() - 1, '.').push_back('\n');
            return head;
        };
        Script s;
        s.answers["whois.iana.test:43"].reply = padded("refer: whois.arin.test\n", c.root);
        s.answers["whois.arin.test:43"].reply =
            padded(c.referral > 0 ? "ReferralServer: rwhois://rw.test:4321\n" : "NetName: X\n", c.registry);
        s.answers["rw.test:4321"].reply = padded("network:Org-Name:BRISKFEN\n", c.referral);
        const Client client(scriptedConfig(s));
        auto line = client.searchRecord("198.51.100.7", "BRISKFEN");
        if (c.error.empty()) {
            ASSERT_TRUE(line) << line.error().message();
            EXPECT_EQ(*line, "network:Org-Name:BRISKFEN");
        } else {
            ASSERT_FALSE(line);
            EXPECT_EQ(line.error().message(), c.error);
            EXPECT_TRUE(line.error().has(ErrorCode::tooLong));
        }
    }
}

// A search finds the same line in the record with its footer as in the
// record alone, the footer included.
TEST(Search, TheFooterIsSearchedToo) {
    Script s;
    s.answers["whois.iana.test:43"].reply = "refer: whois.ripe.test\n";
    s.answers["whois.ripe.test:43"].reply = "netname: X\r\n";
    const Client client(scriptedConfig(s));
    for (const char* marker : {"netname", "% Query time: ", "% WHEN: ", "msec", "X\n"}) {
        auto record = client.fetchWhoisRecord("203.0.113.9");
        ASSERT_TRUE(record);
        auto line = client.searchRecord("203.0.113.9", marker);
        ASSERT_TRUE(line);
        const auto expected = findLineWith(*record, marker);
        EXPECT_EQ(line->empty(), !expected) << marker;
        // The footer's figures may differ from one fetch to the next.
        if (expected) {
            EXPECT_EQ(line->substr(0, 8), expected->substr(0, 8)) << marker;
        }
    }
}

// ---- A run that asks as little as it can.

// The root answers by block: three blocks, one of them holding two of the
// four addresses; and one address that its block does not hold.
void arrangeBlocks(Script& s) {
    auto& root = s.answers["whois.iana.test:43"];
    const std::string blockA = "refer: whois.ripe.test\n\ninetnum:      198.51.100.64 - 198.51.100.127\n";
    const std::string blockB = "refer: whois.lacnic.test\n\ninetnum:      203.0.113.64 - 203.0.113.127\n";
    const std::string blockC = "refer: whois.ripe.test\n\ninet6num:     2001:db8:0:0:0:0:0:0/48\n";
    root.byQuery["198.51.100.65"] = blockA;
    root.byQuery["198.51.100.66"] = blockA;
    root.byQuery["203.0.113.65"] = blockB;
    root.byQuery["2001:db8::65"] = blockC;
    // Name a block that does not hold the address asked.
    root.byQuery["198.51.100.200"] = blockA;
    root.byQuery["198.51.100.201"] = blockA;
    s.answers["whois.ripe.test:43"].reply = "netname: BRISKFEN-NET\n";
    s.answers["whois.lacnic.test:43"].reply = "owner: Other\n";
}

TEST(Reuse, ThirtyNamesOnFourAddressesInThreeBlocks) {
    const std::vector<std::string> addresses{"198.51.100.65", "203.0.113.65", "2001:db8::65", "198.51.100.66"};
    for (const bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "reuse" : "every name asks anew");
        Script s;
        arrangeBlocks(s);
        ClientConfig cfg = scriptedConfig(s);
        cfg.reuse = reuse;
        const Client client(cfg);
        for (int i = 0; i < 30; ++i) {
            const std::string& address = addresses[static_cast<std::size_t>(i) % addresses.size()];
            auto line = doWhoisIPSearchLine(client, 3, address, "BRISKFEN");
            ASSERT_TRUE(line) << line.error().message();
            EXPECT_EQ(*line, address.starts_with("203.") ? "" : "netname: BRISKFEN-NET") << address;
        }
        const std::size_t registry = s.count("whois.ripe.test:43") + s.count("whois.lacnic.test:43");
        EXPECT_EQ(registry, reuse ? 4u : 30u);
        EXPECT_EQ(s.count("whois.iana.test:43"), reuse ? 3u : 30u);
    }
}

// Blocks of a real root do not overlap; should two, the narrower names the
// server of the addresses it holds, whichever was learnt first.
TEST(Referrals, TheNarrowestOfOverlappingBlocksWins) {
    const Server wide{"whois.wide.test", "43"};
    const Server narrow{"whois.narrow.test", "43"};
    for (const bool narrowFirst : {false, true}) {
        SCOPED_TRACE(narrowFirst ? "narrow block learnt first" : "wide block learnt first");
        Referrals referrals;
        const auto learnWide = [&] { referrals.learn("2001:db8::1", "inet6num: 2001:db8::/32\n", wide); };
        const auto learnNarrow = [&] { referrals.learn("2001:db8:1::1", "inet6num: 2001:db8:1::/48\n", narrow); };
        if (narrowFirst) learnNarrow();
        learnWide();
        if (!narrowFirst) learnNarrow();
        EXPECT_EQ(referrals.find("2001:db8:1::99"), narrow);
        EXPECT_EQ(referrals.find("2001:db8:2::99"), wide);
        EXPECT_EQ(referrals.find("2001:db9::1"), std::nullopt);
    }
}

TEST(Reuse, AReferralForAnAddressItsBlockDoesNotHoldIsKeptForThatAddressAlone) {
    Script s;
    arrangeBlocks(s);
    s.answers["whois.ripe.test:43"].readError = Error("down");
    ClientConfig cfg = scriptedConfig(s);
    cfg.reuse = true;
    const Client client(cfg);
    for (const char* address : {"198.51.100.200", "198.51.100.200", "198.51.100.201"}) {
        EXPECT_FALSE(client.searchRecord(address, "BRISKFEN")) << address;
    }
    // Asked once for .200, whose referral is kept though its fetches failed,
    // and once for .201: the block named for .200 does not hold either.
    EXPECT_EQ(s.count("whois.iana.test:43"), 2u);
    EXPECT_EQ(s.count("whois.ripe.test:43"), 3u);
}

TEST(Reuse, AFailedFetchIsNeverReused) {
    Script s;
    arrangeBlocks(s);
    s.answers["whois.ripe.test:43"].readError = Error("down");
    ClientConfig cfg = scriptedConfig(s);
    cfg.reuse = true;
    const Client client(cfg);
    auto failed = client.searchRecord("198.51.100.65", "BRISKFEN");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "whois: read from whois server failed: down");
    s.answers["whois.ripe.test:43"].readError.reset();
    auto found = client.searchRecord("198.51.100.65", "BRISKFEN");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, "netname: BRISKFEN-NET");
    // The second fetch went straight to the registry; then no more fetches.
    EXPECT_TRUE(client.searchRecord("198.51.100.65", "BRISKFEN"));
    EXPECT_EQ(s.count("whois.iana.test:43"), 1u);
    EXPECT_EQ(s.count("whois.ripe.test:43"), 2u);
    // Another marker is another search.
    auto other = client.searchRecord("198.51.100.65", "netname");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, "netname: BRISKFEN-NET");
    EXPECT_EQ(s.count("whois.ripe.test:43"), 3u);
}

// Many names on one address at once share one fetch, and each gets its
// line; under ThreadSanitizer this is the check of the shared tables.
TEST(Reuse, ManySearchesOfOneAddressAtOnceShareOneFetch) {
    Script s;
    arrangeBlocks(s);
    s.answers["whois.ripe.test:43"].connectDelay = 200ms;
    ClientConfig cfg = scriptedConfig(s);
    cfg.reuse = true;
    const Client client(cfg);
    constexpr int searches = 16;
    std::vector<std::string> found(searches);
    std::vector<std::thread> threads;
    for (int i = 0; i < searches; ++i) {
        threads.emplace_back([&, i] {
            // Two addresses of one block, eight searches each.
            auto line = client.searchRecord(i % 2 == 0 ? "198.51.100.65" : "198.51.100.66", "BRISKFEN");
            found[static_cast<std::size_t>(i)] = line ? *line : line.error().message();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& line : found) EXPECT_EQ(line, "netname: BRISKFEN-NET");
    EXPECT_EQ(s.count("whois.ripe.test:43"), 2u);
    // Both addresses may have asked the root before either knew the block.
    EXPECT_LE(s.count("whois.iana.test:43"), 2u);
}

// A search that waited for one under way takes its failure as its own
// attempt; its next attempt fetches anew.
TEST(Reuse, ASearchThatWaitedSharesTheFailureOfTheOneItWaitedFor) {
    Script s;
    arrangeBlocks(s);
    s.answers["whois.ripe.test:43"].connectDelay = 1000ms;
    s.answers["whois.ripe.test:43"].connectError = Error("refused");
    ClientConfig cfg = scriptedConfig(s);
    cfg.reuse = true;
    const Client client(cfg);
    std::optional<Result<std::string>> first;
    std::thread leader([&] { first = client.searchRecord("198.51.100.65", "BRISKFEN"); });
    std::this_thread::sleep_for(100ms);
    auto waited = client.searchRecord("198.51.100.65", "BRISKFEN");
    leader.join();
    ASSERT_TRUE(first && !*first);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), first->error().message());
    EXPECT_EQ(s.count("whois.ripe.test:43"), 1u);
    {
        const std::lock_guard guard(s.lock);
        s.answers["whois.ripe.test:43"].connectError.reset();
        s.answers["whois.ripe.test:43"].connectDelay = 0ms;
    }
    EXPECT_TRUE(client.searchRecord("198.51.100.65", "BRISKFEN"));
    EXPECT_EQ(s.count("whois.ripe.test:43"), 2u);
}

}  // namespace
}  // namespace hostedby::whois
