// The HTTPS client under the resolver client, on libcurl: the easy handle, its prepared addresses and its
// certificate check, and one exchange under one time limit.

#include "addresscheck/dns/transport/http.h"

#include <atomic>
#include <charconv>
#include <limits>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "addresscheck/dns/trust/certcheck.h"
#include "addresscheck/dns/trust/trust.h"
#include "common/text.h"

namespace hostedby::doh {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's words for a failure can quote the server (a certificate's
// subject name, say), so they are made terminal-safe.
Error curlError(CURLcode code, const char* detail) {
    const char* text = (detail != nullptr && *detail != '\0') ? detail : curl_easy_strerror(code);
    const bool timedOut = code == CURLE_OPERATION_TIMEDOUT;
    return Error(text::terminalSafe(text), timedOut ? ErrorCode::timeout : ErrorCode::none);
}

// Every option is checked: a libcurl that lacks one (an older or differently
// built library) must make the client fail, not silently drop, say, the
// trust-anchor hook or the limit on redirect protocols.
template <class Value>
Status setOption(CURL* easy, CURLoption option, const char* name, Value value) {
    const CURLcode rc = curl_easy_setopt(easy, option, value);
    if (rc == CURLE_OK) return {};
    return fail(fmt::format("can't set {} on the HTTP client: {}", name, curl_easy_strerror(rc)));
}

#define HOSTEDBY_SET(easy, option, value)                                                   \
    if (auto set = setOption(easy, option, #option, value); !set) return fail(std::move(set.error()))

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The time limit of the exchange in progress on an easy handle's
// connections, which OpenSSL's reads and writes keep to (keepDeadline):
// libcurl looks at its own time-out only between calls into OpenSSL, and a
// server that sends records faster than they are read (a handshake cut into
// records of a byte, session tickets) keeps a single call busy for as long
// as it sends. It lives as long as the easy handle and so outlives every
// connection of it; between exchanges there is no limit (a close_notify
// still goes out when a connection is closed).
struct ConnectionDeadline {
    static constexpr Clock::rep none = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> until{none};
    // A read or write was refused for the time; and whether the TLS
    // handshake was under way then (libcurl's words differ).
    std::atomic<bool> refused{false};
    std::atomic<bool> refusedInHandshake{false};
    std::atomic<bool> handshaking{false};
};

int connectionDeadlineIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

long keepDeadline(BIO* bio, int operation, const char*, std::size_t, int, long, int result, std::size_t*) noexcept {
    auto* deadline = reinterpret_cast<ConnectionDeadline*>(BIO_get_callback_arg(bio));
    if (deadline == nullptr || (operation != BIO_CB_READ && operation != BIO_CB_WRITE)) return result;
    if (Clock::now().time_since_epoch().count() < deadline->until.load()) return result;
    deadline->refusedInHandshake = deadline->handshaking.load();
    deadline->refused = true;
    return -1;
}

// Puts the guard on a connection's socket BIO as its handshake begins (the
// BIO is libcurl's, made for the connection just before).
void watchHandshake(const SSL* ssl, int where, int) noexcept {
    auto* deadline =
        static_cast<ConnectionDeadline*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), connectionDeadlineIndex()));
    if (deadline == nullptr) return;
    if ((where & SSL_CB_HANDSHAKE_START) != 0) {
        deadline->handshaking = true;
        for (BIO* bio : {SSL_get_rbio(ssl), SSL_get_wbio(ssl)}) {
            if (bio == nullptr || BIO_get_callback_ex(bio) == &keepDeadline) continue;
            BIO_set_callback_arg(bio, reinterpret_cast<char*>(deadline));
            BIO_set_callback_ex(bio, &keepDeadline);
        }
    }
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) deadline->handshaking = false;
}

}  // namespace

Status globalInit() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) return fail(fmt::format("can't initialise libcurl: {}", curl_easy_strerror(result)));
    return {};
}

// libcurl keeps the TLS sessions of a handle's connections with the handle
// itself. So the HTTP clients of one resolver client take turns on one easy
// handle: a later client's connection resumes an earlier one's session, and
// a lookup that never opens a second connection makes no cache of its own
// (a share handle, its locks and table) for nothing.
class SharedEasyHandle {
public:
    SharedEasyHandle() = default;
    SharedEasyHandle(const SharedEasyHandle&) = delete;
    SharedEasyHandle& operator=(const SharedEasyHandle&) = delete;
    ~SharedEasyHandle() {
        if (_easy != nullptr) curl_easy_cleanup(_easy);
    }

