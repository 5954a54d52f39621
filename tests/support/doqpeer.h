#pragma once

// The DNS-over-QUIC test peer (tests/addresscheck/dns/doq_peer, Go on
// Debian's quic-go, built by the test build), started and always stopped by
// the test: it forwards each query to a plain DNS server (the test's
// unbound) over UDP, logs what it received, and misbehaves in one way when
// told to.

#include <filesystem>

#include "support/quicpeer.h"

namespace hostedby::testing {

class DoqPeer : public QuicPeer {
public:
    // The modes: "answer", "stall-handshake", "alpn-other", "alpn-none",
    // "version", "reset", "close", "long-prefix", "trailing", "id", "silent",
    // "no-fin", "pieces", "no-streams", "largest", "largest-trailing",
    // "no-credit"; `code` for "reset" and "close" (the error code) and
    // "trailing" (how many bytes; 5 when 0), `reason` for "close".
    using Options = QuicPeer::Options;
    // Serves `cert` and `key`; forwards to 127.0.0.1:`upstreamPort` (UDP).
    // Its events: "hello", "connection", "query", "closed".
    DoqPeer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
            int upstreamPort, const Options& options = {}) {
        start(HOSTEDBY_DOQ_PEER, "doq-peer", dir, cert, key, upstreamPort, options, {});
    }
};

}  // namespace hostedby::testing
