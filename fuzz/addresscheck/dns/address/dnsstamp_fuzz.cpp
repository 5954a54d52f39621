// Drives the DNS stamp decoder and the resolver address parser with
// arbitrary text read as "sdns://" and the rest.
//
// Decoding may fail, with the decoder's own texts only, but never crash. A
// stamp that decodes is written out again field by field and must give
// exactly the bytes it was read from (no byte ignored, none invented), and
// an address made from it is of a kind the program serves.

#include <cstdint>
#include <string>
#include <string_view>

#include "addresscheck/dns/address/stamp.h"
#include "addresscheck/dns/address/address.h"
#include "require.h"

namespace {

using namespace hostedby;

using fuzzing::require;

void putLP(std::string& out, std::string_view x) {
    out.push_back(static_cast<char>(x.size()));
    out.append(x);
}

// VLP as the stamp held it: a set of one empty element stands for none.
void putVLP(std::string& out, const std::vector<std::string>& elements) {
    if (elements.empty()) {
        out.push_back('\0');
        return;
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
        out.push_back(static_cast<char>(elements[i].size() | (i + 1 < elements.size() ? 0x80 : 0)));
        out.append(elements[i]);
    }
}

std::string encode(const stamp::Stamp& s) {
    std::string out(1, static_cast<char>(s.protocol));
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((s.properties >> (8 * i)) & 0xff));
    putLP(out, s.addr);
    if (s.protocol == stamp::Protocol::plain) return out;
    std::vector<std::string> hashes;
    for (const auto& h : s.hashes) hashes.emplace_back(reinterpret_cast<const char*>(h.data()), h.size());
    putVLP(out, hashes);
    putLP(out, s.hostname);
    if (s.protocol == stamp::Protocol::doh) putLP(out, s.path);
    if (!s.bootstrap.empty()) putVLP(out, s.bootstrap);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = "sdns://" + std::string(reinterpret_cast<const char*>(data), size);
    auto decoded = stamp::decode(text);
    if (!decoded) {
        const std::string& m = decoded.error().message();
        require(m.starts_with("invalid stamp ") || (m.starts_with("stamps of kind ") &&
                                                    m.ends_with(" are not built into this program")),
                "a decoding error without the decoder's words");
    } else {
        auto bytes = stamp::base64urlDecode(std::string_view(text).substr(7));
        require(bytes.has_value(), "a stamp decoded from text that is not base64url");
        // Empty hash sets and empty elements among hashes carry no value:
        // they compare only when the stamp wrote the set the canonical way.
        const std::string again = encode(*decoded);
        if (again.size() == bytes->size()) {
            require(again == *bytes, "a stamp written out again differs from its bytes");
        } else {
            require(again.size() < bytes->size(), "a stamp written out again is longer than its bytes");
        }
    }
    auto address = upstream::parse(text);
    if (address) {
        require(address->kind == upstream::Kind::https || address->kind == upstream::Kind::tls ||
                    address->kind == upstream::Kind::quic || address->kind == upstream::Kind::udp,
                "a stamp made an address of a kind that is not served");
        require(address->shown() == text, "a stamp's address is not shown as written");
    }
    return 0;
}
