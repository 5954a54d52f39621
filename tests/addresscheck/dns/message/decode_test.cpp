// Decoding: real answers recorded from unbound (tests/addresscheck/dns/fixtures, made by
// record-fixtures.sh), hand-made hostile bodies, and names with escapes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "addresscheck/dns/message/response.h"
#include "addresscheck/dns/message/wire.h"
#include "addresscheck/dns/message/hex.h"

namespace hostedby::dns {
namespace {

using hostedby::testing::bytesOf;
using hostedby::testing::fixture;
using hostedby::testing::fromHex;
using hostedby::testing::toHex;

// Renders each record as "name type class ttl hexdata", with numbers in decimal and data as raw
// hex, so whole sections compare as string lists and a failure shows which record differs.
std::vector<std::string> summary(const std::vector<Record>& section) {
    std::vector<std::string> out;
    for (const Record& r : section) {
        out.push_back(fmt::format("{} {} {} {} {}", r.name, r.type, r.rclass, r.ttl, toHex(r.data)));
    }
    return out;
}

// A and AAAA build a dnsAnswer with only the IPv4 or only the IPv6 text set; none, with both
// empty, is what a record that yields no address reduces to.
dnsAnswer A(std::string text) { return dnsAnswer{std::move(text), ""}; }
dnsAnswer AAAA(std::string text) { return dnsAnswer{"", std::move(text)}; }
const dnsAnswer none{};

// The SOA record data expected in the authority section of the nodata fixture; the nxdomain case
// spells out its own data because it differs.
const std::string soa =
    "026e73c0100a686f73746d6173746572c01078a3f17500000e1000000258000151800000012c";

// One recorded answer: the fixture file, the header flags it should carry, its single question,
// each section as summary() strings, and the result reduceResponse must give.
struct FixtureCase {
    std::string file;
    std::uint16_t flags;
    Question question;
    std::vector<std::string> answer, authority, additional;
    dnsResponse reduced;
};

// Lets gtest print a failing case by its fixture name instead of dumping the struct's bytes.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class DnsRecordedAnswer : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(DnsRecordedAnswer, DecodesEveryRecordAndReduces) {
    const FixtureCase& c = GetParam();
    auto m = decode(fixture(c.file));
    ASSERT_TRUE(m) << m.error().message();
    // Every recorded fixture is expected to carry query id 0, so the id is checked against a
    // constant rather than a per-case field.
    EXPECT_EQ(m->id, 0);
    EXPECT_EQ(m->flags, c.flags);
    ASSERT_EQ(m->question.size(), 1u);
    EXPECT_EQ(m->question[0], c.question);
    EXPECT_EQ(summary(m->answer), c.answer);
    EXPECT_EQ(summary(m->authority), c.authority);
    EXPECT_EQ(summary(m->additional), c.additional);

    // reduceResponse takes a pointer to the decoded message; its error wraps an error_code in a
    // field named error, unlike decode's.
    auto reduced = reduceResponse(&*m);
    ASSERT_TRUE(reduced) << reduced.error().error.message();
    EXPECT_EQ(*reduced, c.reduced);
}

// Our encoder writes names uncompressed; what it writes must read back as
// the same message.
TEST_P(DnsRecordedAnswer, ReadsBackAfterEncoding) {
    // Decoding, encoding and decoding again must give an equal message, even though the recorded
    // input used compression pointers and the re-encoded wire does not.
    auto m = decode(fixture(GetParam().file));
    ASSERT_TRUE(m) << m.error().message();
    auto wire = encode(*m);
    ASSERT_TRUE(wire) << wire.error().message();
    auto again = decode(*wire);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *m);
}

