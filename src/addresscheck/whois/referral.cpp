// What a reply refers the client to, read from its text: the server named
// by a referral, and the block of addresses a root registry names beside it.
// What a run learns keeps these by block, so they stand below the client.

#include "addresscheck/whois/referral.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/whois/data.h"

namespace hostedby::whois {

namespace {

// The Unicode white-space characters beyond ASCII, as UTF-8.
constexpr std::string_view unicodeSpaces[] = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

// The six ASCII white-space characters, tested directly so the result never depends on the locale.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Counts the bytes of the single white-space character at the start: 1 for ASCII, 2 or 3 for the
// UTF-8 sequences above, 0 for none. trimSpace calls it repeatedly to remove a whole run of white
// space.
std::size_t leadingSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.front())) return 1;
    for (auto space : unicodeSpaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// Mirrors leadingSpace at the end of the text; for example, a trailing no-break space gives 2.
std::size_t trailingSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.back())) return 1;
    for (auto space : unicodeSpaces) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

// Removes every copy of `c` at both ends, not just one; for example, "//whois.example.net/"
// becomes "whois.example.net".
std::string_view trimChar(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

std::string_view trimSpace(std::string_view text) {
    while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

// The keys are tried in data::referralKeys order over the whole reply, so rank decides and
// position does not. The value is the rest of the key's line. Returns an empty Server when no key
// occurs or the host comes out empty.
Server findReferral(std::string_view reply) {
    for (auto key : data::referralKeys) {
        const auto at = reply.find(key);
        if (at == std::string_view::npos) continue;
        // The first key found decides, even when its value turns out empty.
        std::string_view value = reply.substr(at + key.size());
        value = value.substr(0, value.find('\n'));
        value = trimSpace(value);
        for (auto prefix : data::referralPrefixes) {
            if (value.starts_with(prefix)) value.remove_prefix(prefix.size());
        }
        value = trimChar(value, '/');

        Server server;
        const auto colon = value.find(':');
        if (colon == std::string_view::npos) {
            server.host = value;
            server.port = data::defaultPort;
        } else {
            server.host = value.substr(0, colon);
            const std::string_view rest = value.substr(colon + 1);
            // Only the text up to a second colon is the port, so "h:4321:x" gives "4321". A value
            // such as "h:" gives an empty port, not defaultPort.
            server.port = rest.substr(0, rest.find(':'));
        }
        // A value with only a port, such as ":43", counts as no referral.
        if (server.host.empty()) return {};
        return server;
    }
    return {};
}

// Both bounds are inclusive. An address of the other family, whose byte count differs, is never
// inside.
bool Block::contains(const net::IPAddress& address) const {
    return address.bytes.size() == first.bytes.size() && first <= address && address <= last;
}

std::optional<Block> blockOf(std::string_view rootReply) {
    for (const auto key : data::blockKeys) {
        // Searching for the key after a line feed matches only at a line start. `at` then points
        // at that line feed, which is skipped below.
        std::size_t at = rootReply.starts_with(key) ? 0 : rootReply.find(fmt::format("\n{}", key));
        // The first key present decides: if its line does not parse, the result is nullopt and
        // later keys are not tried.
        if (at == std::string_view::npos) continue;
        if (rootReply[at] == '\n') ++at;
        std::string_view value = rootReply.substr(at + key.size());
        value = trimSpace(value.substr(0, value.find('\n')));
        Block block;
        if (const auto dash = value.find('-'); dash != std::string_view::npos) {
            // "first - last"
            auto first = net::parseIP(trimSpace(value.substr(0, dash)));
            auto last = net::parseIP(trimSpace(value.substr(dash + 1)));
            // The range is rejected when it mixes address families or has its ends reversed.
            if (!first || !last || first->bytes.size() != last->bytes.size() || *last < *first) return std::nullopt;
            block.first = std::move(*first);
            block.last = std::move(*last);
        } else if (const auto slash = value.find('/'); slash != std::string_view::npos) {
            // "prefix/length"
            auto prefix = net::parseIP(trimSpace(value.substr(0, slash)));
            const std::string_view digits = trimSpace(value.substr(slash + 1));
            unsigned length = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
            // The length must be all digits and at most the address's bit count, for example 32
            // for IPv4.
            if (!prefix || ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
                length > prefix->bytes.size() * 8) {
                return std::nullopt;
            }
            block.first = *prefix;
            block.last = std::move(*prefix);
            for (std::size_t bit = length; bit < block.first.bytes.size() * 8; ++bit) {
                const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
                block.first.bytes[bit / 8] &= static_cast<std::uint8_t>(~mask);
                block.last.bytes[bit / 8] |= mask;
            }
        } else {
            // A value with neither a dash nor a slash, such as a lone address, names no block.
            return std::nullopt;
        }
        return block;
    }
    return std::nullopt;
}

}  // namespace hostedby::whois
