#pragma once

// What the QUIC test peers (the DoQ peer of doqpeer.h, the HTTP/3 peer of
// h3peers.h) share: each is a Go program of tests/addresscheck/dns, started
// and always stopped by the test, serving on UDP, forwarding each query to a
// plain DNS server (the test's unbound) and logging what it received, one
// event a line (readEvents), "ready port=P" first; and what the tests check
// of how the client closed a connection.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/dohpeers.h"
#include "support/process.h"

namespace hostedby::testing {

class QuicPeer {
public:
    // What every QUIC peer is started with.
    struct Options {
        std::string mode = "answer";  // one of the peer's modes
        std::uint64_t code = 0;       // the error code of the modes that close or reset
        std::string reason;           // the reason of the mode "close"
        std::string host = "127.0.0.1";
        int port = 0;                 // 0: any free port
    };

    int port() const { return _port; }
    // "127.0.0.1:P", "[::1]:P"
    std::string address() const;

    std::vector<FakeEvent> events() const { return readEvents(_log); }
    // The events of one kind ("hello", "connection", "closed", ...).
    std::vector<FakeEvent> events(const std::string& kind) const;
    // Waits until `count` events of `kind` were logged (a connection's end
    // reaches the peer a moment after the client closed it); false after
    // `limit`.
    bool waitFor(const std::string& kind, std::size_t count,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

protected:
    // Starts `program` (`name` in messages and in its log's name, a log of
    // its own in `dir`) with the options every peer takes and `more`, and
    // waits for its "ready" line.
    void start(const std::string& program, const std::string& name, const std::filesystem::path& dir,
               const std::filesystem::path& cert, const std::filesystem::path& key, int upstreamPort,
               const Options& options, const std::vector<std::string>& more);

private:
    std::filesystem::path _log;
    std::string _host;
    int _port = 0;
    ChildProcess _process;
};

// Whether a peer's "closed" event is the client's close with `code` (the
// application's, or QUIC's own for kind "transport"). An application's
// close that the client sent before its handshake was confirmed (the answer
// can come before the server's HANDSHAKE_DONE) travels in a Handshake packet
// too, where QUIC carries it as the transport error APPLICATION_ERROR (0xc)
// and hides the code (RFC 9000 section 10.2.3): that counts only when the
// peer says the close it read came in such a packet, where it could not
// have read the code. Everywhere else the code itself is checked.
inline bool closedByClientWith(const FakeEvent& closed, std::uint64_t code, const std::string& kind = "application") {
    if (closed["by"] != "client") return false;
    const bool codeHidden = closed["packet"] == "initial" || closed["packet"] == "handshake";
    if (kind == "application" && codeHidden && closed["kind"] == "transport" && closed["code"] == "12") return true;
    return closed["kind"] == kind && closed["code"] == std::to_string(code);
}

// The peer saw the client close its connection so, as the last thing of
// the connection.
inline void expectClosedByClient(const QuicPeer& peer, std::uint64_t code, std::size_t connections = 1,
                                 const std::string& kind = "application") {
    ASSERT_TRUE(peer.waitFor("closed", connections)) << "the peer saw no end of the connection";
    const auto closed = peer.events("closed").back();
    EXPECT_TRUE(closedByClientWith(closed, code, kind))
        << "closed by " << closed["by"] << ", " << closed["kind"] << " code " << closed["code"] << " in a packet of kind "
        << closed["packet"] << "; wanted " << kind << " code " << code;
}

// The peer's last handshake: the SNI it received ("-": none), `alpn`
// offered alone and chosen, on QUIC version 1.
inline void expectLastHandshake(const QuicPeer& peer, const std::string& sni, const std::string& alpn) {
    const auto hello = peer.events("hello").back();
    EXPECT_EQ(hello["sni"], sni);
    EXPECT_EQ(hello["offered"], alpn);
    const auto connection = peer.events("connection").back();
    EXPECT_EQ(connection["alpn"], alpn);
    EXPECT_EQ(connection["version"], "0x1");
}

}  // namespace hostedby::testing
