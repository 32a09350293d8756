// ptzd's side of the ONVIF service: the gateway's CameraService seen through
// the narrow Backend, and the start-up ptzd calls.
#include <cstdio>
#include <tuple>

#include "Backend.h"
#include "CameraAccess.h"
#include "CameraService.h"
#include "Server.h"
#include "Service.h"
#include "Tls.h"

namespace gateway {
namespace {

// The signs of pan and tilt pick one of eight directions; no movement on either axis gives
// nullopt, which Move turns into a stop. Both signs must be -1, 0 or +1, because they become array
// indices unchecked. For example pan -1 with tilt +1 reads kTable[0][2], UpLeft.
std::optional<Direction> ToDirection(const onvif::Motion& motion) {
    // The centre entry only fills the array: the test for two zero axes returns before it can be
    // read.
    static constexpr Direction kTable[3][3] = {
        // tilt -1 (down), 0, +1 (up) by pan -1 (left), 0, +1 (right)
        {Direction::DownLeft, Direction::Left, Direction::UpLeft},
        {Direction::Down, Direction::Down, Direction::Up},
        {Direction::DownRight, Direction::Right, Direction::UpRight},
    };
    if (motion.pan == 0 && motion.tilt == 0) return std::nullopt;
    return kTable[motion.pan + 1][motion.tilt + 1];
}

// An axis that does not move carries the other's speed: some domes read a
// zero byte as their slowest speed rather than as "unused".
std::pair<uint8_t, uint8_t> Speeds(const onvif::Motion& motion) {
    // With pan +1 at speed 40 and tilt 0, both bytes come out as 40. Two still axes do not get
    // here, since Move has already gone to Stop. Speeds have to fit in 0 to 255, as the casts
    // below keep just the low byte.
    const int pan = motion.pan != 0 ? motion.panSpeed : motion.tiltSpeed;
    const int tilt = motion.tilt != 0 ? motion.tiltSpeed : motion.panSpeed;
    return {static_cast<uint8_t>(pan), static_cast<uint8_t>(tilt)};
}

// Each command is wrapped in a lambda and goes through the private Run, which puts it to
// CameraAccess under the caller's name; Status is a plain read and skips that. The three
// references are borrowed, so their objects must outlive the adapter.
class Adapter : public onvif::Backend {
public:
    Adapter(CameraService& service, const UserDirectory& users, CameraAccess& access)
        : service_(service), users_(users), access_(access) {}

    onvif::Result Move(const onvif::Caller& caller, const std::string& camera,
                       const onvif::Motion& motion, int timeoutMs) override {
        const std::optional<Direction> direction = ToDirection(motion);
        // A motion without direction is handed on as Command::Stop, so access control sees a stop
        // and the timeout is dropped.
        if (!direction) return Stop(caller, camera);
        MoveRequest request;
        request.direction = *direction;
        std::tie(request.panSpeed, request.tiltSpeed) = Speeds(motion);
        // The timeout must not be negative here: the unsigned cast would turn -1 into more than
        // four billion milliseconds.
        request.timeoutMs = static_cast<uint32_t>(timeoutMs);
        // The lambda holds request and camera by reference, so it has to be run before this method
        // returns.
        return Run(caller, camera, Command::Move, std::string("move ") + DirectionName(*direction),
                   [&] { return service_.Move(camera, request); });
    }
    // Never renewed, the move's dead-man time is its duration.
    onvif::Result TimedMove(const onvif::Caller& caller, const std::string& camera,
                            const onvif::Motion& motion, int durationMs) override {
        return Move(caller, camera, motion, durationMs);
    }
    onvif::Result Stop(const onvif::Caller& caller, const std::string& camera) override {
        return Run(caller, camera, Command::Stop, "stop", [&] { return service_.Stop(camera); });
    }
    onvif::Result GotoPreset(const onvif::Caller& caller, const std::string& camera,
                             int preset) override {
        return Run(caller, camera, Command::Goto, "goto preset " + std::to_string(preset),
                   [&] { return service_.GotoPreset(camera, preset); });
    }
    onvif::Result StorePreset(const onvif::Caller& caller, const std::string& camera, int preset,
                              const std::string& name) override {
        // The detail text names the preset by number; its name goes to the service alone.
        return Run(caller, camera, Command::StorePreset, "store preset " + std::to_string(preset),
                   [&] { return service_.StorePreset(camera, preset, name); });
    }
    onvif::Result RemovePreset(const onvif::Caller& caller, const std::string& camera,
                               int preset) override {
        return Run(caller, camera, Command::ForgetPreset, "forget preset " + std::to_string(preset),
                   [&] { return service_.RemovePreset(camera, preset); });
    }
    std::optional<onvif::CameraStatus> Status(const std::string& camera) override {
        CameraState state;
        // A failed lookup becomes nullopt, so callers must be ready for a camera without a status.
        if (!service_.State(camera, state).ok()) return std::nullopt;
        onvif::CameraStatus status;
        // A tour turns the head between its presets.
        status.moving = state.activity != Activity::Idle;
        status.pan = state.position.pan;
        status.tilt = state.position.tilt;
        status.presets = state.presets;
        return status;
    }

private:
    // Translates the ONVIF caller into the gateway's own, lets CameraAccess decide whether and
    // when to call run, and reduces the verdict to success or an error text.
    onvif::Result Run(const onvif::Caller& who, const std::string& camera, Command command,
                      const std::string& detail, const std::function<Result()>& run) {
        // The service let only a user of the directory through.
        const User* user = users_.Find(who.user);
        Caller caller;
        caller.user = who.user;
        caller.address = who.address;
        caller.interface = Interface::Onvif;
        // A user not found in the directory keeps the role and priority a new Caller starts with,
        // so those defaults matter.
        if (user != nullptr) {
            caller.role = user->role;
            caller.priority = user->priority;
        }
        const Verdict verdict = access_.Run(caller, camera, command, detail, run);
        if (verdict.kind == Verdict::Kind::Done) return {};
        // Each verdict other than Done is a failure to the ONVIF side; its kind is lost and just
        // the text survives.
        return onvif::Result::Fail(verdict.error);
    }

