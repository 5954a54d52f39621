// Host resolution through the operating system, within a time limit that
// getaddrinfo() itself does not have.

#include "common/net.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/netos.h"
#include "common/text.h"

namespace hostedby::net {

namespace {

Result<std::vector<IPAddress>> systemLookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    winsockStarted();
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
#ifdef _WIN32
        return fail(fmt::format("lookup {}: {}", text::terminalSafe(host), systemText(rc)));
#else
        const std::string why = rc == EAI_SYSTEM ? causeText(errno) : std::string(::gai_strerror(rc));
        return fail(fmt::format("lookup {}: {}", text::terminalSafe(host), why));
#endif
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    std::vector<IPAddress> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        IPAddress ip;
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
            ip.bytes.assign(b, b + 4);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
            ip.bytes.assign(b, b + 16);
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
    }
    if (out.empty()) return fail(fmt::format("lookup {}: no suitable address found", text::terminalSafe(host)));
    return out;
}

// What a lookup thread and its caller share. The thread holds its own
// reference, so a caller that stopped waiting can return while the thread
// finishes with memory that is still alive.
struct PendingLookup {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::string host;
    Result<std::vector<IPAddress>> result = std::vector<IPAddress>{};
};


}  // namespace

Result<std::vector<IPAddress>> resolveHost(std::string_view host, std::chrono::milliseconds timeout) {
    if (auto literal = parseIP(host)) return std::vector<IPAddress>{std::move(*literal)};
    // The system would stop reading the name at a NUL and answer for another
    // name than the one asked.
    if (host.find('\0') != std::string_view::npos) {
        return fail(fmt::format("lookup {}: no such host", text::terminalSafe(host)));
    }
    if (timeout <= std::chrono::milliseconds::zero()) return systemLookup(std::string(host));

    // getaddrinfo() cannot be cancelled, so it runs on a thread of its own
    // that we may stop waiting for; that thread then finishes alone.
    auto pending = std::make_shared<PendingLookup>();
    pending->host.assign(host);
    try {
        std::thread([pending] {
            auto result = systemLookup(pending->host);
            std::lock_guard guard(pending->lock);
            pending->result = std::move(result);
            pending->done = true;
            pending->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(fmt::format("lookup {}: {}", text::terminalSafe(host), e.what()));
    }
    std::unique_lock guard(pending->lock);
    if (!pending->finished.wait_for(guard, timeout, [&] { return pending->done; })) {
        return fail(fmt::format("lookup {}: i/o timeout", text::terminalSafe(host)), ErrorCode::timeout);
    }
    return std::move(pending->result);
}

}  // namespace hostedby::net
