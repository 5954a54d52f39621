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

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby::whois {

// A whois server named by a reply; both texts are empty when it names none.
struct Server {
    std::string host;
    std::string port;
    friend bool operator==(const Server&, const Server&) = default;
};

// The server that `reply` refers to. A referral value that runs to the end of
// the reply with no line feed after it still counts, up to the end.
Server findReferral(std::string_view reply);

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
    // would hold more than `limit` bytes.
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
};

// The most a server's reply may hold. Real records are a few KiB; past this
// the exchange fails as a read failure, so that a hostile server cannot make
// the process hold its flood (and ten searches run at once).
inline constexpr std::size_t maxReplySize = std::size_t{1} << 20;

class Client {
public:
    explicit Client(ClientConfig config) : _config(std::move(config)) {}

    // The record of an address: the reply of the address's server and of the
    // one server it refers to, trimmed, with the timing footer.
    Result<std::string> fetchWhoisRecord(std::string_view address) const;
    // One exchange: `query` sent to host:port, the reply read to its end.
    Result<std::string> queryWhoisServer(std::string_view query, std::string_view host,
                                         std::string_view port) const;

    const ClientConfig& config() const noexcept { return _config; }

private:
    ClientConfig _config;
};

// ---- Text rules of the client, exposed for tests and fuzzing.

// `text` without white space at both ends: ASCII blanks and controls
// (\t \n \v \f \r and blank) and the Unicode white-space characters in UTF-8.
std::string_view trimSpace(std::string_view text);
// The line sent for `query` to `host`.
std::string queryLine(std::string_view query, std::string_view host, std::string_view arinHost);
// The host to connect to for a host text named in a reply.
std::string_view correctedHost(std::string_view host);
// "Wed Dec 16 03:31:27 UTC 2026", in English whatever the locale.
std::string footerTime(const clock::LocalTime& when);
// The first line of `record` (split at line feeds only) that contains
// `marker`, unchanged; nullopt when none does.
std::optional<std::string_view> findLineWith(std::string_view record, std::string_view marker);

}  // namespace hostedby::whois

namespace hostedby {

// The first line of the address's whois record that holds `lineToSearch`, or
// an empty text when none does. The record is fetched with up to `attempts`
// attempts through `client`; each failed one is logged, and after the last
// the error is returned.
Result<std::string> doWhoisIPSearchLine(const whois::Client& client, int attempts, std::string_view ipToWhois,
                                        std::string_view lineToSearch);

}  // namespace hostedby
