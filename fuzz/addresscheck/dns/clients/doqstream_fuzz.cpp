// Drives what the DNS-over-QUIC client reads from an answer's stream: the
// length-prefixed answer arriving in pieces of any size, the stream's end
// anywhere, bytes after the message.
//
// The input is the stream as it arrives: a control byte (its low 7 bits the
// length of the piece that follows, its high bit the stream's end after
// that piece), then the piece, then the next control byte. The reader's
// verdict is held against the rules read off the whole stream: complete
// exactly when the stream ends right after 2 + the prefix's bytes, a
// failure as soon as a byte comes past them or the end comes short, with
// the reader's own words; never more held than the message.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "addresscheck/dns/clients/doq.h"
#include "require.h"

using hostedby::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hostedby::doq::AnswerReader reader;
    std::vector<std::uint8_t> stream;
    std::size_t at = 0;
    bool failed = false;
    while (at < size && !failed && !reader.complete()) {
        const std::uint8_t control = data[at++];
        const std::size_t length = std::min<std::size_t>(control & 0x7f, size - at);
        const bool fin = (control & 0x80) != 0;
        const std::span<const std::uint8_t> piece(data + at, length);
        at += length;
        stream.insert(stream.end(), piece.begin(), piece.end());
        auto fed = reader.feed(piece, fin);

        const bool prefixKnown = stream.size() >= 2;
        const std::size_t promised = prefixKnown ? (std::size_t{stream[0]} << 8 | stream[1]) : 0;
        const bool past = prefixKnown && stream.size() > 2 + promised;
        const bool shortEnd = fin && (!prefixKnown || stream.size() < 2 + promised);
        if (past) {
            require(!fed && fed.error().message().ends_with(" after the answer"),
                    "bytes past the message were not refused as such");
        } else if (shortEnd) {
            require(!fed && fed.error().message().starts_with("doq: the stream ended after "),
                    "an end before the whole message was not refused as such");
        } else {
            require(fed.has_value(), "a stream within the rules was refused");
            require(reader.complete() == fin, "the answer is complete other than at the stream's end");
        }
        failed = !fed;
        require(reader.received() == stream.size(), "the reader counts other bytes than came");
        require(reader.message().size() <= promised && reader.message().size() <= 65535,
                "the reader holds more than the message");
        if (prefixKnown && !failed) {
            const std::size_t body = std::min(stream.size() - 2, promised);
            require(std::equal(reader.message().begin(), reader.message().end(), stream.begin() + 2) &&
                        reader.message().size() == body,
                    "the message is not the stream's bytes after the prefix");
        }
    }
    return 0;
}
