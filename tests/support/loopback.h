#pragma once

// In-process loopback peers for the socket layer's and the whois client's
// tests.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net.h"

namespace hostedby::testing {

// The little of the socket API the peers use, on both platforms.
#ifdef _WIN32
using PeerSocket = SOCKET;
inline void closePeerSocket(PeerSocket s) { ::closesocket(s); }
constexpr int peerSendFlags = 0;
constexpr int shutBoth = SD_BOTH;
#else
using PeerSocket = int;
inline void closePeerSocket(PeerSocket s) { ::close(s); }
constexpr int peerSendFlags = MSG_NOSIGNAL;
constexpr int shutBoth = SHUT_RDWR;
#endif

// A TCP listener on 127.0.0.1 with an ephemeral port (or on `address` and
// `port` when given). The handler runs on a thread of its own for each
// accepted connection (at most `accepts` of them); everything is joined when
// the object goes away.
class LoopbackServer {
public:
    using Handler = std::function<void(PeerSocket fd)>;

    explicit LoopbackServer(Handler handler, int accepts = 1, int backlog = 16, const char* address = "127.0.0.1",
                            std::uint16_t port = 0) {
        net::initNetworking();
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &sin.sin_addr);
        if (port != 0) {
            // A fixed port: a listener of a test that just ended may leave
            // connections waiting out their time there.
            const int on = 1;
            ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        }
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(_fd, backlog) != 0) {
            ADD_FAILURE() << "cannot listen on " << address << ":" << port;
            return;
        }
        socklen_t len = sizeof sin;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&sin), &len);
        _port = ntohs(sin.sin_port);
        _bound = sin;
        if (!handler) return;
        _acceptor = std::thread([this, handler = std::move(handler), accepts] {
            for (int i = 0; i < accepts; ++i) {
                const PeerSocket conn = ::accept(_fd, nullptr, nullptr);
#ifdef _WIN32
                if (conn == INVALID_SOCKET) return;
#else
                if (conn < 0) return;
#endif
                if (_stopping) {
                    closePeerSocket(conn);
                    return;
                }
                _workers.emplace_back([handler, conn] {
                    handler(conn);
                    closePeerSocket(conn);
                });
            }
        });
    }
    // A test may end before all `accepts` connections came (a server that
    // must not be asked again, say): the acceptor still waits in accept().
    // Linux ends that wait when the listener is shut down; Windows (and Wine)
    // do not, so a connection of our own wakes it, and it sees it is done.
    ~LoopbackServer() {
        _stopping = true;
        ::shutdown(_fd, shutBoth);
        if (_acceptor.joinable()) {
            const PeerSocket wake = ::socket(AF_INET, SOCK_STREAM, 0);
            (void)::connect(wake, reinterpret_cast<const sockaddr*>(&_bound), sizeof _bound);
            _acceptor.join();
            closePeerSocket(wake);
        }
        for (auto& w : _workers) w.join();
        closePeerSocket(_fd);
    }
    std::uint16_t port() const { return _port; }

private:
    PeerSocket _fd{};
    std::uint16_t _port = 0;
    sockaddr_in _bound{};
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;
    std::vector<std::thread> _workers;
};

// A listener whose accept queue is full drops further SYNs, so a connect
// to it neither succeeds nor fails until the time-out. Once it is gone, the
// SYN that the client sends again (a second after the first, on Linux) is
// refused: a connect that fails late.
struct FullBacklog {
    LoopbackServer server;
    std::vector<net::Socket> fillers;
    explicit FullBacklog(const char* address = "127.0.0.1", std::uint16_t port = 0)
        : server(nullptr, 0, 0, address, port) {
        for (int i = 0; i < 8; ++i) {
            auto s = net::connectTo(*net::parseIP(address), server.port(), std::chrono::milliseconds(100));
            if (!s) break;
            fillers.push_back(std::move(*s));
        }
    }
};

}  // namespace hostedby::testing