    // The handle for a new client, with every option back at its default;
    // its sessions and open connections stay. Earlier clients lose their turn.
    Result<CURL*> take(std::uint64_t& turn) {
        if (_easy == nullptr) {
            _easy = curl_easy_init();
            if (_easy == nullptr) return fail("can't create an HTTP client");
        } else {
            curl_easy_reset(_easy);
        }
        turn = ++_turn;
        return _easy;
    }

    bool isCurrent(std::uint64_t turn) const { return turn == _turn; }

    // A client goes away: if it still has the turn, nothing of it may stay
    // in the handle, whatever libcurl would or would not touch before the
    // next client resets it.
    void release(std::uint64_t turn) noexcept {
        if (_easy != nullptr && isCurrent(turn)) curl_easy_reset(_easy);
    }

    CURL* easy() const { return _easy; }
    ConnectionDeadline& deadline() { return _deadline; }

private:
    // Declared first: the connections that point at it close with the
    // handle, before it goes.
    ConnectionDeadline _deadline;
    CURL* _easy = nullptr;
    std::uint64_t _turn = 0;
};

Result<std::shared_ptr<SharedEasyHandle>> newSharedEasyHandle() {
    if (auto s = globalInit(); !s) return fail(std::move(s.error()));
    return std::make_shared<SharedEasyHandle>();
}

bool holdsClientState(const SharedEasyHandle& handle) {
    char* owner = nullptr;
    return handle.easy() != nullptr && curl_easy_getinfo(handle.easy(), CURLINFO_PRIVATE, &owner) == CURLE_OK &&
           owner != nullptr;
}

struct HttpClient::Handle {
    // The limit of an easy handle of the client's own (one shared keeps its
    // own); declared before the handle, which is cleaned up first.
    ConnectionDeadline ownDeadline;
    ConnectionDeadline* connectionDeadline = &ownDeadline;
    CURL* easy = nullptr;
    bool ownsEasy = false;
    std::uint64_t turn = 0;
    bool performed = false;
    curl_slist* connectTo = nullptr;
    curl_slist* headers = nullptr;
    TlsSettings tls;
    Connector connector;
    ConnectFunction connect;
    std::chrono::milliseconds timeout{0};
    char errorText[CURL_ERROR_SIZE] = {};

    // State of the exchange in progress.
    Clock::time_point deadline;
    std::optional<Error> dialError;
    std::optional<Error> tlsSetupError;
    certcheck::HandshakeCheck hashCheck;
    std::optional<Error> hookError;
    std::string body;
    long blockStatus = 0;
    bool blockHasLocation = false;
    bool finalHeadReceived = false;
    bool bodyTooLong = false;
    std::size_t bodyBytes = 0;

    ~Handle() {
        if (ownsEasy) {
            curl_easy_cleanup(easy);
        } else if (tls.sharedHandle) {
            tls.sharedHandle->release(turn);
        }
        curl_slist_free_all(connectTo);
        curl_slist_free_all(headers);
    }

    // A C++ exception must never unwind through libcurl's or OpenSSL's frames:
    // each hook runs its work through here, which catches everything, notes
    // why (where that is still possible) and returns libcurl's failure value.
    template <class Value, class Work>
    static Value guarded(void* self, Value failure, Work&& work) noexcept {
        try {
            return work(*static_cast<Handle*>(self));
        } catch (const std::exception& e) {
            static_cast<Handle*>(self)->noteHookFailure(e.what());
        } catch (...) {
            static_cast<Handle*>(self)->noteHookFailure("unknown exception");
        }
        return failure;
    }

    void noteHookFailure(const char* what) noexcept {
        try {
            if (!hookError) hookError = Error(what);
        } catch (...) {
            // Not even the words fit in memory; libcurl's failure still tells.
        }
    }

