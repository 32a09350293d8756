/*
 * Keeps at most one holder per camera, each hold lasting a set time after its last claim or
 * renewal. Claims, renewals and queries first drop the holds that ran out, and a thread of its own
 * does the same when the earliest one is due. One mutex guards the map, and the busy and changed
 * callbacks run under it, so neither may call back into the arbiter.
 */
#include "gateway/ControlArbiter.h"

namespace gateway {

ControlArbiter::ControlArbiter(
    std::chrono::milliseconds hold, std::function<bool(const std::string&)> busy,
    std::function<void(const std::string&, const std::optional<Control>&)> changed)
    : hold_(hold), busy_(std::move(busy)), changed_(std::move(changed)) {
    expirer_ = std::thread([this] { Run(); });
}

ControlArbiter::~ControlArbiter() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so the thread cannot test stopping_ and then miss the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    expirer_.join();
}

void ControlArbiter::Expire(Clock::time_point now) {
    for (auto it = holders_.begin(); it != holders_.end();) {
        if (it->second.until > now) {
            ++it;
        } else if (busy_ && busy_(it->first)) {
            // Still moving on the holder's command: the hold runs on.
            it->second.until = now + hold_;
            ++it;
        } else {
            // Copied first: erasing the entry destroys the key that the callback is to be given.
            const std::string camera = it->first;
            it = holders_.erase(it);
            if (changed_) changed_(camera, std::nullopt);
        }
    }
}

std::optional<Control> ControlArbiter::Claim(const std::string& camera, const std::string& user,
                                             int priority, Clock::time_point now) {
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        Expire(now);
        auto found = holders_.find(camera);
        // Another user needs a strictly higher priority: against a holder at 5, a claim at 5 is
        // refused and gets that holder back, one at 6 takes over.
        if (found != holders_.end() && found->second.user != user &&
            priority <= found->second.priority) {
            return found->second;
        }
        const bool changed = found == holders_.end() || found->second.user != user;
        Control& control = holders_[camera];
        control = {user, priority, now + hold_};
        if (changed && changed_) changed_(camera, control);
        wake = changed;
    }
    // A first hold may find the thread waiting without a deadline. The same user's claim only
    // moves the end later, which the thread finds out at its old wake-up.
    if (wake) wake_.notify_all();
    return std::nullopt;
}

void ControlArbiter::Renew(const std::string& camera, const std::string& user,
                           Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Expire(now);
    const auto found = holders_.find(camera);
    if (found != holders_.end() && found->second.user == user) found->second.until = now + hold_;
}

void ControlArbiter::Release(const std::string& user) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto held = holders_.begin(); held != holders_.end();) {
            if (held->second.user != user) {
                ++held;
                continue;
            }
            // Called before the erase, while the key is still there.
            if (changed_) changed_(held->first, std::nullopt);
            held = holders_.erase(held);
        }
    }
    wake_.notify_all();
}

std::optional<Control> ControlArbiter::Holder(const std::string& camera, Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Expire(now);
    const auto found = holders_.find(camera);
    if (found == holders_.end()) return std::nullopt;
    return found->second;
}

std::map<std::string, Control> ControlArbiter::Holders(Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Expire(now);
    return holders_;
}

// Wakes when the earliest hold runs out, so its end is announced when it
// happens rather than at the next request.
void ControlArbiter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [camera, control] : holders_) next = std::min(next, control.until);
        // With no holds there is no time to wait for, only a notification.
        if (next == Clock::time_point::max()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, next);
        }
        if (!stopping_) Expire(Clock::now());
    }
}

}  // namespace gateway
