#pragma once

// What the address check needs of a DNS answer: whether it is a response,
// whether its Z bit is set, and the address texts of the answer records.

#include <string>
#include <vector>

#include "addresscheck/dns/message/wire.h"
#include "common/error.h"

namespace hostedby {

struct dnsAnswer {
    std::string A;     // address text of an A record, else empty
    std::string AAAA;  // address text of an AAAA record, else empty

    friend bool operator==(const dnsAnswer&, const dnsAnswer&) = default;
};

struct dnsResponse {
    bool Response = false;  // QR bit
    bool Zero = false;      // Z bit (0x0040)
    std::vector<dnsAnswer> Answer;  // one entry per answer record, in order

    friend bool operator==(const dnsResponse&, const dnsResponse&) = default;
};

// The address text of an address value by its length: "" for 0 bytes,
// dotted decimal for 4, and for 16 bytes dotted decimal when IPv4-mapped,
// otherwise RFC 5952 form. Any other length has none (nullopt-like failure).
Result<std::string> addressText(std::span<const std::uint8_t> bytes);

// Which step of the reduction failed. The lookup reports them as
// "can't marshal json: %v" and "can't unmarshal json: %v".
struct ReduceError {
    enum class Kind { encoding, decoding } kind;
    Error error;
};

// Fills a dnsResponse from `message`, or gives the empty record for no
// message (nullptr).
std::expected<dnsResponse, ReduceError> reduceResponse(const dns::Message* message);

}  // namespace hostedby
