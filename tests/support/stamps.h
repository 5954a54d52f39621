#pragma once

// DNS stamps made by the tests themselves, laid out as the public DNS Stamps
// format says, so that the decoder is held against an encoder of its own.

#include <cstdint>
#include <string>
#include <vector>

namespace hostedby::testing {

inline std::string base64url(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = buffer << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(buffer >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 63]);
    return out;
}

// LP(x): one length byte, then x.
inline std::string lp(const std::string& x) { return std::string(1, static_cast<char>(x.size())) + x; }

// "sdns://" and the stamp of `protocol` (0 plain, 2 DoH, 3 DoT, 4 DoQ) with
// properties 1, `addr`, and for DoH, DoT and DoQ the hashes as a VLP set (the
// single empty element for none), the host name and, for DoH, the path.
inline std::string makeStamp(int protocol, const std::string& addr, const std::vector<std::string>& hashes = {},
                             const std::string& hostname = "", const std::string& path = "") {
    std::string bytes(1, static_cast<char>(protocol));
    bytes += std::string("\x01\0\0\0\0\0\0\0", 8);
    bytes += lp(addr);
    if (protocol != 0) {
        if (hashes.empty()) bytes.push_back('\0');
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            bytes.push_back(static_cast<char>(hashes[i].size() | (i + 1 < hashes.size() ? 0x80 : 0)));
            bytes += hashes[i];
        }
        bytes += lp(hostname);
        if (protocol == 2) bytes += lp(path);
    }
    return "sdns://" + base64url(bytes);
}

}  // namespace hostedby::testing
