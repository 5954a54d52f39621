// Parsing the resolver address: a URL of each kind, a host and port, or a DNS stamp made into one, refused
// with the words of what is wrong.

#include "addresscheck/dns/address/address.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/dns/message/logfmt.h"
#include "common/net.h"

namespace hostedby::upstream {

namespace {

// Counts calls to parse() for parseCount; relaxed ordering is enough because only the count itself
// is read, and nothing else is published through it.
std::atomic<std::uint64_t> parses{0};

// Maps each accepted scheme to its Kind. parse() looks schemes up here and kindName searches the
// other way; each Kind appears exactly once.
constexpr std::array<std::pair<std::string_view, Kind>, 7> schemes{{
    {"udp", Kind::udp},
    {"tcp", Kind::tcp},
    {"tls", Kind::tls},
    {"https", Kind::https},
    {"quic", Kind::quic},
    {"h3", Kind::h3},
    {"sdns", Kind::sdns},
}};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII only, so the result does not depend on the locale as <cctype> would.
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The caller must already have checked the character with isHex; for example 'B' becomes 'b' and
// gives 11.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// Only checks that every '%' is followed by two hex digits; unescape does the decoding. For
// example "a%2" fails, and the quoted part is "%2" because substr stops at the end of the text.
Status checkEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
            return fail(fmt::format("invalid URL escape {}", logfmt::quote(text.substr(i, 3))));
        }
    }
    return {};
}

// Decodes each valid escape into its byte, for example "a%41b" gives "aAb"; a '%' not followed by
// two hex digits is copied as it is, so this never fails.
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
    // Control bytes (below 0x20, and DEL) are refused before any splitting, so no part of the
    // address can hold one.
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return fail("invalid control character in URL");
    }
    // parse() calls this only when the text contains "://", so sep is always found and the scheme
    // is everything before it.
    const std::size_t sep = text.find("://");
    const std::string_view scheme = text.substr(0, sep);
    if (scheme.empty()) return fail("missing protocol scheme");
    // A scheme must start with a letter and hold only letters, digits, '+', '-' and '.'.
    if (!isAlpha(scheme[0]) ||
        !std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; })) {
        return fail(fmt::format("invalid scheme {}", logfmt::quote(scheme)));
    }
    a.scheme.clear();
    // Stored in lower case, so comparing with "sdns" and with the schemes table ignores case.
    for (char c : scheme) a.scheme.push_back(lower(c));

    std::string_view rest = text.substr(sep + 3);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        a.rawFragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        a.rawQuery = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // For a stamp, host, port and path stay empty; parse() decodes the whole text as a stamp
    // instead.
    if (a.scheme == "sdns") return {};  // a stamp is an encoded text, not host and port
    const auto slash = rest.find('/');
    // With no '/', substr(0, npos) takes all the rest as the authority, and the path is empty.
    std::string_view authority = rest.substr(0, slash);
    a.rawPath = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    if (auto s = checkEscapes(a.rawPath); !s) return s;

    // rfind splits at the last '@', so an '@' inside the user information stays part of it.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        if (auto s = checkEscapes(userinfo); !s) return s;
        // The first ':' separates user from password, so a password may contain ':'.
        const auto colon = userinfo.find(':');
        a.rawUser = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) a.rawPassword = std::string(userinfo.substr(colon + 1));
        authority = authority.substr(at + 1);
    }

    std::string_view portPart;
    // A bracketed host is everything between '[' and the first ']', without the brackets; after
    // the ']' the text must be empty or start with ':'.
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
        // Without brackets the last colon starts the port: "a:b:53" gives the host "a:b" and the
        // port "53", and checkHostPort then judges the host.
        const auto colon = authority.rfind(':');
        a.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portPart = authority.substr(colon);
    }
    if (!portPart.empty()) {
        const std::string_view digits = portPart.substr(1);
        // Only digits are allowed here; checkPort checks the range later.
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

// Errors by case: "" gives "empty port number"; "65536" gives "value out of range", and so does a
// number too large for unsigned; "+1" or "1x" gives "not a decimal number", since from_chars takes
// no sign and must consume every character.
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

Status checkDomainName(std::string_view name) {
    if (name.empty()) return fail("empty host");
    // One trailing dot is allowed and removed before the length checks, so the 253-byte limit does
    // not count it; "a.." keeps a dot and fails on its empty last label.
    if (name.back() == '.') name.remove_suffix(1);
    if (name.size() > 253) return fail(fmt::format("domain name is {} bytes long, more than 253", name.size()));
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        // When no dot is left, substr(start, npos) takes the label to the end of the name.
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty()) return fail("empty label in domain name");
        if (label.size() > 63) {
            return fail(fmt::format("label {} is {} bytes long, more than 63", logfmt::quote(label), label.size()));
        }
        for (char c : label) {
            // Letters, digits, '-' and '_' are accepted, so a label such as "_dns" passes.
            if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '_') {
                return fail(fmt::format("bad character {} in label {}", logfmt::quote(std::string_view(&c, 1)),
                                        logfmt::quote(label)));
            }
        }
        // Checked after the characters, so "-a" fails here while "-a!" fails on the '!'.
        if (label.front() == '-' || label.back() == '-') {
            return fail(fmt::format("label {} begins or ends with a hyphen", logfmt::quote(label)));
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return {};
}

