// The gateway as the ONVIF service sees it, with every call recorded and a
// position that a test sets.
#ifndef QUORVALE_GATEWAY_ONVIF_TESTS_FAKE_BACKEND_H
#define QUORVALE_GATEWAY_ONVIF_TESTS_FAKE_BACKEND_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/onvif/Backend.h"

namespace onvif::testing {

// One flat record serves all commands. Fields that a command does not use keep their defaults, so
// a test should read only those that belong to the value of what.
struct Call {
    std::string what;  // "move", "timed", "stop", "goto", "store", "remove", "aux"
    std::string camera;
    Motion motion;
    int milliseconds = 0;
    int preset = 0;
    std::string name;
};

// Commands log a Call and then return success or the failure set in failWith, so a test sees the
// attempt even when it was told to fail. Methods that touch the log, status or listeners take
// mutex_. The public fields are plain data that a test sets directly, which it should do before
// other threads call in.
class FakeBackend : public Backend {
public:
    BackendResult Move(const Caller& /*caller*/, const std::string& camera, const Motion& motion,
                       int timeoutMs) override {
        return Record({"move", camera, motion, timeoutMs, 0, {}});
    }
    BackendResult TimedMove(const Caller& /*caller*/, const std::string& camera,
                            const Motion& motion, int durationMs) override {
        return Record({"timed", camera, motion, durationMs, 0, {}});
    }
    BackendResult TimedMoves(const Caller& caller, const std::string& camera, const Motion& first,
                             int firstMs, const Motion& second, int secondMs) override {
        // Logs "timed" and then "then". If the first move fails the second is not logged. No lock
        // is taken here because Record takes mutex_, which is not recursive.
        if (BackendResult result = TimedMove(caller, camera, first, firstMs); !result.ok)
            return result;
        return Record({"then", camera, second, secondMs, 0, {}});
    }
    BackendResult Stop(const Caller& /*caller*/, const std::string& camera) override {
        return Record({"stop", camera, {}, 0, 0, {}});
    }
    BackendResult GotoPreset(const Caller& /*caller*/, const std::string& camera,
                             int preset) override {
        return Record({"goto", camera, {}, 0, preset, {}});
    }
    BackendResult StorePreset(const Caller& /*caller*/, const std::string& camera, int preset,
                              const std::string& name) override {
        // Locks here instead of calling Record, so that the preset and its log entry change
        // together. The preset is stored even when failWith makes the call return a failure.
        std::lock_guard<std::mutex> lock(mutex_);
        status.presets[preset] = name;
        calls.push_back({"store", camera, {}, 0, preset, name});
        return failWith.empty() ? BackendResult{} : BackendResult::Fail(failWith, failAs);
    }
    BackendResult RemovePreset(const Caller& /*caller*/, const std::string& camera,
                               int preset) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erasing a number that is not stored does nothing, but the call is still logged.
        status.presets.erase(preset);
        calls.push_back({"remove", camera, {}, 0, preset, {}});
        return failWith.empty() ? BackendResult{} : BackendResult::Fail(failWith, failAs);
    }
    BackendResult SetAux(const Caller& /*caller*/, const std::string& camera, int aux,
                         bool on) override {
        // The aux number travels in preset and its state in name: switching aux 3 on is logged
        // with preset 3 and name "on".
        return Record({"aux", camera, {}, 0, aux, on ? "on" : "off"});
    }
    std::optional<CameraStatus> Status(const std::string& camera) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only this query looks at known. Commands accept and log any camera name.
        if (camera != known) return std::nullopt;
        return status;
    }

    bool IsAdmin(const std::string& user) const override { return user == "admin"; }

    uint64_t Watch(EventListener listener) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids start at 1 and count up, so one is not reused after Unwatch.
        listeners_[++lastListener_] = std::move(listener);
        return lastListener_;
    }
    void Unwatch(uint64_t id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_.erase(id);
    }
    // As the gateway would, on the caller's thread.
    void Emit(const Event& event) {
        // Listeners run in id order with mutex_ held, so a listener must not call back into this
        // object's locking methods. In return, none is still running once Unwatch has returned.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, listener] : listeners_) listener(event);
    }
    size_t Watchers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return listeners_.size();
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returned by value, so a test can go through the list while other threads add to it.
        return calls;
    }

    std::string known = "gate";
    std::string failWith;  // every command fails with this text when set
    // The kind of refusal, used only when failWith is not empty.
    BackendResult::Refusal failAs = BackendResult::Refusal::Failed;
    CameraStatus status;
    std::vector<Call> calls;

private:
    // Shared tail of the commands that change nothing in status. The caller must not hold mutex_.
    BackendResult Record(Call call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back(std::move(call));
        return failWith.empty() ? BackendResult{} : BackendResult::Fail(failWith, failAs);
    }
    std::mutex mutex_;
    std::map<uint64_t, EventListener> listeners_;
    uint64_t lastListener_ = 0;
};

}  // namespace onvif::testing

#endif
