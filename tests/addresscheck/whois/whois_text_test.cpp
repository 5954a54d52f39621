// The whois client's text rules, and the client's exchanges over scripted
// streams: what it sends to which host, how it sets its deadlines, how it
// assembles a record and words its errors.

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "addresscheck/whois/client.h"
#include "addresscheck/whois/scripted.h"

namespace hostedby::whois {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// One row of the referral table: the name labels the generated test, the reply is the raw text
// handed to findReferral, and expected is the host and port it should yield, with port "43"
// whenever the value names none.
struct ReferralCase {
    const char* name;
    std::string reply;
    Server expected;
};

// gtest picks up this overload for parameter printing, so failures show the row's name instead of
// dumping the whole struct with its raw reply bytes.
void PrintTo(const ReferralCase& c, std::ostream* os) { *os << c.name; }

class FindReferral : public ::testing::TestWithParam<ReferralCase> {};

// The streamed name and reply show which row failed, because the raw reply may hold bytes that
// print badly.
TEST_P(FindReferral, NamesTheServer) {
    const auto& c = GetParam();
    EXPECT_EQ(findReferral(c.reply), c.expected) << c.name << ": " << c.reply;
}

// A default Server stands for "no referral": rows expecting it check that findReferral gave back
// nothing usable rather than an empty host with a default port.
const Server none{};

INSTANTIATE_TEST_SUITE_P(
    Table, FindReferral,
    ::testing::Values(
        ReferralCase{"refer", "refer: whois.ripe.net\n", {"whois.ripe.net", "43"}},
        ReferralCase{"whois", "whois: whois.apnic.net\n", {"whois.apnic.net", "43"}},
        ReferralCase{"referral server", "ReferralServer: rwhois://rwhois.example.net:4321/\n",
                     {"rwhois.example.net", "4321"}},
        ReferralCase{"registrar", "Registrar WHOIS Server: whois.registrar.example\n",
                     {"whois.registrar.example", "43"}},
        // The order of the keys decides, not their position.
        ReferralCase{"whois after refer", "refer: a.example\nwhois: b.example\n", {"b.example", "43"}},
        ReferralCase{"referral server after refer", "refer: a.example\nReferralServer: whois://b.example\n",
                     {"b.example", "43"}},
        ReferralCase{"registrar last", "whois: a.example\nRegistrar WHOIS Server: r.example\n", {"r.example", "43"}},
        ReferralCase{"first occurrence", "whois: a.example\nwhois: b.example\n", {"a.example", "43"}},
        // Found anywhere, also inside a longer word or line.
        ReferralCase{"inside a word", "% nowhois: inner.example\n", {"inner.example", "43"}},
        ReferralCase{"mid line", "remarks: see refer: mid.example for more\n", {"mid.example for more", "43"}},
        // An empty winning value names no server; later keys are not tried.
        ReferralCase{"empty winner", "whois: \nrefer: r.example\n", none},
        ReferralCase{"blank winner", "whois:   \t\r\nrefer: r.example\n", none},
        ReferralCase{"slashes only", "whois: ///\n", none},
        ReferralCase{"no host before port", "whois: :4321\n", none},
        // The blank is part of the key, and letter case counts.
        ReferralCase{"no blank", "whois:x.example\nrefer:y.example\n", none},
        ReferralCase{"other case", "REFER: x.example\nWhois: y.example\n", none},
        ReferralCase{"nothing", "", none},
        // Line ends and white space.
        ReferralCase{"crlf", "refer:        whois.lacnic.net\r\nsource: IANA\r\n", {"whois.lacnic.net", "43"}},
        ReferralCase{"unicode blanks", "refer: \xC2\xA0whois.afrinic.net\xE3\x80\x80\r\n", {"whois.afrinic.net", "43"}},
        ReferralCase{"inner blank kept", "refer: a b\n", {"a b", "43"}},
        // With no line feed after it, the value runs to the end of the reply.
        ReferralCase{"no line feed", "source: IANA\nrefer: whois.lacnic.net", {"whois.lacnic.net", "43"}},
        ReferralCase{"no line feed, trailing blanks", "refer: whois.lacnic.net \r", {"whois.lacnic.net", "43"}},
        // Prefixes once each, in order; then slashes at both ends.
        ReferralCase{"whois scheme", "whois: whois://H\n", {"H", "43"}},
        ReferralCase{"rwhois scheme", "ReferralServer: rwhois://H:4321/\n", {"H", "4321"}},
        ReferralCase{"http", "whois: http://H/\n", {"H", "43"}},
        ReferralCase{"https with path", "whois: https://H:8443/x\n", {"H", "8443/x"}},
        ReferralCase{"http then https", "whois: http:https://H\n", {"H", "43"}},
        ReferralCase{"https then http", "whois: https:http://H\n", {"http", "//H"}},
        ReferralCase{"whois then rwhois", "whois: whois:rwhois://H\n", {"H", "43"}},
        ReferralCase{"rwhois then whois", "whois: rwhois:whois:H\n", {"whois", "H"}},
        ReferralCase{"prefix once", "whois: whois:whois:H\n", {"whois", "H"}},
        ReferralCase{"inner slash kept", "Registrar WHOIS Server: www.gandi.net/whois\n", {"www.gandi.net/whois", "43"}},
        // host:port:extra, and an empty port.
        ReferralCase{"port and extra", "whois: H:4321:extra:more\n", {"H", "4321"}},
        ReferralCase{"empty port", "whois: H:\n", {"H", ""}},
        ReferralCase{"case kept", "whois: WHOIS.Example.NET\n", {"WHOIS.Example.NET", "43"}}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in parameter names, so every other
        // character becomes '_'. For example, "no line feed, trailing blanks" becomes
        // "no_line_feed__trailing_blanks".
        std::string name = info.param.name;
        for (char& c : name) {
            // The cast keeps bytes above 0x7F from reaching isalnum as negative values, which the
            // C library does not allow.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Each row pins one rule: white space goes only at the ends, bytes that form no white-space
// character stay, and an incomplete multi-byte sequence is left as it is.
TEST(TrimSpace, AsciiAndUnicodeAtBothEnds) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t\n\v\f\rx y\r\n", "x y"},
        {"\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "x"},
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
        {"x\xC2\xA0y", "x\xC2\xA0y"},        // inside: kept
        {"\xA0x\xA0", "\xA0x\xA0"},          // a lone Latin-1 byte is no white space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
        {"\xC2", "\xC2"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

// The marker is matched byte for byte and case-sensitively; only '\n' ends a line, so a '\r'
// before it stays in the returned line.
TEST(FindLineWith, FirstLineWholeAndUnchanged) {
    struct Case {
        std::string record, marker;
        std::optional<std::string> line;
    } cases[] = {
        {"a\nnetname: BRISKFEN-1\nb BRISKFEN-2\n", "BRISKFEN", "netname: BRISKFEN-1"},
        {"a\r\n  descr: BRISKFEN\r\nb\r\n", "BRISKFEN", "  descr: BRISKFEN\r"},
        {"a\ndescr: BRISKFEN", "BRISKFEN", "descr: BRISKFEN"},
        {"netname: Briskfen\n", "BRISKFEN", std::nullopt},
        {"BRISK\nFEN\n", "BRISK\nFEN", std::nullopt},  // never across lines
        {"a\rBRISKFEN\rb\n", "BRISKFEN", "a\rBRISKFEN\rb"},  // only line feeds split
        {"", "BRISKFEN", std::nullopt},
        {"x\xFF"s + '\0' + "BRISKFEN", "BRISKFEN", "x\xFF"s + '\0' + "BRISKFEN"},  // bytes as they came
    };
    for (const auto& c : cases) {
        const auto got = findLineWith(c.record, c.marker);
        // Presence is checked with ASSERT first so that the dereference below never touches an
        // empty optional.
        ASSERT_EQ(got.has_value(), c.line.has_value()) << c.record;
        if (got) {
            EXPECT_EQ(*got, *c.line);
        }
    }
}

// The third argument is the host that gets flags, compared with the second for exact equality. A
// query starting with "AS" in either case and followed by digits gets "a + ", and any other query
// gets "n + ".
TEST(QueryLine, ArinGetsFlagsOthersTheBareQuery) {
    EXPECT_EQ(queryLine("198.51.100.7", "whois.arin.net", "whois.arin.net"), "n + 198.51.100.7");
    EXPECT_EQ(queryLine("2001:db8::7", "whois.arin.net", "whois.arin.net"), "n + 2001:db8::7");
    EXPECT_EQ(queryLine("AS64496", "whois.arin.net", "whois.arin.net"), "a + AS64496");
    EXPECT_EQ(queryLine("as64496", "whois.arin.net", "whois.arin.net"), "a + as64496");
    // "ASN" has no digits after the letters, so it counts as an ordinary query and gets "n + ".
    EXPECT_EQ(queryLine("ASN", "whois.arin.net", "whois.arin.net"), "n + ASN");
    EXPECT_EQ(queryLine("198.51.100.7", "whois.ripe.net", "whois.arin.net"), "198.51.100.7");
    // Compared exactly: another spelling of the host is another host.
    EXPECT_EQ(queryLine("198.51.100.7", "WHOIS.ARIN.NET", "whois.arin.net"), "198.51.100.7");
}

// Only the two exact spellings are rewritten; a trailing dot or slash, a different case or an
// already-correct host passes through unchanged.
TEST(CorrectedHost, OnlyTheExactTexts) {
    EXPECT_EQ(correctedHost("whois.godaddy"), "whois.godaddy.com");
    EXPECT_EQ(correctedHost("www.gandi.net/whois"), "whois.gandi.net");
    for (const char* host : {"whois.godaddy.com", "WHOIS.GODADDY", "whois.godaddy.", "www.gandi.net/whois/",
                             "www.gandi.net", "whois.gandi.net"}) {
        EXPECT_EQ(correctedHost(host), host);
    }
}

// The weekday counts from Sunday as 0, so 3 is Wed and 2 is Tue. Day, hour, minute and second are
// padded to two digits, giving "05", "04" and "09" in the second case.
TEST(FooterTime, EnglishNamesTwoDigitFields) {
    clock::LocalTime t;
    t.year = 2026, t.month = 12, t.day = 16, t.hour = 3, t.minute = 31, t.second = 27, t.weekday = 3;
    t.zoneAbbreviation = "UTC";
    EXPECT_EQ(footerTime(t), "Wed Dec 16 03:31:27 UTC 2026");
    t.year = 2027, t.month = 1, t.day = 5, t.hour = 23, t.minute = 4, t.second = 9, t.weekday = 2;
    t.zoneAbbreviation = "CET";
    EXPECT_EQ(footerTime(t), "Tue Jan 05 23:04:09 CET 2027");
}

// ---- The client over scripted streams (whois/scripted.h).

TEST(Client, AsksRootThenRegistryThenOneReferral) {
    // Answers are keyed by "host:port", the form the client connects to. Each exchange the client
    // makes is recorded in script.exchanges, which the checks below inspect.
    Script script;
    script.answers["whois.iana.test:43"].reply = "refer: whois.arin.test\n";
    script.answers["whois.arin.test:43"].reply = "\r\n NetName: X\nReferralServer: rwhois://rwhois.example.test:4321/\nlast";
    // This reply starts without a line feed, so it continues the registry's unterminated "last"
    // and the body reads "last-line". Its refer line is kept in the body but not followed, because
    // only one referral is taken after the registry.
    script.answers["rwhois.example.test:4321"].reply = "-line\nnetwork:Org:BRISKFEN\nrefer: third.example.test\n \xE3\x80\x80";
    script.answers["third.example.test:43"].reply = "never asked";
    Client client(scriptedConfig(script));

    auto record = client.fetchWhoisRecord("\t198.51.100.7.\xC2\xA0");
    ASSERT_TRUE(record) << record.error().message();
    // The root's answer is not part of the record. The rest is joined without separators and
    // trimmed at both ends, which drops the leading blank line and the ideographic space at the
    // end.
    EXPECT_EQ(body(*record), "NetName: X\nReferralServer: rwhois://rwhois.example.test:4321/\nlast-line\n"
                             "network:Org:BRISKFEN\nrefer: third.example.test");
    // Each entry is the target followed by the exact line written to it. Only the registry, here
    // the flagged host, gets the "n + " form.
    EXPECT_EQ(sentLines(script), (std::vector<std::string>{
                                     "whois.iana.test:43 198.51.100.7\r\n",
                                     "whois.arin.test:43 n + 198.51.100.7\r\n",
                                     "rwhois.example.test:4321 198.51.100.7\r\n",
                                 }));
}

// The registry refers back to its own host on port 4343. That referral is not followed, so only
// the root and the registry are asked.
TEST(Client, SameHostOnAnotherPortIsNotFollowed) {
    Script script;
    script.answers["whois.iana.test:43"].reply = "whois: whois.lacnic.test\n";
    script.answers["whois.lacnic.test:43"].reply = "inetnum: 198.51.100.0/24\nReferralServer: whois://whois.lacnic.test:4343\n";
    Client client(scriptedConfig(script));
    auto record = client.fetchWhoisRecord("198.51.100.7");
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(body(*record), "inetnum: 198.51.100.0/24\nReferralServer: whois://whois.lacnic.test:4343");
    EXPECT_EQ(script.exchanges.size(), 2u);
}

TEST(Client, RegistrarHostsAreCorrectedBeforeConnecting) {
    Script script;
    script.answers["whois.iana.test:43"].reply = "whois: whois.godaddy\n";
    script.answers["whois.godaddy.com:43"].reply = "Registrar WHOIS Server: www.gandi.net/whois\n";
    script.answers["whois.gandi.net:43"].reply = "done\n";
    Client client(scriptedConfig(script));
    auto record = client.fetchWhoisRecord("198.51.100.7");
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(body(*record), "Registrar WHOIS Server: www.gandi.net/whois\ndone");
    EXPECT_EQ(script.exchanges.size(), 3u);
}

// A record that trims to nothing comes back as the empty string, without the footer that body()
// strips from non-empty records.
TEST(Client, EmptyRecordHasNoFooter) {
    Script script;
    script.answers["whois.iana.test:43"].reply = "refer: whois.ripe.test\n";
    script.answers["whois.ripe.test:43"].reply = " \r\n\xC2\xA0\n";
    Client client(scriptedConfig(script));
    auto record = client.fetchWhoisRecord("203.0.113.9");
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(*record, "");
}

TEST(Client, EmptyQueryIsAnError) {
    Script script;
    Client client(scriptedConfig(script));
    // Each address is empty once end white space and end dots are removed, and the check fails
    // before any connection is made.
    for (const char* address : {"", "  ", "...", " . ", "\xE3\x80\x80.\xE3\x80\x80"}) {
        auto record = client.fetchWhoisRecord(address);
        ASSERT_FALSE(record) << address;
        EXPECT_EQ(record.error().message(), "whois: domain is empty");
    }
    EXPECT_TRUE(script.exchanges.empty());
    // Only dots at the very ends go; white space within them stays.
    (void)client.fetchWhoisRecord(". 198.51.100.7 .");
    ASSERT_EQ(script.exchanges.size(), 1u);
    // The white space is trimmed first, while dots still guard it, and then the end dots are
    // removed once, leaving the inner blanks in the query.
    EXPECT_EQ(script.exchanges[0].sent, " 198.51.100.7 \r\n");
}

// Failures at the root carry an extra "query for whois server failed" layer. Failures at later
// hops are returned with only the exchange's own wording, and a network cause keeps its timeout
// code through every layer.
TEST(Client, ErrorsAreWrappedByWhereTheyHappened) {
    const Error cause("the network layer's words", ErrorCode::timeout);
    struct Case {
        const char* name;
        std::function<void(Script&)> arrange;
        std::string message;
    } cases[] = {
        {"root connect", [&](Script& s) { s.answers["whois.iana.test:43"].connectError = cause; },
         "whois: query for whois server failed: whois: connect to whois server failed: the network layer's words"},
        {"root send", [&](Script& s) { s.answers["whois.iana.test:43"].writeError = cause; },
         "whois: query for whois server failed: whois: send to whois server failed: the network layer's words"},
        {"root read", [&](Script& s) { s.answers["whois.iana.test:43"].readError = cause; },
         "whois: query for whois server failed: whois: read from whois server failed: the network layer's words"},
        {"root names none", [&](Script& s) { s.answers["whois.iana.test:43"].reply = "refer:\n"; },
         "whois: no whois server found for domain: 198.51.100.7"},
        {"registry read",
         [&](Script& s) {
             s.answers["whois.iana.test:43"].reply = "refer: whois.ripe.test\n";
             s.answers["whois.ripe.test:43"].readError = cause;
             // The data received before the read failed contains a referral, but the failed read
             // fails the lookup and that referral is never followed.
             s.answers["whois.ripe.test:43"].partial = "refer: dropped.test\n";
         },
         "whois: read from whois server failed: the network layer's words"},
        {"referral connect after the registry answered",
         [&](Script& s) {
             s.answers["whois.iana.test:43"].reply = "refer: whois.arin.test\n";
             s.answers["whois.arin.test:43"].reply = "ReferralServer: rwhois://rw.test:4321\nBRISKFEN\n";
             // The registry's answer is discarded: a failed referral connection fails the whole
             // lookup instead of falling back to what was already read.
             s.answers["rw.test:4321"].connectError = cause;
         },
         "whois: connect to whois server failed: the network layer's words"},
    };
    for (const auto& c : cases) {
        Script script;
        c.arrange(script);
        Client client(scriptedConfig(script));
        auto record = client.fetchWhoisRecord("198.51.100.7");
        ASSERT_FALSE(record) << c.name;
        EXPECT_EQ(record.error().message(), c.message) << c.name;
        // Only rows that end with the network cause's words should report a timeout; the not-found
        // row carries no timeout code.
        EXPECT_EQ(record.error().isTimeout(), c.message.ends_with("words")) << c.name;
    }
    // The not-found error keeps its own words as the cause.
    Script script;
    Client client(scriptedConfig(script));
    auto record = client.fetchWhoisRecord("198.51.100.7");
    ASSERT_FALSE(record);
    ASSERT_NE(record.error().cause(), nullptr);
    EXPECT_EQ(record.error().cause()->message(), "whois: no whois server found for domain");
}

TEST(Client, DeadlinesCountFromTheStartOfEachExchange) {
    Script script;
    script.answers["whois.iana.test:43"].reply = "refer: slow.test\n";
    script.answers["slow.test:43"].connectDelay = 300ms;
    script.answers["slow.test:43"].reply = "x\n";
    // The client is built with a 1000 ms time-out; each exchange must set the same deadline for
    // writing and for reading.
    Client client(scriptedConfig(script, 1000ms));
    ASSERT_TRUE(client.fetchWhoisRecord("198.51.100.7"));
    ASSERT_EQ(script.exchanges.size(), 2u);
    for (const auto& e : script.exchanges) {
        ASSERT_TRUE(e.writeDeadline && e.readDeadline) << e.target;
        EXPECT_EQ(*e.writeDeadline, *e.readDeadline) << e.target;
    }
    // The slow connect came out of the exchange's budget: its deadline lies
    // a full time-out after its start, well under a time-out after the
    // connection was made.
    const auto& slow = script.exchanges[1];
    // The deadline is about start plus 1000 ms, which is roughly connected plus 700 ms after the
    // 300 ms connect. Counting from the connection would give connected plus 1000 ms and fail this
    // bound, and the 250 ms margin absorbs scheduling jitter.
    EXPECT_LE(*slow.readDeadline, slow.connected + 1000ms - 250ms);
    // The deadline must still lie after the connection, so the slow connect has not used up the
    // whole budget.
    EXPECT_GT(*slow.readDeadline, slow.connected);
}

}  // namespace
}  // namespace hostedby::whois
