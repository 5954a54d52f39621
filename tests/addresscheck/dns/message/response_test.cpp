// The address text and the reduction of a decoded message to dnsResponse.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/dns/message/response.h"
#include "addresscheck/dns/message/hex.h"

namespace hostedby {
namespace {

using hostedby::testing::fromHex;

// hex holds the raw address bytes and may contain blanks, which fromHex skips; text is the
// expected output of addressText.
struct TextCase {
    std::string hex;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

class DnsAddressText : public ::testing::TestWithParam<TextCase> {};

// addressText decides by byte count alone. Zero bytes give an empty text, 4 give dotted decimal,
// and 16 give IPv6 text, except that the ::ffff:0:0/96 prefix gives the embedded IPv4 address in
// dotted form.
TEST_P(DnsAddressText, IsChosenByLength) {
    const auto bytes = fromHex(GetParam().hex);
    auto text = addressText(bytes);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, GetParam().text);
}

// In "20010db8 00000000 00010000 00000001" the groups are 2001 db8 0 0 1 0 0 1. It has two zero
// runs of length two, and only the first becomes "::".
INSTANTIATE_TEST_SUITE_P(
    Addresses, DnsAddressText,
    ::testing::Values(
        TextCase{"", ""},
        TextCase{"c6336401", "198.51.100.1"},
        TextCase{"cb007100", "203.0.113.0"},
        TextCase{"00000000", "0.0.0.0"},
        TextCase{"7f000001", "127.0.0.1"},
        TextCase{"ffffffff", "255.255.255.255"},
        TextCase{"0a00630a", "10.0.99.10"},
        // IPv4-mapped: the dotted form alone
        TextCase{"00000000000000000000ffff c6336401", "198.51.100.1"},
        TextCase{"00000000000000000000ffff 00000000", "0.0.0.0"},
        // IPv4-compatible and near-mapped forms stay hexadecimal
        TextCase{"000000000000000000000000 c6336401", "::c633:6401"},
        TextCase{"00000000000000000000fffe c6336401", "::fffe:c633:6401"},
        TextCase{"0000000000000000ffff0000 c6336401", "::ffff:0:c633:6401"},
        TextCase{"00000000000000000000000000000000", "::"},
        TextCase{"00000000000000000000000000000001", "::1"},
        // the first of two equally long runs is shortened
        TextCase{"20010db8 00000000 00010000 00000001", "2001:db8::1:0:0:1"},
        TextCase{"20010db8 00000001 00000000 00000001", "2001:db8:0:1::1"},
        // RFC 5952: leading zeros dropped, lowercase, longest run, no single zero group
        TextCase{"20010db8 00000000 00000000 00000001", "2001:db8::1"},
        TextCase{"20010db8 00000000 00000000 00020001", "2001:db8::2:1"},
        TextCase{"20010db8 00000001 00010001 00010001", "2001:db8:0:1:1:1:1:1"},
        TextCase{"20010000 00000001 00000000 00000001", "2001:0:0:1::1"},
        TextCase{"20010db8 00000000 00000000 0000abcd", "2001:db8::abcd"},
        TextCase{"20010db8 aaaabbbb ccccdddd eeee0001", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:1"},
        TextCase{"20010db8 0000000a 00000000 00000000", "2001:db8:0:a::"},
        TextCase{"00010000 00000000 00000000 00000000", "1::"},
        TextCase{"00000001 00010001 00010001 00010001", "0:1:1:1:1:1:1:1"},
        TextCase{"00010001 00010001 00010001 00010000", "1:1:1:1:1:1:1:0"},
        TextCase{"00000000 00010001 00010001 00000000", "::1:1:1:1:0:0"},
        TextCase{"00010000 00000001 00000000 00000001", "1:0:0:1::1"},
        TextCase{"fe800000 00000000 02000000 00000001", "fe80::200:0:0:1"},
        TextCase{"00100020 03000400 0fff00ff 0ff0f000", "10:20:300:400:fff:ff:ff0:f000"}));

// Every length other than 0, 4 and 16 fails, including 32, and the error text carries the length
// in decimal.
TEST(DnsAddressText, HasNoneForOtherLengths) {
    for (const std::size_t length : {1u, 2u, 3u, 5u, 8u, 15u, 17u, 32u}) {
        const std::vector<std::uint8_t> bytes(length, 1);
        auto text = addressText(bytes);
        ASSERT_FALSE(text) << length;
        EXPECT_EQ(text.error().message(), fmt::format("address of {} bytes has no text form", length));
    }
}

// ---------------------------------------------------------------- reduction

dns::Record record(std::uint16_t type, std::string_view hex, std::string name = "web.test.") {
    // Every record gets class IN and TTL 300. The rdata is taken from hex unchecked, so lengths
    // that no decoded message would hold can be built here.
    return dns::Record{std::move(name), type, dns::classIN, 300, fromHex(hex)};
}

dns::Record a(std::string_view hex) { return record(dns::typeA, hex); }
dns::Record aaaa(std::string_view hex) { return record(dns::typeAAAA, hex); }
dns::Record cname() { return record(dns::typeCNAME, "03776562 04 74657374 00", "www.test."); }

// A dnsAnswer holds the A text first and the AAAA text second; none has both texts empty.
dnsAnswer A(std::string text) { return dnsAnswer{std::move(text), ""}; }
dnsAnswer AAAA(std::string text) { return dnsAnswer{"", std::move(text)}; }
const dnsAnswer none{};

struct ReduceCase {
    std::string what;
    dns::Message message;
    dnsResponse want;
};

void PrintTo(const ReduceCase& c, std::ostream* os) { *os << c.what; }

class DnsReduce : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(DnsReduce, FillsTheRecordFromTheMessage) {
    // reduceResponse takes a pointer so that null can stand for "no message";
    // NoMessageGivesTheEmptyRecord covers that case.
    auto got = reduceResponse(&GetParam().message);
    // The error wraps an inner Error, whose message is printed here, together with a kind.
    ASSERT_TRUE(got) << GetParam().what << ": " << got.error().error.message();
    EXPECT_EQ(*got, GetParam().want) << GetParam().what;
}

dns::Message response(std::uint16_t flags, std::vector<dns::Record> answer,
                      std::vector<dns::Record> authority = {}, std::vector<dns::Record> additional = {}) {
    dns::Message m;
    m.id = 0x1234;
    m.flags = flags;
    m.question.push_back(dns::Question{"www.test.", dns::typeA, dns::classIN});
    m.answer = std::move(answer);
    m.authority = std::move(authority);
    m.additional = std::move(additional);
    return m;
}

constexpr std::uint16_t QR = 0x8000;
// 0x8180 is QR 0x8000, RD 0x0100 and RA 0x0080. The Z bit, 0x0040, stays clear.
constexpr std::uint16_t standardAnswer = 0x8180;  // QR, RD, RA

// dnsResponse is {Response, Zero, Answer}. Response follows QR and Zero follows bit 0x0040. Each
// answer-section record gives one entry in order, whatever its type or owner. For example, 0xffff
// & ~0x8000 & ~0x0040 = 0x7fbf sets every other bit and still yields false, false, while 0x8043
// yields true, true with no answers.
INSTANTIATE_TEST_SUITE_P(
    Messages, DnsReduce,
    ::testing::Values(
        ReduceCase{"a CNAME and then two A records: one entry each, in order",
                   response(standardAnswer, {cname(), a("c6336401"), a("c6336402")}),
                   dnsResponse{true, false, {none, A("198.51.100.1"), A("198.51.100.2")}}},
        ReduceCase{"AAAA records in RFC 5952 form, IPv4-mapped as dotted decimal",
                   response(standardAnswer,
                            {aaaa("20010db8000000000001000000000001"), aaaa("20010db8000000010000000000000001"),
                             aaaa("00000000000000000000ffffc6336401"), aaaa("00000000000000000000000000000000"),
                             aaaa("00000000000000000000000000000001")}),
                   dnsResponse{true,
                               false,
                               {AAAA("2001:db8::1:0:0:1"), AAAA("2001:db8:0:1::1"), AAAA("198.51.100.1"),
                                AAAA("::"), AAAA("::1")}}},
        ReduceCase{"A and AAAA side by side keep to their own field",
                   response(standardAnswer, {aaaa("20010db8000000000000000000000001"), a("cb007101")}),
                   dnsResponse{true, false, {AAAA("2001:db8::1"), A("203.0.113.1")}}},
        ReduceCase{"records without data give empty texts",
                   response(standardAnswer, {a(""), aaaa(""), a("c6336401")}),
                   dnsResponse{true, false, {none, none, A("198.51.100.1")}}},
        ReduceCase{"QR clear: not a response, answers reduced all the same",
                   response(0x0100, {a("c6336401")}), dnsResponse{false, false, {A("198.51.100.1")}}},
        ReduceCase{"Z set", response(standardAnswer | 0x0040, {a("c6336401")}),
                   dnsResponse{true, true, {A("198.51.100.1")}}},
        ReduceCase{"no bit but QR and Z reaches the record",
                   response(0xffff & ~QR & ~0x0040, {}), dnsResponse{false, false, {}}},
        ReduceCase{"an empty answer section still takes the flags",
                   response(QR | 0x0040 | 0x0003, {}), dnsResponse{true, true, {}}},
        ReduceCase{"addresses in the authority and additional sections give nothing",
                   response(standardAnswer, {}, {record(2, "026e73c00c", "test."), a("c6336435")},
                            {a("c6336436"), aaaa("20010db8000000000000000000000053")}),
                   dnsResponse{true, false, {}}},
        ReduceCase{"types that are not A or AAAA give empty entries, address hints or not",
                   response(standardAnswer,
                            {record(65280, "c6336401"), record(64, "0001000000040004c6336401"),
                             record(65, "00010000060010" "20010db8000000000000000000000001"),
                             record(38, "00c6336401"), record(99, "")}),
                   dnsResponse{true, false, {none, none, none, none, none}}},
        ReduceCase{"the owner name does not matter",
                   response(standardAnswer, {record(dns::typeA, "c6336401", "elsewhere.example."),
                                             record(dns::typeAAAA, "20010db8000000000000000000000001", ".")}),
                   dnsResponse{true, false, {A("198.51.100.1"), AAAA("2001:db8::1")}}}),
    [](const auto& info) { return hostedby::testing::testName(info.param.what); });

// A null message is a success with the default record, not an error.
TEST(DnsReduce, NoMessageGivesTheEmptyRecord) {
    auto got = reduceResponse(nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, dnsResponse{});
    EXPECT_FALSE(got->Response);
    EXPECT_FALSE(got->Zero);
    EXPECT_TRUE(got->Answer.empty());
}

// The message is destroyed before the text is read, so the reduced texts must be owned copies and
// not views into the record data.
TEST(DnsReduce, TheRecordOwnsItsTexts) {
    dnsResponse kept;
    {
        auto m = response(standardAnswer, {a("c6336401")});
        auto got = reduceResponse(&m);
        ASSERT_TRUE(got);
        kept = std::move(*got);
    }
    EXPECT_EQ(kept.Answer.at(0).A, "198.51.100.1");
}

// A decoded message never holds such an address, but a message built by
// hand can, in any section; the reduction then fails at its encoding step.
TEST(DnsReduce, AnAddressWithoutTextFormIsAnEncodingFailure) {
    // Each case gives the address text the wrong length. The last two put the bad record in the
    // authority or additional section, whose addresses otherwise add no entry, and reduction still
    // fails on them with that record's length.
    const std::vector<std::pair<dns::Message, std::string>> cases = {
        {response(standardAnswer, {a("c633640102")}), "address of 5 bytes has no text form"},
        {response(standardAnswer, {aaaa("20010db8000000000000000000000001ff")}),
         "address of 17 bytes has no text form"},
        {response(standardAnswer, {a("c6336401")}, {a("c63364")}), "address of 3 bytes has no text form"},
        {response(standardAnswer, {a("c6336401")}, {}, {aaaa("20010db80000")}),
         "address of 6 bytes has no text form"},
    };
    for (const auto& [message, text] : cases) {
        auto got = reduceResponse(&message);
        ASSERT_FALSE(got) << text;
        // The kind marks these as encoding failures, apart from other reduction errors.
        EXPECT_EQ(got.error().kind, ReduceError::Kind::encoding);
        EXPECT_EQ(got.error().error.message(), text);
    }
}

}  // namespace
}  // namespace hostedby
