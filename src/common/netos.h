#pragma once

// The few OS calls under the socket layer and host resolution, kept together
// so that a Windows build swaps them here. Private to src/common/: the rest
// of the program uses net.h.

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

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace hostedby::net {

#ifdef _WIN32
using socklen_type = int;
using native_socket = SOCKET;
inline constexpr int sendFlags = 0;
inline int lastError() { return WSAGetLastError(); }
inline bool wouldBlock(int e) { return e == WSAEWOULDBLOCK; }
inline bool connectPending(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
inline bool interrupted(int e) { return e == WSAEINTR; }
// Winsock fails the read of a datagram longer than the buffer (whose start it
// fills); POSIX cuts it silently.
inline bool datagramTooLong(int e) { return e == WSAEMSGSIZE; }
inline void closeHandle(std::intptr_t h) { ::closesocket(static_cast<SOCKET>(h)); }
// select(), not WSAPoll: before Windows 10 2004, WSAPoll does not report a
// connect that failed. A failed connect shows in the exception set.
inline int pollOne(std::intptr_t handle, short events, int ms) {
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
inline bool winsockStarted() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
inline std::intptr_t openSocket(int family, int type = SOCK_STREAM) {
    winsockStarted();
    SOCKET s = ::socket(family, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET) return -1;
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        ::closesocket(s);
        return -1;
    }
    return static_cast<std::intptr_t>(s);
}
inline std::string systemText(int e) { return winapi::errorText(static_cast<unsigned long>(e)); }
#else
using socklen_type = socklen_t;
using native_socket = int;
#ifdef MSG_NOSIGNAL
inline constexpr int sendFlags = MSG_NOSIGNAL;
#else
inline constexpr int sendFlags = 0;
#endif
inline bool winsockStarted() { return true; }
inline int lastError() { return errno; }
inline bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
inline bool connectPending(int e) { return e == EINPROGRESS || e == EINTR; }
inline bool interrupted(int e) { return e == EINTR; }
inline bool datagramTooLong(int) { return false; }
inline void closeHandle(std::intptr_t h) { ::close(static_cast<int>(h)); }
inline int pollOne(std::intptr_t handle, short events, int ms) {
    pollfd p{};
    p.fd = static_cast<int>(handle);
    p.events = events;
    return ::poll(&p, 1, ms);
}
inline std::intptr_t openSocket(int family, int type = SOCK_STREAM) {
#ifdef SOCK_NONBLOCK
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
    int fd = ::socket(family, type, 0);
    if (fd < 0) return -1;
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#endif
}
inline std::string systemText(int e) { return std::generic_category().message(e); }
#endif

// The system's words for a cause, with a lower-case first letter so that they
// read as the tail of our own error texts ("connect: connection refused").
inline std::string causeText(int e) {
    std::string text = systemText(e);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// The words for a cause on a UDP socket. An ICMP "port unreachable" for an
// earlier datagram fails the next call: Linux calls it "connection
// refused"; Winsock reports WSAECONNRESET, whose words ("an existing
// connection was forcibly closed") describe TCP and would mislead, so it
// reads the same as on Linux.
inline std::string datagramCauseText(int e) {
#ifdef _WIN32
    if (e == WSAECONNRESET || e == WSAECONNREFUSED) return "connection refused";
#endif
    return causeText(e);
}


}  // namespace hostedby::net
