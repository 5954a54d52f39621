#include "addresscheck/dns/message/logfmt.h"

#include <gtest/gtest.h>

namespace hostedby {
namespace {

struct Case {
    std::string in;
    std::string quoted;  // logfmt::quote
    std::string value;   // logfmt::value
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.quoted; }

class LogfmtTest : public ::testing::TestWithParam<Case> {};

TEST_P(LogfmtTest, QuotesAndEscapes) {
    const Case& c = GetParam();
    EXPECT_EQ(logfmt::quote(c.in), c.quoted);
    EXPECT_EQ(logfmt::value(c.in), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogfmtTest,
    ::testing::Values(
        Case{"", R"("")", R"("")"},
        Case{"https://127.0.0.1:443/tavri", R"("https://127.0.0.1:443/tavri")", "https://127.0.0.1:443/tavri"},
        Case{"a b", R"("a b")", R"("a b")"},
        Case{"k=v", R"("k=v")", R"("k=v")"},
        Case{"say \"hi\"", R"("say \"hi\"")", R"("say \"hi\"")"},
        // A backslash alone does not call for quotes, but is escaped inside them.
        Case{R"(a\b)", R"("a\\b")", R"(a\b)"},
        Case{"two\nlines\r\t", R"("two\nlines\r\t")", R"("two\nlines\r\t")"},
        Case{std::string("\a\b\f\v", 4), R"("\a\b\f\v")", R"("\a\b\f\v")"},
        Case{std::string("nul\0x", 5), R"("nul\x00x")", R"("nul\x00x")"},
        Case{"\x1b[0m", R"("\x1b[0m")", R"("\x1b[0m")"},
        // DEL is escaped once quoted, but alone does not make a value quoted.
        Case{"del\x7f", R"("del\x7f")", "del\x7f"},
        // Printable characters beyond ASCII stand as they are.
        Case{"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
        Case{"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xe2\x82\xac\xf0\x9f\x98\x80"},
        // Spaces and invisible characters beyond ASCII.
        Case{"no\xc2\xa0" "break", R"("no\u00a0break")", R"("no\u00a0break")"},
        Case{"\xe2\x80\x8b", R"("\u200b")", R"("\u200b")"},
        Case{"\xc2\x85", R"("\u0085")", R"("\u0085")"},
        Case{"\xf3\xa0\x80\x81", R"("\U000e0001")", R"("\U000e0001")"},
        Case{"\xf4\x8f\xbf\xbf", R"("\U0010ffff")", R"("\U0010ffff")"},
        // Bytes outside valid UTF-8: lone continuation, overlong, surrogate,
        // truncated sequence, beyond U+10FFFF.
        Case{"\x80", R"("\x80")", R"("\x80")"},
        Case{"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},
        Case{"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
        Case{"ab\xe2\x82", R"("ab\xe2\x82")", R"("ab\xe2\x82")"},
        Case{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")"}));

}  // namespace
}  // namespace hostedby
