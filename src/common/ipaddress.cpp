// IP addresses and their text: the one form of an address that the program
// passes around, its text forms, parsing, and the order of dialing.

#include "common/net.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "common/netos.h"

namespace hostedby::net {

namespace {

void appendDecimal(std::string& out, std::uint8_t v) {
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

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

}  // namespace

std::string dottedDecimalText(std::span<const std::uint8_t> four) {
    std::string out;
    out.reserve(15);
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) out.push_back('.');
        appendDecimal(out, four[i]);
    }
    return out;
}

bool isIPv4Mapped(std::span<const std::uint8_t> sixteen) {
    for (std::size_t i = 0; i < 10; ++i) {
        if (sixteen[i] != 0) return false;
    }
    return sixteen[10] == 0xff && sixteen[11] == 0xff;
}

std::string ipv6GroupsText(std::span<const std::uint8_t> sixteen) {
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = static_cast<std::uint16_t>(sixteen[2 * i] << 8 | sixteen[2 * i + 1]);
    }
    // The longest run of two or more zero groups becomes "::"; of equally
    // long runs the first one, hence the strict comparison.
    std::size_t bestStart = 8;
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
            i += bestLength - 1;
            continue;
        }
        if (i != 0 && i != bestStart + bestLength) out.push_back(':');
        appendHexGroup(out, groups[i]);
    }
    return out;
}

std::string IPAddress::text() const {
    if (bytes.size() == 4) return dottedDecimalText(bytes);
    if (bytes.size() != 16) return {};
    if (isIPv4Mapped(bytes)) return fmt::format("::ffff:{}", dottedDecimalText(std::span(bytes).subspan(12)));
    return ipv6GroupsText(bytes);
}

std::optional<IPAddress> parseIP(std::string_view text) {
    // inet_pton wants a terminated string; a NUL inside would cut the text
    // short and let a longer text pass as the address of its prefix.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    IPAddress ip;
    if (text.find(':') == std::string_view::npos) {
        in_addr a{};
        if (::inet_pton(AF_INET, buffer, &a) != 1) return std::nullopt;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
        ip.bytes.assign(b, b + 4);
    } else {
        in6_addr a{};
        if (::inet_pton(AF_INET6, buffer, &a) != 1) return std::nullopt;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
        ip.bytes.assign(b, b + 16);
    }
    return ip;
}

void orderForDialing(std::vector<IPAddress>& addresses) {
    // Addresses that neither comes before are the same address, so a plain
    // sort gives the order a stable one would. (libstdc++ 12's stable_sort
    // uses std::get_temporary_buffer, which clang 19 warns is deprecated.)
    std::sort(addresses.begin(), addresses.end(), [](const IPAddress& a, const IPAddress& b) {
        if (a.isV4() != b.isV4()) return a.isV4();
        return a.bytes < b.bytes;
    });
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace hostedby::net
