/*
 * Parses a resolver address text into an Address and checks it. parse takes either a bare host or
 * "host:port", which is treated as udp, or a URL that parseURL splits into scheme, user
 * information, host, port, path, query and fragment. Both paths fill the same Address and then
 * share the port, host and scheme checks. Text stays as written apart from the lower-cased scheme
 * and the default https port. user() and password() decode percent escapes on demand, and shown()
 * rebuilds the text with the password masked.
 */
#include "addresscheck/upstream.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/logfmt.h"
#include "common/net.h"

namespace hostedby::upstream {

namespace {

// Both lookups go through this table: parse matches the lower-cased scheme against the names, and
// kindName returns the name of the first entry with the given Kind.
constexpr std::array<std::pair<std::string_view, Kind>, 7> schemes{{
    {"udp", Kind::udp},
    {"tcp", Kind::tcp},
    {"tls", Kind::tls},
    {"https", Kind::https},
    {"quic", Kind::quic},
    {"h3", Kind::h3},
    {"sdns", Kind::sdns},
}};

// These are ASCII-only tests that ignore the C locale, so bytes above 0x7f never count as letters
// or digits.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Callers pass only characters that isHex accepts; for those, 'B' becomes 'b' - 'a' + 10 = 11.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// Text passes only when every '%' has two hex digits after it: "a%2Fb" passes, while "a%2" and
// "%zz" fail. The error quotes up to three bytes starting at the '%'.
Status checkEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
            return fail(fmt::format("invalid URL escape {}", logfmt::quote(text.substr(i, 3))));
        }
    }
    return {};
}

// Each valid %XX becomes one byte, so "%41" gives 'A'. Anything else is copied unchanged,
// including a '%' that lacks two hex digits after it.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The URL grammar we accept: scheme "://" [userinfo "@"] host [":" port]
// path ["?" query] ["#" fragment]. Only what a resolver address needs.
Status parseURL(std::string_view text, Address& a) {
    // A byte below 0x20 or equal to 0x7f anywhere in the text rejects it before any split.
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return fail("invalid control character in URL");
    }
    // parse calls this only for text holding "://", so sep marks the first one and the scheme is
    // everything before it.
    const std::size_t sep = text.find("://");
    const std::string_view scheme = text.substr(0, sep);
    if (scheme.empty()) return fail("missing protocol scheme");
    // The scheme must start with a letter and hold only letters, digits, '+', '-' and '.'; "1udp"
    // fails.
    if (!isAlpha(scheme[0]) ||
        !std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; })) {
        return fail(fmt::format("invalid scheme {}", logfmt::quote(scheme)));
    }
    a.scheme.clear();
    for (char c : scheme) a.scheme.push_back(lower(c));

    std::string_view rest = text.substr(sep + 3);
    // The fragment is cut first, so a '?' after '#' belongs to the fragment; the query is then cut
    // from what remains.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        a.rawFragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        a.rawQuery = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (a.scheme == "sdns") {
        // A stamp is an opaque encoded text, not host and port.
        a.opaque = std::string(rest);
        return {};
    }
    // The authority runs to the first '/', and the path keeps that slash; with no slash the path
    // is empty.
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    a.rawPath = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    if (auto s = checkEscapes(a.rawPath); !s) return s;

    // rfind makes the last '@' end the user information, so earlier '@' signs stay in it. The
    // password starts after its first ':', so "a:b:c@host" gives user "a" and password "b:c".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        if (auto s = checkEscapes(userinfo); !s) return s;
        const auto colon = userinfo.find(':');
        a.rawUser = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) a.rawPassword = std::string(userinfo.substr(colon + 1));
        authority = authority.substr(at + 1);
    }

    std::string_view portPart;
    // A bracketed host ends at the first ']' and may be followed only by nothing or ":port";
    // "[::1]53" fails.
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        a.host = std::string(authority.substr(1, close - 1));
        a.bracketed = true;
        portPart = authority.substr(close + 1);
        if (!portPart.empty() && portPart[0] != ':') {
            return fail(fmt::format("invalid port {} after host", logfmt::quote(portPart)));
        }
    } else {
        // Without brackets the last ':' starts the port, so "h:1:2" gives host "h:1" and port "2".
        const auto colon = authority.rfind(':');
        a.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portPart = authority.substr(colon);
    }
    if (!portPart.empty()) {
        // Only ASCII digits may follow the colon here; parse checks the range later with
        // checkPort.
        const std::string_view digits = portPart.substr(1);
        if (!std::all_of(digits.begin(), digits.end(), isDigit)) {
            return fail(fmt::format("invalid port {} after host", logfmt::quote(portPart)));
        }
        // An empty port after the colon still counts as a port, and is
        // rejected by the port check below.
        a.port = std::string(digits);
        a.hasPort = true;
    }
    return {};
}

// "70000" parses but exceeds 65535, and a value too large for unsigned overflows; both give "value
// out of range". "12a" stops before the end and "+5" parses nothing; both give "not a decimal
// number".
Status checkPort(std::string_view port) {
    if (port.empty()) return fail("empty port number");
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && value > 65535)) {
        return fail("value out of range");
    }
    if (ec != std::errc() || end != port.data() + port.size()) return fail("not a decimal number");
    return {};
}

