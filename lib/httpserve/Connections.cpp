/*
 * Admits connections under three limits and evicts idle ones to make room. Each table keeps its
 * entries in a list under one mutex, while an atomic count spans all tables. An evicted entry
 * leaves the counts at once but stays listed until its Slot is destroyed, so the Slot's iterator
 * remains valid. Close callbacks and the limit hook run after the mutex is released.
 */
#include "httpserve/Connections.h"

#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <vector>

namespace httpserve {
namespace {

// Connections counted in every table of the process, against one ceiling.
std::atomic<int> processConnections{0};

}  // namespace

std::string_view LimitName(Limit limit) {
    switch (limit) {
    case Limit::Total:
        return "max_connections";
    case Limit::PerClient:
        return "max_connections_per_client";
    case Limit::Descriptors:
        return "open file limit";
    }
    return "limit";
}

// Oldest first: a connection moves to the back each time it turns idle.
struct ConnectionTable::State {
    Caps caps;
    LimitHook onLimit;
    std::mutex lock;
    std::list<ConnectionEntry> entries;
    std::unordered_map<std::string, int> perPeer;
    int live = 0;

    // Under lock: marks the oldest idle entry (of peer, when given) closing.
    std::list<ConnectionEntry>::iterator TakeOldestIdle(const std::string* peer) {
        const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
            return entry.idle && !entry.closing && (peer == nullptr || entry.peer == *peer);
        });
        if (found != entries.end()) Forget(*found);
        return found;
    }
    // Counts drop when closing is asked for, not when the socket is gone, so the newcomer can take
    // the place immediately. Call it once per entry, under the lock.
    void Forget(ConnectionEntry& entry) {
        entry.closing = true;
        --live;
        --processConnections;
        if (--perPeer[entry.peer] == 0) perPeer.erase(entry.peer);
    }
};

int ConnectionTable::DescriptorCeiling() {
    static const int ceiling = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return 1 << 20;
        }
        // Kept back for the lines, the module, the page's files, the state
        // and the I/O threads' own descriptors.
        const auto total = static_cast<long long>(limit.rlim_cur);
        // An eighth is kept back, but at least 64: a limit of 1024 gives 1024 - 128 = 896, and 256
        // gives 256 - 64 = 192. A limit of 64 or less is clamped up to 1.
        const long long reserve = std::max<long long>(64, total / 8);
        return static_cast<int>(std::clamp<long long>(total - reserve, 1, 1 << 20));
    }();
    return ceiling;
}

ConnectionTable::ConnectionTable(Caps caps, LimitHook onLimit) : state_(std::make_shared<State>()) {
    state_->caps = caps;
    state_->onLimit = std::move(onLimit);
}

std::shared_ptr<ConnectionTable::Slot> ConnectionTable::Admit(const std::string& peer,
                                                              std::function<void()> close) {
    State& state = *state_;
    std::vector<std::pair<ConnectionEntry, Limit>> closed;  // told after the lock is let go
    std::shared_ptr<Slot> slot;
    {
        const std::lock_guard<std::mutex> hold(state.lock);
        bool room = true;
        Limit blocked = Limit::Total;
        const auto makeRoom = [&](const std::string* of, Limit limit) {
            blocked = limit;
            const auto oldest = state.TakeOldestIdle(of);
            if (oldest == state.entries.end()) return false;
            // Copied, because once the lock is released the entry's Slot may go and erase it.
            closed.emplace_back(*oldest, limit);
            return true;
        };
        // The client's own cap comes first, so a client at its cap gives up one of its own idle
        // connections rather than somebody else's. With a cap of 64 and 64 held, one eviction
        // leaves 63 and the loop ends.
        while (room && state.perPeer[peer] >= state.caps.perClient) {
            room = makeRoom(&peer, Limit::PerClient);
        }
        while (room && state.live >= state.caps.total) room = makeRoom(nullptr, Limit::Total);
        // The count covers every table, but only this table's idle entries can be evicted for it.
        while (room && processConnections >= DescriptorCeiling()) {
            room = makeRoom(nullptr, Limit::Descriptors);
        }
        if (room) {
            state.entries.push_back({peer, std::move(close)});
            ++state.live;
            ++processConnections;
            ++state.perPeer[peer];
            slot.reset(new Slot(state_, std::prev(state.entries.end())));
        } else {
            // Reading perPeer[peer] above creates a zero entry for an unknown client; it is
            // removed so refused clients don't pile up in the map.
            if (state.perPeer[peer] == 0) state.perPeer.erase(peer);
            // The refused newcomer is reported with an empty close, so the hook hears of it and
            // nothing is called to end it.
            closed.emplace_back(ConnectionEntry{peer, {}}, blocked);
        }
    }
    // The mutex is not recursive, and a close that destroyed a Slot here would lock it again.
    for (auto& [entry, limit] : closed) {
        if (entry.close) entry.close();
        if (state.onLimit) state.onLimit(entry.peer, limit);
    }
    return slot;
}

bool ConnectionTable::CloseOldestIdle() {
    State& state = *state_;
    ConnectionEntry oldest;
    {
        const std::lock_guard<std::mutex> hold(state.lock);
        const auto found = state.TakeOldestIdle(nullptr);
        if (found == state.entries.end()) return false;
        oldest = *found;
    }
    oldest.close();
    if (state.onLimit) state.onLimit(oldest.peer, Limit::Descriptors);
    return true;
}

ConnectionTable::Slot::Slot(std::shared_ptr<State> state,
                            std::list<ConnectionEntry>::iterator entry)
    : state_(std::move(state)), entry_(entry) {}

ConnectionTable::Slot::~Slot() {
    const std::lock_guard<std::mutex> hold(state_->lock);
    // An evicted entry was already taken off the counts; forgetting it again would count it twice.
    if (!entry_->closing) state_->Forget(*entry_);
    state_->entries.erase(entry_);
}

void ConnectionTable::Slot::SetIdle(bool idle) {
    const std::lock_guard<std::mutex> hold(state_->lock);
    // Repeating the same state must not move the entry, or a client's idle time would seem to
    // start over.
    if (entry_->idle == idle) return;
    entry_->idle = idle;
    // Idle from now: the youngest idle one.
    if (idle) state_->entries.splice(state_->entries.end(), state_->entries, entry_);
}

}  // namespace httpserve
