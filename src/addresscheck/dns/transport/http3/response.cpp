// The response to a DoH GET on HTTP/3 as the client reads it: its heads, its body and its end, checked.

#include "addresscheck/dns/transport/http3/response.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/dns/message/logfmt.h"

namespace hostedby::h3 {

Status ResponseReader::failWith(Error error) {
    _failed = true;
    return fail(std::move(error));
}

Status ResponseReader::beginHead() {
    if (_failed || _complete) return {};
    if (_finalHead) return failWith(Error("h3: a second response head after the final one"));
    _inHead = true;
    _headStatus = 0;
    _statusSeen = false;
    return {};
}

Status ResponseReader::field(std::string_view name, std::string_view value) {
    if (_failed || _complete || !_inHead) return {};
    // Interim heads count too: a server cannot make the client hold more
    // by sending many.
    _headBytes += name.size() + value.size();
    if (_headBytes > maxHeadBytes) {
        return failWith(Error(fmt::format("h3: the response's head holds more than {} bytes of fields", maxHeadBytes)));
    }
    if (name != ":status") return {};
    long code = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
    if (value.size() != 3 || ec != std::errc() || end != value.data() + value.size() || code < 100 || code > 599) {
        return failWith(
            Error(fmt::format("h3: the response's status {} is not a number from 100 to 599", logfmt::quote(value))));
    }
    _headStatus = code;
    _statusSeen = true;
    return {};
}

Status ResponseReader::endHead() {
    if (_failed || _complete || !_inHead) return {};
    _inHead = false;
    if (!_statusSeen) return failWith(Error("h3: a response head without a status"));
    // An interim response (1xx) comes before the final one.
    if (_headStatus < 200) return {};
    _finalHead = true;
    _status = _headStatus;
    return {};
}

Status ResponseReader::body(std::span<const std::uint8_t> data) {
    if (_failed || _complete) return {};
    if (!_finalHead) return failWith(Error("h3: body bytes before the response's head"));
    _bodyBytes += data.size();
    // Only a 200 response's body is ever looked at: others pass unkept.
    if (_status != 200) return {};
    if (data.size() > doh::maxBodySize - _body.size()) return failWith(doh::bodyTooLong());
    _body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
}

Status ResponseReader::end() {
    if (_failed || _complete) return {};
    if (!_finalHead) return failWith(Error("h3: the response stream ended before the response's head"));
    _complete = true;
    return {};
}

}  // namespace hostedby::h3
