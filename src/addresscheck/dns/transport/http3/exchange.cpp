// HTTP/3 with nghttp3 for one request on a QUIC connection: the connection's application, nghttp3's callbacks, and
// how far an exchange that timed out got.

#include "addresscheck/dns/transport/http3/exchange.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace hostedby::h3 {

namespace {

std::string bytes(std::size_t n) { return fmt::format("{} byte{}", n, n == 1 ? "" : "s"); }

std::string_view orUnknown(std::string_view name) { return name.empty() ? "unknown" : name; }

nghttp3_nv field(std::string_view name, std::string_view value) {
    nghttp3_nv nv{};
    nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = NGHTTP3_NV_FLAG_NONE;
    return nv;
}

std::string_view view(nghttp3_rcbuf* buffer) {
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(buffer);
    return {reinterpret_cast<const char*>(v.base), v.len};
}

}  // namespace

std::string_view errorName(std::uint64_t code) {
    static constexpr std::string_view http3[] = {
        "H3_NO_ERROR",          "H3_GENERAL_PROTOCOL_ERROR", "H3_INTERNAL_ERROR",    "H3_STREAM_CREATION_ERROR",
        "H3_CLOSED_CRITICAL_STREAM", "H3_FRAME_UNEXPECTED", "H3_FRAME_ERROR",       "H3_EXCESSIVE_LOAD",
        "H3_ID_ERROR",          "H3_SETTINGS_ERROR",         "H3_MISSING_SETTINGS",  "H3_REQUEST_REJECTED",
        "H3_REQUEST_CANCELLED", "H3_REQUEST_INCOMPLETE",     "H3_MESSAGE_ERROR",     "H3_CONNECT_ERROR",
        "H3_VERSION_FALLBACK",
    };
    static constexpr std::string_view qpack[] = {
        "QPACK_DECOMPRESSION_FAILED", "QPACK_ENCODER_STREAM_ERROR", "QPACK_DECODER_STREAM_ERROR"};
    if (code >= 0x100 && code - 0x100 < std::size(http3)) return http3[code - 0x100];
    if (code >= 0x200 && code - 0x200 < std::size(qpack)) return qpack[code - 0x200];
    return {};
}

Exchange::~Exchange() {
    if (_h3 != nullptr) nghttp3_conn_del(_h3);
}

// HTTP/3's own streams (control, QPACK encoder and decoder) and the
// request go out as soon as the handshake allows; the server's SETTINGS
// may come in the same packet that completed it.
Status Exchange::onHandshakeCompleted(quic::Connection& connection) {
    _connection = &connection;
    nghttp3_callbacks callbacks{};
    callbacks.recv_data = &Exchange::receivedData;
    callbacks.deferred_consume = &Exchange::deferredConsume;
    callbacks.begin_headers = &Exchange::beginHeaders;
    callbacks.recv_header = &Exchange::receivedHeader;
    callbacks.end_headers = &Exchange::endHeaders;
    callbacks.stop_sending = &Exchange::stopSending;
    callbacks.end_stream = &Exchange::endStream;
    callbacks.reset_stream = &Exchange::resetStream;
    callbacks.shutdown = &Exchange::shutdown;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.max_field_section_size = maxHeadBytes;
    // No dynamic table: the server's head cannot refer to what it
    // inserted before, nor make the request stream wait for it.
    settings.qpack_max_dtable_capacity = 0;
    settings.qpack_blocked_streams = 0;
    if (const int rv = nghttp3_conn_client_new(&_h3, &callbacks, &settings, nghttp3_mem_default(), this); rv != 0) {
        _h3 = nullptr;
        return fail(fmt::format("h3: can't set up HTTP/3: {}", nghttp3_strerror(rv)));
    }
    std::array<std::int64_t, 3> own{};
    for (auto& stream : own) {
        auto opened = connection.openUniStream();
        if (!opened) return fail(std::move(opened.error()));
        stream = *opened;
    }
    if (const int rv = nghttp3_conn_bind_control_stream(_h3, own[0]); rv != 0) return broken(rv);
    if (const int rv = nghttp3_conn_bind_qpack_streams(_h3, own[1], own[2]); rv != 0) return broken(rv);
    auto stream = connection.openBidiStream();
    if (!stream) return fail(std::move(stream.error()));
    _stream = *stream;
    std::vector<nghttp3_nv> fields{field(":method", "GET"), field(":scheme", "https"),
                                   field(":authority", _request.authority), field(":path", _request.target),
                                   field("accept", "application/dns-message")};
    if (!_request.authorization.empty()) fields.push_back(field("authorization", _request.authorization));
    // A GET without a body: the request's head ends the stream.
    if (const int rv = nghttp3_conn_submit_request(_h3, _stream, fields.data(), fields.size(), nullptr, nullptr);
        rv != 0) {
        return fail(fmt::format("h3: can't make the request: {}", nghttp3_strerror(rv)));
    }
    return {};
}

