// A QUIC connection as a client, with ngtcp2 over a UDP socket of the socket layer: its packets in and out, its
// streams, its timers, and how it ends. The TLS session (tlssession.h) and the texts of errors (errors.h) are apart.

#include "addresscheck/dns/transport/quic/connection.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "addresscheck/dns/transport/quic/errors.h"
#include "addresscheck/dns/transport/quic/tlssession.h"

namespace hostedby::quic {

namespace {

// The most a datagram holds, either way: path MTU discovery is off (a
// connection lives for one exchange), and the server is told to send no
// larger ones (a larger one is cut, and dropped as it does not decrypt).
constexpr std::size_t maxDatagram = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;

// Returns Clock's current time as nanoseconds since Clock's epoch, the unit of ngtcp2's
// timestamps. timePoint below reverses the conversion on the same epoch, so an expiry that ngtcp2
// computed from these stamps maps back onto Clock for the socket's waits.
ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point timePoint(ngtcp2_tstamp ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// The address as ngtcp2 keeps a path's ends: a sockaddr, port and address
// in network order.
void fillAddress(ngtcp2_sockaddr_union& out, ngtcp2_socklen& length, const net::IPAddress& ip, std::uint16_t port) {
    // Zeroing the whole union leaves every byte the branch below does not set at zero, such as the
    // IPv6 flow info and scope id.
    out = {};
    // The port is split by hand into network order, whatever the host's byte order: for example,
    // 853 (0x0355) becomes the bytes 0x03 and 0x55. memcpy then places them without any alignment
    // concern.
    const std::array<std::uint8_t, 2> portBytes{static_cast<std::uint8_t>(port >> 8),
                                                static_cast<std::uint8_t>(port & 0xff)};
    if (ip.isV4()) {
        out.in.sin_family = NGTCP2_AF_INET;
        std::memcpy(&out.in.sin_port, portBytes.data(), 2);
        std::memcpy(&out.in.sin_addr, ip.bytes.data(), 4);
        // The length tells ngtcp2 which member of the union holds the address: sizeof in for IPv4
        // and sizeof in6 for IPv6.
        length = sizeof out.in;
    } else {
        out.in6.sin6_family = NGTCP2_AF_INET6;
        std::memcpy(&out.in6.sin6_port, portBytes.data(), 2);
        std::memcpy(&out.in6.sin6_addr, ip.bytes.data(), 16);
        length = sizeof out.in6;
    }
}

// Stream data queued by Connection::write, sent in order.
struct Queued {
    // A stream's bytes waiting to go out. `data` only views the caller's bytes, which must outlive
    // the entry. `sent` counts the bytes ngtcp2 has taken so far, and `fin` asks for the stream's
    // end after the last byte.
    std::int64_t stream = -1;
    std::span<const std::uint8_t> data;
    std::size_t sent = 0;
    bool fin = false;
};

}  // namespace

// Everything a connection holds. It is heap-allocated before ngtcp2 gets its address as user data,
// and only the owning pointer moves later. The address ngtcp2 calls back with therefore stays
// valid, and so do the path pointers into `local` and `remote`.
struct Connection::State {
    Context* context = nullptr;
    Application* application = nullptr;
    Connection* owner = nullptr;
    net::DatagramSocket socket;
    // This stays null until ngtcp2_conn_client_new succeeds, and connect resets it to null on
    // failure. The destructor and sendClose touch it only when it is set.
    ngtcp2_conn* conn = nullptr;
    TlsSession tls;
    ngtcp2_sockaddr_union local{};
    ngtcp2_sockaddr_union remote{};
    // path.local.addr and path.remote.addr point into `local` and `remote` above. The path is
    // passed to every ngtcp2_conn_read_pkt, so the fields must stay put with the State.
    ngtcp2_path path{};

    // What the callbacks learn, for the texts.
    std::optional<Error> callbackFailure;  // an application's, or our own
    // The versions listed by a Version Negotiation packet, kept for the text of versionsRefused
    // when the read then fails with NGTCP2_ERR_RECV_VERSION_NEGOTIATION.
    std::vector<std::uint32_t> offeredVersions;
    // The stateless-reset callback sets this. serverClosed then gives the stateless-reset text in
    // place of a close error.
    bool statelessReset = false;