// One trailing dot is dropped before the 253-byte limit is applied. Each label must be 1 to 63
// bytes of letters, digits, '-' or '_' and must not start or end with '-'. "a..b" and "." fail
// with an empty label.
Status checkDomainName(std::string_view name) {
    if (name.empty()) return fail("empty host");
    if (name.back() == '.') name.remove_suffix(1);
    if (name.size() > 253) return fail(fmt::format("domain name is {} bytes long, more than 253", name.size()));
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty()) return fail("empty label in domain name");
        if (label.size() > 63) {
            return fail(fmt::format("label {} is {} bytes long, more than 63", logfmt::quote(label), label.size()));
        }
        for (char c : label) {
            if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '_') {
                return fail(fmt::format("bad character {} in label {}", logfmt::quote(std::string_view(&c, 1)),
                                        logfmt::quote(label)));
            }
        }
        if (label.front() == '-' || label.back() == '-') {
            return fail(fmt::format("label {} begins or ends with a hyphen", logfmt::quote(label)));
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return {};
}

}  // namespace

// A Kind value outside the table falls back to "udp".
std::string_view kindName(Kind kind) {
    for (const auto& [name, k] : schemes) {
        if (k == kind) return name;
    }
    return "udp";
}

std::string Address::hostPort() const { return net::joinHostPort(host, port); }

// For sdns only the opaque text follows the scheme. Otherwise the user information, the host with
// or without its port, and the path follow. A present but empty rawUser still writes "@".
std::string Address::shown() const {
    std::string out = scheme + "://";
    if (kind == Kind::sdns) {
        out += opaque;
    } else {
        if (rawUser) {
            out += *rawUser;
            if (rawPassword) out += ":xxxxx";
            out += '@';
        }
        if (hasPort) {
            out += hostPort();
        } else {
            // Without a port, a host holding ':' is an IPv6 literal and gets its brackets back.
            out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
        }
        out += rawPath;
    }
    if (rawQuery) out += "?" + *rawQuery;
    if (rawFragment) out += "#" + *rawFragment;
    return out;
}

// An absent user or password decodes to empty text, the same as an empty one.
std::string Address::user() const { return rawUser ? unescape(*rawUser) : std::string(); }
std::string Address::password() const { return rawPassword ? unescape(*rawPassword) : std::string(); }

// Both forms end in the same order of checks: port range, then host, then scheme lookup. So an
// address with both a bad host and an unknown scheme reports the host error.
Result<Address> parse(std::string_view text) {
    Address a;
    if (text.find("://") == std::string_view::npos) {
        // A bare "host" or "host:port" is a plain DNS server.
        a.scheme = "udp";
        std::string_view portPart;
        // Brackets count only when a ']' follows; "[::1" without one falls through to the colon
        // rules.
        if (!text.empty() && text[0] == '[' && text.find(']') != std::string_view::npos) {
            const auto close = text.find(']');
            a.host = std::string(text.substr(1, close - 1));
            a.bracketed = true;
            portPart = text.substr(close + 1);
        } else if (std::count(text.begin(), text.end(), ':') == 1) {
            const auto colon = text.find(':');
            a.host = std::string(text.substr(0, colon));
            portPart = text.substr(colon);
        } else {
            a.host = std::string(text);
        }
        if (!portPart.empty()) {
            // Only the bracketed form reaches here with text not starting with ':', such as
            // "[::1]x".
            if (portPart[0] != ':') {
                return fail(fmt::format("invalid address {}: {} after the host", text, logfmt::quote(portPart)));
            }
            a.port = std::string(portPart.substr(1));
            a.hasPort = true;
        }
    } else if (auto parsed = parseURL(text, a); !parsed) {
        return fail(Error(fmt::format("failed to parse {}: {}", text, parsed.error().message()), std::move(parsed.error())));
    }

    // An sdns address has no host or port to check, only its scheme.
    if (a.scheme != "sdns") {
        if (a.hasPort) {
            if (auto s = checkPort(a.port); !s) {
                return fail(Error(fmt::format("invalid port {}: {}", a.port, s.error().message()), std::move(s.error())));
            }
        }
        const auto ip = net::parseIP(a.host);
        Status hostOk;
        // Brackets must hold an IPv6 literal, so an IPv4 address or a name inside them fails.
        // Without brackets any IP literal passes, and anything else must be a domain name.
        if (a.bracketed) {
            if (!ip || ip->isV4()) hostOk = fail("brackets hold only IPv6 addresses");
        } else if (!ip) {
            hostOk = checkDomainName(a.host);
        }
        if (!hostOk) {
            return fail(Error(fmt::format("invalid address {}: {}", a.host, hostOk.error().message()), std::move(hostOk.error())));
        }
    }

    const auto known = std::find_if(schemes.begin(), schemes.end(), [&](const auto& s) { return s.first == a.scheme; });
    if (known == schemes.end()) return fail(fmt::format("unsupported url scheme: {}", a.scheme));
    a.kind = known->second;
    // An https address with no port gets 443, so hostPort() always has a port for it.
    if (a.kind == Kind::https && !a.hasPort) {
        a.port = "443";
        a.hasPort = true;
    }
    return a;
}

}  // namespace hostedby::upstream