Status Exchange::onStreamData(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
    if (_h3 == nullptr) return {};
    if (stream == _stream) _streamBytes += data.size();
    const nghttp3_ssize read = nghttp3_conn_read_stream(_h3, stream, data.data(), data.size(), fin ? 1 : 0);
    if (read < 0) return broken(static_cast<int>(read));
    // What nghttp3 took of the stream's framing; the body's bytes are
    // given back as they are read (receivedData).
    _connection->consumed(stream, static_cast<std::size_t>(read));
    return {};
}

Status Exchange::onStreamReset(std::int64_t stream, std::uint64_t code) {
    if (_h3 == nullptr) return {};
    if (stream == _stream && !_reader.complete()) {
        return fail(fmt::format("h3: the server reset the request stream with error {:#x} ({})", code,
                                orUnknown(h3::errorName(code))));
    }
    if (const int rv = nghttp3_conn_shutdown_stream_read(_h3, stream); rv != 0) return broken(rv);
    return {};
}

Status Exchange::onStreamStopSending(std::int64_t stream, std::uint64_t) {
    // This end stopped reading `stream` (it reset it): nghttp3 reads no
    // more of it either.
    if (_h3 == nullptr) return {};
    if (const int rv = nghttp3_conn_shutdown_stream_read(_h3, stream); rv != 0) return broken(rv);
    return {};
}

Status Exchange::onStreamClosed(std::int64_t stream, std::optional<std::uint64_t> code) {
    if (_h3 == nullptr) return {};
    const int rv = nghttp3_conn_close_stream(_h3, stream, code.value_or(noError));
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return broken(rv);
    return {};
}

Status Exchange::onAcked(std::int64_t stream, std::uint64_t, std::uint64_t length) {
    if (_h3 == nullptr) return {};
    if (const int rv = nghttp3_conn_add_ack_offset(_h3, stream, length); rv != 0) return broken(rv);
    return {};
}

Status Exchange::onStreamUnblocked(std::int64_t stream) {
    if (_h3 == nullptr) return {};
    if (const int rv = nghttp3_conn_unblock_stream(_h3, stream); rv != 0) return broken(rv);
    return {};
}

quic::Outgoing Exchange::nextOutgoing() {
    quic::Outgoing out;
    if (_h3 == nullptr || _failure) return out;
    std::array<nghttp3_vec, std::tuple_size_v<decltype(out.pieces)>> vectors{};
    int fin = 0;
    const nghttp3_ssize count = nghttp3_conn_writev_stream(_h3, &out.stream, &fin, vectors.data(), vectors.size());
    if (count < 0) {
        // Nothing can be returned from here: the connection ends at its
        // next step, when done() sees the failure.
        (void)broken(static_cast<int>(count));
        return quic::Outgoing{};
    }
    out.count = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < out.count; ++i) out.pieces[i] = std::span(vectors[i].base, vectors[i].len);
    out.fin = fin != 0;
    if (out.stream == _stream) {
        _requestOffered = 0;
        for (std::size_t i = 0; i < out.count; ++i) _requestOffered += out.pieces[i].size();
        _requestOfferedFin = out.fin;
    }
    return out;
}

void Exchange::onSent(std::int64_t stream, std::size_t n) {
    if (_h3 == nullptr) return;
    if (stream == _stream) {
        _requestSentBytes += n;
        _requestOffered -= std::min(n, _requestOffered);
        if (_requestOfferedFin && _requestOffered == 0) _requestSent = true;
    }
    if (const int rv = nghttp3_conn_add_write_offset(_h3, stream, n); rv != 0) (void)broken(rv);
}

void Exchange::onBlocked(std::int64_t stream) {
    if (_h3 != nullptr) nghttp3_conn_block_stream(_h3, stream);
}

void Exchange::onWriteShut(std::int64_t stream) {
    if (_h3 != nullptr) nghttp3_conn_shutdown_stream_write(_h3, stream);
}

std::optional<Error> Exchange::takeFailure() { return std::exchange(_failure, std::nullopt); }

// nghttp3 found that the server broke HTTP/3 (or failed itself): the
// connection is closed with the code it names for that.
Status Exchange::broken(int rv) {
    if (rv == NGHTTP3_ERR_CALLBACK_FAILURE && _failure) return fail(*_failure);
    const std::uint64_t code = nghttp3_err_infer_quic_app_error_code(rv);
    if (_connection != nullptr) _connection->closeWith(code);
    Error error(fmt::format("h3: the server broke HTTP/3 ({}): closing the connection with error {:#x} ({})",
                            nghttp3_strerror(rv), code, orUnknown(h3::errorName(code))));
    if (!_failure) _failure = error;
    return fail(std::move(error));
}

// Every callback of nghttp3 runs its work through here: none lets an
// exception out, and a failure is kept for the text while nghttp3 is
// told with its own value.
template <class Work>
int Exchange::guarded(void* self, Work&& work) noexcept {
    auto* e = static_cast<Exchange*>(self);
    try {
        Status done = work(*e);
        if (done) return 0;
        if (!e->_failure) e->_failure = std::move(done.error());
    } catch (const std::exception& x) {
        if (!e->_failure) e->_failure = Error(x.what());
    } catch (...) {
        if (!e->_failure) e->_failure = Error("unknown exception");
    }
    return NGHTTP3_ERR_CALLBACK_FAILURE;
}

