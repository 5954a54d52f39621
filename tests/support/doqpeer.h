#pragma once

// The DNS-over-QUIC test peer (tests/addresscheck/dns/doq_peer, Go on
// Debian's quic-go, built by the test build), started and always stopped by
// the test: it forwards each query to a plain DNS server (the test's
// unbound) over UDP, logs what it received, and misbehaves in one way when
// told to.

#include <filesystem>
#include <string>

#include "support/quicpeer.h"

namespace hostedby::testing {

class DoqPeer : public QuicPeer {
public:
    // The modes: "answer", "stall-handshake", "alpn-other", "alpn-none",
    // "version", "reset", "close", "long-prefix", "trailing", "id", "silent",
    // "no-fin", "pieces", "no-streams", "largest", "largest-trailing",
    // "no-credit"; `code` for "reset" and "close" (the error code) and
    // "trailing" (how many bytes; 5 when 0), `reason` for "close".
    struct Options : QuicPeer::Options {
        // The ALPN protocol served in place of "doq" ("h3": an h3 client
        // gets as far as its request with the modes that never read it,
        // "no-credit" and "silent").
        std::string alpn = "doq";
    };
    // Serves `cert` and `key`; forwards to 127.0.0.1:`upstreamPort` (UDP).
    // Its events: "hello", "connection", "query", "stream", "params", "closed".
    DoqPeer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
            int upstreamPort, const Options& options) {
        start(HOSTEDBY_DOQ_PEER, "doq-peer", dir, cert, key, upstreamPort, options, {"-alpn", options.alpn});
    }
    DoqPeer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
            int upstreamPort)
        : DoqPeer(dir, cert, key, upstreamPort, Options{}) {}
};

}  // namespace hostedby::testing
