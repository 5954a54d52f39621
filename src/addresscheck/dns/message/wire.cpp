// The DNS message codec: the query's encoder and the bounds-checked decoder of answers.

#include "addresscheck/dns/message/wire.h"

#include <array>
#include <cstdlib>
#include <optional>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <sys/random.h>
#endif

namespace hostedby::dns {
namespace {

constexpr std::size_t headerSize = 12;
constexpr std::size_t maxNameWireLength = 255;
constexpr std::size_t maxLabelLength = 63;
// A name of at most 255 bytes has at most 127 labels, so an honest name
// never needs more jumps than that; anything beyond is a crafted chain.
constexpr int maxPointerJumps = 127;
// The smallest question is the root name plus type and class; the smallest
// record is the root name plus type, class, TTL and data length.
constexpr std::size_t minQuestionSize = 1 + 4;
constexpr std::size_t minRecordSize = 1 + 10;

// Every way the codec can fail, each with its own short text.
enum class CodecError {
    badRdata,
    tooManyRecords,
    rdataTooLong,
    truncatedHeader,
    countsPastEnd,
    truncatedName,
    badPointer,
    tooManyPointers,
    nameTooLong,
    badLabelType,
    truncatedQuestion,
    truncatedRecord,
    rdataPastEnd,
    badALength,
    badAAAALength,
    trailingBytes,
    idMismatch,
    questionMismatch,
    notAResponse,
    opcodeMismatch,
};

constexpr std::string_view text(CodecError e) {
    switch (e) {
    case CodecError::badRdata: return "dns: bad rdata";
    case CodecError::tooManyRecords: return "dns: too many records in a section";
    case CodecError::rdataTooLong: return "dns: rdata too long";
    case CodecError::truncatedHeader: return "dns: truncated header";
    case CodecError::countsPastEnd: return "dns: record counts past end of message";
    case CodecError::truncatedName: return "dns: truncated name";
    case CodecError::badPointer: return "dns: bad compression pointer";
    case CodecError::tooManyPointers: return "dns: too many compression pointers";
    case CodecError::nameTooLong: return "dns: name too long";
    case CodecError::badLabelType: return "dns: bad label type";
    case CodecError::truncatedQuestion: return "dns: truncated question";
    case CodecError::truncatedRecord: return "dns: truncated record";
    case CodecError::rdataPastEnd: return "dns: rdata past end of message";
    case CodecError::badALength: return "dns: A rdata is not 4 bytes";
    case CodecError::badAAAALength: return "dns: AAAA rdata is not 16 bytes";
    case CodecError::trailingBytes: return "dns: trailing bytes after message";
    case CodecError::idMismatch: return "dns: id mismatch";
    case CodecError::questionMismatch: return "dns: question mismatch";
    case CodecError::notAResponse: return "dns: not a response";
    case CodecError::opcodeMismatch: return "dns: opcode mismatch";
    }
    return "dns: unknown error";
}

Error codecError(CodecError e) {
    ErrorCode code = ErrorCode::none;
    if (e == CodecError::badRdata) code = ErrorCode::badRdata;
    if (e == CodecError::idMismatch) code = ErrorCode::idMismatch;
    return Error(std::string(text(e)), code);
}

std::unexpected<Error> failWith(CodecError e) { return fail(codecError(e)); }

}  // namespace

// ---------------------------------------------------------------- random ID

// Two bytes from the operating system's cryptographic source. Neither call
// can fail for so small a request on a supported system (getrandom never
// returns short or EINTR for up to 256 bytes), so a failure means a broken
// platform, not a condition to recover from.
std::uint16_t secureRandomId() {
    std::array<std::uint8_t, 2> bytes{};
#if defined(_WIN32)
    if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        std::abort();
    }
#else
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
#endif
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

namespace {

// ---------------------------------------------------------------- encoding

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Appends the uncompressed wire form of a presentation-form name. Each label
// gets a length byte that is filled in when the label's dot is reached; the
// byte opened after the final dot stays 0 and ends the name.
Status putName(std::vector<std::uint8_t>& out, std::string_view name) {
    if (name == ".") {
        out.push_back(0);
        return {};
    }
    if (name.empty()) return failWith(CodecError::badRdata);
    const std::size_t start = out.size();
    std::size_t lengthAt = out.size();
    out.push_back(0);
    std::size_t labelLength = 0;
    for (std::size_t i = 0; i < name.size();) {
        const char c = name[i];
        if (c == '.') {
            if (labelLength == 0) return failWith(CodecError::badRdata);
            out[lengthAt] = static_cast<std::uint8_t>(labelLength);
            lengthAt = out.size();
            out.push_back(0);
            labelLength = 0;
            ++i;
            continue;
        }
        std::uint8_t byte = static_cast<std::uint8_t>(c);
        if (c == '\\') {
            if (i + 1 == name.size()) return failWith(CodecError::badRdata);
            if (i + 3 < name.size() && isDigit(name[i + 1]) && isDigit(name[i + 2]) &&
                isDigit(name[i + 3])) {
                const int value =
                    (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
                if (value > 255) return failWith(CodecError::badRdata);
                byte = static_cast<std::uint8_t>(value);
                i += 4;
            } else {
                byte = static_cast<std::uint8_t>(name[i + 1]);
                i += 2;
            }
        } else {
            ++i;
        }
        if (++labelLength > maxLabelLength) return failWith(CodecError::badRdata);
        out.push_back(byte);
    }
    // A label still open here means the name did not end in a real dot.
    if (labelLength != 0) return failWith(CodecError::badRdata);
    if (out.size() - start > maxNameWireLength) return failWith(CodecError::badRdata);
    return {};
}

Status putRecords(std::vector<std::uint8_t>& out, const std::vector<Record>& records) {
    for (const Record& r : records) {
        if (auto s = putName(out, r.name); !s) return s;
        if (r.data.size() > 0xffff) return failWith(CodecError::rdataTooLong);
        put16(out, r.type);
        put16(out, r.rclass);
        put32(out, r.ttl);
        put16(out, static_cast<std::uint16_t>(r.data.size()));
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return {};
}

// An upper bound of the encoded size: a name's wire form is at most two
// bytes longer than its text (escapes only shrink it).
std::size_t encodedSizeBound(const Message& m) {
    std::size_t size = headerSize;
    for (const Question& q : m.question) size += q.name.size() + 2 + 4;
    for (const auto* section : {&m.answer, &m.authority, &m.additional}) {
        for (const Record& r : *section) size += r.name.size() + 2 + 10 + r.data.size();
    }
    return size;
}

// ---------------------------------------------------------------- decoding

// The one way the decoder reads the message: each read checks what is left
// and fails cleanly at the end instead of reading past it.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> message) : _message(message) {}

    std::size_t position() const noexcept { return _pos; }
    std::size_t remaining() const noexcept { return _message.size() - _pos; }

    // Only to an earlier position: compression pointers only go back.
    void rewind(std::size_t pos) noexcept {
        if (pos < _pos) _pos = pos;
    }

    std::optional<std::uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return _message[_pos++];
    }

    std::optional<std::uint16_t> u16() {
        if (remaining() < 2) return std::nullopt;
        const auto v = static_cast<std::uint16_t>(_message[_pos] << 8 | _message[_pos + 1]);
        _pos += 2;
        return v;
    }

    std::optional<std::uint32_t> u32() {
        if (remaining() < 4) return std::nullopt;
        const std::uint32_t v = std::uint32_t{_message[_pos]} << 24 |
                                std::uint32_t{_message[_pos + 1]} << 16 |
                                std::uint32_t{_message[_pos + 2]} << 8 | _message[_pos + 3];
        _pos += 4;
        return v;
    }

    std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
        if (remaining() < n) return std::nullopt;
        auto out = _message.subspan(_pos, n);
        _pos += n;
        return out;
    }

private:
    std::span<const std::uint8_t> _message;
    std::size_t _pos = 0;
};

// Presentation form of one label: dots and backslashes escaped, bytes that
// are not printable ASCII as \DDD, so that the text reads back to the same
// bytes.
void appendLabel(std::string& text, std::span<const std::uint8_t> label) {
    for (const std::uint8_t b : label) {
        if (b == '.' || b == '\\') {
            text.push_back('\\');
            text.push_back(static_cast<char>(b));
        } else if (b < 0x21 || b > 0x7e) {
            text.push_back('\\');
            text.push_back(static_cast<char>('0' + b / 100));
            text.push_back(static_cast<char>('0' + b / 10 % 10));
            text.push_back(static_cast<char>('0' + b % 10));
        } else {
            text.push_back(static_cast<char>(b));
        }
    }
}

// Reads a possibly compressed name and leaves `cur` after the name as it
// stands at that place (after its first pointer, if it has one).
Result<std::string> readName(Cursor& cur) {
    std::string text;
    Cursor at = cur;
    bool jumped = false;
    int jumps = 0;
    // Where the stretch of labels being read began. A pointer must land
    // before it, so every jump goes further back than the last one and no
    // chain of pointers can come round again.
    std::size_t stretchStart = cur.position();
    std::size_t wireLength = 1;  // the final zero byte
    for (;;) {
        const auto head = at.u8();
        if (!head) return failWith(CodecError::truncatedName);
        switch (*head & 0xc0) {
        case 0x00: {
            if (*head == 0) {
                if (text.empty()) text.push_back('.');  // the root
                if (!jumped) cur = at;
                return text;
            }
            wireLength += 1 + *head;
            if (wireLength > maxNameWireLength) return failWith(CodecError::nameTooLong);
            const auto label = at.bytes(*head);
            if (!label) return failWith(CodecError::truncatedName);
            appendLabel(text, *label);
            text.push_back('.');
            break;
        }
        case 0xc0: {
            const auto low = at.u8();
            if (!low) return failWith(CodecError::truncatedName);
            const std::size_t target = std::size_t{*head & 0x3fu} << 8 | *low;
            if (target >= stretchStart) return failWith(CodecError::badPointer);
            if (++jumps > maxPointerJumps) return failWith(CodecError::tooManyPointers);
            if (!jumped) {
                cur = at;
                jumped = true;
            }
            at.rewind(target);
            stretchStart = target;
            break;
        }
        default:
            return failWith(CodecError::badLabelType);
        }
    }
}

Status readRecords(Cursor& cur, std::uint16_t count, std::vector<Record>& out) {
    out.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        if (cur.remaining() == 0) return failWith(CodecError::countsPastEnd);
        Record r;
        auto name = readName(cur);
        if (!name) return std::unexpected(std::move(name.error()));
        r.name = std::move(*name);
        const auto type = cur.u16();
        const auto rclass = cur.u16();
        const auto ttl = cur.u32();
        const auto length = cur.u16();
        if (!type || !rclass || !ttl || !length) return failWith(CodecError::truncatedRecord);
        r.type = *type;
        r.rclass = *rclass;
        r.ttl = *ttl;
        const auto data = cur.bytes(*length);
        if (!data) return failWith(CodecError::rdataPastEnd);
        if (r.type == typeA && *length != 0 && *length != 4) return failWith(CodecError::badALength);
        if (r.type == typeAAAA && *length != 0 && *length != 16) {
            return failWith(CodecError::badAAAALength);
        }
        r.data.assign(data->begin(), data->end());
        out.push_back(std::move(r));
    }
    return {};
}

}  // namespace