int Exchange::receivedData(nghttp3_conn*, std::int64_t stream, const std::uint8_t* data, std::size_t length,
                           void* self, void*) noexcept {
    return guarded(self, [&](Exchange& e) -> Status {
        if (stream != e._stream) return {};
        auto taken = e._reader.body(std::span(data, length));
        e._connection->consumed(stream, length);
        return taken;
    });
}

int Exchange::deferredConsume(nghttp3_conn*, std::int64_t stream, std::size_t consumed, void* self,
                              void*) noexcept {
    return guarded(self, [&](Exchange& e) -> Status {
        e._connection->consumed(stream, consumed);
        return {};
    });
}

int Exchange::beginHeaders(nghttp3_conn*, std::int64_t stream, void* self, void*) noexcept {
    return guarded(self, [&](Exchange& e) { return stream == e._stream ? e._reader.beginHead() : Status{}; });
}

int Exchange::receivedHeader(nghttp3_conn*, std::int64_t stream, std::int32_t, nghttp3_rcbuf* name,
                             nghttp3_rcbuf* value, std::uint8_t, void* self, void*) noexcept {
    return guarded(self, [&](Exchange& e) {
        return stream == e._stream ? e._reader.field(view(name), view(value)) : Status{};
    });
}

int Exchange::endHeaders(nghttp3_conn*, std::int64_t stream, int, void* self, void*) noexcept {
    return guarded(self, [&](Exchange& e) { return stream == e._stream ? e._reader.endHead() : Status{}; });
}

int Exchange::endStream(nghttp3_conn*, std::int64_t stream, void* self, void*) noexcept {
    return guarded(self, [&](Exchange& e) { return stream == e._stream ? e._reader.end() : Status{}; });
}

// nghttp3 gives up a stream: QUIC says so to the server. On the request
// stream that is a response that breaks HTTP/3's rules for a message (a
// status that is no number, a field HTTP/3 forbids, a body longer or
// shorter than its content-length): nghttp3 reads no more of it, so the
// attempt ends here rather than wait for an end that will not come.
int Exchange::stopSending(nghttp3_conn*, std::int64_t stream, std::uint64_t code, void* self, void*) noexcept {
    return guarded(self, [&](Exchange& e) {
        e.requestGivenUp(stream, code);
        return e._connection->resetStream(stream, code);
    });
}

int Exchange::resetStream(nghttp3_conn*, std::int64_t stream, std::uint64_t code, void* self, void*) noexcept {
    return guarded(self, [&](Exchange& e) {
        e.requestGivenUp(stream, code);
        return e._connection->resetStream(stream, code);
    });
}

void Exchange::requestGivenUp(std::int64_t stream, std::uint64_t code) {
    if (stream != _stream || _reader.complete() || _failure) return;
    _failure = Error(fmt::format("h3: the server's response broke HTTP/3's rules for a message: the request "
                                 "stream is reset with error {:#x} ({})",
                                 code, orUnknown(h3::errorName(code))));
}

// GOAWAY: the server processes no request on a stream from `id` on. One
// that leaves the request's stream out will not answer it.
int Exchange::shutdown(nghttp3_conn*, std::int64_t id, void* self) noexcept {
    return guarded(self, [&](Exchange& e) -> Status {
        if (e._stream < 0 || e._stream < id || e._reader.complete()) return {};
        return fail(fmt::format("h3: the server sent GOAWAY before the answer (it takes no request from stream "
                                "{} on; the request is on stream {})",
                                id, e._stream));
    });
}

Result<ResponseReader> responseOn(quic::Connection& connection, Exchange& exchange, net::Clock::time_point deadline) {
    auto ran = connection.run([&exchange] { return exchange.finished(); }, deadline);
    if (auto failure = exchange.takeFailure()) return fail(std::move(*failure));
    if (ran) return exchange.reader();
    if (!ran.error().isTimeout()) return fail(std::move(ran.error()));
    const ResponseReader& reader = exchange.reader();
    if (reader.finalHeadReceived()) {
        return fail(Error::wrap(
            fmt::format("h3: the response's body did not end ({} of it came)", bytes(reader.bodyBytes())),
            std::move(ran.error())));
    }
    // A server that gives the request's stream no room holds the request
    // itself back: the response was never asked for.
    if (!exchange.requestSent() && exchange.streamBytes() == 0) {
        return fail(Error::wrap(fmt::format("h3: sending the request ({} of {} bytes sent)",
                                            exchange.requestSentBytes(), exchange.requestBytes()),
                                std::move(ran.error())));
    }
    if (exchange.streamBytes() > 0) {
        return fail(Error::wrap(
            fmt::format("h3: the response's head did not end ({} of its stream came)", bytes(exchange.streamBytes())),
            std::move(ran.error())));
    }
    return fail(Error::wrap("h3: waiting for the response", std::move(ran.error())));
}

}  // namespace hostedby::h3
