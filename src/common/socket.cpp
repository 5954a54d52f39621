// Sockets with deadlines: TCP connections and UDP exchanges whose every read
// and write is bounded by a deadline, and the dialer that resolves a host and
// connects within one time-out.

#include "common/net.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/netos.h"
#include "common/text.h"

namespace hostedby::net {

namespace {

// comes before it; -1 without a deadline, 0 once it has passed.
int pollWait(std::optional<Clock::time_point> deadline) {
    // With no deadline poll is told to wait for as long as it takes.
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, not down: with 0.4 ms left, truncation would give 0, which waitFor takes as a
    // timeout while time still remains; ceil gives 1. Clamped because poll takes an int, and a
    // deadline 30 days off (2,592,000,000 ms) would not fit in one.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Why a wait for a socket gave up, in the words of the error that ends the
// operation; nothing when the socket is ready.
struct WaitFailure {
    // The text that callers put after their "read tcp A->B: " style prefix.
    std::string reason;
    // timeout only when the deadline passed; a failed poll keeps none, so isTimeout() tells the
    // two apart.
    ErrorCode code = ErrorCode::none;
};

// Loops so that a poll cut short by a signal is retried with a wait worked out afresh from the
// same deadline, so interruptions never lengthen the total wait.
std::optional<WaitFailure> waitFor(std::intptr_t handle, short events, std::optional<Clock::time_point> deadline) {
    for (;;) {
        const int ms = pollWait(deadline);
        // Checked before every poll, so a deadline already spent fails at once without polling.
        if (ms == 0) return WaitFailure{"i/o timeout", ErrorCode::timeout};
        // A result of 0 (poll ran out of time) falls through and loops; the next pollWait then
        // returns 0 and the timeout failure is built above.
        const int n = pollOne(handle, events, ms);
        if (n > 0) return std::nullopt;
        if (n < 0) {
            const int e = lastError();
            if (interrupted(e)) continue;
            return WaitFailure{"poll: " + causeText(e)};
        }
    }
}

// The port is converted from network byte order. For any family but IPv4 and IPv6 it returns false
// and leaves `ip` and `port` as they were.
bool fromSockaddr(const sockaddr_storage& ss, IPAddress& ip, std::uint16_t& port) {
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
        ip.bytes.assign(b, b + 4);
        port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
        ip.bytes.assign(b, b + 16);
        port = ntohs(sin6->sin6_port);
    } else {
        return false;
    }
    return true;
}

// "?" stands in error texts for an address of unknown family.
std::string sockaddrText(const sockaddr_storage& ss) {
    IPAddress ip;
    std::uint16_t port = 0;
    if (!fromSockaddr(ss, ip, port)) return "?";
    return joinHostPort(ip.text(), std::to_string(port));
}

// Zeroed first so fields not set below (IPv6 flow info and scope) are zero. Any address not 4
// bytes long is taken as 16; connectTo and open refuse other lengths before calling this. The
// length returned is what connect needs.
socklen_type toSockaddr(const IPAddress& address, std::uint16_t port, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (address.bytes.size() == 4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

// Decimal digits only: "53" gives 53, while "", "+53", "53a" and "70000" fail, and a text over
// five characters is refused before parsing. "00053" fits in five and is accepted. A service name
// fails, and dial reports it as an unknown port.
bool parsePort(std::string_view text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

// ---- Sockets.

Socket::Socket(Socket&& other) noexcept
    : _handle(std::exchange(other._handle, -1)),
      _readDeadline(other._readDeadline),
      _writeDeadline(other._writeDeadline),
      _local(std::move(other._local)),
      _remote(std::move(other._remote)) {}

// The self-move check keeps close() from shutting the very handle this object would then keep.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        _handle = std::exchange(other._handle, -1);
        _readDeadline = other._readDeadline;
        _writeDeadline = other._writeDeadline;
        _local = std::move(other._local);
        _remote = std::move(other._remote);
    }
    return *this;
}

Socket::~Socket() { close(); }

// The caller owns the handle from here on; the destructor then closes nothing.
std::intptr_t Socket::release() noexcept { return std::exchange(_handle, -1); }

void Socket::close() noexcept {
    // Set to -1 before closing, so a second close() or the destructor does nothing.
    if (_handle >= 0) closeHandle(std::exchange(_handle, -1));
}

// The text kept by connectTo wins; without it the system is asked on every call. A closed socket
// with nothing kept gives an empty string.
std::string Socket::localText() const {
    if (!_local.empty() || _handle < 0) return _local;
    sockaddr_storage ss{};
    socklen_type len = sizeof ss;
    if (::getsockname(static_cast<native_socket>(_handle), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return sockaddrText(ss);
}

// Same order as localText(); after a reset getpeername fails and "?" results, which is why
// connectTo keeps the text.
std::string Socket::remoteText() const {
    if (!_remote.empty() || _handle < 0) return _remote;
    sockaddr_storage ss{};
    socklen_type len = sizeof ss;
    if (::getpeername(static_cast<native_socket>(_handle), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return sockaddrText(ss);
}

// Sends until every byte is taken: a partial send drops what went and loops on the rest.
Status Socket::writeAll(std::string_view data) {
    auto failure = [&](std::string reason, ErrorCode code = ErrorCode::none) {
        return fail(fmt::format("write tcp {}->{}: {}", localText(), remoteText(), reason), code);
    };
    if (_handle < 0) return failure("use of closed network connection");
    while (!data.empty()) {
        // A deadline that has passed fails the write even when the socket
        // could take the bytes, so a spent budget is never stretched.
        if (_writeDeadline && Clock::now() >= *_writeDeadline) return failure("i/o timeout", ErrorCode::timeout);
        // send takes an int length, so a larger view goes in INT_MAX-sized pieces.
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        const auto n = ::send(static_cast<native_socket>(_handle), data.data(), chunk, sendFlags);
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) return failure("write: " + causeText(e));
        // Would-block means the socket's buffer is full: wait for room within the deadline, then
        // send again.
        if (auto stop = waitFor(_handle, POLLOUT, _writeDeadline)) return failure(stop->reason, stop->code);
    }
    return {};
}

// Succeeds only once `out` is completely filled; bytes read before a failure stay in `out`, but
// the call fails.
Status Socket::readFull(std::span<char> out) {
    auto failure = [&](std::string reason, ErrorCode code = ErrorCode::none) {
        return fail(fmt::format("read tcp {}->{}: {}", localText(), remoteText(), reason), code);
    };
    if (_handle < 0) return failure("use of closed network connection");
    std::size_t got = 0;
    while (got < out.size()) {
        if (_readDeadline && Clock::now() >= *_readDeadline) return failure("i/o timeout", ErrorCode::timeout);
        const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - got, INT_MAX));
        const auto n = ::recv(static_cast<native_socket>(_handle), out.data() + got, chunk, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // The peer closed before `out` was full.
        if (n == 0) return failure("unexpected EOF");
        const int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) return failure("read: " + causeText(e));
        if (auto stop = waitFor(_handle, POLLIN, _readDeadline)) return failure(stop->reason, stop->code);
    }
    return {};
}

// Only waits; nothing is read, so the data stays for the next read.
Status Socket::waitReadable() const {
    if (auto stop = waitFor(_handle, POLLIN, _readDeadline)) {
        return fail(fmt::format("read tcp {}->{}: {}", localText(), remoteText(), stop->reason), stop->code);
    }
    return {};
}

Status Socket::waitWritable() const {
    if (auto stop = waitFor(_handle, POLLOUT, _writeDeadline)) {
        return fail(fmt::format("write tcp {}->{}: {}", localText(), remoteText(), stop->reason), stop->code);
    }
    return {};
}

// Looks at the clock only, not at the socket; with no read deadline it always succeeds.
Status Socket::readTimeLeft() const {
    if (_readDeadline && Clock::now() >= *_readDeadline) {
        return fail(fmt::format("read tcp {}->{}: i/o timeout", localText(), remoteText()), ErrorCode::timeout);
    }
    return {};
}

Status Socket::writeTimeLeft() const {
    if (_writeDeadline && Clock::now() >= *_writeDeadline) {
        return fail(fmt::format("write tcp {}->{}: i/o timeout", localText(), remoteText()), ErrorCode::timeout);
    }
    return {};
}

// Reads until the peer closes, appending to `out`; recv returning 0 is the success. `limit` counts
// bytes already in `out` as well as new ones.
Status Socket::readToEnd(std::string& out, std::size_t limit) {
    auto failure = [&](std::string reason, ErrorCode code = ErrorCode::none) {
        return fail(fmt::format("read tcp {}->{}: {}", localText(), remoteText(), reason), code);
    };
    if (_handle < 0) return failure("use of closed network connection");
    // Chunks are appended to the caller's string, which grows geometrically,
    // so a long reply costs linear time whatever the size of each read; but
    // never past the limit, so that a reply that fills it is not held in
    // twice the memory.
    std::array<char, 32 * 1024> buffer;
    for (;;) {
        if (_readDeadline && Clock::now() >= *_readDeadline) return failure("i/o timeout", ErrorCode::timeout);
        const auto n = ::recv(static_cast<native_socket>(_handle), buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n > 0) {
            // The room left is limit minus out.size(), held at zero by min. Example: limit 100,
            // out 90 bytes, a chunk of 20: room 10, so tooLong; a chunk of 10 fits exactly.
            if (static_cast<std::size_t>(n) > limit - std::min(limit, out.size())) {
                return fail(fmt::format("reply longer than {} bytes", limit), ErrorCode::tooLong);
            }
            const std::size_t wanted = out.size() + static_cast<std::size_t>(n);
            // Example: capacity 64 KiB, 60 KiB held, an 8 KiB chunk: wanted 68 KiB, so 128 KiB is
            // reserved, unless the limit is lower, in which case only the limit is reserved.
            if (wanted > out.capacity()) out.reserve(std::min(limit, std::max(wanted, 2 * out.capacity())));
            out.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return {};
        const int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) return failure("read: " + causeText(e));
        if (auto stop = waitFor(_handle, POLLIN, _readDeadline)) return failure(stop->reason, stop->code);
    }
}

// Joins the errors of several tried addresses, one per line, with the timeout code when any of
// them timed out. A single error passes through unchanged; an empty list counts as a timeout.
Error failedTries(std::vector<Error> failures) {
    if (failures.empty()) return Error("i/o timeout", ErrorCode::timeout);
    if (failures.size() == 1) return std::move(failures.front());
    std::string joined;
    bool anyTimedOut = false;
    for (const auto& f : failures) {
        if (!joined.empty()) joined.push_back('\n');
        joined += f.message();
        anyTimedOut = anyTimedOut || f.isTimeout();
    }
    return Error(std::move(joined), anyTimedOut ? ErrorCode::timeout : ErrorCode::none);
}

// A timeout of zero or less sets no deadline: the connect then waits for as long as the system
// does.
Result<Socket> connectTo(const IPAddress& address, std::uint16_t port, std::chrono::milliseconds timeout) {
    const std::string target = joinHostPort(address.text(), std::to_string(port));
    auto failure = [&](std::string reason, ErrorCode code = ErrorCode::none) {
        return fail(fmt::format("dial tcp {}: {}", target, reason), code);
    };
    // Refused before toSockaddr, which would copy 16 bytes from an address of any length not 4.
    if (!address.isV4() && address.bytes.size() != 16) return failure("address of unknown length");
    std::optional<Clock::time_point> deadline;
    if (timeout > std::chrono::milliseconds::zero()) deadline = Clock::now() + timeout;

    sockaddr_storage ss{};
    const socklen_type len = toSockaddr(address, port, ss);
    const std::intptr_t handle = openSocket(address.isV4() ? AF_INET : AF_INET6);
    if (handle < 0) return failure("socket: " + causeText(lastError()));
    // Wrapped at once, so every failure return below closes the handle.
    Socket socket(handle);

    // A pending connect is waited on for writability, then SO_ERROR gives the outcome, since a
    // connect that failed also reports the socket writable.
    if (::connect(static_cast<native_socket>(handle), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        const int e = lastError();
        if (!connectPending(e)) return failure("connect: " + causeText(e));
        if (auto stop = waitFor(handle, POLLOUT, deadline)) return failure(stop->reason, stop->code);
        int soError = 0;
        socklen_type soLen = sizeof soError;
        if (::getsockopt(static_cast<native_socket>(handle), SOL_SOCKET, SO_ERROR,
                         reinterpret_cast<char*>(&soError), &soLen) != 0) {
            // When getsockopt itself fails, its error is reported as the connect failure.
            soError = lastError();
        }
        if (soError != 0) return failure("connect: " + causeText(soError));
    }
    // Kept now: after a reset the system no longer tells the peer's address,
    // and error texts still need it.
    socket._remote = target;
    // _local is still empty here, so this asks getsockname and keeps the result.
    socket._local = socket.localText();
    return socket;
}

// ---- Datagrams.

DatagramSocket::DatagramSocket(DatagramSocket&& other) noexcept
    : _handle(std::exchange(other._handle, -1)),
      _local(std::move(other._local)),
      _remote(std::move(other._remote)),
      _localAddress(std::move(other._localAddress)),
      _localPort(other._localPort),
      _remoteAddress(std::move(other._remoteAddress)),
      _remotePort(other._remotePort) {}

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& other) noexcept {
    if (this != &other) {
        close();
        _handle = std::exchange(other._handle, -1);
        _local = std::move(other._local);
        _remote = std::move(other._remote);
        _localAddress = std::move(other._localAddress);
        _localPort = other._localPort;
        _remoteAddress = std::move(other._remoteAddress);
        _remotePort = other._remotePort;
    }
    return *this;
}

DatagramSocket::~DatagramSocket() { close(); }

void DatagramSocket::close() noexcept {
    if (_handle >= 0) closeHandle(std::exchange(_handle, -1));
}

// A UDP connect only fixes the peer: send and recv need no address afterwards, and the system
// passes on datagrams from that peer alone. Nothing here waits.
Result<DatagramSocket> DatagramSocket::open(const IPAddress& server, std::uint16_t port) {
    const std::string target = joinHostPort(server.text(), std::to_string(port));
    auto failure = [&](std::string reason) { return fail(fmt::format("dial udp {}: {}", target, reason)); };
    if (!server.isV4() && server.bytes.size() != 16) return failure("address of unknown length");
    sockaddr_storage ss{};
    const socklen_type len = toSockaddr(server, port, ss);
    DatagramSocket socket;
    socket._handle = openSocket(server.isV4() ? AF_INET : AF_INET6, SOCK_DGRAM);
    if (socket._handle < 0) return failure("socket: " + causeText(lastError()));
    if (::connect(static_cast<native_socket>(socket._handle), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        return failure("connect: " + causeText(lastError()));
    }
    socket._remote = target;
    socket._remoteAddress = server;
    socket._remotePort = port;
    sockaddr_storage local{};
    socklen_type localLength = sizeof local;
    // The local port is known only after connect, when the system has chosen it; it goes into
    // every error text.
    if (::getsockname(static_cast<native_socket>(socket._handle), reinterpret_cast<sockaddr*>(&local), &localLength) !=
            0 ||
        !fromSockaddr(local, socket._localAddress, socket._localPort)) {
        return failure("getsockname: " + causeText(lastError()));
    }
    socket._local = joinHostPort(socket._localAddress.text(), std::to_string(socket._localPort));
    return socket;
}

// Each send is one whole datagram; a would-block answer waits for room until the deadline, then
// the same datagram is sent again.
Status DatagramSocket::send(std::string_view datagram, Clock::time_point deadline) {
    auto failure = [&](std::string reason, ErrorCode code = ErrorCode::none) {
        return fail(fmt::format("write udp {}->{}: {}", _local, _remote, reason), code);
    };
    if (_handle < 0) return failure("use of closed network connection");
    for (;;) {
        const auto n = ::send(static_cast<native_socket>(_handle), datagram.data(), static_cast<int>(datagram.size()),
                              sendFlags);
        if (n >= 0) return {};
        const int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) return failure("write: " + datagramCauseText(e));
        if (auto stop = waitFor(_handle, POLLOUT, deadline)) return failure(stop->reason, stop->code);
    }
}

// Returns the first datagram that arrives; its source is left empty when the sender's family is
// not IPv4 or IPv6.
Result<DatagramSocket::Datagram> DatagramSocket::receive(Clock::time_point deadline) {
    auto failure = [&](std::string reason, ErrorCode code = ErrorCode::none) {
        return fail(fmt::format("read udp {}->{}: {}", _local, _remote, reason), code);
    };
    if (_handle < 0) return failure("use of closed network connection");
    // The largest datagram there is: a DNS answer is never cut by our buffer.
    std::string buffer(65535, '\0');
    for (;;) {
        if (Clock::now() >= deadline) return failure("i/o timeout", ErrorCode::timeout);
        sockaddr_storage from{};
        socklen_type fromLength = sizeof from;
        const auto n = ::recvfrom(static_cast<native_socket>(_handle), buffer.data(), static_cast<int>(buffer.size()), 0,
                                  reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n >= 0) {
            Datagram d;
            // Trimmed to the datagram and moved out, so each call allocates a fresh 65535-byte
            // buffer.
            buffer.resize(static_cast<std::size_t>(n));
            d.bytes = std::move(buffer);
            if (!fromSockaddr(from, d.source, d.sourcePort)) d.source = IPAddress{};
            return d;
        }
        const int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) return failure("read: " + datagramCauseText(e));
        if (auto stop = waitFor(_handle, POLLIN, deadline)) return failure(stop->reason, stop->code);
    }
}

// Never waits: no value when nothing is queued, the byte count when a datagram was read, and
// buffer.size() when the system reports the datagram too long for `buffer`.
Result<std::optional<std::size_t>> DatagramSocket::receiveWaiting(std::span<std::uint8_t> buffer) {
    auto failure = [&](std::string reason) {
        return fail(fmt::format("read udp {}->{}: {}", _local, _remote, reason));
    };
    if (_handle < 0) return failure("use of closed network connection");
    for (;;) {
        const auto n = ::recv(static_cast<native_socket>(_handle), reinterpret_cast<char*>(buffer.data()),
                              static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), 0);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        const int e = lastError();
        if (interrupted(e)) continue;
        if (wouldBlock(e)) return std::optional<std::size_t>();
        if (datagramTooLong(e)) return std::optional<std::size_t>(buffer.size());
        return failure("read: " + datagramCauseText(e));
    }
}

Status DatagramSocket::waitReadable(Clock::time_point deadline) {
    if (_handle < 0) return fail(fmt::format("read udp {}->{}: use of closed network connection", _local, _remote));
    if (auto stop = waitFor(_handle, POLLIN, deadline)) {
        return fail(fmt::format("read udp {}->{}: {}", _local, _remote, stop->reason), stop->code);
    }
    return {};
}

// Resolves `host`, then tries each address in the order resolveHost gives them and returns the
// first socket that connects; when none does, the first address's error is the one reported.
Result<Socket> Dialer::dial(std::string_view host, std::string_view port) const {
    std::uint16_t portNumber = 0;
    if (!parsePort(port, portNumber)) {
        return fail(fmt::format("dial tcp: lookup tcp/{}: unknown port", text::terminalSafe(port)));
    }

    std::optional<Clock::time_point> deadline;
    if (connectTimeout > std::chrono::milliseconds::zero()) deadline = Clock::now() + connectTimeout;
    // Called only when `deadline` is set.
    auto left = [&] {
        return std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    };

    // Without a deadline 0 is passed; with one, the floor of 1 ms keeps a spent budget from also
    // reaching resolveHost as 0.
    auto addresses = resolveHost(host, deadline ? std::max(left(), std::chrono::milliseconds(1)) : std::chrono::milliseconds(0));
    if (!addresses) return fail(Error::wrap("dial tcp", std::move(addresses.error())));

    // Each address gets an equal share of what is left, but at least two
    // seconds (all that is left, when that is less). With a budget of two
    // seconds or less, the program's default, the first address thus has the
    // whole budget and the next is tried only when it fails early (refused,
    // unreachable); only a longer budget leaves the later addresses time
    // when an earlier one never answers.
    constexpr std::chrono::milliseconds saneMinimum(2000);
    std::optional<Error> first;
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        std::chrono::milliseconds share(0);
        if (deadline) {
            const auto remaining = left();
            if (remaining <= std::chrono::milliseconds::zero()) {
                // The timeout is recorded only when no address has failed before, so an earlier,
                // more telling error wins.
                if (!first) first = Error(fmt::format("dial tcp {}: i/o timeout", joinHostPort((*addresses)[i].text(), port)), ErrorCode::timeout);
                break;
            }
            const auto count = static_cast<std::chrono::milliseconds::rep>(addresses->size() - i);
            // Example: 5000 ms left and 3 addresses: 5000/3 is 1666, raised to 2000; if that
            // address is refused at once, about 4990 ms remain for 2 addresses, 2495 each. With
            // 1500 ms left, the share is all 1500.
            share = std::min(remaining, std::max<std::chrono::milliseconds>(remaining / count, saneMinimum));
        }
        auto socket = connectTo((*addresses)[i], portNumber, share);
        if (socket) return socket;
        // Later failures are dropped; only the first address's error is kept.
        if (!first) first = std::move(socket.error());
    }
    return fail(std::move(*first));
}

// Ignoring SIGPIPE makes a send to a peer that has gone return an error instead of ending the
// process.
void initNetworking() {
#ifdef _WIN32
    winsockStarted();
#else
    ::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace hostedby::net
