// Peers are started natively, never from a Windows build.
#ifndef _WIN32

#include "support/h3peers.h"

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace hostedby::testing {

namespace fs = std::filesystem;

// The port is chosen before caddy starts (freePort for 0) and is needed for the Caddyfile, the
// folder name and address().
CaddyPeer::CaddyPeer(const fs::path& dir, const fs::path& cert, const fs::path& key, int h2cPort, int port)
    : _port(port != 0 ? port : freePort()) {
    // One folder per port, so several caddy peers made in the same test folder share no
    // configuration or storage.
    const fs::path home = dir / fmt::format("caddy-{}", _port);
    fs::create_directories(home);
    // No admin endpoint, no certificate of its own, nothing written outside
    // the test's folder; HTTP/3 beside HTTP/1.1 and HTTP/2.
    writeFile(home / "Caddyfile", fmt::format(R"({{
	admin off
	auto_https disable_redirects
	skip_install_trust
	storage file_system {home}/storage
	servers {{
		protocols h1 h2 h3
	}}
}}

https://127.0.0.1:{port}, https://localhost:{port} {{
	bind 127.0.0.1
	tls {cert} {key}
	reverse_proxy h2c://127.0.0.1:{h2c}
}}
)",
                                              fmt::arg("home", home.string()), fmt::arg("port", _port),
                                              fmt::arg("cert", cert.string()), fmt::arg("key", key.string()),
                                              fmt::arg("h2c", h2cPort)));
    // caddy's stderr is where the readiness line is looked for below, and where the error thrown
    // on failure is taken from.
    ProcessOptions options;
    options.workDir = home;
    options.stderrFile = home / "caddy.err";
    options.stdoutFile = home / "caddy.out";
    // HOME and the XDG folders point into the peer's folder, so nothing caddy stores lands in the
    // user's home.
    options.environment = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                           "XDG_CONFIG_HOME=" + (home / "config").string()};
    // "caddy" has no slash, so it is searched in PATH.
    _process = ChildProcess({"caddy", "run", "--config", (home / "Caddyfile").string(), "--adapter", "caddyfile"},
                            options);
    // It says so once every listener, HTTP/3's included, is up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms for up to 20 s.
    while (std::chrono::steady_clock::now() < end) {
        if (readFile(home / "caddy.err").find("\"server running\"") != std::string::npos) return;
        // An exited caddy will never print the line: give up at once instead of waiting out the 20
        // s.
        if (!_process.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Throwing from the constructor still destroys `_process`, which stops caddy.
    throw std::runtime_error("caddy did not start: " + readFile(home / "caddy.err"));
}

std::string CaddyPeer::address(const std::string& path) const { return fmt::format("h3://127.0.0.1:{}{}", _port, path); }

}  // namespace hostedby::testing

#endif  // !_WIN32