// The reduced answer list has one entry per answer record in order: CNAME records reduce to none,
// an IPv4-mapped AAAA such as the second "aaaa" record reduces to dotted form, and NS answers
// reduce to none. Answers with empty answer sections (nxdomain, nodata, referral) reduce to an
// empty list.
INSTANTIATE_TEST_SUITE_P(
    Unbound, DnsRecordedAnswer,
    ::testing::Values(
        FixtureCase{"cname-chain-a",
                    0x8580,
                    {"www.test.", typeA, classIN},
                    {"www.test. 5 1 300 05616c696173c010", "alias.test. 5 1 300 03776562c010",
                     "web.test. 1 1 300 c6336401", "web.test. 1 1 300 c6336402"},
                    {},
                    {},
                    {true, false, {none, none, A("198.51.100.1"), A("198.51.100.2")}}},
        FixtureCase{"aaaa",
                    0x8580,
                    {"v6.test.", typeAAAA, classIN},
                    {"v6.test. 28 1 300 20010db8000000000001000000000001",
                     "v6.test. 28 1 300 00000000000000000000ffffc6336407"},
                    {},
                    {},
                    {true, false, {AAAA("2001:db8::1:0:0:1"), AAAA("198.51.100.7")}}},
        FixtureCase{"nxdomain",
                    0x8583,
                    {"missing.test.", typeA, classIN},
                    {},
                    {"test. 6 1 300 026e73c0140a686f73746d6173746572c01478a3f17500000e1000000258000151800000012c"},
                    {},
                    {true, false, {}}},
        FixtureCase{"nodata",
                    0x8580,
                    {"web.test.", typeAAAA, classIN},
                    {},
                    {"test. 6 1 300 " + soa},
                    {},
                    {true, false, {}}},
        FixtureCase{"referral",
                    0x8000,
                    {"host.sub.test.", typeA, classIN},
                    {},
                    {"sub.test. 2 1 300 026e73c011"},
                    {"ns.sub.test. 1 1 300 cb007135"},
                    {true, false, {}}},
        FixtureCase{"ns-glue",
                    0x8580,
                    {"test.", 2, classIN},
                    {"test. 2 1 300 026e73c00c"},
                    {},
                    {"ns.test. 1 1 300 c6336435", "ns.test. 28 1 300 20010db8000000000000000000000053"},
                    {true, false, {none}}},
        FixtureCase{"edns-opt",
                    0x8580,
                    {"web.test.", typeA, classIN},
                    {"web.test. 1 1 300 c6336401", "web.test. 1 1 300 c6336402"},
                    {},
                    // OPT: root owner, type 41, the UDP payload size in the class
                    {". 41 1232 0 "},
                    {true, false, {A("198.51.100.1"), A("198.51.100.2")}}}),
    [](const auto& info) {
        // gtest parameter names may only hold letters, digits and underscores, so the dashes in
        // fixture names are swapped out.
        std::string name = info.param.file;
        for (char& ch : name) {
            if (ch == '-') ch = '_';
        }
        return name;
    });

// ---------------------------------------------------------------- hostile bodies

std::string header(int qd, int an, int ns, int ar) {
    // Builds a 12-byte header in hex with id 0, flags 8180, and the four section counts; the
    // trailing space lets callers append more hex directly.
    return fmt::format("0000 8180 {:04x} {:04x} {:04x} {:04x} ", qd, an, ns, ar);
}

// An answer whose first record hides a chain of `pointers` compression
// pointers in its data, each to the one before, ending at a zero byte; the
// second record's owner name enters the chain at its end. Reading that name
// takes pointers + 1 jumps.
std::vector<std::uint8_t> pointerChain(int pointers) {
    // The first record's fixed part is a root owner (1 byte), type, class, TTL and length
    // (2+2+4+2), so its data begins at 12 + 11 = 23.
    std::string hex = header(0, 2, 0, 0);
    const std::size_t dataStart = 12 + 11;
    // Data length counts the zero byte plus two bytes per pointer, for example 5 when pointers is
    // 2.
    hex += fmt::format("00 ff00 0001 00000000 {:04x} 00", 1 + 2 * pointers);
    std::size_t previous = dataStart;
    // Each pointer targets the previous position, so the first points at the zero byte (23) and
    // sits at 24, and the next points at 24 and sits at 26. With pointers = 2 the data reads "00
    // c017 c018".
    for (int k = 0; k < pointers; ++k) {
        hex += fmt::format("{:04x}", 0xc000 | previous);
        previous = dataStart + 1 + 2 * k;
    }
    // The second record's owner points at the last pointer, for example c01a when pointers is 2,
    // so reading it jumps 26 → 24 → 23 and ends on the zero byte. Its zero-length data keeps the
    // message otherwise well formed.
    hex += fmt::format("{:04x} ff00 0001 00000000 0000", 0xc000 | previous);
    return fromHex(hex);
}

// A wire label in hex: the length byte, then length copies of c.
std::string label(int length, char c) {
    return fmt::format("{:02x}", length) + toHex(std::vector<std::uint8_t>(length, c));
}

