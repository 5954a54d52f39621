// What the whois client learns in a run: hold-offs, referrals by block, found lines.

#include "addresscheck/whois/memory.h"

#include <fmt/format.h>

namespace hostedby::whois {

// ---- Hold-offs.

Result<HoldOffs::Ticket> HoldOffs::ask(const std::string& server, std::string_view shown) {
    const std::lock_guard guard(_lock);
    const auto held = _held.find(server);
    if (held == _held.end()) return Ticket(this, server, false);
    Entry& entry = held->second;
    const auto now = _now();
    const auto ago = std::chrono::floor<std::chrono::seconds>(now - entry.since).count();
    if (entry.wholeRun) {
        return fail(fmt::format("whois: {} denied access {} s ago; not asked again in this run", shown, ago),
                    ErrorCode::refused);
    }
    if (now - entry.since < _holdOff) {
        return fail(fmt::format("whois: {} refused queries {} s ago; not asked again before {} s have passed", shown,
                                ago, _holdOff.count()),
                    ErrorCode::refused);
    }
    // One query goes through after the hold-off; the others wait for what
    // it finds rather than all asking a server that may still refuse.
    if (entry.probing) {
        return fail(fmt::format("whois: {} refused queries {} s ago; one query is under way to learn whether it "
                                "answers again",
                                shown, ago),
                    ErrorCode::refused);
    }
    entry.probing = true;
    return Ticket(this, server, true);
}

void HoldOffs::Ticket::refused(data::RefusalHold hold) {
    HoldOffs* owner = std::exchange(_owner, nullptr);
    if (owner == nullptr) return;
    const bool wholeRun = hold == data::RefusalHold::wholeRun;
    const std::lock_guard guard(owner->_lock);
    if (!wholeRun && owner->_holdOff <= std::chrono::seconds::zero()) {
        if (_probe) owner->_held.erase(_server);
        return;
    }
    Entry& entry = owner->_held[_server];
    entry.since = owner->_now();
    // A denial stays a denial, whatever a later refusal says.
    entry.wholeRun = entry.wholeRun || wholeRun;
    entry.probing = false;
}

HoldOffs::Ticket::~Ticket() {
    if (_owner == nullptr || !_probe) return;
    // The query let through after a hold-off was not refused (answered, or
    // failed for another cause): the server is asked as before.
    const std::lock_guard guard(_owner->_lock);
    _owner->_held.erase(_server);
}

// ---- Referrals by block.

std::optional<Server> Referrals::find(std::string_view query) const {
    const auto ip = net::parseIP(query);
    const std::lock_guard guard(_lock);
    if (const auto exact = _addresses.find(std::string(query)); exact != _addresses.end()) return exact->second;
    if (!ip) return std::nullopt;
    // Blocks of a real root do not overlap; should they, the narrowest wins.
    const std::pair<Block, Server>* best = nullptr;
    for (const auto& entry : _blocks) {
        if (!entry.first.contains(*ip)) continue;
        if (best == nullptr || (best->first.first <= entry.first.first && entry.first.last <= best->first.last)) {
            best = &entry;
        }
    }
    if (best == nullptr) return std::nullopt;
    return best->second;
}

void Referrals::learn(std::string_view query, std::string_view rootReply, const Server& server) {
    const auto ip = net::parseIP(query);
    const auto block = blockOf(rootReply);
    const std::lock_guard guard(_lock);
    // A block that does not hold the address asked says nothing about it:
    // the referral is then kept for that address alone, as when there is no
    // block at all.
    if (ip && block && block->contains(*ip)) {
        for (auto& [known, referred] : _blocks) {
            if (known.first == block->first && known.last == block->last) {
                referred = server;
                return;
            }
        }
        if (_blocks.size() < maxBlocks) {
            _blocks.emplace_back(*block, server);
            return;
        }
    }
    _addresses.insert_or_assign(std::string(query), server);
}

// ---- Found lines.

Result<std::string> FoundLines::find(std::string_view address, std::string_view marker, const Search& search) {
    Key key{std::string(address), std::string(marker)};
    std::shared_ptr<Slot> slot;
    {
        std::unique_lock guard(_lock);
        if (const auto known = _slots.find(key); known != _slots.end()) {
            std::shared_ptr<Slot> other = known->second;
            // The search under way ends within its own bound, which began
            // before this one's: waiting for it keeps this one in its bound.
            _settled.wait(guard, [&] { return other->done; });
            return other->outcome;
        }
        slot = std::make_shared<Slot>();
        _slots.emplace(key, slot);
    }

    // Whatever becomes of the search, the searches waiting for it are let
    // go, and a failure is dropped in the same hold of the lock, so that no
    // later search can take it for its own. The settling allocates nothing
    // (it may run while an exception unwinds): the text of a search that
    // ended by a fault is made before, and the outcome is moved.
    std::optional<Result<std::string>> outcome;
    Result<std::string> fault = fail("whois: the search of this address ended by a fault");
    struct Settle {
        FoundLines& lines;
        const Key& key;
        Slot& slot;
        std::optional<Result<std::string>>& outcome;
        Result<std::string>& fault;
        ~Settle() {
            const std::lock_guard guard(lines._lock);
            slot.outcome = outcome ? std::move(*outcome) : std::move(fault);
            slot.done = true;
            const std::size_t bytes = key.first.size() + key.second.size() + (slot.outcome ? slot.outcome->size() : 0);
            if (slot.outcome && lines._keptBytes + bytes <= maxKeptBytes) {
                lines._keptBytes += bytes;
            } else {
                lines._slots.erase(key);
            }
            lines._settled.notify_all();
        }
    } settle{*this, key, *slot, outcome, fault};

    outcome = search();
    // Copied before `settle` moves the outcome into the slot.
    return *outcome;
}

}  // namespace hostedby::whois
