#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hostedby {

// What a caller may need to ask of an error beyond its words. Most errors are
// plain; a few carry a code so that code further up can react to them (a
// time-out is repeated differently from other failures).
enum class ErrorCode {
    none,
    timeout,     // a time limit ran out (deadline, connect time-out, exchange time-out)
    idMismatch,  // a DNS answer whose ID is not the one sent
    badRdata,    // a DNS name that cannot be encoded
    tooLong,     // a peer sent more than the program holds
    refused,     // a server refused to answer (a registry's rate limit, say)
};

// An error value: its full message, an optional code, and the error that
// caused it. Wrapping puts context around the cause's message once, so the
// message is always ready to be logged as it stands, and the chain stays
// available for questions such as "is this a time-out".
class Error {
public:
    explicit Error(std::string message, ErrorCode code = ErrorCode::none)
        : _message(std::move(message)), _code(code) {}

    // An error whose message is `message` (which already holds the cause's
    // words where the context wants them) and whose cause is `cause`. The
    // cause is moved into the chain, never copied, so remote text that an
    // error carries is held once however deep it is wrapped. Taking it by
    // rvalue reference lets a caller build `message` from cause.message() in
    // the same call: nothing is moved before the constructor runs.
    Error(std::string message, Error&& cause)
        : _message(std::move(message)), _cause(std::make_shared<const Error>(std::move(cause))) {}

    // The common form "context: cause".
    static Error wrap(std::string_view context, Error&& cause) {
        std::string message;
        message.reserve(context.size() + 2 + cause.message().size());
        message.append(context).append(": ").append(cause.message());
        return Error(std::move(message), std::move(cause));
    }

    const std::string& message() const noexcept { return _message; }
    ErrorCode code() const noexcept { return _code; }
    const Error* cause() const noexcept { return _cause.get(); }

    // True when this error or any error in its chain of causes has `code`.
    bool has(ErrorCode code) const noexcept {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (e->_code == code) return true;
        }
        return false;
    }
    bool isTimeout() const noexcept { return has(ErrorCode::timeout); }

private:
    std::string _message;
    ErrorCode _code = ErrorCode::none;
    std::shared_ptr<const Error> _cause;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::none) {
    return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace hostedby
