// Peers are started natively, never from a Windows build.
#ifndef _WIN32

#include "support/dohpeers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace hostedby::testing {

namespace fs = std::filesystem;

namespace {

// Runs argv in dir with a 30-second limit and throws on a nonzero exit, quoting the program name
// and its stderr. Each openssl step goes through here, so one failed step stops the whole
// certificate set.
void runChecked(const std::vector<std::string>& argv, const fs::path& dir) {
    const RunResult r = runProcess(argv, dir, std::chrono::seconds(30));
    if (r.exitCode != 0) throw std::runtime_error(fmt::format("{} failed: {}", argv[0], r.err));
}

// Each '%' followed by at least two characters is replaced by the byte those two hex digits give,
// e.g. "a%20b" becomes "a b". A '%' with fewer than two characters after it is copied as is. A
// pair whose first character is not a hex digit makes std::stoi throw.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string hostForURL(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// Binds a socket of `type` to 127.0.0.1:`port` (0: any) and closes it;
// the port bound, or 0 when it is taken.
int bindAndRelease(int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    // getsockname reads back the port actually bound, which is what gives a result when port is 0.
    // The socket is closed before returning on every path.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return bound ? ntohs(a.sin_port) : 0;
}

// Reserves `port` for this process, among the test processes of the build:
// a lock on a file named after it, held until the process ends (the system
// drops it then, however the process ends; children do not inherit it).
// False when another process, or this one, holds it already. Where no lock
// file can be made, every port counts as free of tests.
bool reservePort(int port) {
    // A failure to create the directory is ignored. The open below then fails, and the port counts
    // as free.
    const fs::path dir = HOSTEDBY_TEST_PORTS_DIR;
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    const int fd = ::open((dir / std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return true;
    // LOCK_NB makes a lock that is already held fail at once instead of waiting for it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and the lock with it
}

}  // namespace

int freePort() {
    // Free for UDP too: the servers that get it (unbound's plain port, caddy's
    // HTTP/3) bind both. Taken at random below the range the kernel hands out
    // for port 0 and for clients' sockets (scripts/test.sh sets the private
    // namespace's range to 40000-60999), and reserved for this process until
    // it ends: between the pick and its server's bind, the port is free, and
    // neither another test's client nor another test's pick may take it.
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 39999);
    // A port passes only when it is reserved and also bindable for both TCP and UDP. A reserved
    // port that fails a bind stays locked by this process, so later picks skip it.
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = pick(random);
        if (!reservePort(port)) continue;
        if (bindAndRelease(SOCK_STREAM, port) == port && bindAndRelease(SOCK_DGRAM, port) == port) return port;
    }
    // Reached after 1000 picks that were taken, locked or unbindable.
    throw std::runtime_error("no port free for both TCP and UDP");
}

// Makes a P-256 CA and two leaf certificates signed by it, all named under dir. The CA step has to
// run first, because each leaf step refers to ca.pem and ca.key.
TestCertificates TestCertificates::make(const fs::path& dir, const std::vector<std::string>& extraIPs,
                                        const std::string& caName) {
    TestCertificates c;
    c.caFile = dir / "ca.pem";
    c.serverCert = dir / "server.pem";
    c.serverKey = dir / "server.key";
    c.otherCert = dir / "other.pem";
    c.otherKey = dir / "other.key";
    // -nodes writes the private keys unencrypted, so openssl asks for no passphrase.
    const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    // Every call makes a fresh key. With -x509 in the tail it writes a self-signed certificate;
    // without it, it writes a signing request.
    auto req = [&](std::vector<std::string> tail) {
        std::vector<std::string> argv{"openssl", "req"};
        argv.insert(argv.end(), ecKey.begin(), ecKey.end());
        argv.insert(argv.end(), tail.begin(), tail.end());
        runChecked(argv, dir);
    };
    req({"-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", "36500", "-subj", "/CN=" + caName,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});

    // Writes the leaf's extension file, makes its key and CSR, then signs the CSR with the CA.
    // "server" gets serial 2 and any other name gets 3, so the two leaves never share a serial.
    auto leaf = [&](const std::string& name, const std::string& cn, const std::string& san) {
        writeFile(dir / (name + ".ext"), fmt::format("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                                     "extendedKeyUsage=serverAuth\nsubjectAltName={}\n",
                                                     san));
        req({"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
        runChecked({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-set_serial", name == "server" ? "2" : "3", "-days", "36500", "-extfile", name + ".ext",
                    "-out", name + ".pem"},
                   dir);
    };
    std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const auto& ip : extraIPs) san += ",IP:" + ip;
    leaf("server", "localhost", san);
    // other.pem names only other.invalid. It chains to the same CA but matches none of the
    // loopback names.
    leaf("other", "other.invalid", "DNS:other.invalid");
    return c;
}

UnboundPeer::UnboundPeer(const fs::path& dir, const fs::path& zoneFile, const fs::path& cert, const fs::path& key,
                         int port, int tlsPort, int plainPort, bool h2c)
    : _port(port != 0 ? port : freePort()),
      _tlsPort(tlsPort != 0 ? tlsPort : freePort()),
      _plainPort(plainPort != 0 ? plainPort : freePort()) {
    const fs::path config = dir / "unbound.conf";
    const RunResult written = runProcess(
        {"sh", std::string(HOSTEDBY_SOURCE_DIR) + "/scripts/unbound-conf.sh", dir.string(),
         fs::absolute(zoneFile).string(), "test.", fmt::format("{}={}", h2c ? "h2c" : "https", _port), fmt::format("tls={}", _tlsPort),
         fmt::format("plain={}", _plainPort), "cert=" + cert.string(), "key=" + key.string()},
        dir, std::chrono::seconds(30));
    if (written.exitCode != 0) throw std::runtime_error("unbound-conf.sh failed: " + written.err);
    writeFile(config, written.out);
    ProcessOptions options;
    options.workDir = dir;
    options.stderrFile = dir / "unbound.err";
    // -d keeps unbound in the foreground, so the child process is the server itself.
    _process = ChildProcess({"unbound", "-d", "-c", config.string()}, options);
    if (!waitForPort("127.0.0.1", _port) || !waitForPort("127.0.0.1", _tlsPort) ||
        !waitForPort("127.0.0.1", _plainPort)) {
        throw std::runtime_error("unbound did not start: " + readFile(dir / "unbound.err"));
    }
}

std::string UnboundPeer::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", _port, path); }

std::string UnboundPeer::address(const std::string& kind) const {
    if (kind == "https") return url();
    if (kind == "tls") return fmt::format("tls://127.0.0.1:{}", _tlsPort);
    return fmt::format("{}://127.0.0.1:{}", kind, _plainPort);
}

// Doubled braces in the format string come out as literal Lua braces. The listening port for
// setLocal is a fresh freePort that is not stored. The backend is health-checked with the name
// a.test. Throws with dnsdist's stderr if the DoH port never accepts.
DnsdistPeer::DnsdistPeer(const fs::path& dir, int backendPort, const fs::path& cert, const fs::path& key)
    : _port(freePort()) {
    const fs::path config = dir / "dnsdist.conf";
    writeFile(config, fmt::format(R"(setSecurityPollSuffix("")
setLocal("127.0.0.1:{local}")
setACL({{"127.0.0.0/8"}})
newServer({{address="127.0.0.1:{backend}", checkName="a.test."}})
addDOHLocal("127.0.0.1:{port}", "{cert}", "{key}", "/tavri", {{minTLSVersion="tls1.2"}})
)",
                                  fmt::arg("local", freePort()), fmt::arg("backend", backendPort),
                                  fmt::arg("port", _port), fmt::arg("cert", cert.string()),
                                  fmt::arg("key", key.string())));
    ProcessOptions options;
    options.workDir = dir;
    options.stderrFile = dir / "dnsdist.err";
    options.stdoutFile = dir / "dnsdist.out";
    _process = ChildProcess({"dnsdist", "--supervised", "--disable-syslog", "-C", config.string()}, options);
    if (!waitForPort("127.0.0.1", _port)) {
        throw std::runtime_error("dnsdist did not start: " + readFile(dir / "dnsdist.err"));
    }
}

