#pragma once

// A QUIC connection (RFC 9000) as a client, with ngtcp2 over a UDP socket of
// the socket layer: version 1, TLS 1.3, one ALPN protocol, no 0-RTT; its
// packets in and out, its streams and its timers. The TLS session is
// GnuTLS's (tlssession.h), which hands the server's chain to the certificate
// check of every resolver client; the texts of its errors are errors.h's.
// An application protocol runs on top (DNS over QUIC, HTTP/3): it is told
// what happens on the connection's streams (Application) and writes on them;
// one thread drives the connection, whose every wait has a deadline.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addresscheck/dns/trust/certcheck.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby::quic {

using Clock = net::Clock;

class TlsContext;

// What the connections of one resolver client are made with.
struct Settings {
    // The one application protocol offered, and required of the server.
    std::string alpn;
    // The server's certificate: checked with this policy, the host sent as
    // SNI when it is a name.
    certcheck::Policy certificate;
    // Trust anchors beyond the system's roots (PEM file); empty for none.
    std::string extraAnchorsFile;
    // What the server may send ahead of being read: on each stream (the
    // ones this end opens and the server's own), and on the whole
    // connection. Nothing extends them: an application that reads more
    // gives credit back (Connection::consumed).
    std::uint64_t maxStreamData = 0;
    std::uint64_t maxData = 0;
    // Streams the server may open.
    std::uint64_t maxStreamsBidi = 0;
    std::uint64_t maxStreamsUni = 0;
    // The application's code for "no error", which a connection that goes
    // away without one chosen is closed with.
    std::uint64_t noErrorCode = 0;
};

class Connection;

// Stream data that the application has ready to send, handed out on request
// (HTTP/3's frames come this way): `stream` -1 when there is none. The bytes
// stay valid until acknowledged (Application::onAcked) or the connection
// ends: QUIC may send them again.
struct Outgoing {
    std::int64_t stream = -1;
    std::array<std::span<const std::uint8_t>, 16> pieces{};
    std::size_t count = 0;
    bool fin = false;
};

// The protocol on top, told what happens on the connection. Each call
// returns an error to end the connection (closed with the code chosen by
// Connection::closeWith, or noErrorCode); none may throw.
class Application {
public:
    virtual ~Application() = default;

    // The handshake completed (the certificate was accepted and the ALPN
    // protocol agreed): the application's state is made here, since the
    // server's first stream data may come in the same packet.
    virtual Status onHandshakeCompleted(Connection&) { return {}; }
    // Data of `stream` in order; `fin`: the stream ends after it.
    virtual Status onStreamData(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) = 0;
    // The server opened `stream`.
    virtual Status onStreamOpened(std::int64_t) { return {}; }
    // The server reset `stream` (RESET_STREAM) with its application code.
    virtual Status onStreamReset(std::int64_t, std::uint64_t) { return {}; }
    // This end no longer reads `stream` before its end (it shut its reading
    // down, and STOP_SENDING went to the server).
    virtual Status onStreamStopSending(std::int64_t, std::uint64_t) { return {}; }
    // `stream` is closed in both directions; the code when one was set.
    virtual Status onStreamClosed(std::int64_t, std::optional<std::uint64_t>) { return {}; }
    // The server acknowledged `length` more bytes of `stream`'s data (those
    // before `offset` + `length` may go).
    virtual Status onAcked(std::int64_t, std::uint64_t, std::uint64_t) { return {}; }
    // The server allows more data on `stream` (one blocked may go on).
    virtual Status onStreamUnblocked(std::int64_t) { return {}; }

    // Data to send beyond what Connection::write queued (a stream's data
    // comes one way or the other, never both); how much of it went into a
    // packet (a FIN with no data counts as 0), and whether the stream became
    // blocked by flow control or can take no more.
    virtual Outgoing nextOutgoing() { return {}; }
    virtual void onSent(std::int64_t, std::size_t) {}
    virtual void onBlocked(std::int64_t) {}
    virtual void onWriteShut(std::int64_t) {}

    // The name of one of the application's error codes ("DOQ_INTERNAL_ERROR"),
    // for texts; empty when it has none.
    virtual std::string_view errorName(std::uint64_t) const { return {}; }
};

