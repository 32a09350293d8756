// How long a call waits for the lock that keeps other processes out of the
// settings file, and what a wait that ran out tells the other calls of this
// process: without it, a holder that is stopped or hung would cost each
// queued call the whole bound in turn.
#ifndef QUORVALE_PLATFORM_LOCK_WAITS_H
#define QUORVALE_PLATFORM_LOCK_WAITS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Long enough for any sane holder in another process, which keeps the lock
// for one store.
inline constexpr uint32_t kLockWaitMs = 5000;
// Once a wait has run out, later calls only look whether the lock has come
// free, for this long, until one of them finds it so. Within as long after a
// look that failed, calls only try it once, so a burst of calls costs one
// look, not one each in turn.
inline constexpr uint32_t kStuckLockWaitMs = 100;

// The calls of one process take turns (a lock of the platform's) before they
// wait here; every member but Ticket is called in that turn.
class LockWaits {
public:
    static constexpr uint32_t kGiveUp = UINT32_MAX;

    // Taken by a call before it queues for its turn.
    uint64_t Ticket() const { return ranOut_.load(std::memory_order_acquire); }

    // How long the call that took ticket may wait for lock: kGiveUp when a
    // wait for it ran out while the call queued, 0 for a single try.
    uint32_t WaitMs(const std::string& lock, uint64_t ticket) const {
        const auto stuck = Find(lock);
        if (stuck == stuck_.end()) return kLockWaitMs;
        if (stuck->ranOutAt > ticket) return kGiveUp;
        const bool lookedJustNow =
            Clock::now() - stuck->lookedAt < std::chrono::milliseconds(kStuckLockWaitMs);
        return lookedJustNow ? 0 : kStuckLockWaitMs;
    }

    // After a wait of waitMs for lock, whether it got the lock or ran out.
    void Waited(const std::string& lock, uint32_t waitMs, bool got) {
        const auto stuck = Find(lock);
        if (got) {
            if (stuck != stuck_.end()) stuck_.erase(stuck);
            return;
        }
        const uint64_t at = ranOut_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (stuck == stuck_.end()) {
            stuck_.push_back({lock, at, Clock::now()});
            return;
        }
        stuck->ranOutAt = at;
        if (waitMs > 0) stuck->lookedAt = Clock::now();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Stuck {
        std::string lock;
        uint64_t ranOutAt;           // the count of waits run out, this one included
        Clock::time_point lookedAt;  // when the last wait of some length ran out
    };
    std::vector<Stuck>::const_iterator Find(const std::string& lock) const {
        return std::find_if(stuck_.begin(), stuck_.end(),
                            [&](const Stuck& stuck) { return stuck.lock == lock; });
    }
    std::vector<Stuck>::iterator Find(const std::string& lock) {
        return std::find_if(stuck_.begin(), stuck_.end(),
                            [&](const Stuck& stuck) { return stuck.lock == lock; });
    }

    std::atomic<uint64_t> ranOut_{0};
    std::vector<Stuck> stuck_;  // the locks whose last wait ran out
};

}  // namespace platform

#endif  // QUORVALE_PLATFORM_LOCK_WAITS_H
