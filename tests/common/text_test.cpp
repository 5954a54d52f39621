// The UTF-16 pieces a console is written in.

#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace hostedby::text {
namespace {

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
