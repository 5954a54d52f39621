#pragma once

// What the whois client learns in a run and acts on: the servers that
// refused queries, the servers the root registry names for blocks of
// addresses, and the line found in each address's record. One of each per
// client, shared by every search that runs through it, so each is guarded
// by a lock of its own, held only for lookups and updates, never while a
// server is asked.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "addresscheck/whois/data.h"
#include "addresscheck/whois/referral.h"
#include "common/error.h"
#include "common/net.h"

namespace hostedby::whois {

// Servers that refused a query, by "host:port".
class HoldOffs {
public:
    using Now = std::function<net::Clock::time_point()>;
    HoldOffs(std::chrono::seconds holdOff, Now now) : _holdOff(holdOff), _now(std::move(now)) {}

    // Leave to ask a server once; what became of the query is told through
    // it. A ticket that ends without a refusal after a hold-off (the one
    // query let through) lifts the hold-off.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept
            : _owner(std::exchange(other._owner, nullptr)), _server(std::move(other._server)), _probe(other._probe) {}
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        ~Ticket();

        // The server refused the query: it is held off from now on.
        void refused(data::RefusalHold hold);

    private:
        friend class HoldOffs;
        Ticket(HoldOffs* owner, std::string server, bool probe)
            : _owner(owner), _server(std::move(server)), _probe(probe) {}
        HoldOffs* _owner;
        std::string _server;
        bool _probe;
    };

    // A ticket for `server`, or the error of a query that may not go now;
    // `shown` is the server as error texts write it.
    Result<Ticket> ask(const std::string& server, std::string_view shown);

private:
    struct Entry {
        net::Clock::time_point since;
        bool wholeRun = false;
        bool probing = false;
    };

    const std::chrono::seconds _holdOff;
    const Now _now;
    std::mutex _lock;
    std::unordered_map<std::string, Entry> _held;
};

// The server that the root registry named for an address: for the block of
// addresses its reply names, or for the address alone when it names none.
class Referrals {
public:
    std::optional<Server> find(std::string_view query) const;
    void learn(std::string_view query, std::string_view rootReply, const Server& server);

    // Blocks kept at most. The root names a few hundred (a /8 of IPv4, a
    // prefix of IPv6, for each registry); a root that names a new one for
    // every address gains nothing past this.
    static constexpr std::size_t maxBlocks = 4096;

private:
    mutable std::mutex _lock;
    std::vector<std::pair<Block, Server>> _blocks;
    std::unordered_map<std::string, Server> _addresses;
};

// The line found in each address's record, and the searches under way.
class FoundLines {
public:
    using Search = std::function<Result<std::string>()>;

    // The line of an earlier search of `address` for `marker` that
    // succeeded; else the outcome of the one under way, waited for; else
    // the outcome of `search`, run here and kept when it succeeds. A failure
    // is never kept: the next search after it runs anew.
    Result<std::string> find(std::string_view address, std::string_view marker, const Search& search);

    // Bytes of addresses and lines kept at most: a line is usually short,
    // but a hostile registry may make each one a megabyte. Past this, lines
    // are found and handed to the searches waiting, but not kept.
    static constexpr std::size_t maxKeptBytes = std::size_t{16} << 20;

private:
    struct Slot {
        bool done = false;
        Result<std::string> outcome = std::string();
    };
    using Key = std::pair<std::string, std::string>;

    std::mutex _lock;
    std::condition_variable _settled;
    std::map<Key, std::shared_ptr<Slot>, std::less<>> _slots;
    std::size_t _keptBytes = 0;
};

}  // namespace hostedby::whois
