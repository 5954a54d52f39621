#include "common/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/winapi.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"

namespace hostedby::net {

namespace {

// ---- The few OS calls, kept together so that a Windows build swaps them here.

#ifdef _WIN32
using socklen_type = int;
using native_socket = SOCKET;
// Windows has no SIGPIPE to suppress, so send() gets no flags.
constexpr int sendFlags = 0;
int lastError() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK; }
// A non-blocking connect reports WSAEWOULDBLOCK while it goes on in the background; connectTo()
// then waits for writability and reads SO_ERROR.
bool connectPending(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool interrupted(int e) { return e == WSAEINTR; }
void closeHandle(std::intptr_t h) { ::closesocket(static_cast<SOCKET>(h)); }
// select(), not WSAPoll: before Windows 10 2004, WSAPoll does not report a
// connect that failed. A failed connect shows in the exception set.
int pollOne(std::intptr_t handle, short events, int ms) {
    // Returns select()'s count of ready sockets, 0 on timeout, or SOCKET_ERROR; Winsock ignores
    // select's first argument. With POLLOUT the socket also goes into the exception set, so a
    // failed connect ends the wait and SO_ERROR then tells why. For ms of 1500 the timeval is {1,
    // 500000}, and a negative ms waits without limit.
    const SOCKET s = static_cast<SOCKET>(handle);
    fd_set readSet, writeSet, exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    if ((events & POLLIN) != 0) FD_SET(s, &readSet);
    if ((events & POLLOUT) != 0) {
        FD_SET(s, &writeSet);
        FD_SET(s, &exceptSet);
    }
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, &readSet, &writeSet, &exceptSet, ms < 0 ? nullptr : &tv);
}
// Winsock must be started before its first use; the layer does it itself, once.
bool winsockStarted() {
    // A function-local static runs the lambda once, even when several threads call at the same
    // time. A failed start is remembered, and the socket or lookup call after it then fails with
    // its own error; callers ignore the result.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
std::intptr_t openSocket(int family, int type = SOCK_STREAM) {
    winsockStarted();
    // The protocol follows the type: TCP for stream sockets, UDP for any other type.
    SOCKET s = ::socket(family, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET) return -1;
    u_long on = 1;
    // The socket is non-blocking from the start, because every operation below relies on
    // would-block errors and waitFor() to keep its deadline.
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        ::closesocket(s);
        return -1;
    }
    return static_cast<std::intptr_t>(s);
}
std::string systemText(int e) { return winapi::errorText(static_cast<unsigned long>(e)); }
#else
using socklen_type = socklen_t;
using native_socket = int;
#ifdef MSG_NOSIGNAL
// Writing to a peer that has closed then fails with EPIPE instead of raising SIGPIPE; where the
// flag is missing, initNetworking() ignores the signal instead.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif
bool winsockStarted() { return true; }
int lastError() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
// A connect cut short by a signal goes on in the background like one in progress, so it is waited
// for in the same way.
bool connectPending(int e) { return e == EINPROGRESS || e == EINTR; }
bool interrupted(int e) { return e == EINTR; }
void closeHandle(std::intptr_t h) { ::close(static_cast<int>(h)); }
int pollOne(std::intptr_t handle, short events, int ms) {
    pollfd p{};
    p.fd = static_cast<int>(handle);
    p.events = events;
    return ::poll(&p, 1, ms);
}
std::intptr_t openSocket(int family, int type = SOCK_STREAM) {
#ifdef SOCK_NONBLOCK
    // Non-blocking and close-on-exec are set in the same call, so a child process started by
    // another thread in the meantime never inherits the socket.
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
    int fd = ::socket(family, type, 0);
    if (fd < 0) return -1;
    // Without SOCK_NONBLOCK the same flags are set afterwards, and the socket is closed if either
    // step fails.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#endif
}
std::string systemText(int e) { return std::generic_category().message(e); }
#endif

// The system's words for a cause, with a lower-case first letter so that they
// read as the tail of our own error texts ("connect: connection refused").
std::string causeText(int e) {
    // Only an ASCII capital is lowered: "Connection refused" becomes "connection refused".
    std::string text = systemText(e);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// Milliseconds for poll() until `deadline`, rounded up so that a wake-up never
// comes before it; -1 without a deadline, 0 once it has passed.
int pollWait(std::optional<Clock::time_point> deadline) {
    // Example: with 1.2 ms left, ceil gives 2, so poll never wakes a fraction early and finds time
    // still left. A deadline days away is clamped to INT_MAX ms.
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Why a wait for a socket gave up, in the words of the error that ends the
// operation; nothing when the socket is ready.
struct WaitFailure {
    std::string reason;
    // Stays none for a failed poll; it is timeout only when the deadline has passed.
    ErrorCode code = ErrorCode::none;
};

// Loops because poll may return 0 at its own timeout or be interrupted; the next pass works out
// the wait again, and once pollWait gives 0 the deadline has passed. Any count above 0 counts as
// ready, even one that reports an error or a hang-up: the caller's next send, recv or SO_ERROR
// then tells the cause.
std::optional<WaitFailure> waitFor(std::intptr_t handle, short events, std::optional<Clock::time_point> deadline) {
    for (;;) {
        const int ms = pollWait(deadline);
        if (ms == 0) return WaitFailure{"i/o timeout", ErrorCode::timeout};
        const int n = pollOne(handle, events, ms);
        if (n > 0) return std::nullopt;
        if (n < 0) {
            const int e = lastError();
            if (interrupted(e)) continue;
            return WaitFailure{"poll: " + causeText(e)};
        }
    }
}

// Fills ip and port only for IPv4 and IPv6, with the port taken from network byte order. Any other
// family returns false and leaves both as they were.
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

std::string sockaddrText(const sockaddr_storage& ss) {
    IPAddress ip;
    std::uint16_t port = 0;
    // Example: ::1 with port 53 gives "[::1]:53"; an unknown family gives "?".
    if (!fromSockaddr(ss, ip, port)) return "?";
    return joinHostPort(ip.text(), std::to_string(port));
}

std::string localAddressText(std::intptr_t handle) {
    sockaddr_storage ss{};
    socklen_type len = sizeof ss;
    // Used for datagram sockets, whose text is taken once, when they are opened.
    if (::getsockname(static_cast<native_socket>(handle), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return sockaddrText(ss);
}

// Any size other than 4 is taken as 16 bytes, so callers check the length first, as connectTo()
// and DatagramSocket::open() do. Returns the length that connect() needs for the family.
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

// ---- Name resolution.

Result<std::vector<IPAddress>> systemLookup(const std::string& host) {
    // SOCK_STREAM keeps the system from listing each address once for every socket type. The
    // family is left open, so both IPv4 and IPv6 come back, in the system's order.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    winsockStarted();
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
#ifdef _WIN32
        // On Windows getaddrinfo returns a Winsock error code, which the system's message table
        // describes.
        return fail(fmt::format("lookup {}: {}", text::terminalSafe(host), systemText(rc)));
#else
        // EAI_SYSTEM means the cause is in errno; every other code has its own text from
        // gai_strerror.
        const std::string why = rc == EAI_SYSTEM ? causeText(errno) : std::string(::gai_strerror(rc));
        return fail(fmt::format("lookup {}: {}", text::terminalSafe(host), why));
#endif
    }
    // Frees the list on every return from here on.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    std::vector<IPAddress> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        IPAddress ip;
        // Entries too short for their family are skipped rather than read past their end.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
            ip.bytes.assign(b, b + 4);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
            ip.bytes.assign(b, b + 16);
        } else {
            continue;
        }
        // Duplicates are dropped, and each address keeps the place where it first appeared.
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
    }
    // An answer holding only other families counts as a failure, so a successful lookup always
    // returns at least one address.
    if (out.empty()) return fail(fmt::format("lookup {}: no suitable address found", text::terminalSafe(host)));
    return out;
}

// What a lookup thread and its caller share. The thread holds its own
// reference, so a caller that stopped waiting can return while the thread
// finishes with memory that is still alive.
struct PendingLookup {
    std::mutex lock;
    std::condition_variable finished;
    // Set together with the result under the lock and read by the waiter's predicate, so a notify
    // that comes before the wait starts is not lost.
    bool done = false;
    std::string host;
    // Holds an empty vector until the thread stores its answer.
    Result<std::vector<IPAddress>> result = std::vector<IPAddress>{};
};

bool parsePort(std::string_view text, std::uint16_t& port) {
    // Five digits keep the value below 100000, so the unsigned never overflows. from_chars takes
    // no sign or space, so "+80" and " 80" fail. Example: "00080" gives 80, "65536" fails, "0"
    // passes.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

// ---- Addresses.

namespace {

void appendDecimal(std::string& out, std::uint8_t v) {
    // Writes the digits without leading zeros: 7 gives "7", and 105 gives "105" because 105 / 10 %
    // 10 is 0.
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void appendHexGroup(std::string& out, std::uint16_t group) {
    // Leading zero digits are skipped, but the last digit is always written: 0x0db8 gives "db8"
    // and 0 gives "0".
    static constexpr char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned nibble = (group >> shift) & 0xfu;
        if (nibble != 0 || started || shift == 0) {
            out.push_back(digits[nibble]);
            started = true;
        }
    }
}

}  // namespace

std::string dottedDecimalText(std::span<const std::uint8_t> four) {
    std::string out;
    out.reserve(15);
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) out.push_back('.');
        appendDecimal(out, four[i]);
    }
    return out;
}

bool isIPv4Mapped(std::span<const std::uint8_t> sixteen) {
    // True for ::ffff:a.b.c.d: ten zero bytes, then two 0xff bytes.
    for (std::size_t i = 0; i < 10; ++i) {
        if (sixteen[i] != 0) return false;
    }
    return sixteen[10] == 0xff && sixteen[11] == 0xff;
}

std::string ipv6GroupsText(std::span<const std::uint8_t> sixteen) {
    std::array<std::uint16_t, 8> groups{};
    // The bytes pair up big-endian into the eight 16-bit groups.
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = static_cast<std::uint16_t>(sixteen[2 * i] << 8 | sixteen[2 * i + 1]);
    }
    // The longest run of two or more zero groups becomes "::"; of equally
    // long runs the first one, hence the strict comparison.
    std::size_t bestStart = 8;
    // Starting at 1 keeps a lone zero group from winning, and a bestStart of 8 means that no run
    // was found.
    std::size_t bestLength = 1;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Example: 2001:db8:0:0:1:0:0:1 has runs at groups 2-3 and 5-6, both two long. The first
        // one stays, giving "2001:db8::1:0:0:1".
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }

    std::string out;
    out.reserve(39);
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out.append("::");
            // Skips the rest of the run; the loop's ++i then lands on the group after it.
            i += bestLength - 1;
            continue;
        }
        // No colon goes after "::", because its second colon already separates the groups. For an
        // all-zero address the whole text is "::".
        if (i != 0 && i != bestStart + bestLength) out.push_back(':');
        appendHexGroup(out, groups[i]);
    }
    return out;
}

