#pragma once

// HTTP/3 (RFC 9114) with nghttp3 on a QUIC connection, for one request: the
// exchange is the connection's application (connection.h), which opens
// HTTP/3's own streams and the request's once the handshake completes, sends
// the GET of dohget.h, hands the response to its reader (response.h) as
// nghttp3 gives it over, and says in "h3:" texts what the server did to
// HTTP/3. HTTP/3's error codes and their names are here too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nghttp3/nghttp3.h>

#include "addresscheck/dns/transport/dohget.h"
#include "addresscheck/dns/transport/http3/response.h"
#include "addresscheck/dns/transport/quic/connection.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby::h3 {

// HTTP/3's code for no error (RFC 9114 section 8.1), which the client
// closes its connections with.
inline constexpr std::uint64_t noError = 0x100;

// "H3_REQUEST_CANCELLED", "QPACK_DECOMPRESSION_FAILED" and so on; empty for
// a code neither defines.
std::string_view errorName(std::uint64_t code);

// One request on its own stream of one connection, HTTP/3 with nghttp3 on
// the QUIC connection's streams, and the response read from it. `request`
// must outlive it.
class Exchange : public quic::Application {
public:
    explicit Exchange(const doh::GetRequest& request) : _request(request) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() override;

    Status onHandshakeCompleted(quic::Connection& connection) override;
    Status onStreamData(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) override;
    Status onStreamReset(std::int64_t stream, std::uint64_t code) override;
    Status onStreamStopSending(std::int64_t stream, std::uint64_t) override;
    Status onStreamClosed(std::int64_t stream, std::optional<std::uint64_t> code) override;
    Status onAcked(std::int64_t stream, std::uint64_t, std::uint64_t length) override;
    Status onStreamUnblocked(std::int64_t stream) override;
    quic::Outgoing nextOutgoing() override;
    void onSent(std::int64_t stream, std::size_t n) override;
    void onBlocked(std::int64_t stream) override;
    void onWriteShut(std::int64_t stream) override;
    std::string_view errorName(std::uint64_t code) const override { return h3::errorName(code); }

    // Whether run() may stop: the response came whole, or something failed
    // where no callback could return it.
    bool finished() const { return _reader.complete() || _failure.has_value(); }
    std::optional<Error> takeFailure();
    const ResponseReader& reader() const { return _reader; }
    std::size_t streamBytes() const { return _streamBytes; }
    // The request went out whole, its stream's end with it; else how much
    // of it did, of how much.
    bool requestSent() const { return _requestSent; }
    std::size_t requestSentBytes() const { return _requestSentBytes; }
    std::size_t requestBytes() const { return _requestSentBytes + _requestOffered; }

private:
    Status broken(int rv);
    template <class Work>
    static int guarded(void* self, Work&& work) noexcept;
    static int receivedData(nghttp3_conn*, std::int64_t stream, const std::uint8_t* data, std::size_t length,
                            void* self, void*) noexcept;
    static int deferredConsume(nghttp3_conn*, std::int64_t stream, std::size_t consumed, void* self, void*) noexcept;
    static int beginHeaders(nghttp3_conn*, std::int64_t stream, void* self, void*) noexcept;
    static int receivedHeader(nghttp3_conn*, std::int64_t stream, std::int32_t, nghttp3_rcbuf* name,
                              nghttp3_rcbuf* value, std::uint8_t, void* self, void*) noexcept;
    static int endHeaders(nghttp3_conn*, std::int64_t stream, int, void* self, void*) noexcept;
    static int endStream(nghttp3_conn*, std::int64_t stream, void* self, void*) noexcept;
    static int stopSending(nghttp3_conn*, std::int64_t stream, std::uint64_t code, void* self, void*) noexcept;
    static int resetStream(nghttp3_conn*, std::int64_t stream, std::uint64_t code, void* self, void*) noexcept;
    static int shutdown(nghttp3_conn*, std::int64_t id, void* self) noexcept;
    void requestGivenUp(std::int64_t stream, std::uint64_t code);

    const doh::GetRequest& _request;
    quic::Connection* _connection = nullptr;
    nghttp3_conn* _h3 = nullptr;
    std::int64_t _stream = -1;
    std::size_t _streamBytes = 0;
    std::size_t _requestSentBytes = 0;
    std::size_t _requestOffered = 0;
    bool _requestOfferedFin = false;
    bool _requestSent = false;
    ResponseReader _reader;
    std::optional<Error> _failure;
};

// The response to the exchange's request, on a connection whose handshake
// completed, within `deadline`. Errors: the exchange's, the connection's
// (connection.h), and on a time-out the socket's wrapped with how far the
// exchange got:
//   "h3: the response's body did not end (%d bytes of it came): %w"
//   "h3: sending the request (%d of %d bytes sent): %w"  (a server that gave
//                         the request's stream no room)
//   "h3: the response's head did not end (%d bytes of its stream came): %w"
//   "h3: waiting for the response: %w"
Result<ResponseReader> responseOn(quic::Connection& connection, Exchange& exchange, net::Clock::time_point deadline);

}  // namespace hostedby::h3
