#pragma once

// The scripted peer of tests/addresscheck/dns/scripted_peer.py, started and
// always stopped by the test: what no real server does on demand, below the
// protocols the clients speak (a flood of datagrams or bytes, a Version
// Negotiation that offers many versions, a path that loses datagrams). Its
// log is one event a line (readEvents), "ready port=P" first.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/dohpeers.h"
#include "support/process.h"

namespace hostedby::testing {

class ScriptedPeer {
public:
    // `mode` and its arguments ("-seconds", "4", ...) as the script takes
    // them; its log in `dir`.
    ScriptedPeer(const std::filesystem::path& dir, const std::string& mode, const std::vector<std::string>& more = {},
                 const std::string& host = "127.0.0.1");

    int port() const { return _port; }
    // "127.0.0.1:P", "[::1]:P"
    std::string address() const;
    // The events of one kind ("flood", "dropped", ...).
    std::vector<FakeEvent> events(const std::string& kind) const;

private:
    std::filesystem::path _log;
    std::string _host;
    int _port = 0;
    ChildProcess _process;
};

}  // namespace hostedby::testing
