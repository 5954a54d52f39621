// Peers are started natively, never from a Windows build.
#ifndef _WIN32

#include "support/quicpeer.h"

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace hostedby::testing {

namespace fs = std::filesystem;

namespace {

std::string hostPort(const std::string& host, int port) {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace

void QuicPeer::start(const std::string& program, const std::string& name, const fs::path& dir, const fs::path& cert,
                     const fs::path& key, int upstreamPort, const Options& options,
                     const std::vector<std::string>& more) {
    // One counter across all peers of the test process gives each start a log of its own: a second
    // start named "doq" writes "doq-2.log".
    static int count = 0;
    _host = options.host;
    _log = dir / fmt::format("{}-{}.log", name, ++count);
    // The log is emptied before the peer runs, so the polling below finds only this run's "ready"
    // line.
    writeFile(_log, "");
    // The peer listens on `options.host`, but always reaches its upstream DNS server on 127.0.0.1.
    std::vector<std::string> argv{program,
                                  "-listen",
                                  hostPort(options.host, options.port),
                                  "-upstream",
                                  fmt::format("127.0.0.1:{}", upstreamPort),
                                  "-cert",
                                  cert.string(),
                                  "-key",
                                  key.string(),
                                  "-log",
                                  _log.string(),
                                  "-mode",
                                  options.mode,
                                  "-code",
                                  std::to_string(options.code),
                                  "-reason",
                                  options.reason};
    argv.insert(argv.end(), more.begin(), more.end());
    ProcessOptions processOptions;
    // The peer's stderr goes beside its log, and the failure message below quotes it.
    processOptions.stderrFile = _log.string() + ".err";
    _process = ChildProcess(argv, processOptions);
    // The peer is polled every 10 ms for up to 15 s. The port comes from its last "ready" event,
    // which matters when `options.port` is 0. The loop stops early if the process exits, so a peer
    // that fails at once is not waited on for 15 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& e : events("ready")) _port = std::stoi(e["port"]);
        if (_port != 0) return;
        if (!_process.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error(fmt::format("{} did not start: {}", name, readFile(_log.string() + ".err")));
}

// This uses the port the peer reported, not the one asked for in the options.
std::string QuicPeer::address() const { return hostPort(_host, _port); }

// Each call rereads the whole log and keeps the matching events in logged order.
std::vector<FakeEvent> QuicPeer::events(const std::string& kind) const {
    std::vector<FakeEvent> out;
    for (auto& e : events()) {
        if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
}

// The count is checked before the deadline, so a limit of 0 still looks once.
bool QuicPeer::waitFor(const std::string& kind, std::size_t wanted, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (events(kind).size() >= wanted) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace hostedby::testing

#endif  // !_WIN32