bool isFullyQualified(std::string_view name) {
    if (name.empty() || name.back() != '.') return false;
    std::size_t backslashes = 0;
    for (std::size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
    return backslashes % 2 == 0;
}

std::string fullyQualified(std::string_view name) {
    std::string out(name);
    if (!isFullyQualified(name)) out.push_back('.');
    return out;
}

Message buildQuery(std::string_view fqdn, int ipv) {
    Message m;
    m.id = secureRandomId();
    m.flags = flagRD;
    m.question.push_back(Question{std::string(fqdn), ipv == 6 ? typeAAAA : typeA, classIN});
    return m;
}

Result<std::vector<std::uint8_t>> encode(const Message& message) {
    for (const auto* section : {&message.answer, &message.authority, &message.additional}) {
        if (section->size() > 0xffff) return failWith(CodecError::tooManyRecords);
    }
    if (message.question.size() > 0xffff) return failWith(CodecError::tooManyRecords);

    std::vector<std::uint8_t> out;
    out.reserve(encodedSizeBound(message));
    put16(out, message.id);
    put16(out, message.flags);
    put16(out, static_cast<std::uint16_t>(message.question.size()));
    put16(out, static_cast<std::uint16_t>(message.answer.size()));
    put16(out, static_cast<std::uint16_t>(message.authority.size()));
    put16(out, static_cast<std::uint16_t>(message.additional.size()));
    for (const Question& q : message.question) {
        if (auto s = putName(out, q.name); !s) return std::unexpected(std::move(s.error()));
        put16(out, q.type);
        put16(out, q.qclass);
    }
    for (const auto* section : {&message.answer, &message.authority, &message.additional}) {
        if (auto s = putRecords(out, *section); !s) return std::unexpected(std::move(s.error()));
    }
    return out;
}

namespace {

struct Header {
    std::uint16_t id;
    std::uint16_t flags;
    std::uint16_t qdcount;
    std::uint16_t ancount;
    std::uint16_t nscount;
    std::uint16_t arcount;
};

Result<Header> readHeader(Cursor& cur) {
    const auto id = cur.u16();
    const auto flags = cur.u16();
    const auto qdcount = cur.u16();
    const auto ancount = cur.u16();
    const auto nscount = cur.u16();
    const auto arcount = cur.u16();
    if (!id || !flags || !qdcount || !ancount || !nscount || !arcount) {
        return failWith(CodecError::truncatedHeader);
    }
    return Header{*id, *flags, *qdcount, *ancount, *nscount, *arcount};
}

Status readQuestions(Cursor& cur, std::uint16_t count, std::vector<Question>& out) {
    out.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        if (cur.remaining() == 0) return failWith(CodecError::countsPastEnd);
        auto name = readName(cur);
        if (!name) return std::unexpected(std::move(name.error()));
        const auto type = cur.u16();
        const auto qclass = cur.u16();
        if (!type || !qclass) return failWith(CodecError::truncatedQuestion);
        out.push_back(Question{std::move(*name), *type, *qclass});
    }
    return {};
}

}  // namespace

