// Drives the whois client's text handling with arbitrary bytes.
//
// The input is split at NUL bytes into: the address, the marker, and the
// replies of the root registry, of the server it names and of one referral.
// findReferral, findRefusal, blockOf, trimSpace and findLineWith are checked
// on each piece against what they promise; then a whole fetch runs over scripted streams that hand
// out the replies in order, and the record it assembles is checked: the
// servers asked are the ones the replies name, never more than three, and
// the record is the trimmed replies with the footer.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "addresscheck/whois/client.h"
#include "addresscheck/whois/data.h"
#include "require.h"

namespace {

using namespace hostedby;
using namespace hostedby::whois;

using fuzzing::require;

// The six characters std::isspace accepts in the "C" locale, tested byte by byte so the check does
// not depend on the locale.
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Checks findReferral on one reply: an empty host means no referral and must come with an empty
// port; otherwise the reply must hold one of data::referralKeys, and the host must be text of the
// reply, free of colons and line feeds and not starting with a slash.
void checkReferral(std::string_view reply) {
    const Server server = findReferral(reply);
    if (server.host.empty()) {
        require(server.port.empty(), "a port without a host");
        return;
    }
    bool anyKey = false;
    for (auto key : data::referralKeys) anyKey |= reply.find(key) != std::string_view::npos;
    require(anyKey, "a server named by a reply with no key");
    require(server.host.find(':') == std::string::npos && server.port.find(':') == std::string::npos,
            "a colon in the host or the port");
    require(server.host.find('\n') == std::string::npos && server.port.find('\n') == std::string::npos,
            "a line feed in the host or the port");
    // front() is only reached with a host that is not empty, as the empty case returned before.
    require(server.host.front() != '/', "a host that begins with a slash");
    require(reply.find(server.host) != std::string_view::npos, "a host that is not in the reply");
}

// trimSpace must return a view into the same buffer, so its start and end are compared as pointers
// with those of the text; trimming twice must change nothing and leave no ASCII white space at
// either end.
void checkTrim(std::string_view text) {
    const std::string_view trimmed = trimSpace(text);
    require(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
            "trimming left the text");
    require(trimSpace(trimmed) == trimmed, "trimming is not idempotent");
    require(trimmed.empty() || (!isAsciiSpace(trimmed.front()) && !isAsciiSpace(trimmed.back())),
            "ASCII white space left at an end");
}

// A refusal, when found, must be one whole line of the reply: it starts at the reply's start or
// just after a line feed, holds no line feed and holds the text of the row that matched.
void checkRefusal(std::string_view reply) {
    const auto refused = findRefusal(reply);
    if (!refused) return;
    const std::string_view line = refused->line;
    require(line.data() >= reply.data() && line.data() + line.size() <= reply.data() + reply.size(),
            "a refusing line outside the reply");
    // The byte before the line is read only when the line does not start the reply, so it lies
    // inside the reply.
    require(line.data() == reply.data() || line.data()[-1] == '\n', "a refusing line that starts inside a line");
    require(line.find('\n') == std::string_view::npos, "a refusing line that holds a line feed");
    require(line.find(refused->row->text) != std::string_view::npos, "a refusing line without its text");
}

// A parsed block must have two ends of one family, 4 bytes for IPv4 or 16 for IPv6, in order, and
// must contain both of them.
void checkBlock(std::string_view reply) {
    const auto block = blockOf(reply);
    if (!block) return;
    require(block->first.bytes.size() == block->last.bytes.size() &&
                (block->first.bytes.size() == 4 || block->first.bytes.size() == 16),
            "a block of mixed or unknown families");
    require(block->first <= block->last, "a block that ends before it begins");
    require(block->contains(block->first) && block->contains(block->last), "a block without its ends");
}

// Compares findLineWith with a plain reading; the two must give the very same view, by pointer and
// size, not just equal text. For record "a\nbXc" and marker "X" the lines are "a" and "bXc", so
// the view starts at offset 2 with size 3. An empty marker matches the first line, even an empty
// one.
void checkLine(std::string_view record, std::string_view marker) {
    const auto line = findLineWith(record, marker);
    // The plain reading: split at every line feed, take the first line that
    // holds the marker.
    std::optional<std::string_view> expected;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = record.find('\n', begin);
        const std::string_view l = record.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (l.find(marker) != std::string_view::npos) {
            expected = l;
            break;
        }
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    require(line.has_value() == expected.has_value(), "found a line where there is none, or missed one");
    if (line) require(line->data() == expected->data() && line->size() == expected->size(), "another line");
}

struct Scripted {
    std::vector<std::string> replies;
    // One "host port" string for each connection the client opens, in the order it opens them.
    std::vector<std::string> targets;
};

// A stream with a fixed reply: deadlines and writes do nothing, and readToEnd hands out the whole
// reply at once or fails.
class ReplyStream final : public Stream {
public:
    explicit ReplyStream(std::string reply) : _reply(std::move(reply)) {}
    void setWriteDeadline(net::Clock::time_point) override {}
    void setReadDeadline(net::Clock::time_point) override {}
    Status writeAll(std::string_view) override { return {}; }
    Status readToEnd(std::string& out, std::size_t limit) override {
        // The room left is the limit less what out already holds, clamped at zero; with limit 10,
        // 4 bytes held and a 7-byte reply the room is 6 and the read fails as tooLong.
        if (_reply.size() > limit - std::min(limit, out.size())) return fail("too long", ErrorCode::tooLong);
        out.append(_reply);
        return {};
    }

private:
    std::string _reply;
};

// Runs one fetch over scripted streams: an error must be one the client may give, and a record
// must come from the root, then the registry it names, then at most one further referral, and be
// the trimmed later replies followed by the footer.
void checkFetch(std::string_view address, std::string_view marker, const std::vector<std::string>& replies) {
    Scripted script;
    ClientConfig config;
    config.queryTimeout = std::chrono::seconds(2);
    config.rootHost = "root.test";
    config.arinHost = "arin.test";
    config.connect = [&](std::string_view host, std::string_view port) -> Result<std::unique_ptr<Stream>> {
        // The check comes before the push, so a fourth connection aborts before it could index
        // past the three replies.
        require(script.targets.size() < 3, "a fourth exchange");
        script.targets.push_back(std::string(host) + " " + std::string(port));
        return std::make_unique<ReplyStream>(replies[script.targets.size() - 1]);
    };
    Client client(config);
    auto record = client.fetchWhoisRecord(address);
    if (!record) {
        const std::string& m = record.error().message();
        const bool refused = record.error().has(ErrorCode::refused);
        const bool tooLong = record.error().has(ErrorCode::tooLong);
        require(m == "whois: domain is empty" || m.starts_with("whois: no whois server found for domain: ") ||
                    refused || tooLong,
                "an unexpected error");
        if (refused) {
            bool anyRefusal = false;
            for (const auto& reply : replies) anyRefusal |= findRefusal(reply).has_value();
            require(anyRefusal, "a refusal where no reply refuses");
        }
        // A tooLong error is only accepted when the three replies together are longer than
        // fetchBudget.
        if (tooLong) require(replies[0].size() + replies[1].size() + replies[2].size() > fetchBudget, "a budget overrun");
        return;
    }
    require(script.targets.size() >= 2, "a record from fewer than two exchanges");
    for (std::size_t i = 0; i < script.targets.size(); ++i) require(!findRefusal(replies[i]), "a refusal taken for an answer");
    const Server registry = findReferral(replies[0]);
    require(script.targets[0] == "root.test 43", "the root was not asked first on port 43");
    require(script.targets[1] == std::string(correctedHost(registry.host)) + " " + registry.port,
            "the registry asked is not the one the root named");
    // The root's reply is not part of the record; it only names the registry.
    std::string joined = replies[1];
    if (script.targets.size() == 3) {
        const Server next = findReferral(replies[1]);
        // A third exchange is only right when the registry's reply names a host other than the
        // registry the root named.
        require(!next.host.empty() && next.host != registry.host, "a referral followed that should not be");
        require(script.targets[2] == std::string(correctedHost(next.host)) + " " + next.port,
                "the referral asked is not the one named");
        joined += replies[2];
    }
    const std::string_view body = trimSpace(joined);
    if (body.empty()) {
        require(record->empty(), "an empty record with a footer");
        return;
    }
    // The footer: a blank line, a "% Query time: N msec" line, and a "% WHEN:" line with
    // three-letter day and month names, a two-digit day, a time of day, any text, a four-digit
    // year and a final line feed.
    static const std::regex footer(R"(\n\n% Query time: \d+ msec\n% WHEN: [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d [^\n]* \d{4}\n$)");
    require(record->starts_with(body), "the record does not begin with the trimmed replies");
    require(std::regex_match(record->substr(body.size()), footer), "a malformed footer");
    checkLine(*record, marker);
}

}  // namespace

// Splits the input at its first four NUL bytes into five parts; the fifth is everything after the
// fourth NUL, NULs included, and absent parts are empty, so "a\0b\0c" gives "a", "b", "c", "" and
// "". Every check runs on each part with the second part as marker, then the fetch uses them in
// order.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (parts.size() < 4) {
        const std::size_t end = input.find('\0', begin);
        if (end == std::string_view::npos) break;
        parts.emplace_back(input.substr(begin, end - begin));
        begin = end + 1;
    }
    parts.emplace_back(input.substr(std::min(begin, input.size())));
    while (parts.size() < 5) parts.emplace_back();

    for (const auto& part : parts) {
        checkReferral(part);
        checkRefusal(part);
        checkBlock(part);
        checkTrim(part);
        checkLine(part, parts[1]);
    }
    checkFetch(parts[0], parts[1], {parts[2], parts[3], parts[4]});
    return 0;
}
