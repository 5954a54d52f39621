// The words of QUIC's and TLS's errors: the tables of names, and the texts of a connection that ended.

#include "addresscheck/dns/transport/quic/errors.h"

#include <utility>

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include "addresscheck/dns/message/logfmt.h"

namespace hostedby::quic {

namespace {

// A remote reason phrase after the code it explains, when there is one.
std::string reasonSuffix(const std::uint8_t* reason, std::size_t length) {
    // A null pointer or a zero length gives an empty suffix, so the text ends at the code's own
    // words.
    if (reason == nullptr || length == 0) return {};
    return ": " + logfmt::quote(std::string_view(reinterpret_cast<const char*>(reason), length));
}

}  // namespace

// The array index is the code, so the order of the names must follow RFC 9000's numbering: code 3
// gives "FLOW_CONTROL_ERROR", and any code from 17 up gives "unknown".
std::string_view transportErrorName(std::uint64_t code) {
    static constexpr std::string_view names[] = {
        "NO_ERROR",           "INTERNAL_ERROR",    "CONNECTION_REFUSED",       "FLOW_CONTROL_ERROR",
        "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR", "FINAL_SIZE_ERROR",        "FRAME_ENCODING_ERROR",
        "TRANSPORT_PARAMETER_ERROR", "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
        "APPLICATION_ERROR",  "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",   "AEAD_LIMIT_REACHED",
        "NO_VIABLE_PATH",
    };
    if (code < std::size(names)) return names[code];
    return "unknown";
}

std::string alertName(std::uint8_t alert) {
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    // An alert GnuTLS does not name is shown as its decimal number.
    if (name == nullptr) return fmt::format("{}", alert);
    std::string_view upper(name);
    // Strips the library's prefix and then lowercases, so "GNUTLS_A_NO_APPLICATION_PROTOCOL"
    // becomes "no_application_protocol".
    if (upper.starts_with("GNUTLS_A_")) upper.remove_prefix(9);
    std::string out(upper);
    // Only ASCII capitals change, so the current locale cannot alter the result.
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

std::optional<std::uint8_t> alertOf(const ngtcp2_connection_close_error& close) {
    // An application close or an idle close never carries a TLS alert.
    if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ||
        close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
        return std::nullopt;
    }
    // TLS alerts occupy the 256 transport codes starting at NGTCP2_CRYPTO_ERROR, and the offset
    // into that range is the alert. With the base at 0x100, code 0x178 gives alert 0x78.
    if (close.error_code < NGTCP2_CRYPTO_ERROR || close.error_code >= NGTCP2_CRYPTO_ERROR + 0x100) return std::nullopt;
    return static_cast<std::uint8_t>(close.error_code - NGTCP2_CRYPTO_ERROR);
}

Error versionsRefused(std::span<const std::uint32_t> offered) {
    std::string named;
    for (std::size_t i = 0; i < offered.size() && i < maxVersionsNamed; ++i) {
        named += fmt::format("{}{:#x}", i == 0 ? "" : ", ", offered[i]);
    }
    if (offered.size() > maxVersionsNamed) named += ", ...";
    // An empty offer reads "(none)" instead of an empty list.
    return Error(fmt::format("the server offers QUIC versions {}, none of which this client speaks ({:#x})",
                             named.empty() ? "(none)" : named, NGTCP2_PROTO_VER_V1));
}

Error statelessReset() { return Error("the server reset the connection (stateless reset)"); }

Error idleTooLong() { return Error("the connection was idle for too long"); }

Error alreadyClosed() { return Error("the connection is closed"); }

Error serverClosed(const ngtcp2_connection_close_error& close, std::string_view applicationName, bool inHandshake) {
    const std::string reason = reasonSuffix(close.reason, close.reasonlen);
    // The application and idle types return here. Every other close type falls through to the
    // transport cases below.
    switch (close.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            return Error(fmt::format("the server closed the connection with error {:#x} ({}){}", close.error_code,
                                     applicationName.empty() ? "unknown" : applicationName, reason));
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            // The idle text drops any reason the server gave.
            return idleTooLong();
        default:
            break;
    }
    // The alert is checked before the name table because alert codes lie beyond that table and
    // would otherwise read "unknown".
    if (const auto alert = alertOf(close)) {
        return Error(fmt::format("{}the server sent TLS alert {} (transport error {:#x}){}",
                                 inHandshake ? "tls handshake: " : "", alertName(*alert), close.error_code, reason));
    }
    return Error(fmt::format("the server closed the connection with transport error {:#x} ({}){}", close.error_code,
                             transportErrorName(close.error_code), reason));
}

Error handshakeFailed(const std::optional<Error>& certificateFailure, int tlsError, std::uint8_t alert) {
    // The certificate check's failure is chosen first, then GnuTLS's error code, and only then the
    // alert. The cause is copied because the argument is const.
    if (certificateFailure) {
        Error cause = *certificateFailure;
        return Error::wrap("tls handshake", std::move(cause));
    }
    if (tlsError != 0) return Error(fmt::format("tls handshake: {}", gnutls_strerror(tlsError)));
    return Error(fmt::format("tls handshake: alert {}", alertName(alert)));
}

Error alpnRefused(std::string_view chosen, std::string_view offered) {
    // An empty `chosen` means the server named no protocol.
    if (chosen.empty()) {
        return Error(fmt::format("tls handshake: the server chose no application protocol ({} offered)", offered));
    }
    return Error(fmt::format("tls handshake: the server chose the application protocol {} ({} offered)",
                             logfmt::quote(chosen), offered));
}

// `rv` is one of ngtcp2's error codes, and ngtcp2_strerror gives its name.
Error connectionFailed(int rv) { return Error(fmt::format("the connection failed: {}", ngtcp2_strerror(rv))); }

}  // namespace hostedby::quic