    // Set once the connection has ended (the error it ended with); nothing
    // is sent or read after that.
    std::optional<Error> ended;
    // Whether a TLS failure ended the handshake (its text stands alone).
    bool tlsFailed = false;
    // The handshake completed with everything asked of it: the protocol
    // agreed and the application's state made. ngtcp2 counts a handshake
    // as completed before its callback has had its say, so this, not
    // ngtcp2's flag, tells whether the connection may be used.
    bool accepted = false;
    // The application failed at the end of the handshake (its text stands
    // alone: it is not the handshake's).
    bool applicationFailed = false;
    // Whether CONNECTION_CLOSE is still ours to send, and with what.
    bool closeDue = true;
    // Starts as ngtcp2's default (see connect). Once closeChosen is set, failed() and sendClose no
    // longer overwrite it with their own code, except on a crypto failure. This is how a TLS alert
    // chosen in handshakeCompleted survives the NGTCP2_ERR_CALLBACK_FAILURE that follows.
    ngtcp2_connection_close_error closeError{};
    // Owned storage for closeWith's reason. closeError.reason points into it at the time of
    // sending, so it has to live as long as the State.
    std::string closeReason;
    bool closeChosen = false;

    // `queue` holds Connection::write's entries in call order. `blocked` holds the streams that
    // ngtcp2 reported as blocked by flow control. next() skips blocked streams until
    // extendMaxStreamData or streamClosed takes them out.
    std::deque<Queued> queue;
    std::set<std::int64_t> blocked;
    std::array<std::uint8_t, maxDatagram> receiveBuffer{};
    // The send buffer is shared by flush and sendClose; neither runs inside the other. Both
    // buffers are one datagram in size, matching the payload size the server is told to keep to.
    std::array<std::uint8_t, maxDatagram> sendBuffer{};

    // The connection goes before the TLS session it uses.
    ~State() {
        // The destructor's body runs before any member is destroyed, so ngtcp2's connection is
        // deleted while `tls` still exists.
        if (conn != nullptr) ngtcp2_conn_del(conn);
    }

    // ---- Callbacks from ngtcp2. None lets an exception out.

    template <class Work>
    static int guarded(void* self, Work&& work) noexcept {
        // Turns a failed Status or an escaping exception into callbackFailure and
        // NGTCP2_ERR_CALLBACK_FAILURE. Only the first failure is kept. ngtcp2's read or write call
        // then fails with that code, and failed() ends the connection with the stored error.
        auto* s = static_cast<State*>(self);
        try {
            Status done = work(*s);
            if (done) return 0;
            if (!s->callbackFailure) s->callbackFailure = std::move(done.error());
        } catch (const std::exception& e) {
            if (!s->callbackFailure) s->callbackFailure = Error(e.what());
        } catch (...) {
            if (!s->callbackFailure) s->callbackFailure = Error("unknown exception");
        }
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }

    static int receiveCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t, const std::uint8_t* data,
                                 std::size_t length, void* self) noexcept {
        // This call is not wrapped in guarded, so the TLS session's return value goes straight
        // back to ngtcp2.
        return static_cast<State*>(self)->tls.receiveCryptoData(conn, level, data, length);
    }

    static int handshakeCompleted(ngtcp2_conn*, void* self) noexcept {
        return guarded(self, [](State& s) -> Status {
            // The ALPN protocol is checked before the application hears anything. A mismatch
            // closes with the TLS alert no_application_protocol, and closeChosen keeps failed()
            // from replacing it. tlsFailed makes connect return the text without the "quic
            // handshake" prefix.
            if (auto agreed = s.tls.checkAlpn(s.context->_settings.alpn); !agreed) {
                s.tlsFailed = true;
                ngtcp2_connection_close_error_set_transport_error_tls_alert(
                    &s.closeError, TlsSession::noApplicationProtocol, nullptr, 0);
                s.closeChosen = true;
                return agreed;
            }
            // Reached only with the protocol agreed. If the application fails, the close code is
            // the one chosen through closeWith, or otherwise noErrorCode (see failed).
            if (auto ready = s.application->onHandshakeCompleted(*s.owner); !ready) {
                s.applicationFailed = true;
                return ready;
            }
            // Only this flag, not ngtcp2's own handshake state, satisfies the condition connect's
            // run waits on.
            s.accepted = true;
            return {};
        });
    }

