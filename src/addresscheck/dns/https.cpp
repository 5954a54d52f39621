/*
 * Makes DNS-over-HTTPS queries as GET requests, with its own base64 encoder and body quoting.
 * `exchangeQuery` sends each query with ID 0 through the HTTP client kept in `_slot`.
 * `buildHTTPClient` makes that client when the slot is empty, or after a failed send, from a
 * fixed, literal or resolved address. `sendDoHRequest` encodes the message and puts its unpadded
 * base64url form in the `dns` parameter. It then checks the reply's status, decoding and ID.
 * `create` makes one shared easy handle that every HTTP client built later uses, and the
 * constructor prepares a Basic authorization from the address's user and password.
 */
#include "addresscheck/dns/https.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "addresscheck/dns/logfmt.h"
#include "common/text.h"
#include "common/runlog.h"

namespace hostedby {

namespace {

// Each group of three bytes becomes four characters. For "ab" (0x61 0x62), v = 0x616200 gives
// indices 24, 22 and 8, that is "YWI=" in standard form and "YWI" in url form.
std::string base64(std::string_view bytes, bool urlSafe) {
    static constexpr char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alphabet = urlSafe ? url : standard;
    std::string out;
    // This reserves the padded length, an upper bound for the unpadded url form too.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // Here `rest` is 1 or 2. The missing low bytes count as zero, and only rest + 1 characters
        // are written.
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

// Bodies of up to 256 bytes are kept whole. Longer ones are cut at byte 256 and stepped back over
// at most three UTF-8 continuation bytes (10xxxxxx). For a three-byte character at 254..256, the
// cut lands at 254 and the character is left out. `body[256]` exists because the size is above
// 256.
std::string quotedBody(std::string_view body) {
    if (body.size() <= quotedBodyBytes) return text::terminalSafe(body);
    std::size_t cut = quotedBodyBytes;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(body[cut]) & 0xc0) == 0x80; ++back) --cut;
    return fmt::format("{}... [{} bytes, cut after {}]", text::terminalSafe(body.substr(0, cut)), body.size(), cut);
}

}  // namespace

dohClient::dohClient(upstream::Address address, DohClientSettings settings, doh::TlsSettings tls)
    : _address(std::move(address)), _shown(_address.shown()), _settings(std::move(settings)), _tls(std::move(tls)) {
    // Without a user in the address, `_authorization` stays empty.
    if (_address.rawUser) {
        _authorization = "Basic " + base64(_address.user() + ":" + _address.password(), false);
    }
    if (!_settings.resolveHost) _settings.resolveHost = net::resolveHost;
}

Result<std::unique_ptr<dohClient>> dohClient::create(std::string_view address, DohClientSettings settings) {
    auto parsed = upstream::parse(address);
    if (!parsed) return fail(parsed.error());
    return create(std::move(*parsed), std::move(settings));
}

Result<std::unique_ptr<dohClient>> dohClient::create(upstream::Address address, DohClientSettings settings) {
    if (address.kind != upstream::Kind::https) {
        return fail(fmt::format("resolvers of kind {} are not served by the DNS-over-HTTPS client",
                                upstream::kindName(address.kind)));
    }
    auto shared = doh::newSharedEasyHandle();
    if (!shared) return fail(shared.error());
    doh::TlsSettings tls{settings.skipVerify, settings.caFile, std::move(*shared), address.certHashes};
    return std::unique_ptr<dohClient>(new dohClient(std::move(address), std::move(settings), std::move(tls)));
}

Status dohClient::buildHTTPClient() {
    // The slot is emptied first, so a failed build leaves nothing to reuse.
    _slot.reset();
    doh::Connector connector;
    std::from_chars(_address.port.data(), _address.port.data() + _address.port.size(), connector.port);
    connector.connectTimeout = _settings.timeout;
    // The address comes from a fixed address first, then a literal IP, then a lookup within the
    // time-out.
    if (_address.fixedAddress) {
        connector.addresses.push_back(*_address.fixedAddress);
    } else if (auto ip = net::parseIP(_address.host)) {
        connector.addresses.push_back(std::move(*ip));
    } else {
        auto resolved = _settings.resolveHost(_address.host, _settings.timeout);
        if (!resolved) {
            Error resolving = Error::wrap("resolving hostname", std::move(resolved.error()));
            Error dialing =
                Error::wrap(fmt::format("dialing {}", logfmt::quote(_address.hostPort())), std::move(resolving));
            Error bootstrapping = Error::wrap(fmt::format("bootstrapping {}", _shown), std::move(dialing));
            return fail(Error::wrap("initializing http transport", std::move(bootstrapping)));
        }
        connector.addresses = std::move(*resolved);
        net::orderForDialing(connector.addresses);
    }
    auto client = doh::HttpClient::create(_tls, std::move(connector), _settings.timeout);
    if (!client) return fail(Error::wrap("initializing http transport", std::move(client.error())));
    _slot = std::move(*client);
    return {};
}

