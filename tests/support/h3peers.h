#pragma once

// DNS-over-HTTPS peers on HTTP/3 for tests, started and always stopped by
// the test: Debian's caddy (a real HTTP/3 server) in front of an unbound
// that serves DoH without TLS, and the HTTP/3 peer of
// tests/addresscheck/dns/h3_peer (Go on the http3 package of Debian's
// quic-go, built by the test build), which forwards each query to a plain
// DNS server, logs what it received, and misbehaves in one way when told
// to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/dohpeers.h"
#include "support/process.h"

namespace hostedby::testing {

// caddy serving https://127.0.0.1:PORT and https://localhost:PORT over
// HTTP/1.1, HTTP/2 and HTTP/3 (UDP, the same port) with `cert` and `key`,
// every request passed to 127.0.0.1:`h2cPort` (an UnboundPeer made with
// h2c), path and all: "/tavri" is unbound's, any other path gets its 404.
class CaddyPeer {
public:
    // A port 0: any free port.
    CaddyPeer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
              int h2cPort, int port = 0);
    int port() const { return _port; }
    // "h3://127.0.0.1:P/tavri"
    std::string address(const std::string& path = "/tavri") const;

private:
    int _port;
    ChildProcess _process;
};

class H3Peer {
public:
    struct Options {
        // One of the peer's modes: "answer", "status", "content-type",
        // "html", "big-body", "interim", "id", "pieces", "reset",
        // "reset-body", "close", "goaway", "head-never-ends", "data-first",
        // "bad-field", "bad-status", "body-never-ends", "silent",
        // "stall-handshake".
        std::string mode = "answer";
        std::uint64_t code = 0;  // for "reset", "reset-body" and "close"
        std::string reason;      // for "close"
        int status = 404;        // for "status"
        std::string host = "127.0.0.1";
        int port = 0;            // 0: any free port
    };
    // Serves `cert` and `key`; forwards to 127.0.0.1:`upstreamPort` (UDP).
    H3Peer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
           int upstreamPort, const Options& options);
    H3Peer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
           int upstreamPort)
        : H3Peer(dir, cert, key, upstreamPort, Options{}) {}

    int port() const { return _port; }
    // "127.0.0.1:P"
    std::string address() const;

    std::vector<FakeEvent> events() const { return readEvents(_log); }
    // The events of one kind ("hello", "connection", "request", "wrote", "closed").
    std::vector<FakeEvent> events(const std::string& kind) const;
    // Waits until `count` events of `kind` were logged; false after `limit`.
    bool waitFor(const std::string& kind, std::size_t count,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    std::filesystem::path _log;
    std::string _host;
    int _port = 0;
    ChildProcess _process;
};

}  // namespace hostedby::testing
