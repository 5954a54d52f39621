#pragma once

// The resolver address: which kind of resolver client it names and, for the
// kinds that are URLs, its parts. Parsing does no network traffic.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addresscheck/dns/address/stamp.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby::upstream {

enum class Kind {
    udp,    // plain DNS over UDP: "udp://" or an address without "://"
    tcp,    // plain DNS over TCP
    tls,    // DNS over TLS
    https,  // DNS over HTTPS, HTTP/2 or HTTP/1.1
    quic,   // DNS over QUIC
    h3,     // DNS over HTTPS on HTTP/3 alone
    sdns,   // the scheme of DNS stamps; parse() gives a stamp the kind it names
};

std::string_view kindName(Kind kind);

struct Address {
    Kind kind = Kind::udp;
    std::string scheme;  // lower case
    // User information as written in the address (still percent-escaped).
    std::optional<std::string> rawUser;
    std::optional<std::string> rawPassword;
    std::string host;  // IPv6 literals without brackets
    bool bracketed = false;
    std::string port;
    bool hasPort = false;  // a colon after the host, even with nothing after it
    std::string rawPath;
    std::optional<std::string> rawQuery;
    std::optional<std::string> rawFragment;
    // An address given as a DNS stamp comes out as the kind the stamp names
    // (udp for plain DNS, https, tls, quic), with `stampText` holding the stamp as
    // written, which is what messages show; the stamp's address, when it
    // has one, is where connections go instead of resolving the host, and
    // its hashes must match a certificate of the server's chain.
    std::string stampText;
    std::optional<net::IPAddress> fixedAddress;
    std::vector<stamp::CertHash> certHashes;

    // "host:port", IPv6 literals in brackets.
    std::string hostPort() const;
    // The path as a request URL carries it: "/" for none, and every byte
    // that a URL's path cannot hold as it is (a blank, a byte outside
    // ASCII, '"', '<', ...) percent-escaped; the escapes of the address
    // are kept as written.
    std::string requestPath() const;
    // The address written out in full, with "xxxxx" for a password.
    std::string shown() const;
    // Decoded user information, for HTTP Basic authorization.
    std::string user() const;
    std::string password() const;
};

// Parses and checks a resolver address, fills in the port of its kind when
// it names none (https 443, tls and quic 853, tcp and udp 53) and decodes a stamp.
// Errors:
//   "failed to parse %s: %w"      the text is not a URL
//   "invalid port %s: %w"         the port is not a number from 0 to 65535
//   "invalid address %s: %w"      the host is neither an IP address nor a domain name
//   "unsupported url scheme: %s"  a scheme of no kind above
//   the stamp decoder's errors (see stamp.h), and "invalid stamp %s: %w"
//   around the three before for a stamp's address and host name, or around
//   "it names neither an address nor a host name".
// quic and h3 addresses parse: which kinds a lookup serves is the resolver
// client's business.
Result<Address> parse(std::string_view text);

// How many times parse() has run in this process. A run parses its
// resolver address once, at start-up; tests hold its lookups to that.
std::uint64_t parseCount();

// The port a kind uses when the address names none.
std::string_view defaultPort(Kind kind);

}  // namespace hostedby::upstream