namespace {

// The header and the question, and with `whole` the records too, which must
// then end the message.
Result<Message> decodeFrom(std::span<const std::uint8_t> wire, bool whole) {
    Cursor cur(wire);
    const auto header = readHeader(cur);
    if (!header) return std::unexpected(header.error());
    Message m;
    m.id = header->id;
    m.flags = header->flags;

    // Refuse counts that cannot fit before reserving room for them, so a
    // twelve-byte body cannot make us allocate for 262,140 entries.
    const std::size_t records =
        whole ? std::size_t{header->ancount} + header->nscount + header->arcount : std::size_t{0};
    const std::size_t least = std::size_t{header->qdcount} * minQuestionSize + records * minRecordSize;
    if (least > cur.remaining()) return failWith(CodecError::countsPastEnd);

    if (auto s = readQuestions(cur, header->qdcount, m.question); !s) return std::unexpected(std::move(s.error()));
    if (!whole) return m;
    if (auto s = readRecords(cur, header->ancount, m.answer); !s) return std::unexpected(std::move(s.error()));
    if (auto s = readRecords(cur, header->nscount, m.authority); !s) return std::unexpected(std::move(s.error()));
    if (auto s = readRecords(cur, header->arcount, m.additional); !s) return std::unexpected(std::move(s.error()));
    if (cur.remaining() != 0) return failWith(CodecError::trailingBytes);
    return m;
}

}  // namespace

