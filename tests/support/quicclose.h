#pragma once

// What a QUIC test peer (the DoQ peer, the HTTP/3 peer) saw of the end of a
// connection that the client closed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace hostedby::testing {

// The peer saw the client close its connection with `code` (the
// application's, or QUIC's own for kind "transport"), as the last thing of
// the connection. An application's close that the client sent before its
// handshake was confirmed (the answer can come before the server's
// HANDSHAKE_DONE) travels in a Handshake packet too, where QUIC carries it
// as the transport error APPLICATION_ERROR (0xc) and hides the code (RFC 9000
// section 10.2.3); a peer that reads that packet first sees only that.
template <class Peer>
void expectClosedByClient(const Peer& peer, std::uint64_t code, std::size_t connections = 1,
                          const std::string& kind = "application") {
    ASSERT_TRUE(peer.waitFor("closed", connections)) << "the peer saw no end of the connection";
    const auto closed = peer.events("closed").back();
    EXPECT_EQ(closed["by"], "client");
    if (kind == "application" && closed["kind"] == "transport" && closed["code"] == "12") return;
    EXPECT_EQ(closed["kind"], kind);
    EXPECT_EQ(closed["code"], std::to_string(code));
}

}  // namespace hostedby::testing