    static int receiveVersionNegotiation(ngtcp2_conn*, const ngtcp2_pkt_hd*, const std::uint32_t* versions,
                                         std::size_t count, void* self) noexcept {
        return guarded(self, [&](State& s) -> Status {
            // Keeps at most maxVersionsNamed + 1 of the listed versions, however many the packet
            // holds.
            s.offeredVersions.assign(versions, versions + std::min(count, maxVersionsNamed + 1));
            return {};
        });
    }

    static int receiveStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t,
                                 const std::uint8_t* data, std::size_t length, void* self, void*) noexcept {
        return guarded(self, [&](State& s) {
            return s.application->onStreamData(stream, std::span(data, length),
                                               (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        });
    }

    static int ackedStreamData(ngtcp2_conn*, std::int64_t stream, std::uint64_t offset, std::uint64_t length,
                               void* self, void*) noexcept {
        return guarded(self, [&](State& s) { return s.application->onAcked(stream, offset, length); });
    }

    static int streamOpened(ngtcp2_conn*, std::int64_t stream, void* self) noexcept {
        return guarded(self, [&](State& s) { return s.application->onStreamOpened(stream); });
    }

    static int streamClosed(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t code, void* self,
                            void*) noexcept {
        return guarded(self, [&](State& s) {
            // A closed stream can take no more credit, so it is dropped from `blocked` before the
            // application hears of the close.
            s.blocked.erase(stream);
            std::optional<std::uint64_t> set;
            // The close code reaches the application only when ngtcp2 flags it as set; otherwise
            // the optional stays empty.
            if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) set = code;
            return s.application->onStreamClosed(stream, set);
        });
    }

    static int streamReset(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t code, void* self,
                           void*) noexcept {
        return guarded(self, [&](State& s) { return s.application->onStreamReset(stream, code); });
    }

    static int streamStopSending(ngtcp2_conn*, std::int64_t stream, std::uint64_t code, void* self, void*) noexcept {
        return guarded(self, [&](State& s) { return s.application->onStreamStopSending(stream, code); });
    }

    static int extendMaxStreamData(ngtcp2_conn*, std::int64_t stream, std::uint64_t, void* self, void*) noexcept {
        return guarded(self, [&](State& s) {
            // New credit takes the stream out of `blocked` first, so the next flush offers its
            // queued data again.
            s.blocked.erase(stream);
            return s.application->onStreamUnblocked(stream);
        });
    }

    static int receiveStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* self) noexcept {
        // Not wrapped in guarded: nothing here can fail. The flag only changes which text
        // serverClosed gives.
        static_cast<State*>(self)->statelessReset = true;
        return 0;
    }

    // ngtcp2's rand callback returns nothing, so a failure of randomBytes cannot be reported here.
    static void random(std::uint8_t* out, std::size_t length, const ngtcp2_rand_ctx*) noexcept {
        (void)randomBytes(std::span(out, length));
    }

