// What a caller may do to a camera: their role, the camera's controller,
// and the audit trail that records both what was done and what was refused.
// The HTTP API and the ONVIF service go through it alike.
#ifndef QUORVALE_GATEWAY_CAMERA_ACCESS_H
#define QUORVALE_GATEWAY_CAMERA_ACCESS_H

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "gateway/access/AuditLog.h"
#include "gateway/access/Auth.h"
#include "gateway/access/ControlArbiter.h"
#include "gateway/site/CameraService.h"

namespace gateway {

enum class Command {
    Move,
    Stop,
    Goto,
    Tour,
    StopTour,
    Aux,
    Speed,
    StorePreset,
    RenamePreset,
    ForgetPreset,
    KeepTour,
    ForgetTour,
};

// On a gateway without users each event socket (a page, and the HTTP
// requests that name its session) is a controller of its own, named after
// its session; clients with neither are one caller, with nothing to share.
std::string PanelController(const std::string& session);
// What a refusal calls such a holder.
inline constexpr const char* kAnotherPanel = "another panel";

// The least role that may give the command.
Role Needs(Command command);

struct Verdict {
    enum class Kind { Done, Forbidden, Held, Failed };
    Kind kind = Kind::Done;
    std::string error;              // why not, unless Done
    Result result;                  // the camera's own answer when it ran
    std::optional<Control> holder;  // when Held
};

class CameraAccess {
public:
    // audit may be null: nothing is recorded.
    CameraAccess(ControlArbiter& arbiter, AuditLog* audit) : arbiter_(arbiter), audit_(audit) {}

    // Runs command for caller when their role and the camera's control let
    // it, and records the outcome. detail: the command in words ("move
    // left"), for the trail.
    Verdict Run(const Caller& caller, const std::string& camera, Command command,
                const std::string& detail, const std::function<Result()>& run);

    ControlArbiter& arbiter() { return arbiter_; }
    AuditLog* audit() { return audit_; }

private:
    void Record(const Caller& caller, const std::string& camera, Command command,
                const std::string& detail, const char* outcome, const std::string& reason,
                const Moment& now);

    ControlArbiter& arbiter_;
    AuditLog* const audit_;
    struct LastMove {
        std::string user;
        std::string detail;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex_;
    std::map<std::string, LastMove> lastMoves_;
};

}  // namespace gateway

#endif
