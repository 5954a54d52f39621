// Drives the terminal-safe form of remote text with arbitrary bytes.
//
// What comes out must be valid UTF-8 that holds nothing a terminal acts on:
// no C0 control but tab, no DEL, no C1 control, no bidirectional control and
// no line or paragraph separator. Every byte of the input is either kept or
// written as its \xNN form, in order, so reading the escapes back gives the
// input again; and a text that is safe already stays as it is. The form of
// a record's line keeps its one trailing carriage return and nothing else.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "require.h"

namespace {

using namespace hostedby;

using fuzzing::require;

bool actsOnATerminal(char32_t c) {
    return (c < 0x20 && c != '\t') || c == 0x7f || (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void checkSafe(std::string_view safe) {
    for (std::size_t i = 0; i < safe.size();) {
        const text::Utf8Step step = text::decodeUtf8At(safe, i);
        require(step.valid, "the safe form is not valid UTF-8");
        require(!actsOnATerminal(step.codePoint), "the safe form holds a control");
        i += step.length;
    }
}

// Matches `safe` against `input`: each input byte stands as itself or as
// its \xNN form. An input byte that is a backslash itself stands as itself.
void checkBytesKeptOrEscaped(std::string_view input, std::string_view safe) {
    std::size_t at = 0;
    for (const char c : input) {
        require(at < safe.size(), "the safe form is shorter than the input");
        if (safe[at] == c) {
            ++at;
            continue;
        }
        require(safe.substr(at, 2) == "\\x" && at + 4 <= safe.size(), "a byte neither kept nor escaped");
        const int high = hexValue(safe[at + 2]);
        const int low = hexValue(safe[at + 3]);
        require(high >= 0 && low >= 0, "an escape without two lower-case hex digits");
        require(high * 16 + low == static_cast<unsigned char>(c), "an escape of another byte");
        at += 4;
    }
    require(at == safe.size(), "the safe form has more than the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string safe = text::terminalSafe(input);
    checkSafe(safe);
    checkBytesKeptOrEscaped(input, safe);
    require(text::terminalSafe(safe) == safe, "the safe form is not left as it is");

    const std::string line = text::terminalSafeLine(input);
    if (input.ends_with('\r')) {
        require(line == text::terminalSafe(input.substr(0, size - 1)) + "\r", "the line's carriage return is lost");
    } else {
        require(line == safe, "a line without carriage return differs from the text");
    }
    return 0;
}
