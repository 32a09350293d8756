/*
 * Keeps one holder per camera in a map guarded by mutex_, which stays locked through the
 * callbacks. Claims, renewals and lookups first call Expire, so a hold that has run out is ended
 * or extended before it is consulted. A thread sleeping until the earliest end makes the same
 * sweep when no call does.
 */
#include "gateway/access/ControlArbiter.h"

namespace gateway {

ControlArbiter::ControlArbiter(
    std::chrono::milliseconds hold, std::function<bool(const std::string&)> busy,
    std::function<void(const std::string&, const std::optional<Control>&)> changed)
    : hold_(hold), busy_(std::move(busy)), changed_(std::move(changed)) {
    expirer_ = std::thread([this] { Run(); });
}

ControlArbiter::~ControlArbiter() {
    {
        // Set under the lock, so Run cannot test the flag, miss the change and then sleep through
        // the notification.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    expirer_.join();
}

// A hold whose end equals now has run out. Extensions count from now: with a ten-second hold, a
// camera busy at second 10 is held to second 20, even if it stops at 12.
void ControlArbiter::Expire(const Moment& now) {
    for (auto it = holders_.begin(); it != holders_.end();) {
        if (it->second.until > now.steady) {
            ++it;
        } else if (busy_ && busy_(it->first)) {
            // Still moving on the holder's command: the hold runs on.
            it->second.until = now.steady + hold_;
            it->second.shownUntil = now.wall + hold_;
            ++it;
        } else {
            // Copied because erase destroys the key that changed_ still needs.
            const std::string camera = it->first;
            it = holders_.erase(it);
            if (changed_) changed_(camera, std::nullopt);
        }
    }
}

std::optional<Control> ControlArbiter::Claim(const std::string& camera, const std::string& user,
                                             int priority, const Moment& now) {
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        Expire(now);
        auto found = holders_.find(camera);
        // The holder itself passes at any priority; another user needs a strictly higher one:
        // against 5, a 5 is refused and a 6 takes over.
        if (found != holders_.end() && found->second.user != user &&
            priority <= found->second.priority) {
            return found->second;
        }
        // Worked out before holders_[camera] adds an entry or the user is replaced.
        const bool changed = found == holders_.end() || found->second.user != user;
        Control& control = holders_[camera];
        control = {user, priority, now.steady + hold_, now.wall + hold_};
        if (changed && changed_) changed_(camera, control);
        wake = changed;
    }
    // A new hold may end before the one the thread waits for, or find it waiting without limit. A
    // renewal needs no wake: the thread wakes at the old end and sleeps again.
    if (wake) wake_.notify_all();
    return std::nullopt;
}

void ControlArbiter::Renew(const std::string& camera, const std::string& user, const Moment& now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Expire(now);
    const auto found = holders_.find(camera);
    if (found != holders_.end() && found->second.user == user) {
        found->second.until = now.steady + hold_;
        found->second.shownUntil = now.wall + hold_;
    }
}

std::optional<Control> ControlArbiter::Holder(const std::string& camera, const Moment& now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Expire(now);
    const auto found = holders_.find(camera);
    if (found == holders_.end()) return std::nullopt;
    return found->second;
}

std::map<std::string, Control> ControlArbiter::Holders(const Moment& now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Expire(now);
    return holders_;
}

// Does not ask busy_, so a moving camera is freed too. lost runs under the lock and must not call
// the arbiter.
void ControlArbiter::Release(const std::function<bool(const Control&)>& lost) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = holders_.begin(); it != holders_.end();) {
        if (!lost(it->second)) {
            ++it;
            continue;
        }
        const std::string camera = it->first;
        it = holders_.erase(it);
        if (changed_) changed_(camera, std::nullopt);
    }
}

// Wakes when the earliest hold runs out, so its end is announced when it
// happens rather than at the next request.
void ControlArbiter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        using Steady = std::chrono::steady_clock;
        Steady::time_point next = Steady::time_point::max();
        for (const auto& [camera, control] : holders_) next = std::min(next, control.until);
        if (next == Steady::time_point::max()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, next);
        }
        // An early wake-up does no harm, as Expire checks the times itself.
        if (!stopping_) Expire(Moment::Now());
    }
}

}  // namespace gateway
