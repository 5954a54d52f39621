#pragma once

// The DNS-over-QUIC test peer (tests/addresscheck/dns/doq_peer, Go on
// Debian's quic-go, built by the test build), started and always stopped by
// the test: it forwards each query to a plain DNS server (the test's
// unbound) over UDP, logs what it received, and misbehaves in one way when
// told to.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/dohpeers.h"
#include "support/process.h"

namespace hostedby::testing {

class DoqPeer {
public:
    struct Options {
        // One of the peer's modes: "answer", "stall-handshake", "alpn-other",
        // "version", "reset", "close", "long-prefix", "trailing", "id",
        // "silent", "no-fin", "pieces".
        std::string mode = "answer";
        std::uint64_t code = 0;  // for "reset" and "close"
        std::string reason;      // for "close"
        std::string host = "127.0.0.1";
        int port = 0;            // 0: any free port
    };
    // Serves `cert` and `key`; forwards to 127.0.0.1:`upstreamPort` (UDP).
    DoqPeer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
            int upstreamPort, const Options& options);
    DoqPeer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
            int upstreamPort)
        : DoqPeer(dir, cert, key, upstreamPort, Options{}) {}

    int port() const { return _port; }
    // "127.0.0.1:P"
    std::string address() const;

    std::vector<FakeEvent> events() const { return readEvents(_log); }
    // The events of one kind ("hello", "connection", "query", "closed").
    std::vector<FakeEvent> events(const std::string& kind) const;
    // Waits until `count` events of `kind` were logged (a connection's end
    // reaches the peer a moment after the client closed it); false after
    // `limit`.
    bool waitFor(const std::string& kind, std::size_t count,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    std::filesystem::path _log;
    std::string _host;
    int _port = 0;
    ChildProcess _process;
};

}  // namespace hostedby::testing
