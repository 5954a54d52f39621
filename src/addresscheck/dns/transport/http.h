#pragma once

// The HTTPS client under the resolver client: one libcurl easy handle that
// connects only to addresses prepared beforehand, offers h2 then http/1.1
// by ALPN, and runs each exchange under one time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addresscheck/dns/transport/dohget.h"
#include "addresscheck/dns/address/stamp.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby::doh {

// Sets up libcurl for the process, once; later calls return the first
// outcome. Start-up calls it on the main thread before any task runs, where a
// failure is fatal; every entry point below calls it too, for tests.
Status globalInit();

// One libcurl easy handle that the HTTP clients of one resolver client take
// turns on. libcurl keeps the TLS sessions and open connections of a handle
// with the handle, so a later client's connection resumes an earlier one's
// session. Making a client ends the turn of the ones made before on the same
// handle, whose exchanges then fail; a client that goes away while it has
// the turn leaves the handle with every option back at its default.
class SharedEasyHandle;

struct TlsSettings {
    bool skipVerify = false;
    // Trust anchors beyond the system's roots (PEM file); empty for none.
    std::string extraAnchorsFile;
    // Empty: each client has a handle of its own.
    std::shared_ptr<SharedEasyHandle> sharedHandle;
    // From a DNS stamp: one certificate of the chain must have one of these.
    std::vector<stamp::CertHash> certHashes;
};

Result<std::shared_ptr<SharedEasyHandle>> newSharedEasyHandle();

// True while a client that has the turn on `handle` has left its own state
// (callbacks into it, its error buffer) in the handle.
bool holdsClientState(const SharedEasyHandle& handle);

// Where connections go: the addresses in the order to try them, each
// attempt limited to `connectTimeout`. The host and port named by a URL are
// never used to connect.
struct Connector {
    std::vector<net::IPAddress> addresses;
    std::uint16_t port = 0;
    std::chrono::milliseconds connectTimeout{0};
};

// How one address is connected to: net::connectTo, unless a test puts a
// failure of its own here.
using ConnectFunction =
    std::function<Result<net::Socket>(const net::IPAddress&, std::uint16_t port, std::chrono::milliseconds limit)>;

struct Request {
    std::string url;          // absolute https URL, without user information
    std::string host;         // value of the Host header / HTTP/2 authority
    std::string authorization;  // full header value, empty for none
};

struct Response {
    long status = 0;
    std::string body;
};

// Where an exchange failed (dohget.h), and why.
struct Failure {
    using Stage = doh::Stage;
    Stage stage;
    Error error;
};

class HttpClient {
public:
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    static Result<std::unique_ptr<HttpClient>> create(const TlsSettings& tls, Connector connector,
                                                      std::chrono::milliseconds timeout,
                                                      ConnectFunction connect = {});

    // One GET, redirects followed, under the client's time-out. Not to be
    // called from two threads at once.
    std::expected<Response, Failure> get(const Request& request);

private:
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> _handle;
};

}  // namespace hostedby::doh
