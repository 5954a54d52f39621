// The text forms of the resolver client's messages: the quoted form and the time-out line's values.

#include "addresscheck/dns/message/logfmt.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.h"

namespace hostedby::logfmt {

namespace {

// An inclusive range of code points, from first to last.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// isPrintable's binary search needs these ranges sorted by first and not overlapping.
constexpr CodePointRange printableRanges[] = {
#include "addresscheck/dns/message/logfmt_printable.inc"
};

bool isPrintable(char32_t c) {
    // ASCII is settled without the table: only 0x20 to 0x7e print, so every control byte and DEL
    // is escaped or quoted.
    if (c < 0x80) return c >= 0x20 && c < 0x7f;
    // upper_bound finds the first range starting above c; only the range before it can hold c, and
    // when there is none, c is not printable.
    const auto* it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), c,
                                      [](char32_t v, const CodePointRange& r) { return v < r.first; });
    return it != std::begin(printableRanges) && c <= std::prev(it)->last;
}

using text::decodeUtf8At;
using Step = text::Utf8Step;

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    // Room for the text and both quotes; escapes can still make the string grow.
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const Step step = decodeUtf8At(text, i);
        if (!step.valid) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(step.codePoint));
        } else if (step.codePoint < 0x80) {
            const char c = static_cast<char>(step.codePoint);
            // Named escapes come before the printable test, so a newline becomes \n rather than
            // \x0a.
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (isPrintable(step.codePoint)) {
                        out.push_back(c);
                    } else {
                        // Remaining ASCII controls and DEL, e.g. 0x7f gives \x7f.
                        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(step.codePoint));
                    }
            }
        } else if (isPrintable(step.codePoint)) {
            // A printable character beyond ASCII is copied as its own step.length bytes,
            // unescaped.
            out.append(text.substr(i, step.length));
        } else if (step.codePoint < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(step.codePoint));
        } else {
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(step.codePoint));
        }
        i += step.length;
    }
    out.push_back('"');
    return out;
}

std::string value(std::string_view text) {
    // An empty value is quoted so that it shows as "" rather than as nothing.
    bool needsQuotes = text.empty();
    for (std::size_t i = 0; i < text.size() && !needsQuotes;) {
        const Step step = decodeUtf8At(text, i);
        if (!step.valid) {
            needsQuotes = true;
        } else if (step.codePoint < 0x80) {
            // DEL alone of the ASCII controls may stand bare.
            needsQuotes = step.codePoint == ' ' || step.codePoint == '=' || step.codePoint == '"' ||
                          step.codePoint < 0x20;
        } else {
            // Every space beyond ASCII is also outside the printable ranges.
            needsQuotes = !isPrintable(step.codePoint);
        }
        i += step.length;
    }
    // A backslash alone does not force quoting: a\b stays bare, while a b becomes "a b".
    return needsQuotes ? quote(text) : std::string(text);
}

}  // namespace hostedby::logfmt
