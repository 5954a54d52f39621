// What the DNS-over-QUIC client reads from an answer's stream, piece by
// piece: the two-byte length, the message, the stream's end and nothing
// else, whatever the pieces the stream arrives in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addresscheck/dns/clients/doq.h"

namespace hostedby {
namespace {

// One read from the answer's stream: the bytes it brought and whether the stream's end came with
// them.
struct Piece {
    std::string bytes;
    bool fin = false;
};

struct Case {
    const char* title;
    std::vector<Piece> pieces;
    // Compared with the message of the first failed feed, so a case names only the first error.
    std::string error;    // empty: the answer is read whole
    std::string message;  // what it holds when read whole
};

// Lets gtest name a failing case by its title instead of printing its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

class AnswerReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(AnswerReaderTest, ReadsTheLengthTheMessageAndTheEnd) {
    const Case& c = GetParam();
    doq::AnswerReader reader;
    std::string error;
    // Pieces go in the order listed, and the loop stops at the first failure, so no piece is fed
    // after an error.
    for (const auto& piece : c.pieces) {
        auto fed = reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(piece.bytes.data()), piece.bytes.size()),
                               piece.fin);
        if (!fed) {
            error = fed.error().message();
            break;
        }
    }
    EXPECT_EQ(error, c.error);
    // Complete exactly when no error is expected, so each good case must end with a piece that
    // carries the end; "byte by byte" closes with an empty piece for this.
    EXPECT_EQ(reader.complete(), c.error.empty());
    if (c.error.empty()) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.message().data()), reader.message().size()),
                  c.message);
    }
}

// Its length prefix is the bytes 0x01 0x2c, that is 1 × 256 + 44 = 300, so the test fails unless
// the high byte counts.
const std::string big(300, 'x');

// Literals holding zero bytes are built as std::string with an explicit size, because a plain
// literal would stop at the first zero.
INSTANTIATE_TEST_SUITE_P(
    Pieces, AnswerReaderTest,
    ::testing::Values(
        Case{"whole, with the end", {{std::string("\0\3abc", 5), true}}, "", "abc"},
        Case{"the end alone after the message", {{std::string("\0\3abc", 5), false}, {"", true}}, "", "abc"},
        Case{"byte by byte", {{std::string("\0", 1)}, {"\3"}, {"a"}, {"b"}, {"c"}, {"", true}}, "", "abc"},
        Case{"both bytes of the length count", {{"\1" + std::string("\x2c", 1) + big, true}}, "", big},
        Case{"an empty message", {{std::string("\0\0", 2), true}}, "", ""},
        Case{"the end before the whole message",
             {{std::string("\0\5", 2)}, {"abc", true}},
             "doq: the stream ended after 3 of the 5 bytes its length prefix promised", ""},
        Case{"the end inside the length", {{std::string("\0", 1), true}},
             "doq: the stream ended after 1 byte, before the answer's length prefix", ""},
        Case{"an empty stream", {{"", true}}, "doq: the stream ended after 0 bytes, before the answer's length prefix", ""},
        Case{"bytes after the message, with the end", {{std::string("\0\3abcde", 7), true}},
             "doq: 2 bytes after the answer", ""},
        Case{"bytes after the message, in a later piece", {{std::string("\0\3abc", 5)}, {"d"}},
             "doq: 1 byte after the answer", ""},
        Case{"a second message on the stream", {{std::string("\0\1a\0\1b", 6), true}}, "doq: 3 bytes after the answer", ""}));

// The whole message without the stream's end is not the answer yet.
TEST(AnswerReader, IsNotCompleteBeforeTheStreamEnds) {
    doq::AnswerReader reader;
    const std::string bytes("\0\3abc", 5);
    ASSERT_TRUE(reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), false));
    // The five bytes fill the two-byte length of 3 plus "abc", so the message is there though the
    // stream has not ended.
    EXPECT_TRUE(reader.messageArrived());
    EXPECT_FALSE(reader.complete());
}

}  // namespace
}  // namespace hostedby