std::string IPAddress::text() const {
    // Any length but 4 or 16 gives an empty text.
    if (bytes.size() == 4) return dottedDecimalText(bytes);
    if (bytes.size() != 16) return {};
    if (isIPv4Mapped(bytes)) return fmt::format("::ffff:{}", dottedDecimalText(std::span(bytes).subspan(12)));
    return ipv6GroupsText(bytes);
}

std::optional<IPAddress> parseIP(std::string_view text) {
    // inet_pton wants a terminated string; a NUL inside would cut the text
    // short and let a longer text pass as the address of its prefix.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
    // Zero-filled and at least one byte longer than the text, so the copied text always ends with
    // a terminator.
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    IPAddress ip;
    // A colon decides the family; a text with a colon that fails as IPv6 is never tried as IPv4.
    if (text.find(':') == std::string_view::npos) {
        in_addr a{};
        if (::inet_pton(AF_INET, buffer, &a) != 1) return std::nullopt;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
        ip.bytes.assign(b, b + 4);
    } else {
        in6_addr a{};
        if (::inet_pton(AF_INET6, buffer, &a) != 1) return std::nullopt;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
        ip.bytes.assign(b, b + 16);
    }
    return ip;
}

void orderForDialing(std::vector<IPAddress>& addresses) {
    // Puts IPv4 addresses first, then orders by raw bytes within each family.
    std::stable_sort(addresses.begin(), addresses.end(), [](const IPAddress& a, const IPAddress& b) {
        if (a.isV4() != b.isV4()) return a.isV4();
        return a.bytes < b.bytes;
    });
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Result<std::vector<IPAddress>> resolveHost(std::string_view host, std::chrono::milliseconds timeout) {
    // A literal address needs no lookup and is returned as the only result.
    if (auto literal = parseIP(host)) return std::vector<IPAddress>{std::move(*literal)};
    // The system would stop reading the name at a NUL and answer for another
    // name than the one asked.
    if (host.find('\0') != std::string_view::npos) {
        return fail(fmt::format("lookup {}: no such host", text::terminalSafe(host)));
    }
    // No limit: the lookup runs on the caller's thread for as long as the system takes.
    if (timeout <= std::chrono::milliseconds::zero()) return systemLookup(std::string(host));

    // getaddrinfo() cannot be cancelled, so it runs on a thread of its own
    // that we may stop waiting for; that thread then finishes alone.
    auto pending = std::make_shared<PendingLookup>();
    pending->host.assign(host);
    try {
        // The lambda copies the shared pointer, so the shared state outlives this call even when
        // the wait below times out.
        std::thread([pending] {
            auto result = systemLookup(pending->host);
            std::lock_guard guard(pending->lock);
            pending->result = std::move(result);
            pending->done = true;
            pending->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(fmt::format("lookup {}: {}", text::terminalSafe(host), e.what()));
    }
    std::unique_lock guard(pending->lock);
    // The predicate covers a result stored before the wait and any spurious wake-up. On timeout
    // the thread keeps running, and its result is dropped with the last reference.
    if (!pending->finished.wait_for(guard, timeout, [&] { return pending->done; })) {
        return fail(fmt::format("lookup {}: i/o timeout", text::terminalSafe(host)), ErrorCode::timeout);
    }
    // Moved out under the lock, after done was seen.
    return std::move(pending->result);
}

// ---- Sockets.

Socket::Socket(Socket&& other) noexcept
    : _handle(std::exchange(other._handle, -1)),
      _readDeadline(other._readDeadline),
      _writeDeadline(other._writeDeadline),
      _local(std::move(other._local)),
      _remote(std::move(other._remote)) {}

// The object's own socket is closed first. The source is left with -1, so its destructor closes
// nothing.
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

// Hands the handle over without closing it; the caller then owns it, and this object closes
// nothing.
std::intptr_t Socket::release() noexcept { return std::exchange(_handle, -1); }

void Socket::close() noexcept {
    // Exchanged first, so a second close, or the destructor after it, finds -1.
    if (_handle >= 0) closeHandle(std::exchange(_handle, -1));
}

std::string Socket::localText() const {
    // A cached text wins. A closed socket without one gives an empty text, and a failed query
    // gives "?".
    if (!_local.empty() || _handle < 0) return _local;
    sockaddr_storage ss{};
    socklen_type len = sizeof ss;
    if (::getsockname(static_cast<native_socket>(_handle), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return sockaddrText(ss);
}

std::string Socket::remoteText() const {
    // connectTo() fills _remote, so the peer's text survives a reset. Without it, getpeername is
    // asked each time.
    if (!_remote.empty() || _handle < 0) return _remote;
    sockaddr_storage ss{};
    socklen_type len = sizeof ss;
    if (::getpeername(static_cast<native_socket>(_handle), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return sockaddrText(ss);
}

Status Socket::writeAll(std::string_view data) {
    auto failure = [&](std::string reason, ErrorCode code = ErrorCode::none) {
        return fail(fmt::format("write tcp {}->{}: {}", localText(), remoteText(), reason), code);
    };
    if (_handle < 0) return failure("use of closed network connection");
    while (!data.empty()) {
        // A deadline that has passed fails the write even when the socket
        // could take the bytes, so a spent budget is never stretched.
        if (_writeDeadline && Clock::now() >= *_writeDeadline) return failure("i/o timeout", ErrorCode::timeout);
        // send() takes an int length on Windows, so one call sends at most INT_MAX bytes, and the
        // loop sends the rest.
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        const auto n = ::send(static_cast<native_socket>(_handle), data.data(), chunk, sendFlags);
        if (n >= 0) {
            // A partial send leaves the rest for the next pass.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) return failure("write: " + causeText(e));
        // On would-block, waits for room up to the write deadline, then tries again.
        if (auto stop = waitFor(_handle, POLLOUT, _writeDeadline)) return failure(stop->reason, stop->code);
    }
    return {};
}

Status Socket::readFull(std::span<char> out) {
    auto failure = [&](std::string reason, ErrorCode code = ErrorCode::none) {
        return fail(fmt::format("read tcp {}->{}: {}", localText(), remoteText(), reason), code);
    };
    if (_handle < 0) return failure("use of closed network connection");
    std::size_t got = 0;
    while (got < out.size()) {
        // Checked on each pass, so a peer that trickles bytes cannot keep the read going past the
        // deadline.
        if (_readDeadline && Clock::now() >= *_readDeadline) return failure("i/o timeout", ErrorCode::timeout);
        const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - got, INT_MAX));
        const auto n = ::recv(static_cast<native_socket>(_handle), out.data() + got, chunk, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // The peer closed before `out` was filled; the bytes already read stay in it, but the call
        // fails.
        if (n == 0) return failure("unexpected EOF");
        const int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) return failure("read: " + causeText(e));
        if (auto stop = waitFor(_handle, POLLIN, _readDeadline)) return failure(stop->reason, stop->code);
    }
    return {};
}

Status Socket::waitReadable() const {
    // Waits without reading, for callers that do their own reads; without a deadline the wait has
    // no limit.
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
            // The right side is the room left under the limit, zero when out already exceeds it.
            // Example: with limit 100, 90 bytes in out and 20 new bytes, 20 > 10, so the read
            // fails with tooLong and out keeps its 90 bytes.
            if (static_cast<std::size_t>(n) > limit - std::min(limit, out.size())) {
                return fail(fmt::format("reply longer than {} bytes", limit), ErrorCode::tooLong);
            }
            const std::size_t wanted = out.size() + static_cast<std::size_t>(n);
            // Example: with a capacity of 64 KiB and 70 KiB wanted, it reserves 128 KiB, unless
            // the limit is smaller.
            if (wanted > out.capacity()) out.reserve(std::min(limit, std::max(wanted, 2 * out.capacity())));
            out.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        // End of stream means success: the whole reply is in out.
        if (n == 0) return {};
        const int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) return failure("read: " + causeText(e));
        if (auto stop = waitFor(_handle, POLLIN, _readDeadline)) return failure(stop->reason, stop->code);
    }
}

Result<Socket> connectTo(const IPAddress& address, std::uint16_t port, std::chrono::milliseconds timeout) {
    const std::string target = joinHostPort(address.text(), std::to_string(port));
    auto failure = [&](std::string reason, ErrorCode code = ErrorCode::none) {
        return fail(fmt::format("dial tcp {}: {}", target, reason), code);
    };
    // Checked before toSockaddr(), which takes any length other than 4 as 16.
    if (!address.isV4() && address.bytes.size() != 16) return failure("address of unknown length");
    std::optional<Clock::time_point> deadline;
    // A timeout of zero or less means no deadline: the connect waits as long as the system lets
    // it.
    if (timeout > std::chrono::milliseconds::zero()) deadline = Clock::now() + timeout;

    sockaddr_storage ss{};
    const socklen_type len = toSockaddr(address, port, ss);
    const std::intptr_t handle = openSocket(address.isV4() ? AF_INET : AF_INET6);
    if (handle < 0) return failure("socket: " + causeText(lastError()));
    // The Socket owns the handle from here on, so every failure return below closes it.
    Socket socket(handle);

    if (::connect(static_cast<native_socket>(handle), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        const int e = lastError();
        if (!connectPending(e)) return failure("connect: " + causeText(e));
        // Writable means the connect has finished, either way; SO_ERROR tells which.
        if (auto stop = waitFor(handle, POLLOUT, deadline)) return failure(stop->reason, stop->code);
        int soError = 0;
        socklen_type soLen = sizeof soError;
        // The char* cast suits Winsock's getsockopt, and POSIX accepts it through the conversion
        // to void*.
        if (::getsockopt(static_cast<native_socket>(handle), SOL_SOCKET, SO_ERROR,
                         reinterpret_cast<char*>(&soError), &soLen) != 0) {
            soError = lastError();
        }
        if (soError != 0) return failure("connect: " + causeText(soError));
    }
    // Kept now: after a reset the system no longer tells the peer's address,
    // and error texts still need it.
    socket._remote = target;
    // _local is still empty here, so localText() asks the system, and the answer is kept.
    socket._local = socket.localText();
    return socket;
}

// ---- Datagrams.

DatagramSocket::DatagramSocket(DatagramSocket&& other) noexcept
    : _handle(std::exchange(other._handle, -1)), _local(std::move(other._local)), _remote(std::move(other._remote)) {}

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& other) noexcept {
    if (this != &other) {
        close();
        _handle = std::exchange(other._handle, -1);
        _local = std::move(other._local);
        _remote = std::move(other._remote);
    }
    return *this;
}

DatagramSocket::~DatagramSocket() { close(); }

void DatagramSocket::close() noexcept {
    if (_handle >= 0) closeHandle(std::exchange(_handle, -1));
}

Result<DatagramSocket> DatagramSocket::open(const IPAddress& server, std::uint16_t port) {
    const std::string target = joinHostPort(server.text(), std::to_string(port));
    auto failure = [&](std::string reason) { return fail(fmt::format("dial udp {}: {}", target, reason)); };
    // Checked before toSockaddr(), which takes any length other than 4 as 16.
    if (!server.isV4() && server.bytes.size() != 16) return failure("address of unknown length");
    sockaddr_storage ss{};
    const socklen_type len = toSockaddr(server, port, ss);
    DatagramSocket socket;
    socket._handle = openSocket(server.isV4() ? AF_INET : AF_INET6, SOCK_DGRAM);
    if (socket._handle < 0) return failure("socket: " + causeText(lastError()));
    // Connecting a UDP socket sends nothing. It fixes the peer for send() and makes the socket
    // take datagrams from that peer only.
    if (::connect(static_cast<native_socket>(socket._handle), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        return failure("connect: " + causeText(lastError()));
    }
    socket._remote = target;
    // Taken once, here; send() and receive() use the stored texts in their errors.
    socket._local = localAddressText(socket._handle);
    return socket;
}

Status DatagramSocket::send(std::string_view datagram, Clock::time_point deadline) {
    auto failure = [&](std::string reason, ErrorCode code = ErrorCode::none) {
        return fail(fmt::format("write udp {}->{}: {}", _local, _remote, reason), code);
    };
    if (_handle < 0) return failure("use of closed network connection");
    for (;;) {
        // A datagram goes out whole in one call or not at all, so there is no partial send to
        // continue.
        const auto n = ::send(static_cast<native_socket>(_handle), datagram.data(), static_cast<int>(datagram.size()),
                              sendFlags);
        if (n >= 0) return {};
        const int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) return failure("write: " + causeText(e));
        if (auto stop = waitFor(_handle, POLLOUT, deadline)) return failure(stop->reason, stop->code);
    }
}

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
            buffer.resize(static_cast<std::size_t>(n));
            d.bytes = std::move(buffer);
            // An unknown source family leaves source empty, so its text is empty.
            if (!fromSockaddr(from, d.source, d.sourcePort)) d.source = IPAddress{};
            return d;
        }
        const int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) return failure("read: " + causeText(e));
        if (auto stop = waitFor(_handle, POLLIN, deadline)) return failure(stop->reason, stop->code);
    }
}