Result<Message> decode(std::span<const std::uint8_t> wire) { return decodeFrom(wire, true); }

Result<Message> decodeHead(std::span<const std::uint8_t> wire) { return decodeFrom(wire, false); }

Error idMismatch() { return codecError(CodecError::idMismatch); }

Error questionMismatch() { return codecError(CodecError::questionMismatch); }

Error notAResponse() { return codecError(CodecError::notAResponse); }

Error opcodeMismatch() { return codecError(CodecError::opcodeMismatch); }

bool sameQuestion(const Message& query, const Message& answer) {
    if (query.question.size() != answer.question.size()) return false;
    // Names are compared in wire form, where escapes are resolved, and with
    // ASCII letters folded (RFC 4343); a length byte is never a letter.
    const auto folded = [](std::string_view name) -> std::optional<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> wire;
        if (!putName(wire, name)) return std::nullopt;
        for (auto& b : wire) {
            if (b >= 'A' && b <= 'Z') b = static_cast<std::uint8_t>(b - 'A' + 'a');
        }
        return wire;
    };
    for (std::size_t i = 0; i < query.question.size(); ++i) {
        const Question& q = query.question[i];
        const Question& a = answer.question[i];
        if (q.type != a.type || q.qclass != a.qclass) return false;
        const auto qn = folded(q.name);
        const auto an = folded(a.name);
        if (!qn || !an || *qn != *an) return false;
    }
    return true;
}

Result<Message> decodeHeadOfAnswer(const Message& sent, std::span<const std::uint8_t> wire) {
    auto head = decodeHead(wire);
    if (!head) return head;
    if ((head->flags & flagQR) == 0) return fail(notAResponse());
    if ((head->flags & opcodeMask) != (sent.flags & opcodeMask)) return fail(opcodeMismatch());
    if (head->id != sent.id) return fail(idMismatch());
    if (!sameQuestion(sent, *head)) return fail(questionMismatch());
    return head;
}

Result<Message> decodeAnswer(const Message& sent, std::span<const std::uint8_t> wire) {
    if (auto head = decodeHeadOfAnswer(sent, wire); !head) return head;
    return decode(wire);
}

}  // namespace hostedby::dns
