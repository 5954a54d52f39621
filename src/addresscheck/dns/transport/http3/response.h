#pragma once

// The response to a DoH GET on HTTP/3, checked as HTTP/3 hands it over: the
// heads, the body kept up to the cap of every DoH answer (dohget.h), the
// stream's end, and the "h3:" texts of a response that breaks them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "addresscheck/dns/transport/dohget.h"
#include "common/error.h"

namespace hostedby::h3 {

// The most the fields of the response's head may hold, names and values:
// far more than a resolver's answer carries.
inline constexpr std::size_t maxHeadBytes = 16384;

// What the client makes of the response on the request stream, fed as
// HTTP/3 hands it over: each head (a field at a time; interim 1xx heads
// before the final one), the body in pieces of any size, then the
// stream's end. The body of a 200 response is kept up to
// doh::maxBodySize; any other body is passed over, unkept. Its errors:
//   "h3: the response's head holds more than %d bytes of fields"
//   "h3: a response head without a status"
//   "h3: the response's status %q is not a number from 100 to 599"
//   "h3: body bytes before the response's head"
//   "h3: the response stream ended before the response's head"
//   doh::bodyTooLong()
// After an error, or the end, nothing more is taken.
class ResponseReader {
public:
    Status beginHead();
    Status field(std::string_view name, std::string_view value);
    Status endHead();
    Status body(std::span<const std::uint8_t> data);
    Status end();

    // The stream ended after a final head, and nothing went wrong.
    bool complete() const { return _complete; }
    // The head of the final response (not 1xx) arrived.
    bool finalHeadReceived() const { return _finalHead; }
    long status() const { return _status; }
    // The kept body (of a 200 response).
    const std::string& keptBody() const { return _body; }
    // The body bytes of the final response so far, kept or not.
    std::size_t bodyBytes() const { return _bodyBytes; }

private:
    Status failWith(Error error);

    bool _inHead = false;
    std::size_t _headBytes = 0;
    long _headStatus = 0;
    bool _statusSeen = false;
    bool _finalHead = false;
    long _status = 0;
    std::string _body;
    std::size_t _bodyBytes = 0;
    bool _complete = false;
    bool _failed = false;
};

}  // namespace hostedby::h3
