#pragma once

// The DNS message codec: RFC 1035 wire format, just what the resolver client
// needs. A hand-written encoder for queries and a bounds-checked decoder for
// answers; records other than A and AAAA are kept as type and raw data.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hostedby::dns {

inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t typeCNAME = 5;
inline constexpr std::uint16_t typeAAAA = 28;
inline constexpr std::uint16_t classIN = 1;

inline constexpr std::uint16_t flagQR = 0x8000;
inline constexpr std::uint16_t flagTC = 0x0200;
inline constexpr std::uint16_t flagRD = 0x0100;
inline constexpr std::uint16_t opcodeMask = 0x7800;
inline constexpr std::uint16_t flagZ = 0x0040;

struct Question {
    std::string name;  // presentation form, fully qualified
    std::uint16_t type = 0;
    std::uint16_t qclass = classIN;

    friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
    std::string name;  // presentation form of the owner name
    std::uint16_t type = 0;
    std::uint16_t rclass = 0;
    std::uint32_t ttl = 0;
    std::vector<std::uint8_t> data;  // rdata as received (A: 0 or 4 bytes, AAAA: 0 or 16)

    friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;  // the 16-bit flags word: QR, opcode, AA, TC, RD, RA, Z, AD, CD, rcode
    std::vector<Question> question;
    std::vector<Record> answer;
    std::vector<Record> authority;
    std::vector<Record> additional;

    friend bool operator==(const Message&, const Message&) = default;
};

// A name is fully qualified when it ends in a dot that is not escaped, i.e.
// a dot preceded by an even number of backslashes (zero included).
bool isFullyQualified(std::string_view name);
// The name unchanged when fully qualified, otherwise with "." appended.
std::string fullyQualified(std::string_view name);

// The query for `fqdn`: a random ID from the system's cryptographic source,
// flags RD only, one question of type AAAA when ipv is 6 and A otherwise,
// class IN, nothing else.
Message buildQuery(std::string_view fqdn, int ipv);

// Wire format, without name compression. A name with an empty label, a
// label over 63 bytes or over 255 bytes in all fails with "dns: bad rdata"
// (ErrorCode::badRdata); so does one that cannot be read (a backslash at the
// very end, \DDD above 255) or that does not end in an unescaped dot.
Result<std::vector<std::uint8_t>> encode(const Message& message);

// Decodes a whole message. Truncation, bad pointers, records past the end,
// trailing bytes and malformed A/AAAA data are failures ("dns: ..." texts).
Result<Message> decode(std::span<const std::uint8_t> wire);

// Decodes the header and the question section alone (the records stay
// empty): what follows the question is not read, so a message cut short
// after it, as a truncated answer may be, still gives its ID, flags and
// question. Fails as decode does on a bad header or question.
Result<Message> decodeHead(std::span<const std::uint8_t> wire);

// The error an answer with another ID than the query's gets: "dns: id mismatch"
// (ErrorCode::idMismatch).
Error idMismatch();

// The error an answer whose question is not the query's gets:
// "dns: question mismatch".
Error questionMismatch();

// The error a message with the QR bit clear gets where an answer is
// awaited: "dns: not a response".
Error notAResponse();

// The error an answer with another opcode than the query's gets:
// "dns: opcode mismatch".
Error opcodeMismatch();

// True when `answer` asks the very question of `query`: the same number of
// questions, each with the same type, class and name (letter case aside).
bool sameQuestion(const Message& query, const Message& answer);

// The header and question of `wire` when they make it the answer to `sent`:
// a response (QR set) of the query's opcode, with its ID and question.
// Nothing after the question is read, so a truncated answer cut anywhere
// after it still passes. Errors: the decoder's, then notAResponse(),
// opcodeMismatch(), idMismatch(), questionMismatch(), in that order.
Result<Message> decodeHeadOfAnswer(const Message& sent, std::span<const std::uint8_t> wire);

// The whole answer to `sent`: checked as decodeHeadOfAnswer, then decoded.
Result<Message> decodeAnswer(const Message& sent, std::span<const std::uint8_t> wire);

// 16 bits from the operating system's cryptographic random source, for
// message IDs.
std::uint16_t secureRandomId();

}  // namespace hostedby::dns