    // libcurl asks for a socket to the address it resolved; it gets one
    // connected by us to the prepared addresses instead.
    static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr*) noexcept {
        return guarded(self, CURL_SOCKET_BAD, [purpose](Handle& h) -> curl_socket_t {
            if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
            if (h.connector.addresses.empty()) {
                h.dialError = Error("no addresses");
                return CURL_SOCKET_BAD;
            }
            std::vector<Error> failures;
            for (const auto& address : h.connector.addresses) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(h.deadline - Clock::now());
                if (left <= std::chrono::milliseconds::zero()) break;
                const auto limit = std::min(h.connector.connectTimeout, left);
                auto socket = h.connect ? h.connect(address, h.connector.port, limit)
                                        : net::connectTo(address, h.connector.port, limit);
                if (socket) return static_cast<curl_socket_t>(socket->release());
                failures.push_back(std::move(socket.error()));
            }
            h.dialError = net::failedTries(std::move(failures));
            return CURL_SOCKET_BAD;
        });
    }

    static int socketOptions(void*, curl_socket_t, curlsocktype) noexcept { return CURL_SOCKOPT_ALREADY_CONNECTED; }

    static CURLcode setUpTLS(CURL*, void* sslContext, void* self) noexcept {
        return guarded(self, CURLE_ABORTED_BY_CALLBACK, [sslContext](Handle& h) {
            auto* ctx = static_cast<SSL_CTX*>(sslContext);
            SSL_CTX_set_ex_data(ctx, connectionDeadlineIndex(), h.connectionDeadline);
            SSL_CTX_set_info_callback(ctx, &watchHandshake);
            if (h.tls.skipVerify && h.tls.certHashes.empty()) return CURLE_OK;
            if (!h.tls.skipVerify) {
                // A store of this connection's own (libcurl makes a context
                // for each connection), so that the flags libcurl sets on
                // it during the handshake are written where no other
                // thread reads. libcurl keeps the first such store of an
                // easy handle for the handle's later connections (its CA
                // cache): those take turns on the handle, never at once.
                auto store = connectionStore(h.tls.extraAnchorsFile);
                if (!store) {
                    h.tlsSetupError = store.error();
                    return CURLE_SSL_CACERT_BADFILE;
                }
                SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), *store);
            }
            certcheck::install(static_cast<SSL_CTX*>(sslContext), &h.hashCheck);
            return CURLE_OK;
        });
    }

    // Only the body of a 200 response is ever looked at, and a DNS message
    // holds at most 65,535 bytes: anything more ends the exchange. Other
    // bodies are passed over unkept, so their size costs no memory either.
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept {
        return guarded(self, std::size_t{CURL_WRITEFUNC_ERROR}, [&](Handle& h) -> std::size_t {
            const std::size_t n = size * count;
            h.bodyBytes += n;
            if (h.blockStatus != 200) return n;
            if (n > maxBodySize - h.body.size()) {
                h.bodyTooLong = true;
                return CURL_WRITEFUNC_ERROR;
            }
            h.body.append(data, n);
            return n;
        });
    }

    // Follows the response heads as they come so that a failure can be
    // placed before or after the head of the final response.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept {
        // Any count other than the one handed in makes libcurl fail the exchange.
        return guarded(self, std::size_t{0}, [&](Handle& h) {
            const std::string_view line(data, size * count);
            if (line.starts_with("HTTP/")) {
                h.blockStatus = 0;
                if (const auto blank = line.find(' '); blank != std::string_view::npos) {
                    const std::string_view code = line.substr(blank + 1, 3);
                    std::from_chars(code.data(), code.data() + code.size(), h.blockStatus);
                }
                h.blockHasLocation = false;
            } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l') &&
                       curl_strnequal(line.data(), "location:", 9)) {
                h.blockHasLocation = true;
            } else if (line == "\r\n" || line == "\n") {
                const bool interim = h.blockStatus >= 100 && h.blockStatus < 200;
                const bool followed = isFollowedRedirect(h.blockStatus) && h.blockHasLocation;
                if (!interim && !followed) h.finalHeadReceived = true;
            }
            return size * count;
        });
    }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : _handle(std::move(handle)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(const TlsSettings& tls, Connector connector,
                                                       std::chrono::milliseconds timeout, ConnectFunction connect) {
    if (auto s = globalInit(); !s) return fail(std::move(s.error()));
    auto h = std::make_unique<Handle>();
    if (tls.sharedHandle) {
        auto easy = tls.sharedHandle->take(h->turn);
        if (!easy) return fail(std::move(easy.error()));
        h->easy = *easy;
        h->connectionDeadline = &tls.sharedHandle->deadline();
    } else {
        h->easy = curl_easy_init();
        if (h->easy == nullptr) return fail("can't create an HTTP client");
        h->ownsEasy = true;
    }
    h->tls = tls;
    // libcurl checks the host name itself, after the handshake.
    h->hashCheck.policy = certcheck::Policy{tls.skipVerify, "", tls.certHashes};
    h->connector = std::move(connector);
    h->connect = std::move(connect);
    h->timeout = timeout;
    CURL* e = h->easy;

    // libcurl must resolve nothing itself: every host and port it is asked
    // for maps to one literal (the first prepared address, or any literal
    // when there is none), and the socket hook then ignores even that.
    std::string literal = "127.0.0.1";
    if (!h->connector.addresses.empty()) {
        const auto& first = h->connector.addresses.front();
        literal = first.isV4() ? first.text() : fmt::format("[{}]", first.text());
    }
    const std::string rule = fmt::format("::{}:", literal);
    h->connectTo = curl_slist_append(nullptr, rule.c_str());
    if (h->connectTo == nullptr) return fail("can't create an HTTP client");

    // Marks the handle as holding this client's state until a reset.
    HOSTEDBY_SET(e, CURLOPT_PRIVATE, static_cast<void*>(h.get()));
    HOSTEDBY_SET(e, CURLOPT_NOSIGNAL, 1L);
    HOSTEDBY_SET(e, CURLOPT_ERRORBUFFER, h->errorText);
    HOSTEDBY_SET(e, CURLOPT_CONNECT_TO, h->connectTo);
    HOSTEDBY_SET(e, CURLOPT_OPENSOCKETFUNCTION, &Handle::openSocket);
    HOSTEDBY_SET(e, CURLOPT_OPENSOCKETDATA, h.get());
    HOSTEDBY_SET(e, CURLOPT_SOCKOPTFUNCTION, &Handle::socketOptions);
    HOSTEDBY_SET(e, CURLOPT_WRITEFUNCTION, &Handle::onBody);
    HOSTEDBY_SET(e, CURLOPT_WRITEDATA, h.get());
    HOSTEDBY_SET(e, CURLOPT_HEADERFUNCTION, &Handle::onHeader);
    HOSTEDBY_SET(e, CURLOPT_HEADERDATA, h.get());

    HOSTEDBY_SET(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    HOSTEDBY_SET(e, CURLOPT_PROTOCOLS_STR, "http,https");
    HOSTEDBY_SET(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    HOSTEDBY_SET(e, CURLOPT_FOLLOWLOCATION, 1L);
    HOSTEDBY_SET(e, CURLOPT_MAXREDIRS, 10L);
    HOSTEDBY_SET(e, CURLOPT_PATH_AS_IS, 1L);
    // Whatever the environment says about proxies.
    HOSTEDBY_SET(e, CURLOPT_PROXY, "");
    HOSTEDBY_SET(e, CURLOPT_NOPROXY, "*");
    HOSTEDBY_SET(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    HOSTEDBY_SET(e, CURLOPT_MAXCONNECTS, 2L);
    HOSTEDBY_SET(e, CURLOPT_MAXAGE_CONN, 300L);

    const long tlsVersions = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT);
    HOSTEDBY_SET(e, CURLOPT_SSLVERSION, tlsVersions);
    // libcurl would otherwise parse its CA bundle again for every
    // connection; a store made from the roots read once goes in through the
    // context hook.
    HOSTEDBY_SET(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    HOSTEDBY_SET(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    HOSTEDBY_SET(e, CURLOPT_SSL_VERIFYPEER, tls.skipVerify ? 0L : 1L);
    HOSTEDBY_SET(e, CURLOPT_SSL_VERIFYHOST, tls.skipVerify ? 0L : 2L);
    // Every connection's context: the time limit, and the trust roots and
    // the stamp's hashes where they are checked.
    HOSTEDBY_SET(e, CURLOPT_SSL_CTX_FUNCTION, &Handle::setUpTLS);
    HOSTEDBY_SET(e, CURLOPT_SSL_CTX_DATA, h.get());
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(h)));
}

std::expected<Response, Failure> HttpClient::get(const Request& request) {
    Handle& h = *_handle;
    CURL* e = h.easy;
    if (h.tls.sharedHandle && !h.tls.sharedHandle->isCurrent(h.turn)) {
        return std::unexpected(
            Failure{Failure::Stage::create, Error("the HTTP client was replaced by a newer one of its shared handle")});
    }

    CURLU* url = curl_url();
    if (url == nullptr) return std::unexpected(Failure{Failure::Stage::create, Error("out of memory")});
    const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
    if (parsed != CURLUE_OK) {
        curl_url_cleanup(url);
        return std::unexpected(Failure{Failure::Stage::create, Error(curl_url_strerror(parsed))});
    }
    curl_url_cleanup(url);

    curl_slist_free_all(h.headers);
    h.headers = nullptr;
    std::vector<std::string> lines{"Accept: application/dns-message", "Host: " + request.host};
    if (!request.authorization.empty()) lines.push_back("Authorization: " + request.authorization);
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(h.headers, line.c_str());
        if (grown == nullptr) return std::unexpected(Failure{Failure::Stage::create, Error("out of memory")});
        h.headers = grown;
    }
    const auto notSet = [](Status set) { return std::unexpected(Failure{Failure::Stage::create, std::move(set.error())}); };
    if (auto set = setOption(e, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", h.headers); !set) return notSet(set);
    if (auto set = setOption(e, CURLOPT_URL, "CURLOPT_URL", request.url.c_str()); !set) return notSet(set);
    if (auto set = setOption(e, CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L); !set) return notSet(set);
    // The handle may still hold the connections of the clients before this
    // one: a new client's first exchange opens its own (and may resume
    // their TLS session); redirects within it and later exchanges may reuse.
    if (auto set = setOption(e, CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", h.performed ? 0L : 1L); !set) {
        return notSet(set);
    }
    h.performed = true;

    h.errorText[0] = '\0';
    h.dialError.reset();
    h.tlsSetupError.reset();
    h.hashCheck.failure.reset();
    h.hashCheck.hashMismatch = false;
    h.hookError.reset();
    h.body.clear();
    h.blockStatus = 0;
    h.blockHasLocation = false;
    h.finalHeadReceived = false;
    h.bodyTooLong = false;
    h.bodyBytes = 0;
    const auto started = Clock::now();
    h.deadline = started + h.timeout;
    ConnectionDeadline& limit = *h.connectionDeadline;
    limit.refused = false;
    limit.until = h.deadline.time_since_epoch().count();

    const CURLcode code = curl_easy_perform(e);
    limit.until = ConnectionDeadline::none;
    if (code != CURLE_OK) {
        // Our own hooks know better than libcurl why they failed.
        Error error = curlError(code, h.errorText);
        if (limit.refused && code != CURLE_OPERATION_TIMEDOUT) {
            // OpenSSL was stopped at the time limit, and libcurl took that
            // for a failure of TLS: it is libcurl's own time-out, in its
            // words.
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            error = limit.refusedInHandshake
                        ? Error(fmt::format("Connection timed out after {} milliseconds", elapsed), ErrorCode::timeout)
                        : Error(fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                            elapsed, h.bodyBytes),
                                ErrorCode::timeout);
        }
        const bool dialFailed = h.dialError && (code == CURLE_COULDNT_CONNECT ||
                                                (code == CURLE_OPERATION_TIMEDOUT && h.dialError->isTimeout()));
        if (h.hookError) {
            error = std::move(*h.hookError);
        } else if (dialFailed) {
            error = std::move(*h.dialError);
        } else if (h.tlsSetupError) {
            error = std::move(*h.tlsSetupError);
        } else if (h.hashCheck.hashMismatch && h.hashCheck.failure) {
            error = std::move(*h.hashCheck.failure);
        } else if (h.bodyTooLong) {
            error = bodyTooLong();
        }
        const bool inBody = h.finalHeadReceived && code != CURLE_TOO_MANY_REDIRECTS;
        return std::unexpected(Failure{inBody ? Failure::Stage::read : Failure::Stage::send, std::move(error)});
    }
    Response response;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(h.body);
    return response;
}

}  // namespace hostedby::doh