    static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                               void*) noexcept {
        // The new ID takes the length ngtcp2 asked for, and the stateless reset token takes
        // NGTCP2_STATELESS_RESET_TOKENLEN bytes. If either cannot be filled, the callback fails.
        if (!randomBytes(std::span(cid->data, length)) ||
            !randomBytes(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN))) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        cid->datalen = length;
        return 0;
    }

    // Packet protection, key updates, Retry and version negotiation go to ngtcp2_crypto's
    // ready-made callbacks. Events on streams, the handshake and IDs go to State's own, each
    // reached through the user data `&s` given at creation.
    static ngtcp2_callbacks callbacks() {
        ngtcp2_callbacks c{};
        c.client_initial = ngtcp2_crypto_client_initial_cb;
        c.recv_crypto_data = &State::receiveCryptoData;
        c.handshake_completed = &State::handshakeCompleted;
        c.recv_version_negotiation = &State::receiveVersionNegotiation;
        c.encrypt = ngtcp2_crypto_encrypt_cb;
        c.decrypt = ngtcp2_crypto_decrypt_cb;
        c.hp_mask = ngtcp2_crypto_hp_mask_cb;
        c.recv_stream_data = &State::receiveStreamData;
        c.acked_stream_data_offset = &State::ackedStreamData;
        c.stream_open = &State::streamOpened;
        c.stream_close = &State::streamClosed;
        c.recv_stateless_reset = &State::receiveStatelessReset;
        c.recv_retry = ngtcp2_crypto_recv_retry_cb;
        c.rand = &State::random;
        c.get_new_connection_id = &State::newConnectionId;
        c.update_key = ngtcp2_crypto_update_key_cb;
        c.stream_reset = &State::streamReset;
        c.extend_max_stream_data = &State::extendMaxStreamData;
        c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        c.stream_stop_sending = &State::streamStopSending;
        c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        return c;
    }

    // ---- The connection's end.

    // Ends the connection with `error`; `closeDue`: whether a
    // CONNECTION_CLOSE is still to be sent.
    Status end(Error error, bool stillToClose) {
        // False means the server or the socket has already ended things, so sendClose will send
        // nothing. True leaves closeDue as it was. `ended` takes a copy, because run() fails with
        // it again on every later call.
        if (!stillToClose) closeDue = false;
        ended = error;
        return fail(std::move(error));
    }

    // The text for a connection the server closed; a TLS alert before the
    // handshake completed fails the handshake (its text stands alone).
    Error serverClosed() {
        // A stateless reset comes before the close error, because no CONNECTION_CLOSE came with
        // it.
        if (statelessReset) return quic::statelessReset();
        ngtcp2_connection_close_error cc{};
        ngtcp2_conn_get_connection_close_error(conn, &cc);
        const bool inHandshake = ngtcp2_conn_get_handshake_completed(conn) == 0;
        // A TLS alert counts as a TLS failure only during the handshake; afterwards it is worded
        // as an ordinary close by the server.
        if (alertOf(cc)) tlsFailed = inHandshake;
        // Only application close codes are named, through the application's errorName. Transport
        // codes pass an empty name.
        const std::string_view name = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                                          ? application->errorName(cc.error_code)
                                          : std::string_view{};
        return quic::serverClosed(cc, name, inHandshake);
    }

    // What a failed call of ngtcp2 means, the connection ended with it.
    Status failed(int rv) {
        switch (rv) {
            case NGTCP2_ERR_DRAINING:
                // Draining means the server sent CONNECTION_CLOSE, so the server's text applies
                // and nothing more is sent.
                return end(serverClosed(), false);
            case NGTCP2_ERR_CLOSING:
                // Closing means a close from this end was already written. The earlier error
                // stands if there is one.
                return end(ended ? *ended : alreadyClosed(), false);
            case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
                return end(versionsRefused(offeredVersions), false);
            case NGTCP2_ERR_IDLE_CLOSE:
                return end(idleTooLong(), false);
            // The close error becomes ngtcp2's TLS alert whatever was chosen before. Unlike the
            // cases above, this one leaves a CONNECTION_CLOSE still to send.
            case NGTCP2_ERR_CRYPTO: {
                tlsFailed = true;
                ngtcp2_connection_close_error_set_transport_error_tls_alert(&closeError,
                                                                            ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
                closeChosen = true;
                return end(handshakeFailed(tls.certificateFailure(), tls.tlsError(), ngtcp2_conn_get_tls_alert(conn)),
                           true);
            }
            // The error comes from guarded. Without a chosen code it closes with noErrorCode. If
            // no failure was stored, which happens when a callback not wrapped in guarded fails
            // (for example, newConnectionId), it falls through to the generic case.
            case NGTCP2_ERR_CALLBACK_FAILURE:
                if (callbackFailure) {
                    if (!closeChosen) {
                        ngtcp2_connection_close_error_set_application_error(
                            &closeError, context->_settings.noErrorCode, nullptr, 0);
                    }
                    return end(std::move(*callbackFailure), true);
                }
                break;
            default:
                break;
        }
        // Any other code closes with the transport error that ngtcp2 maps from its own error code,
        // unless a code was already chosen.
        if (!closeChosen) ngtcp2_connection_close_error_set_transport_error_liberr(&closeError, rv, nullptr, 0);
        closeChosen = true;
        return end(connectionFailed(rv), true);
    }

    // Sends CONNECTION_CLOSE, once, when it is still ours to send.
    void sendClose() noexcept {
        // closeDue is cleared before anything is sent, so a second call (the destructor after a
        // failed run, say) sends nothing.
        if (!closeDue || conn == nullptr) return;
        closeDue = false;
        // ngtcp2 writes nothing more once it is closing or draining, so returning here sends
        // nothing twice.
        if (ngtcp2_conn_is_in_closing_period(conn) != 0 || ngtcp2_conn_is_in_draining_period(conn) != 0) return;
        if (!closeChosen) {
            ngtcp2_connection_close_error_set_application_error(&closeError, context->_settings.noErrorCode, nullptr,
                                                                0);
        }
        // closeWith's reason is used only when closeError carries none. It points into
        // closeReason, which outlives the write below.
        if (!closeReason.empty() && closeError.reason == nullptr) {
            closeError.reason = reinterpret_cast<std::uint8_t*>(closeReason.data());
            closeError.reasonlen = closeReason.size();
        }
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, sendBuffer.data(),
                                                                   sendBuffer.size(), &closeError, timestamp());
        // n <= 0 means ngtcp2 gave no packet, and nothing is sent. The send is allowed 100 ms and
        // its result is ignored: this runs in the destructor, which must neither block long nor
        // fail.
        if (n > 0) {
            const std::string_view datagram(reinterpret_cast<const char*>(sendBuffer.data()),
                                            static_cast<std::size_t>(n));
            (void)socket.send(datagram, Clock::now() + std::chrono::milliseconds(100));
        }
    }

    // ---- Sending.

    Outgoing next() {
        // Queued writes go before the application's data, in queue order, skipping blocked
        // streams. Entries of one stream are queued in order, so the entry chosen is the first of
        // its stream: the same one that sent() and fromQueue find.
        for (const auto& q : queue) {
            if (blocked.count(q.stream) != 0) continue;
            Outgoing out;
            out.stream = q.stream;
            out.pieces[0] = q.data.subspan(q.sent);
            out.count = 1;
            out.fin = q.fin;
            return out;
        }
        // The application is asked only when no queued entry can go.
        return application->nextOutgoing();
    }

    bool fromQueue(std::int64_t stream) const {
        return std::any_of(queue.begin(), queue.end(), [&](const Queued& q) { return q.stream == stream; });
    }

    void sent(const Outgoing& out, std::size_t n) {
        // Stream -1 carried no stream data (only acknowledgements, handshake data and
        // retransmissions), so there is nothing to record.
        if (out.stream < 0) return;
        if (!fromQueue(out.stream)) {
            application->onSent(out.stream, n);
            return;
        }
        const auto it = std::find_if(queue.begin(), queue.end(), [&](const Queued& q) { return q.stream == out.stream; });
        // For example, a 1000-byte write that goes out as 600 bytes and then 400 bytes leaves
        // `sent` at 600, then at 1000, and the entry is erased. A write of only the FIN has size 0
        // and goes with its first 0-byte `written`.
        it->sent += n;
        // The FIN goes out with the last of the data (or alone, as a
        // write of no data).
        if (it->sent == it->data.size()) queue.erase(it);
    }

    // The stream can take no more data. Its queued entries are dropped; otherwise the application
    // is told, since the data was the application's.
    void shut(std::int64_t stream) {
        if (fromQueue(stream)) {
            std::erase_if(queue, [&](const Queued& q) { return q.stream == stream; });
        } else {
            application->onWriteShut(stream);
        }
    }

    Status flush(Clock::time_point deadline) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        for (;;) {
            const Outgoing out = next();
            // Up to 16 pieces, the size of Outgoing::pieces; any beyond that are not passed.
            std::array<ngtcp2_vec, 16> vectors{};
            for (std::size_t i = 0; i < out.count && i < vectors.size(); ++i) {
                vectors[i].base = const_cast<std::uint8_t*>(out.pieces[i].data());
                vectors[i].len = out.pieces[i].size();
            }
            // NGTCP2_WRITE_STREAM_FLAG_MORE has ngtcp2 return NGTCP2_ERR_WRITE_MORE while the
            // packet still has room. The loop then adds the next stream's data to the same
            // datagram before it is sent.
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (out.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            // ngtcp2 leaves this at -1 when no stream data went into the packet, which is why
            // sent() is called only when it is at least 0.
            ngtcp2_ssize written = -1;
            ngtcp2_pkt_info pi{};
            const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, sendBuffer.data(), sendBuffer.size(),
                                                             &written, flags, out.stream, vectors.data(),
                                                             std::min(out.count, vectors.size()), timestamp());
            if (n < 0) {
                switch (n) {
                    case NGTCP2_ERR_WRITE_MORE:
                        sent(out, static_cast<std::size_t>(written));
                        continue;
                    // The stream's entries stay queued but are skipped until credit comes. The
                    // application is told only about its own streams.
                    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                        blocked.insert(out.stream);
                        if (!fromQueue(out.stream)) application->onBlocked(out.stream);
                        continue;
                    // The stream can no longer be written: it is shut or gone. Its data is
                    // dropped, and the loop goes on with the rest.
                    case NGTCP2_ERR_STREAM_SHUT_WR:
                    case NGTCP2_ERR_STREAM_NOT_FOUND:
                        shut(out.stream);
                        continue;
                    default:
                        // Any other error ends the connection through failed().
                        return failed(static_cast<int>(n));
                }
            }
            if (written >= 0) sent(out, static_cast<std::size_t>(written));
            // n == 0 means ngtcp2 has nothing more to send, which ends the flush.
            if (n == 0) return {};
            const std::string_view datagram(reinterpret_cast<const char*>(sendBuffer.data()),
                                            static_cast<std::size_t>(n));
            // A failed send ends the connection without a close, since none could be sent either.
            if (auto s = socket.send(datagram, deadline); !s) return end(std::move(s.error()), false);
        }
    }

    // ---- Receiving.

    // Reads the datagrams that wait, a few at a time: the caller serves
    // ngtcp2's timers and looks at its deadline between rounds, so that a
    // peer (or anyone who knows the client's port) sending faster than the
    // client reads holds neither past its time.
    static constexpr int datagramsPerRound = 16;

    Status readWaiting(Clock::time_point deadline) {
        for (int round = 0; round < datagramsPerRound && Clock::now() < deadline; ++round) {
            // An error from the socket ends the connection. An empty result means no datagram
            // waits, which ends the round early.
            auto got = socket.receiveWaiting(receiveBuffer);
            if (!got) return end(std::move(got.error()), false);
            if (!*got) return {};
            ngtcp2_pkt_info pi{};
            // The socket is connected to the server, so every datagram is read with the
            // connection's one fixed path.
            const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, receiveBuffer.data(), **got, timestamp());
            // Any read error, including a server's close or a rule of QUIC the server broke, goes
            // through failed(), which sets `ended`.
            if (rv != 0) return failed(rv);
        }
        return {};
    }
};

