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
#include "support/quicpeer.h"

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

class H3Peer : public QuicPeer {
public:
    struct Options : QuicPeer::Options {
        // The modes: "answer", "status", "content-type", "html", "big-body",
        // "interim", "id", "pieces", "reset", "reset-body", "close",
        // "goaway", "head-never-ends", "data-first", "bad-field",
        // "bad-status", "big-head", "body-never-ends", "silent",
        // "stall-handshake", "largest";
        // `code` for "reset", "reset-body" and "close", `reason` for "close".
        int status = 404;  // for "status"
        int page = 0;      // for "status": the body's size (0: a short text)
        int size = 0;      // for "big-body": the body's size (0: 4 MiB)
    };
    // Serves `cert` and `key`; forwards to 127.0.0.1:`upstreamPort` (UDP).
    // Its events: "hello", "connection", "request", "wrote", "closed".
    H3Peer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
           int upstreamPort, const Options& options) {
        std::vector<std::string> more{"-status", std::to_string(options.status), "-page", std::to_string(options.page)};
        if (options.size > 0) more.insert(more.end(), {"-size", std::to_string(options.size)});
        start(HOSTEDBY_H3_PEER, "h3-peer", dir, cert, key, upstreamPort, options, more);
    }
    H3Peer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
           int upstreamPort)
        : H3Peer(dir, cert, key, upstreamPort, Options{}) {}
};

}  // namespace hostedby::testing
