// Peers are started natively, never from a Windows build.
#ifndef _WIN32

#include "support/scriptedpeer.h"

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace hostedby::testing {

namespace fs = std::filesystem;

// The peer is started the way QuicPeer::start starts one: an emptied log, stderr into "<log>.err",
// and up to 15 s of polling for the "ready" port.
ScriptedPeer::ScriptedPeer(const fs::path& dir, const std::string& mode, const std::vector<std::string>& more,
                           const std::string& host)
    : _host(host) {
    // This counter is shared by every scripted peer of the process, giving scripted-peer-1.log,
    // scripted-peer-2.log and so on.
    static int count = 0;
    _log = dir / fmt::format("scripted-peer-{}.log", ++count);
    writeFile(_log, "");
    std::vector<std::string> argv{"python3", std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/scripted_peer.py",
                                  "-mode", mode, "-log", _log.string(), "-host", host};
    argv.insert(argv.end(), more.begin(), more.end());
    ProcessOptions options;
    options.stderrFile = _log.string() + ".err";
    _process = ChildProcess(argv, options);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        // The last "ready" line sets the port. A nonzero port ends the wait, and an exited script
        // ends it early.
        for (const auto& e : events("ready")) _port = std::stoi(e["port"]);
        if (_port != 0) return;
        if (!_process.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The same error is thrown on a timeout and on an early exit, with the script's stderr
    // attached.
    throw std::runtime_error(fmt::format("the scripted peer ({}) did not start: {}", mode, readFile(_log.string() + ".err")));
}

// IPv6 hosts get brackets, so "::1" gives "[::1]:P".
std::string ScriptedPeer::address() const {
    return _host.find(':') != std::string::npos ? fmt::format("[{}]:{}", _host, _port)
                                                : fmt::format("{}:{}", _host, _port);
}

// Each call reads the log file afresh.
std::vector<FakeEvent> ScriptedPeer::events(const std::string& kind) const {
    std::vector<FakeEvent> out;
    for (auto& e : readEvents(_log)) {
        if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
}

}  // namespace hostedby::testing

#endif  // !_WIN32