// ---- Context.

Result<std::unique_ptr<Context>> Context::create(Settings settings) {
    // The trust roots are read only when the certificate is checked: verification is the negation
    // of skipVerify.
    auto tls = TlsContext::create(!settings.certificate.skipVerify, settings.extraAnchorsFile);
    if (!tls) return fail(std::move(tls.error()));
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<Context> c(new Context());
    c->_settings = std::move(settings);
    c->_tls = std::move(*tls);
    return c;
}

Context::~Context() = default;

Result<std::unique_ptr<Connection>> Context::connect(net::DatagramSocket socket, Application& application,
                                                     Clock::time_point deadline) {
    // The State is made on the heap before ngtcp2 or the path sees its address. It is handed to
    // the Connection later without moving.
    auto state = std::make_unique<Connection::State>();
    Connection::State& s = *state;
    s.context = this;
    s.application = &application;
    s.socket = std::move(socket);
    // The path's two ends come from the connected socket's own addresses.
    fillAddress(s.local, s.path.local.addrlen, s.socket.localAddress(), s.socket.localPort());
    fillAddress(s.remote, s.path.remote.addrlen, s.socket.remoteAddress(), s.socket.remotePort());
    s.path.local.addr = &s.local.sa;
    s.path.remote.addr = &s.remote.sa;
    // The close error starts as ngtcp2's default. closeChosen is still false, so it counts as
    // unchosen.
    ngtcp2_connection_close_error_default(&s.closeError);
    // The TLS session is set up before ngtcp2's connection exists. It is attached to that
    // connection once ngtcp2_conn_client_new succeeds.
    if (auto ok = s.tls.setUp(*_tls, _settings.certificate, _settings.alpn); !ok) return fail(std::move(ok.error()));

    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    // Random IDs of 18 and 8 bytes. QUIC v1 wants the client's first destination ID to be at least
    // 8 bytes long, and any ID to be at most 20.
    dcid.datalen = 18;
    scid.datalen = 8;
    if (!randomBytes(std::span(dcid.data, dcid.datalen)) || !randomBytes(std::span(scid.data, scid.datalen))) {
        return fail("quic handshake: no random bytes for the connection IDs");
    }
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    // Path MTU discovery stays off, so datagrams keep to maxDatagram.
    settings.no_pmtud = 1;
    // The caller's deadlines bound the handshake, not a limit of ngtcp2's.
    settings.handshake_timeout = UINT64_MAX;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The flow-control windows come from Settings. Only Connection::consumed extends them.
    params.initial_max_stream_data_bidi_local = _settings.maxStreamData;
    params.initial_max_stream_data_bidi_remote = _settings.maxStreamData;
    params.initial_max_stream_data_uni = _settings.maxStreamData;
    params.initial_max_data = _settings.maxData;
    params.initial_max_streams_bidi = _settings.maxStreamsBidi;
    params.initial_max_streams_uni = _settings.maxStreamsUni;
    // A 30-second idle limit. ngtcp2 uses the lower of this and the server's.
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    params.max_udp_payload_size = maxDatagram;
    const ngtcp2_callbacks callbacks = Connection::State::callbacks();
    if (const int rv = ngtcp2_conn_client_new(&s.conn, &dcid, &scid, &s.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                              &settings, &params, nullptr, &s);
        rv != 0) {
        // ngtcp2 may have written to the pointer. Resetting it keeps the destructor from deleting
        // a connection that was never made.
        s.conn = nullptr;
        return fail(fmt::format("quic handshake: {}", ngtcp2_strerror(rv)));
    }
    s.tls.attach(s.conn);
    ngtcp2_conn_set_tls_native_handle(s.conn, s.tls.nativeHandle());

    // Ownership of the State moves here; its address does not. The constructor sets `owner`, which
    // handshakeCompleted needs, before run() can call back.
    std::unique_ptr<Connection> connection(new Connection(std::move(state)));
    Connection::State& running = *connection->_state;
    // A handshake that completed without what was asked of it (the
    // protocol, the application's streams) fails here, as a refused one
    // does, so that the caller tries the server's next address.
    auto handshake = connection->run([&running] { return running.accepted; }, deadline);
    if (!handshake) {
        // TLS and application failures keep their own text. Everything else is prefixed with "quic
        // handshake". Returning destroys the connection, which sends a close if one is still due.
        if (running.tlsFailed || running.applicationFailed) return fail(std::move(handshake.error()));
        return fail(Error::wrap("quic handshake", std::move(handshake.error())));
    }
    return connection;
}

