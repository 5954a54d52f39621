// Where the resolver clients that connect by themselves go.

#include "addresscheck/dns/clients/client.h"

#include <fmt/format.h>

#include "addresscheck/dns/message/logfmt.h"

namespace hostedby {

Result<std::vector<net::IPAddress>> serverAddresses(const upstream::Address& address,
                                                    const DohClientSettings& settings) {
    // A stamp's fixed address takes precedence over the host, so a host name is never resolved
    // when one is given.
    if (address.fixedAddress) return std::vector<net::IPAddress>{*address.fixedAddress};
    if (auto ip = net::parseIP(address.host)) return std::vector<net::IPAddress>{std::move(*ip)};
    // A resolver set in the settings replaces the operating system's, and either gets the whole
    // time-out.
    auto resolved = settings.resolveHost ? settings.resolveHost(address.host, settings.timeout)
                                         : net::resolveHost(address.host, settings.timeout);
    if (!resolved) {
        // The error is wrapped from the inside out, so the outermost text names the shown address
        // and the innermost names the resolution.
        Error resolving = Error::wrap("resolving hostname", std::move(resolved.error()));
        Error dialing = Error::wrap(fmt::format("dialing {}", logfmt::quote(address.hostPort())), std::move(resolving));
        return fail(Error::wrap(fmt::format("bootstrapping {}", address.shown()), std::move(dialing)));
    }
    net::orderForDialing(*resolved);
    return resolved;
}

}  // namespace hostedby