std::string DnsdistPeer::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", _port, path); }

// A missing field reads as "-", so callers can compare without checking whether the key exists.
std::string FakeEvent::operator[](const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? "-" : it->second;
}

// The log name embeds a freePort number. Each reserved port stays locked, so the number differs
// between instances in this process. Startup polls the log every 20 ms for up to 15 s for a ready
// event and stops early if the child exits.
FakeResolver::FakeResolver(const fs::path& dir, const TestCertificates& certs, const Options& options)
    : _log(dir / fmt::format("fake-{}.log", freePort())), _host(options.host) {
    const fs::path behaviours = _log.string() + ".json";
    writeFile(behaviours, options.behavioursJson);
    std::vector<std::string> argv{"node",
                                  std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/fake_resolver.js",
                                  (options.otherCertificate ? certs.otherCert : certs.serverCert).string(),
                                  (options.otherCertificate ? certs.otherKey : certs.serverKey).string(),
                                  options.host,
                                  std::to_string(options.port),
                                  _log.string(),
                                  behaviours.string()};
    if (options.http1Only) argv.push_back("http1");
    ProcessOptions processOptions;
    processOptions.stderrFile = _log.string() + ".err";
    _process = ChildProcess(argv, processOptions);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& e : events()) {
            // Every ready event is scanned, and the last one sets _port.
            if (e.kind == "ready") _port = std::stoi(e["port"]);
        }
        if (_port != 0) return;
        // Exit is checked after the events are read, so a ready line written just before the child
        // exits still counts.
        if (!_process.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("fake resolver did not start: " + readFile(_log.string() + ".err"));
}

std::string FakeResolver::url(const std::string& path) const {
    return fmt::format("https://{}:{}{}", hostForURL(_host), _port, path);
}

std::vector<FakeEvent> readEvents(const fs::path& log) {
    std::vector<FakeEvent> out;
    // A peer may be writing its last line as we read: only lines with their
    // line feed count, so that "ready port=4" is never taken for port 4.
    std::string text = readFile(log);
    // Drops everything after the last line feed. A log with no line feed at all is dropped
    // entirely.
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        FakeEvent event;
        words >> event.kind;
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            // A word without '=' gives npos, so the key is the whole word. npos + 1 wraps to 0,
            // which makes the value the whole word too.
            event.fields[word.substr(0, eq)] = percentDecode(word.substr(eq + 1));
        }
        out.push_back(std::move(event));
    }
    return out;
}

std::vector<FakeEvent> FakeResolver::events() const { return readEvents(_log); }

// Each call rereads and reparses the whole log, so the result holds every request logged so far.
std::vector<FakeEvent> FakeResolver::requests() const {
    std::vector<FakeEvent> out;
    for (auto& e : events()) {
        if (e.kind == "request") out.push_back(std::move(e));
    }
    return out;
}

// Filters the same full reread as requests(), keeping only connection events in log order.
std::vector<FakeEvent> FakeResolver::connections() const {
    std::vector<FakeEvent> out;
    for (auto& e : events()) {
        if (e.kind == "connection") out.push_back(std::move(e));
    }
    return out;
}

}  // namespace hostedby::testing

#endif  // !_WIN32