// "host", "host:port", "[IPv6]" or "[IPv6]:port" taken apart; a text with
// more than one colon and no brackets is an IPv6 address without a port.
struct HostPort {
    std::string host;
    // True when the host was written in brackets, which checkHostPort requires to be an IPv6
    // address.
    bool bracketed = false;
    std::string port;
    // True when a colon followed the host, even with nothing after it.
    bool hasPort = false;
};

Result<HostPort> splitHostPort(std::string_view text) {
    HostPort out;
    std::string_view portPart;
    // The bracket branch needs a ']' somewhere; "[::1" has none and two colons, so the whole text
    // becomes the host and is refused later.
    if (!text.empty() && text[0] == '[' && text.find(']') != std::string_view::npos) {
        const auto close = text.find(']');
        out.host = std::string(text.substr(1, close - 1));
        out.bracketed = true;
        portPart = text.substr(close + 1);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const auto colon = text.find(':');
        out.host = std::string(text.substr(0, colon));
        portPart = text.substr(colon);
    } else {
        out.host = std::string(text);
    }
    if (!portPart.empty()) {
        // For example "[::1]x" is refused here because "x" follows the ']'.
        if (portPart[0] != ':') {
            return fail(fmt::format("invalid address {}: {} after the host", text, logfmt::quote(portPart)));
        }
        out.port = std::string(portPart.substr(1));
        out.hasPort = true;
    }
    return out;
}

// The port is checked before the host, so an address that is wrong in both reports the port. Each
// error is wrapped with the part that failed, keeping the inner error.
Status checkHostPort(const HostPort& hp) {
    if (hp.hasPort) {
        if (auto s = checkPort(hp.port); !s) {
            return fail(Error(fmt::format("invalid port {}: {}", hp.port, s.error().message()), std::move(s.error())));
        }
    }
    const auto ip = net::parseIP(hp.host);
    Status hostOk;
    if (hp.bracketed) {
        // Brackets must hold an IP address that is not IPv4; an unbracketed IP address of either
        // family skips the domain name checks.
        if (!ip || ip->isV4()) hostOk = fail("brackets hold only IPv6 addresses");
    } else if (!ip) {
        hostOk = checkDomainName(hp.host);
    }
    if (!hostOk) {
        return fail(Error(fmt::format("invalid address {}: {}", hp.host, hostOk.error().message()),
                          std::move(hostOk.error())));
    }
    return {};
}

