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

// What a camera command asks of its caller, one row per command: a command
// is its row, so a new one cannot leave a field to a default. The HTTP API's
// action table and the ONVIF service name these rows.
struct Command {
    Role needs;        // the least role that may give it
    bool claims;       // takes the camera's control; without, it goes through whoever holds it
    bool renewed;      // given again and again while it lasts: one trail line for the run
    const char* verb;  // what a refusal says the caller may not do

    static const Command Move, Stop, Goto, Tour, StopTour, Aux, Speed, StorePreset, RenamePreset,
        ForgetPreset, KeepTour, ForgetTour;
};

inline constexpr Command Command::Move{Role::Operator, true, true, "move"};
// Safety first: a stop is carried out whoever holds the camera.
inline constexpr Command Command::Stop{Role::Operator, false, false, "stop"};
inline constexpr Command Command::Goto{Role::Operator, true, false, "call presets"};
inline constexpr Command Command::Tour{Role::Operator, true, false, "run tours"};
inline constexpr Command Command::StopTour{Role::Operator, false, false, "stop"};
inline constexpr Command Command::Aux{Role::Operator, true, false, "switch aux"};
inline constexpr Command Command::Speed{Role::Operator, true, false, "set speeds"};
inline constexpr Command Command::StorePreset{Role::Admin, false, false, "store presets"};
inline constexpr Command Command::RenamePreset{Role::Admin, false, false, "rename presets"};
inline constexpr Command Command::ForgetPreset{Role::Admin, false, false, "forget presets"};
inline constexpr Command Command::KeepTour{Role::Operator, false, false, "keep tours"};
inline constexpr Command Command::ForgetTour{Role::Operator, false, false, "forget tours"};

// On a gateway without users each event socket (a page, and the HTTP
// requests that name its session) is a controller of its own, named after
// its session; clients with neither are one caller, with nothing to share.
std::string PanelController(const std::string& session);
// What a refusal calls such a holder.
inline constexpr const char* kAnotherPanel = "another panel";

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
    Verdict Run(const Caller& caller, const std::string& camera, const Command& command,
                const std::string& detail, const std::function<Result()>& run);

    ControlArbiter& arbiter() { return arbiter_; }
    AuditLog* audit() { return audit_; }

private:
    void Record(const Caller& caller, const std::string& camera, const Command& command,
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
