/*
 * Turns a parsed DNS message into the reduced response that other code checks, and writes raw
 * address bytes as text. reduceResponse reads the QR and Z flags, then makes one entry per answer
 * record, filling the A or AAAA text of address records through addressText. addressText picks a
 * form by length: empty for no bytes, dotted decimal for four bytes and for IPv4-mapped sixteen,
 * otherwise compressed lowercase IPv6 text. An address record of any other length, in any section,
 * fails the reduction with an encoding error.
 */
#include "addresscheck/dnsresponse.h"

#include <array>

#include <fmt/format.h>

namespace hostedby {
namespace {

// Writes a byte without leading zeros: 205 gives "205", 7 gives "7".
void appendDecimal(std::string& out, std::uint8_t v) {
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

std::string dottedDecimal(std::span<const std::uint8_t> four) {
    std::string out;
    out.reserve(15);
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) out.push_back('.');
        appendDecimal(out, four[i]);
    }
    return out;
}

// Lowercase hex without leading zeros; the last nibble always prints, so 0x0db8 gives "db8" and 0
// gives "0".
void appendHexGroup(std::string& out, std::uint16_t group) {
    static constexpr char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned nibble = (group >> shift) & 0xfu;
        if (nibble != 0 || started || shift == 0) {
            out.push_back(digits[nibble]);
            started = true;
        }
    }
}

// The ::ffff:a.b.c.d form: ten zero bytes, then two 0xff bytes; addressText then shows only the
// last four as dotted decimal.
bool isV4Mapped(std::span<const std::uint8_t> sixteen) {
    for (std::size_t i = 0; i < 10; ++i) {
        if (sixteen[i] != 0) return false;
    }
    return sixteen[10] == 0xff && sixteen[11] == 0xff;
}

std::string ipv6Text(std::span<const std::uint8_t> sixteen) {
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = static_cast<std::uint16_t>(sixteen[2 * i] << 8 | sixteen[2 * i + 1]);
    }
    // The longest run of two or more zero groups becomes "::"; of equally
    // long runs the first one, hence the strict comparison.
    std::size_t bestStart = 8;
    // Starting at 1 keeps a lone zero group as "0"; bestStart left at 8 means no run was found.
    std::size_t bestLength = 1;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }

    std::string out;
    out.reserve(39);
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out.append("::");
            // Lands on the run's last group so the loop's increment steps past it; for all-zero
            // input the text is just "::".
            i += bestLength - 1;
            continue;
        }
        // No colon right after "::": 2001:db8:0:0:0:0:0:1 gives "2001:db8::1".
        if (i != 0 && i != bestStart + bestLength) out.push_back(':');
        appendHexGroup(out, groups[i]);
    }
    return out;
}

// The lengths addressText accepts, checked without building any text.
bool hasTextForm(std::size_t length) { return length == 0 || length == 4 || length == 16; }

bool carriesAddress(const dns::Record& r) { return r.type == dns::typeA || r.type == dns::typeAAAA; }

}  // namespace

Result<std::string> addressText(std::span<const std::uint8_t> bytes) {
    switch (bytes.size()) {
    case 0: return std::string();
    case 4: return dottedDecimal(bytes);
    case 16:
        if (isV4Mapped(bytes)) return dottedDecimal(bytes.subspan(12));
        return ipv6Text(bytes);
    default: return fail(fmt::format("address of {} bytes has no text form", bytes.size()));
    }
}

std::expected<dnsResponse, ReduceError> reduceResponse(const dns::Message* message) {
    dnsResponse out;
    // A null message gives a default-built response with no answers.
    if (message == nullptr) return out;

    out.Response = (message->flags & dns::flagQR) != 0;
    out.Zero = (message->flags & dns::flagZ) != 0;

    out.Answer.reserve(message->answer.size());
    // Each answer record gives one entry, records of other types an empty one, so entries stand
    // where their records stood.
    for (const dns::Record& r : message->answer) {
        dnsAnswer entry;
        if (carriesAddress(r)) {
            auto text = addressText(r.data);
            if (!text) return std::unexpected(ReduceError{ReduceError::Kind::encoding, std::move(text.error())});
            (r.type == dns::typeA ? entry.A : entry.AAAA) = std::move(*text);
        }
        out.Answer.push_back(std::move(entry));
    }

    // The other sections give no entries, but an address in them that has
    // no text form fails the reduction all the same, as it would anywhere
    // in the message.
    for (const auto* section : {&message->authority, &message->additional}) {
        for (const dns::Record& r : *section) {
            // addressText is called again only for its error message.
            if (!carriesAddress(r) || hasTextForm(r.data.size())) continue;
            return std::unexpected(
                ReduceError{ReduceError::Kind::encoding, addressText(r.data).error()});
        }
    }
    return out;
}

}  // namespace hostedby
