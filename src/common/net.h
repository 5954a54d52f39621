#pragma once

// A small socket layer: IP addresses and their text (ipaddress.cpp), name
// resolution through the operating system with a time limit (resolve.cpp),
// TCP connects with a time-out, and reads and writes bounded by deadlines
// (socket.cpp). Everything OS-specific stays behind these functions, and the
// few OS calls under them in netos.h, which a Windows build swaps alone.
//
// Error texts follow the usual network-layer shape: the operation, the
// protocol, the address and the reason, e.g.
//   "dial tcp 127.0.0.1:43: connect: connection refused"
//   "read tcp 127.0.0.1:50312->127.0.0.1:43: i/o timeout"
//   "dial tcp: lookup whois.example: Name or service not known"
// A passed deadline or connect time-out always reads "i/o timeout" and
// carries ErrorCode::timeout. Host and port texts in error texts are written
// terminal-safe (see common/text.h): whois referrals name them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hostedby::net {

using Clock = std::chrono::steady_clock;

// One IPv4 or IPv6 address: 4 or 16 bytes in network order.
struct IPAddress {
    std::vector<std::uint8_t> bytes;

    bool isV4() const noexcept { return bytes.size() == 4; }
    // Address text: dotted decimal, or RFC 5952 for IPv6 (brackets not added;
    // IPv4-mapped as ::ffff:a.b.c.d). Empty for any other length.
    std::string text() const;
    friend auto operator<=>(const IPAddress&, const IPAddress&) = default;
};

// Text forms of address bytes, shared by everything that prints an address:
// four bytes in dotted decimal; sixteen in RFC 5952 form (lower-case groups
// without leading zeros, the first of the longest runs of two or more zero
// groups written "::"), with no special form for IPv4-mapped addresses.
std::string dottedDecimalText(std::span<const std::uint8_t> four);
std::string ipv6GroupsText(std::span<const std::uint8_t> sixteen);
// Sixteen bytes holding ::ffff:a.b.c.d.
bool isIPv4Mapped(std::span<const std::uint8_t> sixteen);

// Parses an IPv4 or IPv6 literal (no brackets, no zone); nullopt otherwise.
std::optional<IPAddress> parseIP(std::string_view text);

// The order in which a server's addresses are tried: IPv4 before IPv6, and
// ascending within each family, so that every try goes the same way.
void orderForDialing(std::vector<IPAddress>& addresses);

// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, std::string_view port);

// Resolves `host` through the operating system, both families, within
// `timeout` (zero means no limit of our own). The addresses come back in the
// system's order, duplicates removed. A host that is an IP literal comes back
// as itself without asking the system. Errors read "lookup HOST: <reason>";
// when the limit passes first, "lookup HOST: i/o timeout" (ErrorCode::timeout)
// and the system's lookup finishes on its own in the background.
Result<std::vector<IPAddress>> resolveHost(std::string_view host, std::chrono::milliseconds timeout);

// A connected TCP socket, closed when the object goes away.
class Socket {
public:
    Socket() = default;
    explicit Socket(std::intptr_t handle) : _handle(handle) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    bool valid() const noexcept { return _handle >= 0; }
    std::intptr_t handle() const noexcept { return _handle; }
    // Hands the OS handle over to someone else (e.g. an HTTP library), who
    // then closes it.
    std::intptr_t release() noexcept;
    void close() noexcept;

    // Deadlines for later reads and writes; nullopt means none.
    void setReadDeadline(std::optional<Clock::time_point> deadline) { _readDeadline = deadline; }
    void setWriteDeadline(std::optional<Clock::time_point> deadline) { _writeDeadline = deadline; }

    // Writes all of `data` before the write deadline.
    Status writeAll(std::string_view data);
    // Reads exactly `out.size()` bytes before the read deadline; a peer that
    // closes the connection first fails the read ("unexpected EOF").
    Status readFull(std::span<char> out);
    // Waits until the socket can be read (or written) or its read (write)
    // deadline passes, for callers that drive the socket themselves (a TLS
    // library); the error reads as that of a read (write) that timed out.
    Status waitReadable() const;
    Status waitWritable() const;
    // The error of a read (write) whose deadline has passed, for callers
    // that read (write) in a loop of their own while bytes keep coming;
    // nothing while time is left or without a deadline.
    Status readTimeLeft() const;
    Status writeTimeLeft() const;
    // Reads until the peer closes the connection, appending to `out`, before
    // the read deadline. More than `limit` bytes in `out` fail the read with
    // "reply longer than LIMIT bytes", so a peer cannot make the process hold
    // more than that (ErrorCode::tooLong). On failure `out` holds what was
    // read so far.
    Status readToEnd(std::string& out, std::size_t limit = SIZE_MAX);