// The address a decoded stamp names. The stamp's address, when it holds an
// IP address, is where connections go; its host name, when there is one,
// is the TLS server name and the host of a DoH request (the address's IP
// otherwise). The port is the address's, else the host name's, else the
// kind's own.
Result<Address> fromStamp(std::string_view text, stamp::Stamp s) {
    // decode() lets only plain, doh, dot and doq stamps through, so the default case here covers
    // plain stamps and gives them the udp kind.
    Address a;
    a.stampText = std::string(text);
    a.certHashes = std::move(s.hashes);
    switch (s.protocol) {
        case stamp::Protocol::doh: a.kind = Kind::https; break;
        case stamp::Protocol::dot: a.kind = Kind::tls; break;
        case stamp::Protocol::doq: a.kind = Kind::quic; break;
        default: a.kind = Kind::udp; break;
    }
    // The scheme becomes the kind's name ("https", "tls", "quic" or "udp"), not "sdns".
    a.scheme = std::string(kindName(a.kind));
    const auto wrap = [&](Error&& e) { return fail(Error::wrap(fmt::format("invalid stamp {}", text), std::move(e))); };

    // An empty address or a port alone (":" and digits) leaves the host name
    // to be resolved. Any other address is taken apart as host and port,
    // which makes an IPv6 address without brackets ("::1") an address
    // without a port, as in a bare plain DNS address.
    const bool portOnly = s.addr.size() > 1 && s.addr[0] == ':' &&
                          std::all_of(s.addr.begin() + 1, s.addr.end(), isDigit);
    HostPort addr;
    if (!s.addr.empty() && !portOnly) {
        auto split = splitHostPort(s.addr);
        if (!split) return wrap(std::move(split.error()));
        addr = std::move(*split);
        if (auto ok = checkHostPort(addr); !ok) return wrap(std::move(ok.error()));
        // A stamp's address must be an IP address: a domain name passes checkHostPort but is
        // refused here.
        a.fixedAddress = net::parseIP(addr.host);
        if (!a.fixedAddress) return wrap(Error(fmt::format("invalid address {}: not an IP address", addr.host)));
    } else if (portOnly) {
        addr.port = s.addr.substr(1);
        addr.hasPort = true;
        if (auto ok = checkHostPort(HostPort{"0.0.0.0", false, addr.port, true}); !ok) return wrap(std::move(ok.error()));
    }
    HostPort name;
    // Plain DNS stamps ignore the host name. For the other kinds the host name is split and
    // checked like an address, so it may carry a port too.
    if (a.kind != Kind::udp && !s.hostname.empty()) {
        auto split = splitHostPort(s.hostname);
        if (!split) return wrap(std::move(split.error()));
        name = std::move(*split);
        if (auto ok = checkHostPort(name); !ok) return wrap(std::move(ok.error()));
    }
    if (!name.host.empty()) {
        a.host = name.host;
        a.bracketed = name.bracketed;
    } else if (a.fixedAddress) {
        a.host = addr.host;
        a.bracketed = addr.bracketed;
    } else {
        return wrap(Error("it names neither an address nor a host name"));
    }
    // The port comes from the address, else from the host name, else from the kind's default;
    // either way hasPort ends up true.
    a.port = addr.hasPort ? addr.port : name.hasPort ? name.port : std::string(defaultPort(a.kind));
    a.hasPort = true;
    // The decoder sets a path only for DoH stamps; for the other kinds it stays empty.
    a.rawPath = std::move(s.path);
    return a;
}

}  // namespace

std::string_view defaultPort(Kind kind) {
    switch (kind) {
        case Kind::https: return "443";
        case Kind::tls: return "853";
        case Kind::quic: return "853";
        case Kind::h3: return "443";
        case Kind::udp:
        case Kind::tcp: return "53";
        case Kind::sdns: break;
    }
    // sdns has no port of its own, so it gets "".
    return "";
}

std::string_view kindName(Kind kind) {
    for (const auto& [name, k] : schemes) {
        if (k == kind) return name;
    }
    // Each Kind has a row in schemes, so this fallback is reached only by a value outside the
    // enumeration.
    return "udp";
}

std::string Address::hostPort() const { return net::joinHostPort(host, port); }