    CameraService& service_;
    const UserDirectory& users_;
    CameraAccess& access_;
};

// Owns the server together with the backend it calls. Members are destroyed in reverse order of
// declaration, so swapping the two would leave a running server with a dangling Backend reference.
class RunningService : public OnvifService {
public:
    RunningService(std::unique_ptr<Adapter> adapter, std::unique_ptr<onvif::Server> server)
        : adapter_(std::move(adapter)), server_(std::move(server)) {}

private:
    std::unique_ptr<Adapter> adapter_;
    std::unique_ptr<onvif::Server> server_;  // last, so it stops before its backend goes
};

}  // namespace

// Builds one server entry per camera, starts the server and returns its owner. A null result means
// nothing is left running. service, users, access and tls are kept by reference or pointer, so
// they must outlive the returned object.
std::unique_ptr<OnvifService> StartOnvifService(CameraService& service,
                                                const OnvifSettings& settings,
                                                const UserDirectory& users, CameraAccess& access,
                                                TlsCertificate* tls, std::string& error) {
    std::vector<onvif::CameraEntry> cameras;
    for (const CameraInfo& info : service.List()) {
        onvif::CameraEntry entry;
        entry.name = info.name;
        // first_port 0 lets the OS pick every camera's port (tests do).
        const size_t port = info.onvifPort            ? *info.onvifPort
                            : settings.firstPort == 0 ? 0
                                                      : settings.firstPort + info.index;
        // Checked before the cast to 16 bits: 65536 would otherwise wrap to 0 and quietly ask the
        // OS for a port.
        if (port > 65535) {
            error = "camera " + info.name + ": first_port + index is past 65535";
            return nullptr;
        }
        entry.port = static_cast<uint16_t>(port);
        entry.streamUri = info.streamUri;
        entry.degreesPerSecondPerStep = info.degreesPerSecondPerStep;
        cameras.push_back(entry);
    }
    onvif::Settings onvifSettings;
    onvifSettings.bindHost = settings.host;
    for (const auto& [name, user] : users.all()) onvifSettings.users[name] = user.password;
    onvifSettings.discovery = settings.discovery;
    onvifSettings.discoveryPort = settings.discoveryPort;
    // Needs both the setting and a certificate object. The server gets a function rather than a
    // certificate, so each call yields what Current() holds at that moment.
    if (settings.tls && tls != nullptr) {
        onvifSettings.tls = [tls] { return tls->Current(); };
    }
    // Made before the server, which takes it by reference. Being on the heap, it keeps its address
    // when the pointer moves into RunningService below.
    auto adapter = std::make_unique<Adapter>(service, users, access);
    std::unique_ptr<onvif::Server> server =
        onvif::Server::Start(onvifSettings, cameras, *adapter, error);
    if (!server) return nullptr;
    // Standard output's first line is the HTTP address; these go to the log.
    for (const onvif::CameraEntry& camera : server->cameras()) {
        // These values come from the server's own list; the entries built above have had no tls
        // value set.
        std::fprintf(stderr, "ptzd: ONVIF camera %s on %s://%s:%u%s\n", camera.name.c_str(),
                     camera.tls ? "https" : "http", settings.host.c_str(), camera.port,
                     onvif::kDevicePath);
    }
    return std::make_unique<RunningService>(std::move(adapter), std::move(server));
}

}  // namespace gateway
