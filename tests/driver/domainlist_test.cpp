#include "driver/domainlist.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/causes.h"
#include "support/process.h"

namespace hostedby {
namespace {

using testing::TempDir;
using testing::writeFile;
using Names = std::vector<std::string>;

struct ListCase {
    const char* title;
    std::string bytes;
    Names names;
    friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.title; }
};

class ReadListTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(ReadListTable, ReadsNamesAsTheyStand) {
    TempDir dir;
    writeFile(dir / "list.txt", GetParam().bytes);
    auto names = readList((dir / "list.txt").string());
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(names->toVector(), GetParam().names);
}

const std::string bom = "\xEF\xBB\xBF";

INSTANTIATE_TEST_SUITE_P(
    Lists, ReadListTable,
    ::testing::Values(
        ListCase{"empty", "", {}},
        ListCase{"only_line_feeds", "\n\n\n", {}},
        ListCase{"only_crlf", "\r\n\r\n", {}},
        ListCase{"lone_carriage_return_line", "\r\n\r\nexample.com\n", {"example.com"}},
        ListCase{"one_name_no_line_end", "example.com", {"example.com"}},
        ListCase{"lf", "a.example\nb.example\n", {"a.example", "b.example"}},
        ListCase{"crlf_same_as_lf", "a.example\r\nb.example\r\n", {"a.example", "b.example"}},
        ListCase{"last_line_without_line_feed", "a.example\nb.example", {"a.example", "b.example"}},
        ListCase{"final_cr_without_line_feed", "a.example\nb.example\r", {"a.example", "b.example"}},
        ListCase{"two_carriage_returns_keep_one", "a.example\r\r\n", {"a.example\r"}},
        ListCase{"lone_carriage_returns_do_not_split", "a.example\rb.example\rc.example\r",
                 {"a.example\rb.example\rc.example"}},
        ListCase{"blanks_and_tabs_stay", " a.example\t\n  \n\tb.example \n", {" a.example\t", "  ", "\tb.example "}},
        ListCase{"byte_order_mark_stays", bom + "a.example\nb.example\n", {bom + "a.example", "b.example"}},
        ListCase{"repeats_kept_in_place", "a\nb\na\n\na\n", {"a", "b", "a", "a"}},
        ListCase{"carriage_return_inside_line", "a\rb\r\n", {"a\rb"}}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(ReadList, LineOfExactly65535BytesIsAName) {
    TempDir dir;
    const std::string longest(65535, 'x');
    writeFile(dir / "list.txt", "first\n" + longest + "\nlast\n");
    auto names = readList((dir / "list.txt").string());
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(names->toVector(), (Names{"first", longest, "last"}));

    // With CRLF the carriage return counts towards the limit.
    const std::string withCr = longest.substr(1);
    writeFile(dir / "list.txt", "first\r\n" + withCr + "\r\nlast\r\n");
    names = readList((dir / "list.txt").string());
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(names->toVector(), (Names{"first", withCr, "last"}));
}

TEST(ReadList, LongestFinalLineWithoutLineFeedIsAName) {
    TempDir dir;
    const std::string longest(65535, 'y');
    writeFile(dir / "list.txt", "first\n" + longest);
    auto names = readList((dir / "list.txt").string());
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(names->toVector(), (Names{"first", longest}));
}

struct TooLongCase {
    const char* title;
    std::string bytes;
    int line;
    friend void PrintTo(const TooLongCase& c, std::ostream* os) { *os << c.title; }
};

class ReadListTooLong : public ::testing::TestWithParam<TooLongCase> {};

// A line past the limit ends the run with an error naming the line, instead
// of quietly dropping it and every name after it.
TEST_P(ReadListTooLong, FailsNamingTheLine) {
    TempDir dir;
    const auto path = (dir / "list.txt").string();
    writeFile(path, GetParam().bytes);
    auto names = readList(path);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().message(), "can't read a file '" + path + "': line " +
                                           std::to_string(GetParam().line) + " is longer than 65535 bytes");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadListTooLong,
    ::testing::Values(TooLongCase{"first_line", std::string(65536, 'x') + "\nb\n", 1},
                      TooLongCase{"after_blank_lines", "a\n\n\r\n" + std::string(65536, 'x') + "\nb\n", 4},
                      TooLongCase{"crlf_counts", "a\n" + std::string(65535, 'x') + "\r\n", 2},
                      TooLongCase{"final_line", "a\n" + std::string(65536, 'x'), 2},
                      TooLongCase{"far_past_window", "a\n" + std::string(300000, 'x') + "\n", 2}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(ReadList, ManyLinesAcrossWindowBoundaries) {
    // Names of every length around the first window's size, so that lines
    // straddle each refill of the buffer.
    TempDir dir;
    std::string bytes;
    Names expected;
    for (int i = 0; i < 3000; ++i) {
        std::string name(static_cast<std::size_t>(1 + (i * 37) % 5000), static_cast<char>('a' + i % 26));
        expected.push_back(name);
        bytes += name + (i % 3 == 0 ? "\r\n" : "\n");
    }
    writeFile(dir / "list.txt", bytes);
    auto names = readList((dir / "list.txt").string());
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(names->toVector(), expected);
}

TEST(NameListTest, AnyNameByItsPlaceInAnyOrder) {
    // Names are found from every 64th one's start: the places around those
    // starts, backwards, with names of many lengths.
    Names names;
    for (int i = 0; i < 200; ++i) names.push_back(std::string(static_cast<std::size_t>(1 + i % 7), 'a') + std::to_string(i));
    const NameList list(names);
    ASSERT_EQ(list.size(), names.size());
    for (std::size_t i = names.size(); i-- > 0;) EXPECT_EQ(list[i], names[i]) << i;
    for (const std::size_t i : {0, 63, 64, 65, 127, 128, 199}) EXPECT_EQ(list[i], names[i]) << i;
}

// Where a run that stopped early tells the user to go on: the file's own
// line number of a name, empty lines (LF or CRLF) counted though they give
// no name, wherever they stand and however many follow each other.
TEST(ReadList, EachNameKnowsItsLineInTheFile) {
    struct Case {
        const char* title;
        std::string bytes;
        std::vector<std::uint64_t> lines;
    };
    std::string many;
    std::vector<std::uint64_t> manyLines;
    for (int i = 0; i < 300; ++i) {
        // Empty lines after some names only, so that records fall inside
        // and across the blocks of 64 names.
        // Appended piece by piece: MinGW's GCC 12 at -O3 warns wrongly
        // (-Wrestrict) about "n" + std::string&&.
        many += 'n';
        many += std::to_string(i);
        many.append(1 + static_cast<std::size_t>(i % 5 == 0 ? i % 3 : 0), '\n');
    }
    std::uint64_t line = 1;
    for (int i = 0; i < 300; ++i) {
        manyLines.push_back(line);
        line += 1 + static_cast<std::uint64_t>(i % 5 == 0 ? i % 3 : 0);
    }
    const Case cases[] = {
        {"no_empty_lines", "a\nb\nc\n", {1, 2, 3}},
        {"leading_empty_lines", "\n\r\n\na\nb\n", {4, 5}},
        {"empty_lines_between", "a\n\nb\n\r\n\r\nc\nd", {1, 3, 6, 7}},
        {"trailing_empty_lines", "a\nb\n\n\n", {1, 2}},
        {"many", many, manyLines},
    };
    for (const auto& c : cases) {
        std::size_t at = 0;
        auto names = readNames(
            [&](char* buffer, std::size_t size) -> Result<std::size_t> {
                // A few bytes at a time, so that empty lines straddle reads.
                const std::size_t n = std::min<std::size_t>({size, 7, c.bytes.size() - at});
                std::copy_n(c.bytes.data() + at, n, buffer);
                at += n;
                return n;
            },
            "list.txt");
        ASSERT_TRUE(names) << c.title;
        ASSERT_EQ(names->size(), c.lines.size()) << c.title;
        for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(names->lineOf(i), c.lines[i]) << c.title << " " << i;
    }
}

TEST(ReadList, MissingFileNamesThePathTwice) {
    TempDir dir;
    const auto path = (dir / "names.txt").string();
    auto names = readList(path);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().message(), "can't open a file '" + path + "': open " + path + ": " +
                                           testing::causeText(testing::Cause::noSuchFile));
}

TEST(ReadList, ReadFailureIsAnError) {
    TempDir dir;
    const auto path = dir.path().string();
    auto names = readList(path);
    ASSERT_FALSE(names);
#ifdef _WIN32
    // Windows does not open a folder as a file at all.
    EXPECT_EQ(names.error().message(), "can't open a file '" + path + "': open " + path + ": " +
                                           testing::causeText(testing::Cause::accessDenied));
#else
    // A directory opens for reading but cannot be read.
    EXPECT_EQ(names.error().message(), "can't read a file '" + path + "': read " + path + ": Is a directory");
#endif
}

}  // namespace
}  // namespace hostedby
