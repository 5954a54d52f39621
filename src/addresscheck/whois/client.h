#pragma once

// The whois search for one address and the whois client under it.
//
// The client speaks the whois protocol over TCP port 43: one query line,
// answered by free text that ends when the server closes the connection. For
// an address it asks the root registry which server holds the address, asks
// that server, and follows at most one referral found in its reply. Every
// exchange opens and closes its own connection and is bounded by the query
// time-out counted from its own start, so a fetch lasts at most about three
// time-outs whatever the servers do.
//
// Registries limit how much one address may ask. A reply that refuses the
// query fails the exchange, and the server that sent it is left alone for a
// while (see ClientConfig::holdOff). With `reuse`, a run asks as little as it
// can: the line found in an address's record serves every later name on that
// address, and the server that the root names for a block of addresses
// serves every later address in the block.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "addresscheck/whois/data.h"
#include "addresscheck/whois/referral.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby::whois {

// One connection to a whois server as the client uses it. The socket layer
// provides the real one; tests and the fuzzer put scripted streams in its
// place. The connection is closed when the object goes away.
class Stream {
public:
    virtual ~Stream() = default;
    virtual void setWriteDeadline(net::Clock::time_point deadline) = 0;
    virtual void setReadDeadline(net::Clock::time_point deadline) = 0;
    virtual Status writeAll(std::string_view data) = 0;
    // Appends everything up to the peer's close to `out`; fails once `out`
    // would hold more than `limit` bytes, with ErrorCode::tooLong.
    virtual Status readToEnd(std::string& out, std::size_t limit) = 0;
};

// Opens a connection to host:port; the host is already corrected.
using Connector = std::function<Result<std::unique_ptr<Stream>>(std::string_view host, std::string_view port)>;

// Connections through the socket layer with `dialer`'s connect time-out.
Connector dialerConnector(net::Dialer dialer);

struct ClientConfig {
    // Budget of one exchange, from its start until the reply is complete.
    std::chrono::milliseconds queryTimeout{0};
    // The root registry's whois server, always asked on port 43.
    std::string rootHost;
    // ARIN's whois server, which wants its query line flagged.
    std::string arinHost;
    Connector connect;
    // How long a server that refused a query is left alone: until then a
    // query for it fails at once, without connecting; then one query goes
    // through, and a new refusal starts a new hold-off. Zero: not at all. A
    // denial of access holds the server off for the client's whole life,
    // whatever this says, since asking on is what makes it permanent.
    std::chrono::seconds holdOff{600};
    // Keep what the client learns for later searches: the line found in an
    // address's record (searches of the same address at the same time share
    // one fetch), and the server the root names for a block of addresses.
    // Off: every search asks the root and the registry anew.
    bool reuse = false;
    // The clock of the hold-offs; empty for the steady clock. Tests move it.
    std::function<net::Clock::time_point()> now;
};

// The most that the replies of one fetch may hold together. Real records are
// a few KiB; past this the exchange fails as a read failure, so that hostile
// servers cannot make the process hold their floods (and ten searches run at
// once). A reply is dropped once its referral is read, but still counts.
inline constexpr std::size_t fetchBudget = std::size_t{1} << 20;

// The replies of a fetch and the record they make, before the footer.
struct Fetched {
    std::string replies;      // the address's server's reply, then the referral's
    std::string_view record;  // `replies` trimmed
    std::chrono::system_clock::time_point start;
    std::chrono::milliseconds elapsed{0};
};

class Client {
public:
    explicit Client(ClientConfig config);

    // The record of an address: the reply of the address's server and of the
    // one server it refers to, trimmed, with the timing footer.
    Result<std::string> fetchWhoisRecord(std::string_view address) const;
    // The first line of the address's record that holds `marker`, or an
    // empty text when none does: one fetch, searched without a copy of the
    // record. With `reuse`, the line that an earlier fetch of the address
    // found, or the outcome of the fetch of it that is under way.
    Result<std::string> searchRecord(std::string_view address, std::string_view marker) const;
    // One exchange: `query` sent to host:port, the reply read to its end.
    Result<std::string> queryWhoisServer(std::string_view query, std::string_view host,
                                         std::string_view port) const;

    const ClientConfig& config() const noexcept { return _config; }

private:
    struct Memory;

    Result<Fetched> fetchReplies(std::string_view address) const;
    Result<std::string> searchFetched(std::string_view address, std::string_view marker) const;
    // Appends the reply to `out`, failing once the fetch's replies would
    // hold more than `left` bytes more.
    Status exchange(std::string_view query, std::string_view host, std::string_view port, std::string& out,
                    std::size_t left) const;

    ClientConfig _config;
    // Shared by the copies of the client: what a run learns.
    std::shared_ptr<Memory> _memory;
};

// ---- Text rules of the client, exposed for tests and fuzzing.

// The line sent for `query` to `host`.
std::string queryLine(std::string_view query, std::string_view host, std::string_view arinHost);
// The host to connect to for a host text named in a reply.
std::string_view correctedHost(std::string_view host);
// "Wed Dec 16 03:31:27 UTC 2026", in English whatever the locale.
std::string footerTime(const clock::LocalTime& when);
// The first line of `record` (split at line feeds only) that contains
// `marker`, unchanged; nullopt when none does.
std::optional<std::string_view> findLineWith(std::string_view record, std::string_view marker);

// The first line of `reply` that refuses the query (see data::refusals),
// with the row that it matches; nullopt for an answer.
struct Refused {
    const data::Refusal* row;
    std::string_view line;
};
std::optional<Refused> findRefusal(std::string_view reply);

}  // namespace hostedby::whois

namespace hostedby {

// The first line of the address's whois record that holds `lineToSearch`, or
// an empty text when none does. The record is searched with up to `attempts`
// attempts through `client` (Client::searchRecord); each failed one is
// logged, and after the last the error is returned.
Result<std::string> doWhoisIPSearchLine(const whois::Client& client, int attempts, std::string_view ipToWhois,
                                        std::string_view lineToSearch);

}  // namespace hostedby