// Overwrites one byte of an otherwise valid body; at() throws rather than writing past the end if
// the offset is wrong.
std::vector<std::uint8_t> withByte(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

// Appends hex bytes to a body, used to put data after a complete message.
std::vector<std::uint8_t> withTail(std::vector<std::uint8_t> bytes, std::string_view hex) {
    const auto tail = fromHex(hex);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

struct HostileCase {
    std::string what;
    std::vector<std::uint8_t> body;
    std::string error;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class DnsHostileBody : public ::testing::TestWithParam<HostileCase> {};

// The exact error text is compared, so each malformed input must be caught by the check that names
// its fault, not by an earlier generic one.
TEST_P(DnsHostileBody, FailsWithItsOwnMessage) {
    auto m = decode(GetParam().body);
    ASSERT_FALSE(m) << GetParam().what;
    EXPECT_EQ(m.error().message(), GetParam().error) << GetParam().what;
}

// Read as a header, this page's first bytes give section counts that its length cannot hold, which
// the expected error relies on.
const std::string html =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
    "<body><h1>Not Found</h1></body></html>\n";
// A question for the one-label name "a", type 1, class 1; seven bytes.
const std::string question = "01 61 00 0001 0001 ";

// Offsets used below: byte 7 is the low byte of the answer count (4 in cname-chain, so 5 promises
// one more), byte 11 the low byte of the additional count. In the forward-pointer case a valid
// name sits at 18, yet a pointer to a later offset is still rejected. 63-byte labels make 4 × 64 +
// 1 = 257 bytes, and 128 + 129 = 257 when two labels point to a 129-byte name. pointerChain(127)
// needs 128 jumps.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DnsHostileBody,
    ::testing::Values(
        HostileCase{"an empty body", {}, "dns: truncated header"},
        HostileCase{"eleven bytes", fromHex("0000 8180 0001 0000 0000 00"), "dns: truncated header"},
        HostileCase{"an HTML page", bytesOf(html), "dns: record counts past end of message"},
        HostileCase{"a question promised, none sent", fromHex(header(1, 0, 0, 0)),
                    "dns: record counts past end of message"},
        HostileCase{"65535 records promised in a short body", fromHex(header(0, 0xffff, 0, 0) + question + question),
                    "dns: record counts past end of message"},
        HostileCase{"a real answer promising one answer record more", withByte(fixture("cname-chain-a"), 7, 5),
                    "dns: record counts past end of message"},
        HostileCase{"a real answer promising an additional record", withByte(fixture("nxdomain"), 11, 1),
                    "dns: record counts past end of message"},
        HostileCase{"a label longer than the rest", fromHex(header(1, 0, 0, 0) + "07 616263 6465"),
                    "dns: truncated name"},
        HostileCase{"a question without its class", fromHex(header(1, 0, 0, 0) + "01 61 00 0001"),
                    "dns: truncated question"},
        HostileCase{"a pointer to itself", fromHex(header(1, 0, 0, 0) + "c00c 0001 0001"),
                    "dns: bad compression pointer"},
        HostileCase{"a pointer back to the start of its own name",
                    fromHex(header(1, 0, 0, 0) + "01 61 c00c 0001 0001"), "dns: bad compression pointer"},
        HostileCase{"a forward pointer", fromHex(header(1, 0, 0, 0) + "c012 0001 0001 01 62 00"),
                    "dns: bad compression pointer"},
        HostileCase{"a pointer past the end", fromHex(header(1, 0, 0, 0) + "c0ff 0001 0001"),
                    "dns: bad compression pointer"},
        HostileCase{"a pointer cut in half",
                    fromHex(header(0, 1, 0, 0) + "01 61 01 62 01 63 01 64 01 65 c0"), "dns: truncated name"},
        HostileCase{"label type 01", fromHex(header(1, 0, 0, 0) + "41 61 00 0001 0001"), "dns: bad label type"},
        HostileCase{"label type 10", fromHex(header(1, 0, 0, 0) + "81 61 00 0001 0001"), "dns: bad label type"},
        HostileCase{"a name of 257 bytes",
                    fromHex(header(1, 0, 0, 0) + label(63, 'a') + label(63, 'b') + label(63, 'c') + label(63, 'd') +
                            "00 0001 0001"),
                    "dns: name too long"},
        HostileCase{"a name that grows past 255 bytes through a pointer",
                    fromHex(header(1, 1, 0, 0) + label(63, 'a') + label(63, 'b') + "00 0001 0001" + label(63, 'c') +
                            label(63, 'd') + "c00c 0001 0001 00000000 0000"),
                    "dns: name too long"},
        HostileCase{"128 pointer jumps", pointerChain(127), "dns: too many compression pointers"},
        HostileCase{"a record cut in its fixed part", fromHex(header(0, 1, 0, 0) + "01 61 00 0001 0001 0000 012c"),
                    "dns: truncated record"},
        HostileCase{"record data past the end", fromHex(header(0, 1, 0, 0) + "00 0001 0001 0000012c 000a c6336401"),
                    "dns: rdata past end of message"},
        HostileCase{"A with 3 bytes", fromHex(header(0, 1, 0, 0) + "00 0001 0001 0000012c 0003 c63364"),
                    "dns: A rdata is not 4 bytes"},
        HostileCase{"A with 5 bytes in the additional section",
                    fromHex(header(0, 0, 0, 1) + "00 0001 0001 0000012c 0005 c633640101"), "dns: A rdata is not 4 bytes"},
        HostileCase{"AAAA with 4 bytes", fromHex(header(0, 1, 0, 0) + "00 001c 0001 0000012c 0004 c6336401"),
                    "dns: AAAA rdata is not 16 bytes"},
        HostileCase{"AAAA with 17 bytes in the authority section",
                    fromHex(header(0, 0, 1, 0) + "00 001c 0001 0000012c 0011 20010db8000000000000000000000001 00"),
                    "dns: AAAA rdata is not 16 bytes"},
        HostileCase{"a byte after a real answer", withTail(fixture("cname-chain-a"), "00"),
                    "dns: trailing bytes after message"},
        HostileCase{"a page after an empty header", withTail(fromHex(header(0, 0, 0, 0)), toHex(bytesOf(html))),
                    "dns: trailing bytes after message"}),
    [](const auto& info) { return hostedby::testing::testName(info.param.what); });

// With 126 pointers the chain needs 127 jumps, one below the rejected count, so this pins the
// limit. The second owner name ends on a zero byte and reads as the root.
TEST(DnsPointerChain, UpTo127JumpsAreFollowed) {
    auto m = decode(pointerChain(126));
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->answer.size(), 2u);
    EXPECT_EQ(m->answer[1].name, ".");
}

// Zero-length data is accepted for A and AAAA even though 3 or 5 bytes are rejected, and such
// records reduce to none.
TEST(DnsDecode, RecordsWithoutDataAreKept) {
    auto m = decode(fromHex(header(0, 2, 0, 0) + "00 0001 0001 0000012c 0000" + "00 001c 0001 0000012c 0000"));
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->answer.size(), 2u);
    EXPECT_TRUE(m->answer[0].data.empty());
    EXPECT_TRUE(m->answer[1].data.empty());
    auto reduced = reduceResponse(&*m);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->Answer, (std::vector<dnsAnswer>{none, none}));
}

