#pragma once

// The words of QUIC's and TLS's errors as a QUIC connection tells them: the
// names of QUIC's transport codes and of TLS's alerts, how the server closed
// a connection, a Version Negotiation that offers nothing this client
// speaks, and what a failed handshake or call of ngtcp2 means. The
// connection finds out what happened; these say it, once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <ngtcp2/ngtcp2.h>

#include "common/error.h"

namespace hostedby::quic {

// QUIC's name for a transport error code (RFC 9000 section 20.1),
// "FLOW_CONTROL_ERROR"; "unknown" for a code it does not name.
std::string_view transportErrorName(std::uint64_t code);

// A TLS alert as RFC 8446 names it ("no_application_protocol").
std::string alertName(std::uint8_t alert);

// The TLS alert that a CONNECTION_CLOSE of the server carries as its
// transport error; none for an application's close, an idle one, or any
// other transport error.
std::optional<std::uint8_t> alertOf(const ngtcp2_connection_close_error& close);

// The versions a Version Negotiation packet offers are named in a text; a
// server cannot make it long. One more than these is kept, to say that
// there were more.
inline constexpr std::size_t maxVersionsNamed = 8;

//   "the server offers QUIC versions %s, none of which this client speaks (0x1)"
Error versionsRefused(std::span<const std::uint32_t> offered);

//   "the server reset the connection (stateless reset)"
Error statelessReset();

//   "the connection was idle for too long"
Error idleTooLong();

//   "the connection is closed"
Error alreadyClosed();

// A connection the server closed with `close`: `applicationName` is the
// application's name for its code (empty for none), `inHandshake` whether
// the handshake had not completed. Texts:
//   "the server closed the connection with error %#x (%s): %q"
//   "the connection was idle for too long"
//   "[tls handshake: ]the server sent TLS alert %s (transport error %#x): %q"
//   "the server closed the connection with transport error %#x (%s): %q"
// (": %q" the server's reason, when it gave one).
Error serverClosed(const ngtcp2_connection_close_error& close, std::string_view applicationName, bool inHandshake);

// A handshake that TLS failed: the certificate check's words when it
// refused the chain, else GnuTLS's for `tlsError` (its code, 0 for none),
// else the alert this end sends.
//   "tls handshake: %w" / "tls handshake: %s" / "tls handshake: alert %s"
Error handshakeFailed(const std::optional<Error>& certificateFailure, int tlsError, std::uint8_t alert);

// The server chose another application protocol than the one offered, or
// none.
//   "tls handshake: the server chose no application protocol (%s offered)"
//   "tls handshake: the server chose the application protocol %q (%s offered)"
Error alpnRefused(std::string_view chosen, std::string_view offered);

// A rule of QUIC the server broke, or any other failure of ngtcp2's, by its
// name ("ERR_FLOW_CONTROL", "ERR_PROTO", ...).
//   "the connection failed: %s"
Error connectionFailed(int rv);

}  // namespace hostedby::quic
