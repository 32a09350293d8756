// What the ONVIF service needs from the gateway, kept narrow so the service
// can be tested against a fake and the gateway can change behind an adapter.
#ifndef QUORVALE_GATEWAY_ONVIF_BACKEND_H
#define QUORVALE_GATEWAY_ONVIF_BACKEND_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camera/CameraModel.h"
#include "gateway/site/MovePlan.h"  // Motion

namespace onvif {

struct BackendResult {
    // Why a command was not carried out: the client's to mend (its role, or
    // another user's control of the camera), or the gateway's.
    enum class Refusal { None, Failed, Forbidden, Held };

    bool ok = true;
    std::string error;  // why not, when !ok
    Refusal refusal = Refusal::None;

    static BackendResult Fail(std::string text, Refusal why = Refusal::Failed) {
        return {false, std::move(text), why};
    }
};

struct CameraEntry {
    std::string name;
    uint16_t port = 0;
    std::string streamUri;                 // empty: no stream to offer
    double degreesPerSecondPerStep = 0.5;  // the model's calibration
    std::string snapshotUri;               // empty: no still image to offer
    bool tls = false;                      // reached over HTTPS
    std::string hwAddress{};               // empty: derived from the gateway and the name
    camera::Lens lens{};                   // the model's zoom
};

struct PanTilt {
    double pan = 0.0;   // degrees, 0 to 360, from the camera model
    double tilt = 0.0;  // degrees, -90 to +90
};

struct CameraStatus {
    bool moving = false;
    double pan = 0.0;      // degrees, 0 to 360, from the camera model
    double tilt = 0.0;     // degrees, -90 to +90
    double zoom = 0.0;     // 0 wide to 1 tele
    bool zooming = false;  // the move running is a zoom
    bool lineUp = true;
    std::map<int, std::string> presets;
    std::map<int, PanTilt> presetPositions;  // where the model has each stored preset
};

// What happened to a camera, for the events service.
struct Event {
    enum class Kind { MoveStarted, MoveEnded, TourStep, LineLost, LineBack };
    Kind kind = Kind::MoveStarted;
    std::string camera;
    int preset = 0;  // MoveEnded by a preset call, or a tour step's preset; 0 for none
    int step = 0;    // TourStep: the step's place in the tour, from 0
};

// Who sends a command: the UsernameToken's user and the client's address,
// for the gateway's roles, control and audit trail.
struct Caller {
    std::string user;
    std::string address;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Runs until Stop or until timeoutMs passes without a renewal.
    virtual BackendResult Move(const Caller& caller, const std::string& camera,
                               const Motion& motion, int timeoutMs) = 0;
    // Runs for durationMs, then stops by itself.
    virtual BackendResult TimedMove(const Caller& caller, const std::string& camera,
                                    const Motion& motion, int durationMs) = 0;
    // Runs first for firstMs, then second for secondMs, then stops: one
    // frame carries one code, so a pan and a zoom go one after the other.
    virtual BackendResult TimedMoves(const Caller& caller, const std::string& camera,
                                     const Motion& first, int firstMs, const Motion& second,
                                     int secondMs) = 0;
    virtual BackendResult Stop(const Caller& caller, const std::string& camera) = 0;
    virtual BackendResult GotoPreset(const Caller& caller, const std::string& camera,
                                     int preset) = 0;
    virtual BackendResult StorePreset(const Caller& caller, const std::string& camera, int preset,
                                      const std::string& name) = 0;
    virtual BackendResult RemovePreset(const Caller& caller, const std::string& camera,
                                       int preset) = 0;
    // aux is one of ptz::kAuxSwitches.
    virtual BackendResult SetAux(const Caller& caller, const std::string& camera, int aux,
                                 bool on) = 0;
    virtual std::optional<CameraStatus> Status(const std::string& camera) = 0;
    // Whether the user may act on other users' event subscriptions.
    virtual bool IsAdmin(const std::string& /*user*/) const { return false; }

    // Every camera's events, on a gateway thread, until Unwatch(id) returns.
    using EventListener = std::function<void(const Event&)>;
    virtual uint64_t Watch(EventListener listener) = 0;
    virtual void Unwatch(uint64_t id) = 0;
};

}  // namespace onvif

#endif
