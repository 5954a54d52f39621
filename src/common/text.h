#pragma once

// Text that came from a peer, made fit for the run log, and the UTF-8
// stepping that every such rule shares.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hostedby::text {

// One step through a UTF-8 text: a decoded character, or a single byte that
// starts no valid sequence (overlong forms, surrogates and values past
// U+10FFFF included), which the caller then treats on its own.
struct Utf8Step {
    char32_t codePoint;
    std::size_t length;
    bool valid;
};
Utf8Step decodeUtf8At(std::string_view text, std::size_t at);

// `text` with everything that could drive a terminal written as \xNN, byte by
// byte: the C0 controls but tab, DEL, the C1 controls (U+0080 to U+009F),
// the bidirectional controls (U+202A to U+202E, U+2066 to U+2069), which
// reorder how the rest of a line shows, the line and paragraph separators
// (U+2028, U+2029), and every byte that is not part of valid UTF-8 (a lone
// 0x9B starts a control sequence on an 8-bit terminal). Everything else,
// valid UTF-8 of any script included, stays as it is. Whois replies and
// resolver bodies travel in the clear, so anyone on the path can write these
// bytes.
std::string terminalSafe(std::string_view text);

// The same for one line of a record, whose one carriage return at its end
// (the line end of a CRLF record) stays: it moves no text.
std::string terminalSafeLine(std::string_view line);

// How many of the UTF-16 `units` to hand over in one piece of at most `most`
// units (2 or more) without cutting a surrogate pair in two: one fewer when
// the piece would end with the first half of a pair.
template <class Unit>
std::size_t utf16Chunk(std::basic_string_view<Unit> units, std::size_t most) {
    if (units.size() <= most) return units.size();
    const auto last = static_cast<std::uint32_t>(units[most - 1]);
    return last >= 0xd800 && last <= 0xdbff ? most - 1 : most;
}

}  // namespace hostedby::text
