// The query side of the codec: the fully-qualified rule, names in
// presentation form, and the exact bytes of the query that goes on the wire.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "addresscheck/dns/message/wire.h"
#include "addresscheck/dns/message/hex.h"

namespace hostedby::dns {
namespace {

using hostedby::testing::fromHex;
using hostedby::testing::toHex;

struct QualifyCase {
    std::string name;
    bool qualified;
    std::string asked;
};

void PrintTo(const QualifyCase& c, std::ostream* os) { *os << c.name; }

class DnsFullyQualified : public ::testing::TestWithParam<QualifyCase> {};

TEST_P(DnsFullyQualified, AddsTheDotOnlyWhenTheLastDotIsEscapedOrMissing) {
    const QualifyCase& c = GetParam();
    EXPECT_EQ(isFullyQualified(c.name), c.qualified);
    EXPECT_EQ(fullyQualified(c.name), c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DnsFullyQualified,
    ::testing::Values(QualifyCase{"example.com", false, "example.com."},
                      QualifyCase{"example.com.", true, "example.com."},
                      // one backslash: the final dot is part of the label
                      QualifyCase{R"(example.com\.)", false, R"(example.com\..)"},
                      // two backslashes: an escaped backslash, then a real dot
                      QualifyCase{R"(example.com\\.)", true, R"(example.com\\.)"},
                      QualifyCase{R"(example.com\\\.)", false, R"(example.com\\\..)"},
                      QualifyCase{R"(example.com\\\\.)", true, R"(example.com\\\\.)"},
                      QualifyCase{".", true, "."},
                      QualifyCase{"", false, "."},
                      QualifyCase{R"(\.)", false, R"(\..)"},
                      QualifyCase{R"(example\046)", false, R"(example\046.)"}));

// The query as the resolver client sends it: ID 0, flags RD, one question.
std::string wireQuery(std::string_view name, int ipv) {
    Message q = buildQuery(name, ipv);
    q.id = 0;
    auto wire = encode(q);
    if (!wire) return "error: " + wire.error().message();
    return toHex(*wire);
}

struct QueryCase {
    std::string name;
    int ipv;
    std::string hex;  // question name, type and class after the fixed header
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name << " ipv " << c.ipv; }

class DnsQueryBytes : public ::testing::TestWithParam<QueryCase> {};

TEST_P(DnsQueryBytes, AreTheWholeMessage) {
    const QueryCase& c = GetParam();
    const std::string header = "0000" "0100" "0001" "0000" "0000" "0000";
    EXPECT_EQ(wireQuery(c.name, c.ipv), header + toHex(fromHex(c.hex)));
}

INSTANTIATE_TEST_SUITE_P(
    Queries, DnsQueryBytes,
    ::testing::Values(
        QueryCase{"example.com.", 4, "07 6578616d706c65 03 636f6d 00  0001 0001"},
        QueryCase{"example.com.", 6, "07 6578616d706c65 03 636f6d 00  001c 0001"},
        QueryCase{"example.com.", 0, "07 6578616d706c65 03 636f6d 00  0001 0001"},
        QueryCase{"example.com.", 5, "07 6578616d706c65 03 636f6d 00  0001 0001"},
        QueryCase{"Mixed.Case.", 4, "05 4d69786564 04 43617365 00  0001 0001"},
        QueryCase{".", 4, "00  0001 0001"},
        // \X is X itself, so an escaped dot stays inside its label
        QueryCase{R"(a\.b.test.)", 4, "03 612e62 04 74657374 00  0001 0001"},
        QueryCase{R"(a\\b.)", 4, "03 615c62 00  0001 0001"},
        QueryCase{R"(a\ b.)", 4, "03 612062 00  0001 0001"},
        // \DDD is one byte of that decimal value
        QueryCase{R"(\065\098c.)", 4, "03 416263 00  0001 0001"},
        QueryCase{R"(\000\255.)", 4, "02 00ff 00  0001 0001"},
        QueryCase{R"(\046.)", 4, "01 2e 00  0001 0001"},
        // fewer than three digits: the backslash takes the next character alone
        QueryCase{R"(\1x.)", 4, "02 3178 00  0001 0001"},
        QueryCase{R"(\12.)", 4, "02 3132 00  0001 0001"},
        // a label ending in an escaped backslash, then the real final dot
        QueryCase{R"(x\\.)", 4, "02 785c 00  0001 0001"}));

TEST(DnsQueryBytes, LongestLabelAndLongestName) {
    const std::string label63(63, 'a');
    auto wire = encode(buildQuery(label63 + ".", 4));
    ASSERT_TRUE(wire) << wire.error().message();
    EXPECT_EQ(wire->size(), 12u + 1 + 63 + 1 + 4);

    // 3 * (1 + 63) + (1 + 61) + 1 = 255 bytes on the wire
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ".";
    wire = encode(buildQuery(longest, 4));
    ASSERT_TRUE(wire) << wire.error().message();
    EXPECT_EQ(wire->size(), 12u + 255 + 4);

    // escapes count as the one byte they stand for
    std::string escaped;
    for (int i = 0; i < 63; ++i) escaped += R"(\255)";
    wire = encode(buildQuery(escaped + ".", 4));
    ASSERT_TRUE(wire) << wire.error().message();
    EXPECT_EQ(wire->size(), 12u + 1 + 63 + 1 + 4);
}

class DnsBadRdata : public ::testing::TestWithParam<std::string> {};

TEST_P(DnsBadRdata, FailsToEncode) {
    auto wire = encode(buildQuery(GetParam(), 4));
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error().message(), "dns: bad rdata");
    EXPECT_EQ(wire.error().code(), ErrorCode::badRdata);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DnsBadRdata,
    ::testing::Values("a..b.", ".a.", "..", "example..", std::string(64, 'a') + ".",
                      // 4 * (1 + 63) + 1 = 257 bytes on the wire
                      std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') +
                          "." + std::string(63, 'a') + ".",
                      // 3 * 64 + (1 + 62) + 1 = 256 bytes
                      std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') +
                          "." + std::string(62, 'b') + ".",
                      R"(\256.)", R"(\999.)",
                      // not fully qualified: no dot, an escaped final dot, a lone final backslash
                      "", "example.com", R"(example\.)", R"(example\)"));

TEST(DnsQuery, DrawsItsIdFromTheRandomSourceAndEncodesItAsGiven) {
    std::set<std::uint16_t> ids;
    for (int i = 0; i < 16; ++i) {
        const Message q = buildQuery("example.com.", 4);
        ids.insert(q.id);
        auto wire = encode(q);
        ASSERT_TRUE(wire);
        EXPECT_EQ((*wire)[0], q.id >> 8);
        EXPECT_EQ((*wire)[1], q.id & 0xff);
    }
    // 16 equal draws of 16 bits would happen once in 2^60 runs
    EXPECT_GT(ids.size(), 1u);
}

TEST(DnsQuery, HoldsOneQuestionAndNothingElse) {
    const Message q = buildQuery("example.com.", 6);
    EXPECT_EQ(q.flags, 0x0100);
    ASSERT_EQ(q.question.size(), 1u);
    EXPECT_EQ(q.question[0], (Question{"example.com.", typeAAAA, classIN}));
    EXPECT_TRUE(q.answer.empty());
    EXPECT_TRUE(q.authority.empty());
    EXPECT_TRUE(q.additional.empty());
}

TEST(DnsIdMismatch, HasItsTextAndCode) {
    const Error e = idMismatch();
    EXPECT_EQ(e.message(), "dns: id mismatch");
    EXPECT_EQ(e.code(), ErrorCode::idMismatch);
}

}  // namespace
}  // namespace hostedby::dns
