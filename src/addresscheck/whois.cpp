/*
 * Fetches the whois record of an address and searches it for one line. fetchWhoisRecord trims the
 * query, asks the root registry for a referral, asks the referred server, and follows at most one
 * further referral. Each exchange goes through queryWhoisServer, which connects through the
 * configured Connector, sends one line and reads until the peer closes. The replies are
 * concatenated, trimmed and given a footer with the query time and the start time.
 * doWhoisIPSearchLine repeats the fetch up to a given number of attempts and returns the first
 * line that holds the marker.
 */
#include "addresscheck/whois.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/whoisdata.h"
#include "common/runlog.h"

namespace hostedby::whois {

namespace {

// The Unicode white-space characters beyond ASCII, as UTF-8.
constexpr std::string_view unicodeSpaces[] = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

// This is a fixed set of six ASCII characters, independent of locale.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns the byte length of one white-space character at the front, or 0 when there is none.
// "\xC2\xA0x" gives 2.
std::size_t leadingSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.front())) return 1;
    for (auto space : unicodeSpaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// This mirrors leadingSpace at the end of the text.
std::size_t trailingSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.back())) return 1;
    for (auto space : unicodeSpaces) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

// Strips every repeat of c at both ends, so ".example.." gives "example".
std::string_view trimChar(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

// True for "AS" in either case followed by one or more digits only. "AS123" is true, while "AS"
// and "AS12x" are false.
bool isASNumber(std::string_view query) {
    if (query.size() < 3 || (query[0] != 'A' && query[0] != 'a') || (query[1] != 'S' && query[1] != 's')) return false;
    return std::all_of(query.begin() + 2, query.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Adapts an owned net::Socket to Stream by forwarding every call to it.
class SocketStream final : public Stream {
public:
    explicit SocketStream(net::Socket socket) : _socket(std::move(socket)) {}
    void setWriteDeadline(net::Clock::time_point deadline) override { _socket.setWriteDeadline(deadline); }
    void setReadDeadline(net::Clock::time_point deadline) override { _socket.setReadDeadline(deadline); }
    Status writeAll(std::string_view data) override { return _socket.writeAll(data); }
    Status readToEnd(std::string& out, std::size_t limit) override { return _socket.readToEnd(out, limit); }

private:
    net::Socket _socket;
};

}  // namespace

// Each helper call strips one character, so the loops remove mixed runs such as " \xC2\xA0\t".
std::string_view trimSpace(std::string_view text) {
    while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

Server findReferral(std::string_view reply) {
    // Keys are tried in table order, not in their order within the reply.
    for (auto key : data::referralKeys) {
        const auto at = reply.find(key);
        if (at == std::string_view::npos) continue;
        // The first key found decides, even when its value turns out empty.
        std::string_view value = reply.substr(at + key.size());
        // The value runs from just after the key to the line feed, or to the end of the reply.
        value = value.substr(0, value.find('\n'));
        value = trimSpace(value);
        for (auto prefix : data::referralPrefixes) {
            // Each prefix is removed at most once, in table order.
            if (value.starts_with(prefix)) value.remove_prefix(prefix.size());
        }
        value = trimChar(value, '/');

        Server server;
        const auto colon = value.find(':');
        if (colon == std::string_view::npos) {
            server.host = value;
            server.port = data::defaultPort;
        } else {
            server.host = value.substr(0, colon);
            const std::string_view rest = value.substr(colon + 1);
            // Only the text up to a second colon is the port, so "w.example:4321:x" gives port
            // "4321".
            server.port = rest.substr(0, rest.find(':'));
        }
        // An empty host yields a default Server, so the port is empty too.
        if (server.host.empty()) return {};
        return server;
    }
    return {};
}

std::string queryLine(std::string_view query, std::string_view host, std::string_view arinHost) {
    if (host != arinHost) return std::string(query);
    // Only an exact match with the ARIN host gets a flag prefix: one prefix for AS numbers and
    // another for everything else.
    return fmt::format("{}{}", isASNumber(query) ? data::arinASQuery : data::arinNetworkQuery, query);
}

std::string_view correctedHost(std::string_view host) {
    for (const auto& correction : data::hostCorrections) {
        // The first exact match on the written form wins; other hosts pass through unchanged.
        if (host == correction.written) return correction.host;
    }
    return host;
}

std::string footerTime(const clock::LocalTime& when) {
    // Day and time fields are padded to two digits, so day 5 prints "05".
    return fmt::format("{} {} {:02} {:02}:{:02}:{:02} {} {:04}", clock::weekdayAbbreviation(when.weekday),
                       clock::monthAbbreviation(when.month), when.day, when.hour, when.minute, when.second,
                       when.zoneAbbreviation, when.year);
}

// Lines exclude their '\n' but keep any '\r'. An empty marker matches the first line, and an empty
// record is one empty line.
std::optional<std::string_view> findLineWith(std::string_view record, std::string_view marker) {
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = record.find('\n', begin);
        const std::string_view line =
            record.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (line.find(marker) != std::string_view::npos) return line;
        if (end == std::string_view::npos) return std::nullopt;
        begin = end + 1;
    }
}

Connector dialerConnector(net::Dialer dialer) {
    return [dialer](std::string_view host, std::string_view port) -> Result<std::unique_ptr<Stream>> {
        // Each call dials anew; dial errors are passed on unchanged.
        auto socket = dialer.dial(host, port);
        if (!socket) return fail(socket.error());
        return std::make_unique<SocketStream>(std::move(*socket));
    };
}

Result<std::string> Client::queryWhoisServer(std::string_view query, std::string_view host,
                                             std::string_view port) const {
    const auto start = net::Clock::now();
    // Both deadlines count from here, so time spent connecting is taken from
    // the same budget and one exchange never outlasts the query time-out.
    const auto deadline = start + _config.queryTimeout;
    // The ARIN check uses the host as named, before correctedHost maps it.
    std::string line = queryLine(query, host, _config.arinHost);
    line.append("\r\n");

    // Without a connector the exchange fails before any network traffic.
    if (!_config.connect) return fail("whois: connect to whois server failed: no connector configured");
    auto stream = _config.connect(correctedHost(host), port);
    if (!stream) return fail(Error::wrap("whois: connect to whois server failed", std::move(stream.error())));
    // The stream stays owned by `stream` and goes away when this function returns.
    Stream& connection = **stream;

    connection.setWriteDeadline(deadline);
    if (auto sent = connection.writeAll(line); !sent) {
        return fail(Error::wrap("whois: send to whois server failed", std::move(sent.error())));
    }
    connection.setReadDeadline(deadline);
    std::string reply;
    // The read fails once the reply would exceed maxReplySize.
    if (auto read = connection.readToEnd(reply, maxReplySize); !read) {
        return fail(Error::wrap("whois: read from whois server failed", std::move(read.error())));
    }
    return reply;
}

Result<std::string> Client::fetchWhoisRecord(std::string_view address) const {
    const auto startTime = std::chrono::system_clock::now();
    const auto start = net::Clock::now();

    const std::string_view query = trimChar(trimSpace(address), '.');
    if (query.empty()) return fail("whois: domain is empty");

    // The root registry is always asked on data::rootPort, whatever port its referral names.
    auto rootReply = queryWhoisServer(query, _config.rootHost, data::rootPort);
    if (!rootReply) return fail(Error::wrap("whois: query for whois server failed", std::move(rootReply.error())));
    const Server server = findReferral(*rootReply);
    if (server.host.empty()) {
        Error notFound("whois: no whois server found for domain");
        return fail(Error(fmt::format("{}: {}", notFound.message(), query), std::move(notFound)));
    }

    auto reply = queryWhoisServer(query, server.host, server.port);
    // Errors from later exchanges are passed on without the root's wrapping text.
    if (!reply) return fail(std::move(reply.error()));
    std::string record = std::move(*reply);

    // One referral further at most, and never back to the host just asked,
    // whatever port it names.
    const Server next = findReferral(record);
    // Hosts are compared as named, before correction.
    if (!next.host.empty() && next.host != server.host) {
        auto more = queryWhoisServer(query, next.host, next.port);
        if (!more) return fail(std::move(more.error()));
        // The second reply is appended directly after the first, with no separator.
        record.append(*more);
    }

    const std::string_view trimmed = trimSpace(record);
    // A reply that is only white space yields empty text with no footer.
    if (trimmed.empty()) return std::string();
    // The elapsed time comes from net::Clock, while the footer's WHEN comes from system_clock.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start);
    return fmt::format("{}\n\n% Query time: {} msec\n% WHEN: {}\n", trimmed, elapsed.count(),
                       footerTime(clock::toLocal(startTime)));
}

}  // namespace hostedby::whois

namespace hostedby {

Result<std::string> doWhoisIPSearchLine(const whois::Client& client, int attempts, std::string_view ipToWhois,
                                        std::string_view lineToSearch) {
    std::string record;
    // With attempts of zero or less no fetch is made and the result is empty text.
    for (int left = attempts; left > 0; --left) {
        auto fetched = client.fetchWhoisRecord(ipToWhois);
        if (fetched) {
            record = std::move(*fetched);
            break;
        }
        // The logged attempt number counts down, so three attempts log 3, 2 and 1.
        runlog::printf("Can't obtain a whois record for ip '{}' (attempt {}): {}", ipToWhois, left,
                       fetched.error().message());
        if (left == 1) {
            return fail(Error::wrap(fmt::format("can't obtain a whois record for ip '{}' (no attempts left)", ipToWhois),
                                    std::move(fetched.error())));
        }
    }
    // A record with no line holding the marker yields empty text.
    return std::string(whois::findLineWith(record, lineToSearch).value_or(std::string_view()));
}

}  // namespace hostedby
