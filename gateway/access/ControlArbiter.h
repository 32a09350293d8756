// One controller per camera: the user whose command moves a camera holds it
// while it moves and for a while after their last command; others of equal
// or lower priority are refused meanwhile, a higher priority takes over.
#ifndef QUORVALE_GATEWAY_CONTROL_ARBITER_H
#define QUORVALE_GATEWAY_CONTROL_ARBITER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace gateway {

// One instant on both clocks: holds run on the steady clock, which no step
// of the wall clock moves; clients are shown the wall clock's time.
struct Moment {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;

    static Moment Now() {
        return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
    }
    template <class Rep, class Period>
    Moment operator+(std::chrono::duration<Rep, Period> span) const {
        return {steady + span, wall + span};
    }
};

struct Control {
    std::string user;
    int priority = 0;
    std::chrono::steady_clock::time_point until;       // the earliest the hold can end
    std::chrono::system_clock::time_point shownUntil;  // the same, as clients are told it

    bool operator==(const Control&) const = default;
};

class ControlArbiter {
public:
    // busy: whether the camera still moves (control lasts while it does);
    // changed: each change of holder, null when control ends. Both are
    // called with the arbiter's lock held, so they must not call back.
    ControlArbiter(std::chrono::milliseconds hold, std::function<bool(const std::string&)> busy,
                   std::function<void(const std::string&, const std::optional<Control>&)> changed);
    ~ControlArbiter();
    ControlArbiter(const ControlArbiter&) = delete;
    ControlArbiter& operator=(const ControlArbiter&) = delete;

    // Takes or keeps control for user; the holder that refuses it otherwise.
    std::optional<Control> Claim(const std::string& camera, const std::string& user, int priority,
                                 const Moment& now);
    // A command that takes no control (a stop): the holder's hold is renewed
    // when it is theirs.
    void Renew(const std::string& camera, const std::string& user, const Moment& now);
    std::optional<Control> Holder(const std::string& camera, const Moment& now);
    std::map<std::string, Control> Holders(const Moment& now);
    // Ends at once every hold whose holder lost the right to it (signed
    // out, removed from the users file, demoted), each change announced.
    void Release(const std::function<bool(const Control&)>& lost);

private:
    // Ends or extends the holds that ran out by now; lock held.
    void Expire(const Moment& now);
    void Run();

    const std::chrono::milliseconds hold_;
    const std::function<bool(const std::string&)> busy_;
    const std::function<void(const std::string&, const std::optional<Control>&)> changed_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Control> holders_;
    bool stopping_ = false;
    std::thread expirer_;  // last: it uses everything above
};

}  // namespace gateway

#endif
