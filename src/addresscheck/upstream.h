#pragma once

// The resolver address: which kind of resolver client it names and, for the
// kinds that are URLs, its parts. Parsing does no network traffic.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hostedby::upstream {

enum class Kind {
    udp,    // plain DNS over UDP: "udp://" or an address without "://"
    tcp,    // plain DNS over TCP
    tls,    // DNS over TLS
    https,  // DNS over HTTPS, HTTP/2 or HTTP/1.1
    quic,   // DNS over QUIC
    h3,     // DNS over HTTPS on HTTP/3 alone
    sdns,   // a DNS stamp naming one of the kinds above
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
    // For "sdns" the text after "://", which is not a host and port.
    std::string opaque;

    // "host:port", IPv6 literals in brackets.
    std::string hostPort() const;
    // The address written out in full, with "xxxxx" for a password.
    std::string shown() const;
    // Decoded user information, for HTTP Basic authorization.
    std::string user() const;
    std::string password() const;
};

// Parses and checks a resolver address. Errors:
//   "failed to parse %s: %w"      the text is not a URL
//   "invalid port %s: %w"         the port is not a number from 0 to 65535
//   "invalid address %s: %w"      the host is neither an IP address nor a domain name
//   "unsupported url scheme: %s"  a scheme of no kind above
Result<Address> parse(std::string_view text);

}  // namespace hostedby::upstream