Result<std::unique_ptr<Connection>> Context::connectFirst(const std::vector<net::IPAddress>& addresses,
                                                          std::uint16_t port,
                                                          const std::function<Application&()>& application,
                                                          std::chrono::milliseconds perAddress,
                                                          Clock::time_point deadline) {
    if (addresses.empty()) return fail("no addresses");
    std::vector<Error> failures;
    for (const auto& address : addresses) {
        // Rounded up, so that for example 0.4 ms left becomes 1 ms and still gets a try. Only no
        // time left at all stops the loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        // A socket that fails to open is recorded, and the next address is tried.
        auto socket = net::DatagramSocket::open(address, port);
        if (!socket) {
            failures.push_back(std::move(socket.error()));
            continue;
        }
        // Each try gets a fresh application from `application()` and the lesser of perAddress and
        // the time left.
        auto connection = connect(std::move(*socket), application(), Clock::now() + std::min(perAddress, left));
        if (connection) return connection;
        failures.push_back(std::move(connection.error()));
    }
    return fail(net::failedTries(std::move(failures)));
}

// ---- Connection.

Connection::Connection(std::unique_ptr<State> state) : _state(std::move(state)) { _state->owner = this; }

// Sends CONNECTION_CLOSE if it is still due, with the chosen code or noErrorCode.
Connection::~Connection() { _state->sendClose(); }

