#pragma once

// DNS-over-HTTPS peers for tests, started and always stopped by the test:
// a test CA with server certificates, Debian's unbound serving a zone over
// DoH (h2 only), dnsdist in front of it (h2 and real HTTP/1.1), and the
// scripted fake resolver of tests/addresscheck/dns/fake_resolver.js.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace hostedby::testing {

// A port on 127.0.0.1 that nothing uses right now, for TCP or UDP.
int freePort();

// A test CA and certificates signed by it, made with openssl in `dir`.
struct TestCertificates {
    std::filesystem::path caFile;      // the CA certificate (PEM), to trust
    std::filesystem::path serverCert;  // for localhost, 127.0.0.1, ::1 and `extraIPs`
    std::filesystem::path serverKey;
    std::filesystem::path otherCert;   // for other.invalid only
    std::filesystem::path otherKey;

    // Throws when openssl fails. `caName` is the CA's common name.
    static TestCertificates make(const std::filesystem::path& dir, const std::vector<std::string>& extraIPs = {},
                                 const std::string& caName = "hostedby test CA");
};

// unbound on 127.0.0.1 with DoH on `port()` (path "/tavri"), DNS over TLS
// on `tlsPort()` and plain DNS over UDP and TCP on `plainPort()`, answering
// from `zoneFile` for "test." and refusing everything else; it never
// recurses. Its configuration comes from scripts/unbound-conf.sh.
class UnboundPeer {
public:
    // A port 0: any free port (a program built with the resolver's address
    // fixed needs fixed ones). `h2c`: DoH on `port()` without TLS (HTTP/2
    // alone), for an HTTP server in front of it (CaddyPeer).
    UnboundPeer(const std::filesystem::path& dir, const std::filesystem::path& zoneFile,
                const std::filesystem::path& cert, const std::filesystem::path& key, int port = 0,
                int tlsPort = 0, int plainPort = 0, bool h2c = false);
    int port() const { return _port; }
    int tlsPort() const { return _tlsPort; }
    int plainPort() const { return _plainPort; }
    std::string url(const std::string& path = "/tavri") const;
    // "https://127.0.0.1:P/tavri", "tls://127.0.0.1:P", "tcp://...", "udp://...".
    std::string address(const std::string& kind) const;

private:
    int _port;
    int _tlsPort;
    int _plainPort;
    ChildProcess _process;
};

// dnsdist on 127.0.0.1 serving DoH on `port()` (path "/tavri", h2 and
// HTTP/1.1 by ALPN), forwarding to unbound's plain port.
class DnsdistPeer {
public:
    DnsdistPeer(const std::filesystem::path& dir, int backendPort, const std::filesystem::path& cert,
                const std::filesystem::path& key);
    int port() const { return _port; }
    std::string url(const std::string& path = "/tavri") const;

private:
    int _port;
    ChildProcess _process;
};

// One line of a scripted peer's log (the fake resolver's, the DoQ peer's):
// its kind and its fields, decoded.
struct FakeEvent {
    std::string kind;  // "connection", "request", ...
    std::map<std::string, std::string> fields;
    // The field's value; "-" when absent.
    std::string operator[](const std::string& key) const;
};

// Every line of such a log: "KIND key=value ...", each value percent-escaped.
std::vector<FakeEvent> readEvents(const std::filesystem::path& log);

// The scripted resolver. `behavioursJson` maps names to behaviours (see
// fake_resolver.js).
class FakeResolver {
public:
    struct Options {
        std::string behavioursJson = "{}";
        std::string host = "127.0.0.1";
        int port = 0;  // 0: any free port
        bool http1Only = false;
        // Serve the certificate for other.invalid instead of the usual one.
        bool otherCertificate = false;
    };
    FakeResolver(const std::filesystem::path& dir, const TestCertificates& certs, const Options& options);
    int port() const { return _port; }
    std::string url(const std::string& path = "/tavri") const;

    std::vector<FakeEvent> events() const;
    std::vector<FakeEvent> requests() const;
    std::vector<FakeEvent> connections() const;

private:
    std::filesystem::path _log;
    std::string _host;
    int _port = 0;
    ChildProcess _process;
};

}  // namespace hostedby::testing
