// DNS over HTTPS in the GET form: the request of one query and the checks of its response, for the https and h3
// clients alike.

#include "addresscheck/dns/transport/dohget.h"

#include <cstdint>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/dns/message/logfmt.h"
#include "common/runlog.h"
#include "common/text.h"

namespace hostedby::doh {

namespace {

std::string base64(std::string_view bytes, bool urlSafe) {
    static constexpr char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alphabet = urlSafe ? url : standard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        // RFC 8484 asks for base64url without padding; Basic authorization
        // keeps the padding of standard base64.
        if (!urlSafe) out.append(rest == 2 ? "=" : "==");
    }
    return out;
}

// The body as an error text quotes it: its first bytes only, cut where no
// UTF-8 character is split, with a mark that says how much there was, and
// nothing in it that could drive a terminal. A resolver that answers with a
// page of junk would otherwise fill the log with it on every attempt.
constexpr std::size_t quotedBodyBytes = 256;

std::string quotedBody(std::string_view body) {
    if (body.size() <= quotedBodyBytes) return text::terminalSafe(body);
    std::size_t cut = quotedBodyBytes;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(body[cut]) & 0xc0) == 0x80; ++back) --cut;
    return fmt::format("{}... [{} bytes, cut after {}]", text::terminalSafe(body.substr(0, cut)), body.size(), cut);
}

}  // namespace

std::string basicAuthorization(const upstream::Address& address) {
    if (!address.rawUser) return {};
    return "Basic " + base64(address.user() + ":" + address.password(), false);
}

Result<GetRequest> buildGetRequest(const upstream::Address& address, const dns::Message& query,
                                   std::string authorization) {
    auto wire = dns::encode(query);
    if (!wire) return fail(Error::wrap("packing message", std::move(wire.error())));
    const std::string_view wireText(reinterpret_cast<const char*>(wire->data()), wire->size());
    GetRequest request;
    request.target = fmt::format("{}?dns={}", address.requestPath(), base64(wireText, true));
    request.authority = address.hostPort();
    request.authorization = std::move(authorization);
    return request;
}

Error exchangeFailed(Stage stage, Error cause, const std::string& shown) {
    const char* context = "reading";
    switch (stage) {
        case Stage::create: context = "creating http request to"; break;
        case Stage::send: context = "requesting"; break;
        case Stage::read: context = "reading"; break;
    }
    Error error = Error::wrap(fmt::format("{} {}", context, shown), std::move(cause));
    if (error.isTimeout()) {
        runlog::printf("ERROR response received addr={} proto=tcp status={}\n", logfmt::value(shown),
                       logfmt::value(error.message()));
    }
    return error;
}

Error bodyTooLong() {
    return Error(fmt::format("body longer than {} bytes, the most a DNS message holds", maxBodySize));
}

Result<dns::Message> answerOf(long status, std::string_view body, const std::string& shown) {
    if (status != 200) return fail(fmt::format("expected status {}, got {} from {}", 200, status, shown));
    auto message = dns::decode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!message) {
        return fail(Error(fmt::format("unpacking response from {}: body is {}: {}", shown, quotedBody(body),
                                      message.error().message()),
                          std::move(message.error())));
    }
    if (message->id != 0) return fail(dns::idMismatch());
    return message;
}

}  // namespace hostedby::doh
