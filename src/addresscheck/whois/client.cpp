// The whois client: one fetch of an address's record, from the root registry
// through its referrals, and the search of that record for the marker.

#include "addresscheck/whois/client.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/whois/data.h"
#include "addresscheck/whois/memory.h"
#include "common/runlog.h"
#include "common/text.h"

namespace hostedby::whois {

namespace {

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What a fetch asks the servers for an address: no white space, no dots at
// its ends.
std::string_view queryText(std::string_view address) { return trimChar(trimSpace(address), '.'); }

bool isASNumber(std::string_view query) {
    if (query.size() < 3 || (query[0] != 'A' && query[0] != 'a') || (query[1] != 'S' && query[1] != 's')) return false;
    return std::all_of(query.begin() + 2, query.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

std::string queryLine(std::string_view query, std::string_view host, std::string_view arinHost) {
    if (host != arinHost) return std::string(query);
    return fmt::format("{}{}", isASNumber(query) ? data::arinASQuery : data::arinNetworkQuery, query);
}

std::string_view correctedHost(std::string_view host) {
    for (const auto& correction : data::hostCorrections) {
        if (host == correction.written) return correction.host;
    }
    return host;
}

std::string footerTime(const clock::LocalTime& when) {
    return fmt::format("{} {} {:02} {:02}:{:02}:{:02} {} {:04}", clock::weekdayAbbreviation(when.weekday),
                       clock::monthAbbreviation(when.month), when.day, when.hour, when.minute, when.second,
                       when.zoneAbbreviation, when.year);
}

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
        auto socket = dialer.dial(host, port);
        if (!socket) return fail(socket.error());
        return std::make_unique<SocketStream>(std::move(*socket));
    };
}

struct Client::Memory {
    Memory(std::chrono::seconds holdOff, HoldOffs::Now now) : holdOffs(holdOff, std::move(now)) {}
    HoldOffs holdOffs;
    Referrals referrals;
    FoundLines foundLines;
};

Client::Client(ClientConfig config) : _config(std::move(config)) {
    HoldOffs::Now now = _config.now;
    if (!now) now = [] { return net::Clock::now(); };
    _memory = std::make_shared<Memory>(_config.holdOff, std::move(now));
}

Status Client::exchange(std::string_view query, std::string_view host, std::string_view port, std::string& out,
                        std::size_t left) const {
    const auto start = net::Clock::now();
    // Both deadlines count from here, so time spent connecting is taken from
    // the same budget and one exchange never outlasts the query time-out.
    const auto deadline = start + _config.queryTimeout;
    std::string line = queryLine(query, host, _config.arinHost);
    line.append("\r\n");

    const std::string_view connectHost = correctedHost(host);
    const std::string server = net::joinHostPort(connectHost, port);
    // Host and port may come from a referral: remote text.
    const std::string shown = text::terminalSafe(server);
    auto ticket = _memory->holdOffs.ask(server, shown);
    if (!ticket) return fail(std::move(ticket.error()));

    if (!_config.connect) return fail("whois: connect to whois server failed: no connector configured");
    auto stream = _config.connect(connectHost, port);
    if (!stream) return fail(Error::wrap("whois: connect to whois server failed", std::move(stream.error())));
    Stream& connection = **stream;

    connection.setWriteDeadline(deadline);
    if (auto sent = connection.writeAll(line); !sent) {
        return fail(Error::wrap("whois: send to whois server failed", std::move(sent.error())));
    }
    connection.setReadDeadline(deadline);
    // The reply is read into room for all that the budget leaves, taken
    // once: address space, not memory, until the bytes arrive, and a long
    // reply is never copied to a larger buffer (which for a moment holds it
    // twice over).
    const std::size_t before = out.size();
    out.reserve(before + left);
    if (auto read = connection.readToEnd(out, before + left); !read) {
        // Past the budget the reply is cut off like a flood, whichever of
        // the fetch's replies it is; when earlier replies used part of it,
        // the text says so.
        if (read.error().has(ErrorCode::tooLong) && left < fetchBudget) {
            read = fail(fmt::format("replies longer than {} bytes in all", fetchBudget), ErrorCode::tooLong);
        }
        return fail(Error::wrap("whois: read from whois server failed", std::move(read.error())));
    }
    if (const auto refused = findRefusal(std::string_view(out).substr(before))) {
        ticket->refused(refused->row->hold);
        return fail(fmt::format("whois: {} refused the query: {}", shown,
                                text::terminalSafe(trimSpace(refused->line))),
                    ErrorCode::refused);
    }
    return {};
}

Result<std::string> Client::queryWhoisServer(std::string_view query, std::string_view host,
                                             std::string_view port) const {
    std::string reply;
    if (auto asked = exchange(query, host, port, reply, fetchBudget); !asked) return fail(std::move(asked.error()));
    return reply;
}

Result<Fetched> Client::fetchReplies(std::string_view address) const {
    Fetched fetched;
    fetched.start = std::chrono::system_clock::now();
    const auto start = net::Clock::now();

    const std::string_view query = queryText(address);
    if (query.empty()) return fail("whois: domain is empty");

    // One budget for all the replies of the fetch.
    std::size_t left = fetchBudget;
    std::optional<Server> server;
    if (_config.reuse) server = _memory->referrals.find(query);
    if (!server) {
        std::string rootReply;
        if (auto asked = exchange(query, _config.rootHost, data::rootPort, rootReply, left); !asked) {
            return fail(Error::wrap("whois: query for whois server failed", std::move(asked.error())));
        }
        server = findReferral(rootReply);
        if (server->host.empty()) {
            Error notFound("whois: no whois server found for domain");
            return fail(Error(fmt::format("{}: {}", notFound.message(), query), std::move(notFound)));
        }
        if (_config.reuse) _memory->referrals.learn(query, rootReply, *server);
        left -= rootReply.size();
    }  // The root's reply is dropped here: its referral is all it gave.

    std::string& replies = fetched.replies;
    if (auto asked = exchange(query, server->host, server->port, replies, left); !asked) {
        return fail(std::move(asked.error()));
    }
    left -= replies.size();

    // One referral further at most, and never back to the host just asked,
    // whatever port it names.
    const Server next = findReferral(replies);
    if (!next.host.empty() && next.host != server->host) {
        if (auto asked = exchange(query, next.host, next.port, replies, left); !asked) {
            return fail(std::move(asked.error()));
        }
    }
    fetched.record = trimSpace(replies);
    fetched.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start);
    return fetched;
}

namespace {

std::string footer(const Fetched& fetched) {
    return fmt::format("% Query time: {} msec\n% WHEN: {}\n", fetched.elapsed.count(),
                       footerTime(clock::toLocal(fetched.start)));
}

}  // namespace

Result<std::string> Client::fetchWhoisRecord(std::string_view address) const {
    auto fetched = fetchReplies(address);
    if (!fetched) return fail(std::move(fetched.error()));
    if (fetched->record.empty()) return std::string();
    return fmt::format("{}\n\n{}", fetched->record, footer(*fetched));
}

Result<std::string> Client::searchFetched(std::string_view address, std::string_view marker) const {
    auto fetched = fetchReplies(address);
    if (!fetched) return fail(std::move(fetched.error()));
    // The record is searched where it lies, then its footer on its own: the
    // lines are those of the record with the footer appended (the blank line
    // between them holds a marker only when the marker is empty, and then
    // the record's first line holds it already), without a copy of the
    // record to hold them.
    if (auto line = findLineWith(fetched->record, marker)) return std::string(*line);
    if (fetched->record.empty()) return std::string();
    return std::string(findLineWith(footer(*fetched), marker).value_or(std::string_view()));
}

Result<std::string> Client::searchRecord(std::string_view address, std::string_view marker) const {
    if (!_config.reuse) return searchFetched(address, marker);
    return _memory->foundLines.find(queryText(address), marker, [&] { return searchFetched(address, marker); });
}

std::optional<Refused> findRefusal(std::string_view reply) {
    std::size_t begin = 0;
    while (begin < reply.size()) {
        std::size_t end = reply.find('\n', begin);
        if (end == std::string_view::npos) end = reply.size();
        const std::string_view line = reply.substr(begin, end - begin);
        for (const auto& row : data::refusals) {
            std::string_view rest = line;
            if (row.place == data::RefusalPlace::afterComment) {
                while (!rest.empty() && (rest.front() == '%' || rest.front() == '#' || rest.front() == ' ' ||
                                         rest.front() == '\t')) {
                    rest.remove_prefix(1);
                }
            }
            if (!rest.starts_with(row.text)) continue;
            const std::string_view after = rest.substr(row.text.size());
            const bool whole = after.empty() || !isAsciiAlnum(after.front());
            if (whole) return Refused{&row, line};
        }
        begin = end + 1;
    }
    return std::nullopt;
}


}  // namespace hostedby::whois

namespace hostedby {

Result<std::string> doWhoisIPSearchLine(const whois::Client& client, int attempts, std::string_view ipToWhois,
                                        std::string_view lineToSearch) {
    for (int left = attempts; left > 0; --left) {
        auto line = client.searchRecord(ipToWhois, lineToSearch);
        if (line) return line;
        runlog::printf("Can't obtain a whois record for ip '{}' (attempt {}): {}", ipToWhois, left,
                       line.error().message());
        if (left == 1) {
            return fail(Error::wrap(fmt::format("can't obtain a whois record for ip '{}' (no attempts left)", ipToWhois),
                                    std::move(line.error())));
        }
    }
    return std::string();
}

}  // namespace hostedby
