#pragma once

// Host names resolved by the test instead of the system, for a resolver
// client's settings (DohClientSettings::resolveHost): every name resolves to
// the addresses the test chose, and the names asked are kept for it to check.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "addresscheck/dns/clients/client.h"
#include "common/net.h"

namespace hostedby::testing {

class ScriptedHosts {
public:
    // What every name resolves to, read when it is resolved; none: it does
    // not resolve ("no such host").
    std::vector<net::IPAddress> to{*net::parseIP("127.0.0.1")};

    // The resolver to hand a client; it must not outlive this object.
    HostResolver resolver() {
        return [this](std::string_view host, std::chrono::milliseconds) -> Result<std::vector<net::IPAddress>> {
            std::lock_guard lock(_mutex);
            _asked.emplace_back(host);
            if (to.empty()) return fail("no such host");
            return to;
        };
    }

    // The names asked since the last call, in order, as they were asked.
    std::vector<std::string> asked() {
        std::lock_guard lock(_mutex);
        return std::exchange(_asked, {});
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _asked;
};

}  // namespace hostedby::testing