Result<dns::Message> dohClient::exchangeQuery(const dns::Message& query) {
    dns::Message copy = query;
    copy.id = 0;

    // Decided before building, so only a client kept from an earlier call earns the time-out
    // repeats.
    const bool reused = _slot != nullptr;
    if (!reused) {
        if (auto built = buildHTTPClient(); !built) {
            return fail(Error::wrap("failed to init http client", std::move(built.error())));
        }
    }

    auto answer = sendDoHRequest(*_slot, copy);
    // A reused client may hold a connection that went bad since it was
    // built: on a time-out, try up to twice more on fresh clients.
    for (int repeats = 0; reused && !answer && answer.error().isTimeout() && repeats < 2; ++repeats) {
        // A repeat happens only after a time-out, and at most twice.
        if (auto built = buildHTTPClient(); !built) {
            return fail(Error::wrap("failed to reset http client", std::move(built.error())));
        }
        answer = sendDoHRequest(*_slot, copy);
    }

    // Any failure replaces the client for the next attempt. A failed rebuild joins both texts, and
    // the send's error stays the cause.
    if (!answer) {
        // The next attempt must not start from the client that failed.
        if (auto built = buildHTTPClient(); !built) {
            return fail(Error(fmt::format("returned: {}, deferred: {}", logfmt::quote(answer.error().message()),
                                          logfmt::quote(built.error().message())),
                              std::move(answer.error())));
        }
        return fail(std::move(answer.error()));
    }
    // The wire carried ID 0; the caller's ID is restored.
    answer->id = query.id;
    return answer;
}

Result<dns::Message> dohClient::sendDoHRequest(doh::HttpClient& client, const dns::Message& query) {
    // The message is encoded here, so every repeat encodes the same ID-0 query again.
    auto wire = dns::encode(query);
    if (!wire) return fail(Error::wrap("packing message", std::move(wire.error())));

    const std::string_view wireText(reinterpret_cast<const char*>(wire->data()), wire->size());
    doh::Request request;
    request.url = fmt::format("{}://{}{}?dns={}", _address.scheme, _address.hostPort(), _address.requestPath(),
                              base64(wireText, true));
    request.host = _address.hostPort();
    request.authorization = _authorization;

    auto response = client.get(request);
    if (!response) {
        doh::Failure& failure = response.error();
        // Each stage of the failure picks the verb before the shown address; the default is
        // "reading".
        const char* context = "reading";
        switch (failure.stage) {
            case doh::Failure::Stage::create: context = "creating http request to"; break;
            case doh::Failure::Stage::send: context = "requesting"; break;
            case doh::Failure::Stage::read: context = "reading"; break;
        }
        Error error = Error::wrap(fmt::format("{} {}", context, _shown), std::move(failure.error));
        // A time-out is also written to the run log as an ERROR line, always with proto=tcp.
        if (error.isTimeout()) {
            runlog::printf("ERROR response received addr={} proto=tcp status={}\n", logfmt::value(_shown),
                           logfmt::value(error.message()));
        }
        return fail(std::move(error));
    }
    // Any status other than 200 fails without looking at the body.
    if (response->status != 200) {
        return fail(fmt::format("expected status {}, got {} from {}", 200, response->status, _shown));
    }
    const auto& body = response->body;
    auto message = dns::decode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    // The decode error quotes the body, cut by `quotedBody`, and keeps the decoder's error as the
    // cause.
    if (!message) {
        return fail(Error(fmt::format("unpacking response from {}: body is {}: {}", _shown, quotedBody(body),
                                      message.error().message()),
                          std::move(message.error())));
    }
    // The query went out with ID 0, so any other ID is refused. `exchangeQuery` restores the real
    // ID afterwards.
    if (message->id != 0) return fail(dns::idMismatch());
    return message;
}

}  // namespace hostedby