// Keeps allowed characters and valid escapes as written and writes every other byte as upper-case
// %XX: "/a b" gives "/a%20b" and "/50%" gives "/50%25".
std::string Address::requestPath() const {
    if (rawPath.empty()) return "/";
    // What RFC 3986 lets a path hold as it is: unreserved characters,
    // sub-delimiters, ":", "@", "/", and an escape ("%" and two hex digits,
    // as written in the address). A "%" that starts no escape (a stamp's
    // path is not checked for them) is a "%" of the path itself.
    const auto keep = [](char c) {
        return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
    };
    std::string out;
    out.reserve(rawPath.size());
    for (std::size_t i = 0; i < rawPath.size(); ++i) {
        const char c = rawPath[i];
        // Only the '%' of a valid escape needs this test; its two hex digits pass keep as letters
        // or digits in the next rounds.
        const bool escape = c == '%' && i + 2 < rawPath.size() && isHex(rawPath[i + 1]) && isHex(rawPath[i + 2]);
        if (keep(c) || escape) {
            out.push_back(c);
        } else {
            fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::string Address::shown() const {
    // A stamp is shown exactly as written, so none of its decoded parts appear.
    if (!stampText.empty()) return stampText;
    std::string out = scheme + "://";
    if (rawUser) {
        out += *rawUser;
        // Only the password is masked; the user is shown as written, escapes included.
        if (rawPassword) out += ":xxxxx";
        out += '@';
    }
    // Every Address that parse() returns has hasPort set. Otherwise a host that contains a colon
    // is an IPv6 address and is put in brackets.
    if (hasPort) {
        out += hostPort();
    } else {
        out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    }
    out += rawPath;
    if (rawQuery) out += "?" + *rawQuery;
    if (rawFragment) out += "#" + *rawFragment;
    return out;
}

// Escapes are decoded only here, for example "us%40er" gives "us@er".
std::string Address::user() const { return rawUser ? unescape(*rawUser) : std::string(); }
std::string Address::password() const { return rawPassword ? unescape(*rawPassword) : std::string(); }

std::uint64_t parseCount() { return parses.load(std::memory_order_relaxed); }

// Text without "://" is a bare host or host:port for plain DNS; anything else is a URL. An sdns
// URL goes to the stamp decoder with the whole text and skips the checks below; other addresses
// get host and port checks, a scheme lookup and a default port.
Result<Address> parse(std::string_view text) {
    parses.fetch_add(1, std::memory_order_relaxed);
    Address a;
    if (text.find("://") == std::string_view::npos) {
        // A bare "host" or "host:port" is a plain DNS server.
        a.scheme = "udp";
        auto split = splitHostPort(text);
        if (!split) return fail(std::move(split.error()));
        a.host = std::move(split->host);
        a.bracketed = split->bracketed;
        a.port = std::move(split->port);
        a.hasPort = split->hasPort;
    } else if (auto parsed = parseURL(text, a); !parsed) {
        // The URL error is wrapped as "failed to parse <text>: <reason>".
        return fail(Error(fmt::format("failed to parse {}: {}", text, parsed.error().message()), std::move(parsed.error())));
    }

    if (a.scheme == "sdns") {
        auto decoded = stamp::decode(text);
        if (!decoded) return fail(std::move(decoded.error()));
        return fromStamp(text, std::move(*decoded));
    }
    // Host and port are checked before the scheme is looked up, so an address wrong in both its
    // host and its scheme reports the host.
    if (auto ok = checkHostPort(HostPort{a.host, a.bracketed, a.port, a.hasPort}); !ok) return fail(std::move(ok.error()));

    const auto known = std::find_if(schemes.begin(), schemes.end(), [&](const auto& s) { return s.first == a.scheme; });
    if (known == schemes.end()) return fail(fmt::format("unsupported url scheme: {}", a.scheme));
    a.kind = known->second;
    if (!a.hasPort) {
        a.port = std::string(defaultPort(a.kind));
        a.hasPort = true;
    }
    return a;
}

}  // namespace hostedby::upstream