Result<std::int64_t> Connection::openBidiStream() {
    std::int64_t stream = -1;
    // ngtcp2 assigns the stream's ID. Hitting the server's stream limit gets its own text.
    if (const int rv = ngtcp2_conn_open_bidi_stream(_state->conn, &stream, nullptr); rv != 0) {
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return fail("the server allows no more streams");
        return fail(fmt::format("can't open a stream: {}", ngtcp2_strerror(rv)));
    }
    return stream;
}

Result<std::int64_t> Connection::openUniStream() {
    std::int64_t stream = -1;
    if (const int rv = ngtcp2_conn_open_uni_stream(_state->conn, &stream, nullptr); rv != 0) {
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return fail("the server allows no more streams");
        return fail(fmt::format("can't open a stream: {}", ngtcp2_strerror(rv)));
    }
    return stream;
}

Status Connection::write(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
    // A write of no data and no FIN queues nothing. Otherwise the bytes are not copied, only
    // viewed, and go out on run()'s next flush.
    if (data.empty() && !fin) return {};
    _state->queue.push_back(Queued{stream, data, 0, fin});
    return {};
}

Status Connection::resetStream(std::int64_t stream, std::uint64_t code) {
    // Queued data on the stream is dropped first, so flush does not try to send on a stream that
    // is being reset.
    std::erase_if(_state->queue, [&](const Queued& q) { return q.stream == stream; });
    if (const int rv = ngtcp2_conn_shutdown_stream(_state->conn, stream, code); rv != 0) {
        return fail(fmt::format("can't reset the stream: {}", ngtcp2_strerror(rv)));
    }
    return {};
}

