// The terminal-safe form of remote text, class by class, and the UTF-16
// pieces a console is written in.

#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace hostedby::text {
namespace {

struct SafeCase {
    const char* label;
    std::string in;
    std::string safe;
};

void PrintTo(const SafeCase& c, std::ostream* os) { *os << c.label; }

class TerminalSafe : public ::testing::TestWithParam<SafeCase> {};

TEST_P(TerminalSafe, EscapesWhatDrivesATerminalByteByByte) {
    EXPECT_EQ(terminalSafe(GetParam().in), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, TerminalSafe,
    ::testing::Values(
        SafeCase{"plain", "org-name: BRISKFEN Networks", "org-name: BRISKFEN Networks"},
        SafeCase{"empty", "", ""},
        // Tab stays; every other C0 control and DEL goes.
        SafeCase{"tab", "a\tb", "a\tb"},
        SafeCase{"c0", std::string("\x00\x01\x07\x08\x0a\x0d\x1b\x1f", 8),
                 "\\x00\\x01\\x07\\x08\\x0a\\x0d\\x1b\\x1f"},
        SafeCase{"escape_sequence", "\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        SafeCase{"del", "del\x7f", "del\\x7f"},
        SafeCase{"space_and_tilde", " ~", " ~"},
        // The C1 controls as valid UTF-8 (U+0080 to U+009F): both bytes.
        SafeCase{"c1_csi", "\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},
        SafeCase{"c1_first", "\xc2\x80", "\\xc2\\x80"},
        SafeCase{"c1_nel", "\xc2\x85", "\\xc2\\x85"},
        SafeCase{"c1_last", "\xc2\x9f", "\\xc2\\x9f"},
        SafeCase{"after_c1", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        // Bidirectional controls and the line and paragraph separators.
        SafeCase{"lre", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
        SafeCase{"rlo", "a\xe2\x80\xaegnp.exe", "a\\xe2\\x80\\xaegnp.exe"},
        SafeCase{"pdf", "\xe2\x80\xac", "\\xe2\\x80\\xac"},
        SafeCase{"lri", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
        SafeCase{"pdi", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
        SafeCase{"line_separator", "one\xe2\x80\xa8two", "one\\xe2\\x80\\xa8two"},
        SafeCase{"paragraph_separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
        // Their neighbours are ordinary text.
        SafeCase{"bidi_neighbours", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
                 "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        SafeCase{"lrm_rlm", "\xe2\x80\x8e\xe2\x80\x8f", "\xe2\x80\x8e\xe2\x80\x8f"},
        // Valid UTF-8 of any length stays.
        SafeCase{"utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        // Not UTF-8: every byte on its own.
        SafeCase{"lone_csi", "\x9b", "\\x9b"},
        SafeCase{"lone_continuation", "a\x80z", "a\\x80z"},
        SafeCase{"overlong_two", "\xc0\xaf", "\\xc0\\xaf"},
        SafeCase{"overlong_three", "\xe0\x82\xa0", "\\xe0\\x82\\xa0"},
        SafeCase{"overlong_three_slash", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        SafeCase{"overlong_four", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        SafeCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        SafeCase{"beyond_10ffff", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        SafeCase{"truncated", "ab\xe2\x82", "ab\\xe2\\x82"},
        SafeCase{"bad_continuation", "\xe2\x28\xa1", "\\xe2(\\xa1"},
        SafeCase{"never_lead", "\xc1\xbf\xf5\x80\xff", "\\xc1\\xbf\\xf5\\x80\\xff"},
        // A backslash is no escape of ours: it stays.
        SafeCase{"backslash", "\\x1b", "\\x1b"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TerminalSafeLine, KeepsOnlyTheOneCarriageReturnAtTheEnd) {
    EXPECT_EQ(terminalSafeLine("descr: BRISKFEN\r"), "descr: BRISKFEN\r");
    EXPECT_EQ(terminalSafeLine("a\rb\r"), "a\\x0db\r");
    EXPECT_EQ(terminalSafeLine("a\r\r"), "a\\x0d\r");
    EXPECT_EQ(terminalSafeLine("\xe2\x80\xae\r"), "\\xe2\\x80\\xae\r");
    EXPECT_EQ(terminalSafeLine("no end"), "no end");
    EXPECT_EQ(terminalSafeLine("\r"), "\r");
    EXPECT_EQ(terminalSafeLine(""), "");
}

// A console takes UTF-16 in pieces; no piece may end with the first half of
// a surrogate pair.
TEST(Utf16Chunk, NeverEndsBetweenTheHalvesOfAPair) {
    const char16_t high = 0xd83d, low = 0xde00;
    struct Case {
        std::u16string units;
        std::size_t most;
        std::size_t chunk;
    };
    const Case cases[] = {
        {u"abc", 8, 3},
        {u"abcd", 4, 4},
        {u"abcde", 4, 4},
        {std::u16string{u'a', u'b', high, low}, 3, 2},
        {std::u16string{u'a', u'b', high, low}, 4, 4},
        {std::u16string{u'a', high, low, u'b'}, 3, 3},
        {std::u16string{u'a', high, low, u'b'}, 2, 1},
        {std::u16string{high, low, high, low}, 3, 2},
        // The second half, or a lone second half, may end a piece.
        {std::u16string{u'a', low, u'b'}, 2, 2},
        {std::u16string{high, low}, 2, 2},
        {std::u16string{high, low, u'x'}, 2, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16Chunk(std::u16string_view(c.units), c.most), c.chunk)
            << c.units.size() << " units, at most " << c.most;
    }
    // A long line of emoji, cut as the console writes it.
    std::u16string emoji;
    for (int i = 0; i < 10000; ++i) emoji += {high, low};
    std::u16string_view left(emoji);
    while (!left.empty()) {
        const std::size_t n = utf16Chunk(left, 16384);
        ASSERT_GT(n, 0u);
        EXPECT_NE(left[n - 1], high);
        left.remove_prefix(n);
    }
}

}  // namespace
}  // namespace hostedby::text