    // "127.0.0.1:50312" and "127.0.0.1:43", for error texts.
    std::string localText() const;
    std::string remoteText() const;

private:
    friend Result<Socket> connectTo(const IPAddress&, std::uint16_t, std::chrono::milliseconds);

    std::intptr_t _handle = -1;
    std::optional<Clock::time_point> _readDeadline;
    std::optional<Clock::time_point> _writeDeadline;
    // Both ends as text, noted at connect time (empty: ask the system).
    std::string _local;
    std::string _remote;
};

// Connects to one address within `timeout` (zero: the platform's default).
Result<Socket> connectTo(const IPAddress& address, std::uint16_t port, std::chrono::milliseconds timeout);

// What trying a server's addresses in turn ended with when none connected:
// the one try's failure as it is, or the texts of all, one per line, in the
// order tried (a time-out when any timed out); "i/o timeout" (a time-out)
// when the deadline passed before any try.
Error failedTries(std::vector<Error> failures);

// A UDP socket for the exchanges with one server, connected to it: the
// system then drops datagrams from other sources and reports an unreachable
// port at once. Each socket gets a port of its own from the system. Errors
// read "dial udp 127.0.0.1:53: ...", "write udp A->B: ...", "read udp A->B:
// ..."; a passed deadline "i/o timeout" with ErrorCode::timeout.
class DatagramSocket {
public:
    DatagramSocket() = default;
    DatagramSocket(DatagramSocket&& other) noexcept;
    DatagramSocket& operator=(DatagramSocket&& other) noexcept;
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;
    ~DatagramSocket();

    static Result<DatagramSocket> open(const IPAddress& server, std::uint16_t port);

    Status send(std::string_view datagram, Clock::time_point deadline);

    struct Datagram {
        std::string bytes;
        IPAddress source;
        std::uint16_t sourcePort = 0;
    };
    // The next datagram that arrives before `deadline`, with its source.
    Result<Datagram> receive(Clock::time_point deadline);

    // For a caller that runs a protocol of its own over the socket (QUIC):
    // the next datagram that is waiting already, into `buffer` (a longer one
    // is cut to its size); nothing when none waits. Only the server's come
    // (the socket is connected to it). An ICMP "port unreachable" for an
    // earlier datagram fails it at once ("read udp A->B: read: connection
    // refused").
    Result<std::optional<std::size_t>> receiveWaiting(std::span<std::uint8_t> buffer);
    // Waits until a datagram (or an error) waits or `deadline` passes; then
    // "read udp A->B: i/o timeout" (ErrorCode::timeout).
    Status waitReadable(Clock::time_point deadline);

    // "127.0.0.1:50312" and "127.0.0.1:53", for error texts.
    const std::string& localText() const { return _local; }
    const std::string& remoteText() const { return _remote; }
    // Both ends as address and port.
    const IPAddress& localAddress() const { return _localAddress; }
    std::uint16_t localPort() const { return _localPort; }
    const IPAddress& remoteAddress() const { return _remoteAddress; }
    std::uint16_t remotePort() const { return _remotePort; }

private:
    void close() noexcept;

    std::intptr_t _handle = -1;
    std::string _local;
    std::string _remote;
    IPAddress _localAddress;
    std::uint16_t _localPort = 0;
    IPAddress _remoteAddress;
    std::uint16_t _remotePort = 0;
};

// A TCP connector: a connect time-out that covers name resolution and the
// connection together, and nothing else. Several addresses of one host are
// tried in the system's order until one connects, within the one budget.
struct Dialer {
    std::chrono::milliseconds connectTimeout{0};

    Result<Socket> dial(std::string_view host, std::string_view port) const;
};

// Call once at start-up: a peer that goes away must not kill the process
// (SIGPIPE on POSIX); on Windows this also starts the socket library.
void initNetworking();

}  // namespace hostedby::net
