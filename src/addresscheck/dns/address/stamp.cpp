// The DNS stamp decoder.

#include "addresscheck/dns/address/stamp.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "addresscheck/dns/message/logfmt.h"

namespace hostedby::stamp {

namespace {

// decode strips this prefix whatever its case; text without it is decoded as bare base64url.
constexpr std::string_view prefix = "sdns://";

// The URL-safe alphabet: '-' and '_' take the places of '+' and '/'. '=' padding and every other
// character give -1, which the caller refuses.
int base64urlValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Every read goes through this cursor, which checks the length left first.
class Reader {
public:
    explicit Reader(std::string_view bytes) : _rest(bytes) {}

    std::size_t left() const { return _rest.size(); }

    // When fewer than n bytes remain it returns nullopt without consuming anything, so a failed
    // read leaves the position where it was.
    std::optional<std::string_view> take(std::size_t n) {
        if (n > _rest.size()) return std::nullopt;
        const std::string_view out = _rest.substr(0, n);
        _rest.remove_prefix(n);
        return out;
    }

    // LP(x): one length byte, then x.
    Result<std::string> lp(std::string_view what) {
        auto length = take(1);
        if (!length) return fail(fmt::format("{} past the end", what));
        // One length byte, so an element holds at most 255 bytes.
        auto value = take(static_cast<unsigned char>((*length)[0]));
        if (!value) return fail(fmt::format("{} past the end", what));
        return std::string(*value);
    }

    // VLP(x1..xn): each element as LP, the high bit of its length byte set
    // on every element but the last.
    Result<std::vector<std::string>> vlp(std::string_view what) {
        std::vector<std::string> out;
        for (;;) {
            auto length = take(1);
            if (!length) return fail(fmt::format("{} past the end", what));
            const auto byte = static_cast<unsigned char>((*length)[0]);
            // The low seven bits give the length (at most 127) and the high bit says another
            // element follows: bytes 0x81 'a' 0x00 give {"a", ""}.
            auto value = take(byte & 0x7fu);
            if (!value) return fail(fmt::format("{} past the end", what));
            out.emplace_back(*value);
            if ((byte & 0x80u) == 0) return out;
        }
    }

private:
    std::string_view _rest;
};

// A set with one empty element is "no hashes"; every other element is one
// SHA-256 value.
Result<std::vector<CertHash>> hashesOf(const std::vector<std::string>& elements) {
    std::vector<CertHash> out;
    for (const auto& e : elements) {
        // Empty elements are skipped, so a set of one empty element gives no hashes; any element
        // of a length other than 32 fails.
        if (e.empty()) continue;
        if (e.size() != CertHash{}.size()) return fail(fmt::format("a hash of {} bytes, not 32", e.size()));
        CertHash h{};
        std::memcpy(h.data(), e.data(), h.size());
        out.push_back(h);
    }
    return out;
}

// The path goes into the request URL as it is: it must be an absolute path
// that ends where the URL's path ends (no query, no fragment) and holds
// nothing a request line cannot carry (no blank, no control byte, no byte
// outside ASCII, which a URI writes percent-escaped).
bool isAbsolutePath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (char c : path) {
        const auto b = static_cast<unsigned char>(c);
        // Blank, control bytes, DEL and every byte above it, '?' and '#' are refused.
        if (b <= 0x20 || b >= 0x7f || c == '?' || c == '#') return false;
    }
    return true;
}

Result<Stamp> decodeBytes(std::string_view bytes) {
    Reader r(bytes);
    auto protocolByte = r.take(1);
    if (!protocolByte) return fail("empty stamp");
    Stamp s;
    // The first byte names the protocol, and only the four kinds below are accepted.
    s.protocol = static_cast<Protocol>(static_cast<unsigned char>((*protocolByte)[0]));
    if (s.protocol != Protocol::plain && s.protocol != Protocol::doh && s.protocol != Protocol::dot &&
        s.protocol != Protocol::doq) {
        return fail(fmt::format("unknown protocol 0x{:02x}", static_cast<unsigned>(s.protocol)));
    }
    auto properties = r.take(8);
    if (!properties) return fail("properties past the end");
    // The eight property bytes are little-endian: byte 7 is shifted in first and ends up highest,
    // so 01 00 00 00 00 00 00 00 gives 1.
    for (int i = 7; i >= 0; --i) {
        s.properties = s.properties << 8 | static_cast<unsigned char>((*properties)[static_cast<std::size_t>(i)]);
    }
    auto addr = r.lp("address");
    if (!addr) return fail(std::move(addr.error()));
    s.addr = std::move(*addr);
    // A plain stamp ends after its address; the other kinds carry hashes, a host name and, for
    // DoH, a path.
    if (s.protocol != Protocol::plain) {
        auto hashes = r.vlp("hashes");
        if (!hashes) return fail(std::move(hashes.error()));
        auto decoded = hashesOf(*hashes);
        if (!decoded) return fail(std::move(decoded.error()));
        s.hashes = std::move(*decoded);
        auto hostname = r.lp("host name");
        if (!hostname) return fail(std::move(hostname.error()));
        s.hostname = std::move(*hostname);
        if (s.protocol == Protocol::doh) {
            auto path = r.lp("path");
            if (!path) return fail(std::move(path.error()));
            if (!isAbsolutePath(*path)) return fail(fmt::format("invalid path {}", logfmt::quote(*path)));
            s.path = std::move(*path);
        }
        // The bootstrap set is optional: it is read only when bytes remain, and anything after it
        // counts as left over.
        if (r.left() > 0) {
            auto bootstrap = r.vlp("bootstrap addresses");
            if (!bootstrap) return fail(std::move(bootstrap.error()));
            s.bootstrap = std::move(*bootstrap);
        }
    }
    // Bytes after the last field make the stamp invalid, so a stamp must end exactly after its
    // fields.
    if (r.left() > 0) return fail(fmt::format("{} bytes left over", r.left()));
    return s;
}

}  // namespace

