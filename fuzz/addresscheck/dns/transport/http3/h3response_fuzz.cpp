// Drives what the h3 client makes of a response as HTTP/3 hands it over: heads a field at a time (interim 1xx heads
// before the final one), the body in pieces of any size, the stream's end anywhere, in any order a broken server
// could bring about.
//
// The input is a list of steps, each a control byte and what it needs:
//   0: a head begins
//   1: a field: a byte that picks the name (0 ":status", 1 "content-type", 2 "content-length", else the next
//      byte's count of bytes), a byte with the value's length, the value
//   2: a 3-digit ":status" field from the next byte (100 + byte * 2)
//   3: the head ends
//   4: a body piece: a length byte, the bytes
//   5: a large body piece: a byte times 1,024 bytes of 'x'
//   6: the stream ends
// (the control byte modulo 7). The reader's verdicts are held against the rules read off the steps: the body kept is
// exactly the final 200 response's bytes and never more than the cap; the response is complete exactly when the
// stream ended after a final head; a failure comes with the reader's own words and freezes what it holds.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "addresscheck/dns/transport/dohget.h"
#include "addresscheck/dns/transport/http3/response.h"
#include "require.h"

using hostedby::fuzzing::require;

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string_view bytes(std::size_t n) {
        n = std::min(n, size - at);
        const std::string_view out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
};

}  // namespace

// The status a ":status" value gives by the rules: three digits from 100 to 599, else 0.
long statusOf(const std::string& value) {
    if (value.size() != 3 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    const long code = std::stol(value);
    return code >= 100 && code <= 599 ? code : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hostedby::h3::ResponseReader reader;
    Input in{data, size};
    // What the steps so far make of the response, by the rules.
    bool inHead = false;
    long headStatus = 0;
    bool badStatus = false;
    std::size_t headBytes = 0;
    bool finalHead = false;
    long finalStatus = 0;
    bool ended = false;
    std::string body;  // the final response's body bytes, all of them
    static const std::string bigPiece(255 * 1024, 'x');
    while (in.more()) {
        const bool wasComplete = reader.complete();
        const std::string keptBefore = reader.keptBody();
        const std::size_t countedBefore = reader.bodyBytes();
        const long statusBefore = reader.status();
        hostedby::Status step;
        std::string_view fed;
        bool endsHead = false;
        const std::uint8_t control = in.byte() % 7;
        switch (control) {
            case 0:
                step = reader.beginHead();
                if (!finalHead && !wasComplete) {
                    inHead = true;
                    headStatus = 0;
                }
                break;
            case 1:
            case 2: {
                std::string name = ":status";
                std::string value;
                if (control == 1) {
                    const std::uint8_t pick = in.byte();
                    name = pick == 0 ? ":status" : pick == 1 ? "content-type" : pick == 2 ? "content-length" : "";
                    if (pick > 2) name = std::string(in.bytes(in.byte()));
                    value = std::string(in.bytes(in.byte()));
                } else {
                    value = std::to_string(100 + in.byte() * 2);
                }
                step = reader.field(name, value);
                if (inHead && !wasComplete) {
                    headBytes += name.size() + value.size();
                    if (name == ":status") {
                        headStatus = statusOf(value);
                        badStatus = headStatus == 0;
                    }
                }
                break;
            }
            case 3:
                step = reader.endHead();
                endsHead = inHead && !wasComplete;
                break;
            case 4:
                fed = in.bytes(in.byte());
                step = reader.body(std::span(reinterpret_cast<const std::uint8_t*>(fed.data()), fed.size()));
                break;
            case 5:
                fed = std::string_view(bigPiece).substr(0, std::size_t{in.byte()} * 1024);
                step = reader.body(std::span(reinterpret_cast<const std::uint8_t*>(fed.data()), fed.size()));
                break;
            default:
                step = reader.end();
                ended = true;
                break;
        }
        if (wasComplete) {
            require(step.has_value() && reader.complete() && reader.keptBody() == keptBefore &&
                        reader.bodyBytes() == countedBefore && reader.status() == statusBefore,
                    "a step after the end changed the response");
            continue;
        }
        if (!step) {
            const std::string& words = step.error().message();
            require(words.starts_with("h3: ") || words == hostedby::doh::bodyTooLong().message(),
                    "a failure without the reader's words");
            require(reader.keptBody() == keptBefore && reader.status() == statusBefore && !reader.complete(),
                    "a failed step changed what the reader holds");
            if (words == hostedby::doh::bodyTooLong().message()) {
                require(finalStatus == 200 && keptBefore.size() + fed.size() > hostedby::doh::maxBodySize,
                        "a body within the cap was refused as too long");
            } else if (words.starts_with("h3: the response's head holds more than ")) {
                require(headBytes > hostedby::h3::maxHeadBytes, "a head within its cap was refused");
            } else if (words.starts_with("h3: the response's status ")) {
                require(badStatus, "a status by the rules was refused");
            } else if (words == "h3: a response head without a status") {
                require(endsHead && headStatus == 0, "a head with a status was refused as without one");
            } else if (words == "h3: body bytes before the response's head" ||
                       words == "h3: the response stream ended before the response's head") {
                require(!finalHead, "bytes after the final head were refused as before it");
            }
            // Nothing more is taken after a failure.
            const std::uint8_t more[] = {'x'};
            require(reader.body(more).has_value() && reader.end().has_value() && !reader.complete() &&
                        reader.keptBody() == keptBefore,
                    "the reader took more after a failure");
            return 0;
        }
        if (endsHead) {
            inHead = false;
            require(headStatus != 0, "a head without a status was taken");
            if (headStatus >= 200) {
                finalHead = true;
                finalStatus = headStatus;
            }
        }
        if (!fed.empty()) {
            require(finalHead, "body bytes before the final head were taken");
            body += fed;
        }
        require(reader.finalHeadReceived() == finalHead, "the final head is not the first head with a status of 200 on");
        if (finalHead) require(reader.status() == finalStatus, "the final status is not the final head's");
        require(reader.complete() == (ended && finalHead), "complete other than at the end after a final head");
        require(reader.keptBody().size() <= hostedby::doh::maxBodySize, "the reader holds more than the cap");
        require(reader.keptBody() == (finalStatus == 200 ? body : std::string()),
                "the kept body is not the 200 response's bytes");
        require(reader.bodyBytes() == body.size(), "the reader counts other body bytes than came");
    }
    return 0;
}