// What the connections of one resolver client share: the settings and the
// TLS context (tlssession.h: the certificate check's store, which their
// handshakes fill, and GnuTLS's credentials).
class Context {
public:
    // Reads the trust roots unless the certificate is not checked; fails as
    // the trust roots do.
    static Result<std::unique_ptr<Context>> create(Settings settings);
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    // Opens a connection over `socket` (connected to the server) and runs
    // the handshake until it completes, within `deadline`. Errors:
    //   "quic handshake: %w"  the socket's ("read udp A->B: i/o timeout",
    //                         "read udp A->B: read: connection refused")
    //   "quic handshake: the server offers QUIC versions %s, none of which this client speaks (0x1)"
    //   "quic handshake: %s"  a QUIC failure (as Connection::run words it)
    //   "tls handshake: %s"   the certificate check's words (certcheck.h), or
    //                         GnuTLS's ("No common application protocol could be
    //                         negotiated."), or the server's alert ("the server
    //                         sent TLS alert %s")
    //   "tls handshake: the server chose no application protocol (%s offered)"
    //   and the texts of a connection the server closed (Connection::run).
    Result<std::unique_ptr<Connection>> connect(net::DatagramSocket socket, Application& application,
                                                Clock::time_point deadline);

    // Connects to the first of `addresses` (in the order to try them) whose
    // handshake completes, each over a UDP socket of its own and within
    // `perAddress`, all within `deadline`. `application` gives the
    // application for each try; one whose handshake failed is not used again.
    // Errors: the one try's, as connect(); the texts of all tried, one per
    // line, in the order tried (a time-out when any timed out); "no
    // addresses"; "i/o timeout" when the deadline passed before a try.
    Result<std::unique_ptr<Connection>> connectFirst(const std::vector<net::IPAddress>& addresses, std::uint16_t port,
                                                     const std::function<Application&()>& application,
                                                     std::chrono::milliseconds perAddress, Clock::time_point deadline);

    const Settings& settings() const { return _settings; }

private:
    friend class Connection;
    Context() = default;

    Settings _settings;
    std::unique_ptr<TlsContext> _tls;
};

// One connection, after its handshake. Closed (CONNECTION_CLOSE with the
// code chosen, or the application's noErrorCode) when it goes away, unless
// the server closed it or it failed in a way that closed it already.
class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<std::int64_t> openBidiStream();
    Result<std::int64_t> openUniStream();
    // Queues `data` on `stream`, and its end after it when `fin`. The bytes
    // must stay valid until acknowledged or the connection ends; they go
    // out as run() sends.
    Status write(std::int64_t stream, std::span<const std::uint8_t> data, bool fin);
    // Ends `stream` in both directions with an application code
    // (RESET_STREAM and STOP_SENDING).
    Status resetStream(std::int64_t stream, std::uint64_t code);
    // `bytes` of `stream` were read: the server may send as much more.
    void consumed(std::int64_t stream, std::size_t bytes);
    // How many bytes queued by write() on `stream` have not gone out yet
    // (the server gave no room for them).
    std::size_t unsent(std::int64_t stream) const;

    // Sends and receives until `done` holds, `deadline` passes or the
    // connection ends, whichever comes first. Errors:
    //   the socket's (a passed deadline: "read udp A->B: i/o timeout", with
    //   ErrorCode::timeout)
    //   "the server closed the connection with error %#x (%s): %q"  (the
    //                         application's code and its name, the reason)
    //   "the server closed the connection with transport error %#x (%s): %q"
    //   "the server closed the connection with TLS alert %s (transport error %#x)"
    //   "the server reset the connection (stateless reset)"
    //   "the connection was idle for too long"
    //   "the connection failed: %s"  ngtcp2's name for why (a rule of QUIC the
    //                         server broke: "ERR_FLOW_CONTROL", "ERR_PROTO", ...)
    //   an error the application returned
    // `done` is asked after every step, and holds even when the server
    // closed the connection right after what it waited for.
    Status run(const std::function<bool()>& done, Clock::time_point deadline);

    // The code (and reason) to close with when the connection goes away,
    // instead of the application's noErrorCode.
    void closeWith(std::uint64_t code, std::string reason = {});

    // "127.0.0.1:853", for texts.
    const std::string& remoteText() const;

private:
    friend class Context;
    struct State;
    explicit Connection(std::unique_ptr<State> state);
    std::unique_ptr<State> _state;
};

}  // namespace hostedby::quic
