/*
 * Turns the hex text of DNS test fixtures into byte vectors and back, and makes gtest-safe names
 * from descriptions. fromHex reads the text once, pairing a high nibble with the next low nibble,
 * and skips blanks and whole lines that start with '#'. fixture reads a file and passes its text
 * through fromHex, so fixture files follow the same rules. toHex writes lowercase pairs with no
 * separators.
 */
#pragma once

// Byte strings for the DNS tests, written as hex: blanks and line breaks are
// ignored, and so are lines that start with '#' (the fixtures' notes).

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hostedby::testing {

inline std::vector<std::uint8_t> fromHex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    int high = -1;
    // The note state lasts only until the next newline. A '#' anywhere but the first character of
    // a line is not a note and throws as a bad digit, and so does one after a leading blank.
    bool comment = false;
    bool lineStart = true;
    for (const char c : text) {
        if (c == '\n') {
            comment = false;
            lineStart = true;
            continue;
        }
        if (lineStart && c == '#') comment = true;
        lineStart = false;
        if (comment || c == ' ' || c == '\t' || c == '\r') continue;
        const int v = nibble(c);
        if (v < 0) throw std::invalid_argument("not a hex digit: " + std::string(1, c));
        if (high < 0) {
            high = v;
        } else {
            // For "ab", the high nibble is 0xa and v is 0xb, so the pushed byte is 0xab.
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // Digits may be split across blanks or lines, but the total must be even: "abc" throws here.
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

// Copies the text's own bytes and does no hex decoding.
inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A test name made of the letters and digits of a description.
inline std::string testName(std::string_view what) {
    std::string out;
    bool gap = false;
    for (const char c : what) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!word) {
            // A gap is noted only once output exists, so leading separators add nothing and a run
            // of separators gives one '_'. Trailing separators are dropped, and so are bytes
            // beyond ASCII: "a CNAME, then" gives "a_CNAME_then".
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back('_');
        gap = false;
        out.push_back(c);
    }
    return out;
}

// A recorded answer under tests/addresscheck/dns/fixtures/.
inline std::vector<std::uint8_t> fixture(const std::string& name) {
    // HOSTEDBY_TEST_DIR must be defined when this header is compiled.
    const std::string path = std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/fixtures/" + name + ".hex";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream text;
    text << in.rdbuf();
    return fromHex(text.str());
}

}  // namespace hostedby::testing
