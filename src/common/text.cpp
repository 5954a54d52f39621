/*
 * Steps through UTF-8 one character, or one stray byte, at a time, and uses those steps to make
 * peer text fit for a terminal. terminalSafe takes each step from decodeUtf8At and either copies
 * its bytes or writes every one of them as \xNN, so neither an invalid sequence nor a control
 * character reaches the output whole. terminalSafeLine does the same but keeps one final carriage
 * return.
 */
#include "common/text.h"

#include <cstdint>

namespace hostedby::text {

Utf8Step decodeUtf8At(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2, c = b0 & 0x1f, minimum = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3, c = b0 & 0x0f, minimum = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        return {b0, 1, false};
    }
    // A sequence cut off by the end of the text gives up only its lead byte as invalid; the bytes
    // after it are stepped through on their own.
    if (i + length > s.size()) return {b0, 1, false};
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t b = byte(i + k);
        if ((b & 0xc0) != 0x80) return {b0, 1, false};
        c = (c << 6) | (b & 0x3f);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates: E0 80 80 decodes to 0, below
    // the 0x800 minimum, so only E0 is consumed, as invalid.
    if (c < minimum || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {b0, 1, false};
    return {c, length, true};
}

std::string terminalSafe(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](std::string_view bytes) {
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            // Each byte becomes four characters, so 0x9B is written as \x9b and an escaped text
            // grows up to four times its input.
            out += {'\\', 'x', hex[b >> 4], hex[b & 15]};
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decodeUtf8At(text, i);
        const std::string_view bytes = text.substr(i, step.length);
        const char32_t c = step.codePoint;
        const bool control = (c < 0x20 && c != '\t') || c == 0x7f || (c >= 0x80 && c <= 0x9f) ||
                             (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
                             c == 0x2029;
        if (!step.valid || control) {
            escape(bytes);
        } else {
            out.append(bytes);
        }
        i += step.length;
    }
    return out;
}

std::string terminalSafeLine(std::string_view line) {
    if (!line.ends_with('\r')) return terminalSafe(line);
    std::string out = terminalSafe(line.substr(0, line.size() - 1));
    out.push_back('\r');
    return out;
}

}  // namespace hostedby::text