Result<Socket> Dialer::dial(std::string_view host, std::string_view port) const {
    std::uint16_t portNumber = 0;
    // The port must be digits only; service names are not looked up.
    if (!parsePort(port, portNumber)) {
        return fail(fmt::format("dial tcp: lookup tcp/{}: unknown port", text::terminalSafe(port)));
    }

    std::optional<Clock::time_point> deadline;
    if (connectTimeout > std::chrono::milliseconds::zero()) deadline = Clock::now() + connectTimeout;
    // Only called when a deadline is set.
    auto left = [&] {
        return std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    };

    // At least 1 ms is passed, because zero would mean a lookup without limit even though the
    // budget is spent.
    auto addresses = resolveHost(host, deadline ? std::max(left(), std::chrono::milliseconds(1)) : std::chrono::milliseconds(0));
    if (!addresses) return fail(Error::wrap("dial tcp", std::move(addresses.error())));

    // Each address gets an equal share of what is left, but at least two
    // seconds (all that is left, when that is less). With a budget of two
    // seconds or less, the program's default, the first address thus has the
    // whole budget and the next is tried only when it fails early (refused,
    // unreachable); only a longer budget leaves the later addresses time
    // when an earlier one never answers.
    constexpr std::chrono::milliseconds saneMinimum(2000);
    // The first failure is the one returned when every address fails.
    std::optional<Error> first;
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        std::chrono::milliseconds share(0);
        if (deadline) {
            const auto remaining = left();
            // The budget ran out before this address. The timeout is reported only when no address
            // failed before it.
            if (remaining <= std::chrono::milliseconds::zero()) {
                if (!first) first = Error(fmt::format("dial tcp {}: i/o timeout", joinHostPort((*addresses)[i].text(), port)), ErrorCode::timeout);
                break;
            }
            const auto count = static_cast<std::chrono::milliseconds::rep>(addresses->size() - i);
            // Example: 9000 ms left for three addresses gives each one 3000 ms. With 2000 ms left
            // for three, max(666, 2000) is 2000, capped at the 2000 left, so the first address
            // takes it all.
            share = std::min(remaining, std::max<std::chrono::milliseconds>(remaining / count, saneMinimum));
        }
        // With no deadline, the share stays zero, which makes connectTo wait without limit.
        auto socket = connectTo((*addresses)[i], portNumber, share);
        if (socket) return socket;
        if (!first) first = std::move(socket.error());
    }
    // first is set whenever the loop ran, and resolveHost never returns an empty list.
    return fail(std::move(*first));
}

// Starts Winsock on Windows. Elsewhere it ignores SIGPIPE for the whole process, so writing to a
// closed peer gives EPIPE instead of ending the process.
void initNetworking() {
#ifdef _WIN32
    winsockStarted();
#else
    ::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace hostedby::net