// The name of each kind, for messages; a value outside the enumeration is "unknown".
std::string_view protocolName(Protocol protocol) {
    switch (protocol) {
        case Protocol::plain: return "plain DNS";
        case Protocol::dnsCrypt: return "DNSCrypt";
        case Protocol::doh: return "DNS over HTTPS";
        case Protocol::dot: return "DNS over TLS";
        case Protocol::doq: return "DNS over QUIC";
        case Protocol::odohTarget: return "Oblivious DoH target";
        case Protocol::dnsCryptRelay: return "DNSCrypt relay";
        case Protocol::odohRelay: return "Oblivious DoH relay";
    }
    return "unknown";
}

// Decodes base64url without padding: each character adds 6 bits, and a byte comes out whenever 8
// have built up. For example "QQ" gives 12 bits, one byte 0x41, and the remaining 4 bits are
// dropped.
Result<std::string> base64urlDecode(std::string_view text) {
    // Four characters carry three bytes; a last group of one character
    // carries none.
    if (text.size() % 4 == 1) return fail(fmt::format("bad base64url: a length of {} characters", text.size()));
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = base64urlValue(text[i]);
        if (v < 0) {
            return fail(fmt::format("bad base64url: {} at offset {}", logfmt::quote(text.substr(i, 1)), i));
        }
        // At most 7 bits are pending before a character adds 6, so 24 bits always hold them and
        // the mask keeps the shift from overflowing.
        buffer = (buffer << 6 | static_cast<std::uint32_t>(v)) & 0xffffffu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xffu));
        }
    }
    return out;
}

Result<Stamp> decode(std::string_view text) {
    std::string_view body = text;
    if (body.size() >= prefix.size()) {
        bool same = true;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            const char c = body[i] >= 'A' && body[i] <= 'Z' ? static_cast<char>(body[i] - 'A' + 'a') : body[i];
            same = same && c == prefix[i];
        }
        if (same) body.remove_prefix(prefix.size());
    }
    auto bytes = base64urlDecode(body);
    if (!bytes) return fail(Error::wrap(fmt::format("invalid stamp {}", text), std::move(bytes.error())));
    // A kind that is not served is refused as such, whatever follows.
    if (!bytes->empty()) {
        const auto protocol = static_cast<Protocol>(static_cast<unsigned char>((*bytes)[0]));
        switch (protocol) {
            case Protocol::dnsCrypt:
            case Protocol::odohTarget:
            case Protocol::dnsCryptRelay:
            case Protocol::odohRelay:
                return fail(fmt::format("stamps of kind {} (0x{:02x}) are not built into this program",
                                        protocolName(protocol), static_cast<unsigned>(protocol)));
            default:
                break;
        }
    }
    auto stamp = decodeBytes(*bytes);
    // Errors from decodeBytes are wrapped with the stamp's text, as base64url errors are above;
    // the unsupported-kind error is not wrapped.
    if (!stamp) return fail(Error::wrap(fmt::format("invalid stamp {}", text), std::move(stamp.error())));
    return stamp;
}

}  // namespace hostedby::stamp
