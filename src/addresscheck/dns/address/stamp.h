#pragma once

// DNS stamps ("sdns://" and base64url without padding): a resolver's kind,
// address, host name and certificate hashes in one text, as the public DNS
// Stamps format defines them. Decoding is pure: no network, no look-up.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hostedby::stamp {

// The protocol byte that starts every stamp.
enum class Protocol : std::uint8_t {
    plain = 0x00,
    dnsCrypt = 0x01,
    doh = 0x02,
    dot = 0x03,
    doq = 0x04,
    odohTarget = 0x05,
    dnsCryptRelay = 0x81,
    odohRelay = 0x85,
};

// What the kind is called in texts ("DNS over TLS", "DNSCrypt relay", ...).
std::string_view protocolName(Protocol protocol);

using CertHash = std::array<std::uint8_t, 32>;

// A decoded stamp of a kind this program serves: plain DNS, DNS over HTTPS,
// DNS over TLS or DNS over QUIC (laid out as DNS over TLS). Fields a kind
// does not have stay empty.
struct Stamp {
    Protocol protocol = Protocol::plain;
    std::uint64_t properties = 0;  // informational only
    std::string addr;              // "", ":port", "IP", "IP:port", "[IPv6]:port"
    std::vector<CertHash> hashes;  // SHA-256 of certificates' to-be-signed parts
    std::string hostname;          // "name" or "name:port"; the TLS server name
    std::string path;              // DoH only
    std::vector<std::string> bootstrap;  // kept, not used

    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Decodes `text`, which is the whole "sdns://..." address. Errors:
//   "invalid stamp %s: %w" with what is wrong: bad base64url, a field that
//   runs past the end, bytes left over, a hash that is not 32 bytes long
//   (the stamp's own text first), a DoH path that is not an absolute path
//   ("/" first; no blank, "?", "#", control byte or byte outside ASCII);
//   "stamps of kind %s (0x%02x) are not built into this program" for the
//   kinds that are not served (DNSCrypt, Oblivious DoH and the relays).
// Address and host name are not checked here, only taken apart.
Result<Stamp> decode(std::string_view text);

// The stamp's bytes (base64url decoded), or nothing when the text is not
// base64url without padding: for tests and the fuzz target.
Result<std::string> base64urlDecode(std::string_view text);

}  // namespace hostedby::stamp
