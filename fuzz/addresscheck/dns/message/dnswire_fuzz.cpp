// Drives the DNS codec with arbitrary bytes, read two ways: as an answer body
// and as a name in presentation form.
//
// For a body: decoding may fail (with one of the codec's "dns: " texts) but
// never crash; a message that decodes must reduce without failure, one entry
// per answer record, and its own wire form must read back as the same
// message. For a name: encoding either fails with "bad rdata" or gives a name
// that ended in a real dot and reads back to the same bytes.

#include <cstdint>
#include <span>
#include <string_view>

#include "addresscheck/dns/message/response.h"
#include "addresscheck/dns/message/wire.h"
#include "require.h"

namespace {

using namespace hostedby;

using fuzzing::require;

void checkBody(std::span<const std::uint8_t> body) {
    auto message = dns::decode(body);
    if (!message) {
        require(message.error().message().starts_with("dns: "), "a decoding error without the codec's prefix");
        return;
    }
    auto reduced = reduceResponse(&*message);
    require(reduced.has_value(), "a decoded message failed the reduction");
    require(reduced->Answer.size() == message->answer.size(), "not one entry per answer record");
    for (std::size_t i = 0; i < message->answer.size(); ++i) {
        const dnsAnswer& entry = reduced->Answer[i];
        require(entry.A.empty() || entry.AAAA.empty(), "an entry with both texts");
        require(entry.A.empty() || message->answer[i].type == dns::typeA, "an A text for another type");
        require(entry.AAAA.empty() || message->answer[i].type == dns::typeAAAA, "an AAAA text for another type");
    }

    auto wire = dns::encode(*message);
    require(wire.has_value(), "a decoded message failed to encode");
    auto again = dns::decode(*wire);
    require(again.has_value(), "an encoded message failed to decode");
    require(*again == *message, "an encoded message reads back as another message");
}

void checkName(std::string_view name) {
    dns::Message query;
    query.question.push_back(dns::Question{std::string(name), dns::typeA, dns::classIN});
    auto wire = dns::encode(query);
    if (!wire) {
        require(wire.error().code() == ErrorCode::badRdata, "a name failed without bad rdata");
        return;
    }
    require(dns::isFullyQualified(name), "a name that is not fully qualified was encoded");
    auto back = dns::decode(*wire);
    require(back.has_value(), "an encoded query failed to decode");
    auto again = dns::encode(*back);
    require(again.has_value() && *again == *wire, "a decoded name does not encode to the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    checkBody(bytes);
    checkName(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