// TXT (16) and an undefined type 65280 with class 255 and the largest TTL keep their data as raw
// bytes; c00c00 stays as it came and is not followed as a compression pointer.
TEST(DnsDecode, KeepsOtherTypesAsTheyCame) {
    // a TXT record and a record of a type nobody has defined
    auto m = decode(fromHex(header(0, 2, 0, 0) + "00 0010 0001 0000012c 0004 03616263" +
                            "00 ff00 00ff ffffffff 0003 c00c00"));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(summary(m->answer), (std::vector<std::string>{". 16 1 300 03616263", ". 65280 255 4294967295 c00c00"}));
}

// Dots and backslashes inside a label get a backslash, while a space and the bytes 0xff and 0x00
// become \DDD decimal escapes. Letter case is kept. Encoding must turn the escapes back into the
// same bytes.
TEST(DnsDecode, NamesComeInPresentationForm) {
    // labels "a.b", "x\y", "sp ace", "\xff\x00" and "Mixed"
    auto m = decode(fromHex(header(1, 0, 0, 0) + "03 612e62 03 785c79 06 737020616365 02 ff00 05 4d69786564 00" +
                            "0001 0001"));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->question.at(0).name, R"(a\.b.x\\y.sp\032ace.\255\000.Mixed.)");
    auto wire = encode(*m);
    ASSERT_TRUE(wire);
    EXPECT_EQ(*decode(*wire), *m);
}

// A name made only of the zero byte reads as ".".
TEST(DnsDecode, TheRootNameIsADot) {
    auto m = decode(fromHex(header(1, 0, 0, 0) + "00 0002 0001"));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->question.at(0), (Question{".", 2, classIN}));
}

// A bare header with all counts zero decodes; the id and flags are stored as given, with no checks
// on their bits.
TEST(DnsDecode, TakesAnyIdAndFlags) {
    auto m = decode(fromHex("beef 7ff5 0000 0000 0000 0000"));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->id, 0xbeef);
    EXPECT_EQ(m->flags, 0x7ff5);
}

}  // namespace
}  // namespace hostedby::dns