// Both windows grow by the same amount: the stream's and the whole connection's.
void Connection::consumed(std::int64_t stream, std::size_t bytes) {
    ngtcp2_conn_extend_max_stream_offset(_state->conn, stream, bytes);
    ngtcp2_conn_extend_max_offset(_state->conn, bytes);
}

// Sums what is left across all of the stream's queued entries. A stream whose entries were dropped
// (shut or reset) gives 0.
std::size_t Connection::unsent(std::int64_t stream) const {
    std::size_t left = 0;
    for (const auto& q : _state->queue) {
        if (q.stream == stream) left += q.data.size() - q.sent;
    }
    return left;
}

void Connection::closeWith(std::uint64_t code, std::string reason) {
    State& s = *_state;
    s.closeReason = std::move(reason);
    // The code is marked as chosen, so failed() and sendClose keep it, although a crypto failure
    // still replaces it. The reason is attached only when the close is sent.
    ngtcp2_connection_close_error_set_application_error(&s.closeError, code, nullptr, 0);
    s.closeChosen = true;
}

const std::string& Connection::remoteText() const { return _state->socket.remoteText(); }

// Each round checks `done` and then the end, serves ngtcp2's timers, flushes, waits for a datagram
// or the next timer, and reads. Every failure sets `ended`, and the next round's check returns it.
Status Connection::run(const std::function<bool()>& done, Clock::time_point deadline) {
    State& s = *_state;
    for (;;) {
        // `done` is asked before `ended`, so what the caller waited for still counts when the
        // server closed right after it.
        if (done()) return {};
        if (s.ended) return fail(*s.ended);
        // ngtcp2's timers (retransmission, acknowledgement, idle) are
        // served when due, also while datagrams keep coming.
        if (const ngtcp2_tstamp now = timestamp(); ngtcp2_conn_get_expiry(s.conn) <= now) {
            // A timer's failure (an idle close, for example) ends the connection through failed().
            // The next round returns that error.
            if (const int rv = ngtcp2_conn_handle_expiry(s.conn, now); rv != 0) {
                (void)s.failed(rv);
                continue;
            }
        }
        // Every failure path of flush has already set `ended`, so continuing returns it.
        if (auto sent = s.flush(deadline); !sent) continue;
        // Woken by the earlier of the deadline and the next timer: a lost
        // packet is sent again when its timer says, not at the deadline.
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(s.conn);
        // UINT64_MAX means ngtcp2 has no timer, leaving only the deadline.
        const auto wakeUp = expiry == UINT64_MAX ? deadline : std::min(deadline, timePoint(expiry));
        // A wake-up that has passed fails the wait at once, datagrams
        // waiting or not.
        if (auto waited = s.socket.waitReadable(wakeUp); !waited) {
            // A socket failure other than a time-out ends the connection without a close.
            if (!waited.error().isTimeout()) {
                (void)s.end(std::move(waited.error()), false);
                continue;
            }
            // The deadline is the caller's: a later run may go on.
            if (Clock::now() >= deadline) return fail(std::move(waited.error()));
            continue;
        }
        (void)s.readWaiting(deadline);
    }
}

}  // namespace hostedby::quic
