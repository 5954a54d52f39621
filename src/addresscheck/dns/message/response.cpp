// What the address check takes from a DNS answer, and the text of an address record.

#include "addresscheck/dns/message/response.h"

#include <fmt/format.h>

#include "common/net.h"

namespace hostedby {
namespace {

bool hasTextForm(std::size_t length) { return length == 0 || length == 4 || length == 16; }

bool carriesAddress(const dns::Record& r) { return r.type == dns::typeA || r.type == dns::typeAAAA; }

}  // namespace

Result<std::string> addressText(std::span<const std::uint8_t> bytes) {
    switch (bytes.size()) {
    case 0: return std::string();
    case 4: return net::dottedDecimalText(bytes);
    case 16:
        if (net::isIPv4Mapped(bytes)) return net::dottedDecimalText(bytes.subspan(12));
        return net::ipv6GroupsText(bytes);
    default: return fail(fmt::format("address of {} bytes has no text form", bytes.size()));
    }
}

std::expected<dnsResponse, ReduceError> reduceResponse(const dns::Message* message) {
    dnsResponse out;
    if (message == nullptr) return out;

    out.Response = (message->flags & dns::flagQR) != 0;
    out.Zero = (message->flags & dns::flagZ) != 0;

    out.Answer.reserve(message->answer.size());
    for (const dns::Record& r : message->answer) {
        dnsAnswer entry;
        if (carriesAddress(r)) {
            auto text = addressText(r.data);
            if (!text) return std::unexpected(ReduceError{ReduceError::Kind::encoding, std::move(text.error())});
            (r.type == dns::typeA ? entry.A : entry.AAAA) = std::move(*text);
        }
        out.Answer.push_back(std::move(entry));
    }

    // The other sections give no entries, but an address in them that has
    // no text form fails the reduction all the same, as it would anywhere
    // in the message.
    for (const auto* section : {&message->authority, &message->additional}) {
        for (const dns::Record& r : *section) {
            if (!carriesAddress(r) || hasTextForm(r.data.size())) continue;
            return std::unexpected(
                ReduceError{ReduceError::Kind::encoding, addressText(r.data).error()});
        }
    }
    return out;
}

}  // namespace hostedby
