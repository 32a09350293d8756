// ptzd's side of the ONVIF service: the gateway's CameraService seen through
// the narrow Backend, and the start-up ptzd calls.
#include <cstdio>
#include <mutex>
#include <tuple>

#include "driver/CommandWords.h"
#include "gateway/ConnectionLog.h"
#include "gateway/Log.h"
#include "gateway/access/CameraAccess.h"
#include "gateway/access/Tls.h"
#include "gateway/onvif/Backend.h"
#include "gateway/onvif/EventReader.h"
#include "gateway/onvif/Security.h"
#include "gateway/onvif/Server.h"
#include "gateway/onvif/Service.h"
#include "gateway/picture/SourceAddress.h"
#include "gateway/site/CameraService.h"
#include "gateway/site/Events.h"
#include "gateway/site/PlannedMove.h"

namespace gateway {
namespace {

// The gateway's CameraService as the ONVIF Backend, with the gateway's
// events read into the Backend's.
class CameraServiceBackend : public onvif::Backend {
public:
    // The reader is fed the snapshot first, so that it knows the present state before live events
    // arrive. What Read returns for the snapshot is dropped: nobody is listening yet. The
    // subscription captures this, so the object must stay where it is.
    CameraServiceBackend(CameraService& service, EventSource& events, const UserDirectory& users,
                         CameraAccess& access)
        : service_(service),
          events_(events),
          users_(users),
          access_(access),
          reader_(service.List()) {
        for (const SiteEvent& event : events_.SnapshotEvents()) reader_.Read(event);
        bus_ = events_.SubscribeEvents([this](const SiteEvent& event) { OnBus(event); });
    }
    // The bus callback uses the mutex, the reader and the listeners, so the subscription ends
    // before those members are destroyed.
    ~CameraServiceBackend() override { events_.UnsubscribeEvents(bus_); }
    // A copy would share the subscription's number and end it for the original.
    CameraServiceBackend(const CameraServiceBackend&) = delete;
    CameraServiceBackend& operator=(const CameraServiceBackend&) = delete;

    // Numbers start at 1 and are not used again after Unwatch.
    uint64_t Watch(EventListener listener) override {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_[++lastListener_] = std::move(listener);
        return lastListener_;
    }
    // Listeners are called under this same mutex, so once this returns no call to the removed one
    // is still running. An unknown id changes nothing.
    void Unwatch(uint64_t id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_.erase(id);
    }

    onvif::BackendResult Move(const onvif::Caller& caller, const std::string& camera,
                              const onvif::Motion& motion, int timeoutMs) override {
        // A motion that yields no request is carried out as a stop, and is then checked and
        // described as one.
        const std::optional<MoveRequest> request = ToRequest(motion, timeoutMs);
        if (!request) return Stop(caller, camera);
        return Run(caller, camera, Command::Move,
                   std::string("move ") + DirectionName(request->direction),
                   [&] { return service_.Move(camera, *request); });
    }
    onvif::BackendResult TimedMoves(const onvif::Caller& caller, const std::string& camera,
                                    const onvif::Motion& first, int firstMs,
                                    const onvif::Motion& second, int secondMs) override {
        // Both halves are converted before anything is sent. If one yields no request, the other
        // runs alone with its own time; if neither does, Move gets the second and turns it into a
        // stop.
        std::optional<MoveRequest> request = ToRequest(first, firstMs);
        const std::optional<MoveRequest> then = ToRequest(second, secondMs);
        if (!request || !then)
            return Move(caller, camera, request ? first : second, request ? firstMs : secondMs);
        // The second move travels inside the first, so the pair is one command: one access check,
        // one detail text and one call to the service.
        request->then = std::make_shared<const MoveRequest>(*then);
        return Run(caller, camera, Command::Move,
                   std::string("move ") + DirectionName(request->direction) + ", then " +
                       DirectionName(then->direction),
                   [&] { return service_.Move(camera, *request); });
    }
    // Never renewed, the move's dead-man time is its duration.
    onvif::BackendResult TimedMove(const onvif::Caller& caller, const std::string& camera,
                                   const onvif::Motion& motion, int durationMs) override {
        return Move(caller, camera, motion, durationMs);
    }
    // A stop takes the same way through the access check as a move, so it can come back refused.
    onvif::BackendResult Stop(const onvif::Caller& caller, const std::string& camera) override {
        return Run(caller, camera, Command::Stop, "stop", [&] { return service_.Stop(camera); });
    }
    onvif::BackendResult GotoPreset(const onvif::Caller& caller, const std::string& camera,
                                    int preset) override {
        return Run(caller, camera, Command::Goto, "goto preset " + std::to_string(preset),
                   [&] { return service_.GotoPreset(camera, preset); });
    }
    onvif::BackendResult StorePreset(const onvif::Caller& caller, const std::string& camera,
                                     int preset, const std::string& name) override {
        // The detail text gives the preset's number only; the name goes to the service alone.
        return Run(caller, camera, Command::StorePreset, "store preset " + std::to_string(preset),
                   [&] { return service_.StorePreset(camera, preset, name); });
    }
    onvif::BackendResult RemovePreset(const onvif::Caller& caller, const std::string& camera,
                                      int preset) override {
        return Run(caller, camera, Command::ForgetPreset, "forget preset " + std::to_string(preset),
                   [&] { return service_.RemovePreset(camera, preset); });
    }
    onvif::BackendResult SetAux(const onvif::Caller& caller, const std::string& camera, int aux,
                                bool on) override {
        return Run(caller, camera, Command::Aux,
                   "aux " + std::to_string(aux) + (on ? " on" : " off"),
                   [&] { return service_.SetAux(camera, aux, on); });
    }

    // A user the directory does not know is no admin.
    bool IsAdmin(const std::string& user) const override {
        const User* found = users_.Find(user);
        return found != nullptr && found->role == Role::Admin;
    }

    // Takes no Caller and does not go through the access check, unlike the commands. An error from
    // the service, whatever its reason, becomes nullopt.
    std::optional<onvif::CameraStatus> Status(const std::string& camera) override {
        CameraState state;
        if (!service_.State(camera, state).ok()) return std::nullopt;
        onvif::CameraStatus status;
        // A tour turns the head between its presets.
        status.moving = state.activity != Activity::Idle;
        status.pan = state.position.pan;
        status.tilt = state.position.tilt;
        status.zoom = state.position.zoom;
        // Derived from the direction alone, whereas moving comes from the activity.
        status.zooming =
            state.direction == Direction::ZoomIn || state.direction == Direction::ZoomOut;
        status.presets = state.presets;
        for (const auto& [number, position] : state.presetPositions) {
            status.presetPositions[number] = {position.pan, position.tilt};
        }
        {
            // Locked only after service_.State has returned. OnBus takes this mutex while the
            // bus's lock is held, so calling the gateway with the mutex held could take the two
            // locks in opposite orders and deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            status.lineUp = reader_.LineUp(camera);
        }
        return status;
    }

private:
    // On the publishing gateway thread, which holds the bus's lock: nothing
    // here calls back into the gateway.
    void OnBus(const SiteEvent& site) {
        // Held over both reading and delivery, so listeners get events in the order they were read
        // and the map cannot change under the loop. The mutex is not recursive: a listener must
        // not call Watch, Unwatch or Status on this object, and a slow one holds up the publishing
        // thread.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const onvif::Event& event : reader_.Read(site)) {
            for (const auto& [id, listener] : listeners_) listener(event);
        }
    }

    // The commands above all end here. It builds the gateway's Caller from the ONVIF one, lets
    // access_ decide and carry out run, and turns the verdict into a BackendResult. The callbacks
    // capture their arguments by reference, so run must not be kept beyond this call.
    onvif::BackendResult Run(const onvif::Caller& who, const std::string& camera,
                             const Command& command, const std::string& detail,
                             const std::function<Result()>& run) {
        // The service let only a user of the directory through.
        const User* user = users_.Find(who.user);
        Caller caller;
        caller.user = who.user;
        caller.address = who.address;
        caller.interface = Interface::Onvif;
        // Role and priority are looked up afresh for each command; without an entry the Caller
        // keeps its defaults for both.
        if (user != nullptr) {
            caller.role = user->role;
            caller.priority = user->priority;
        }
        const Verdict verdict = access_.Run(caller, camera, command, detail, run);
        using Refusal = onvif::BackendResult::Refusal;
        switch (verdict.kind) {
        case Verdict::Kind::Done:
            // The defaults of BackendResult: ok, no error text, Refusal::None.
            return {};
        case Verdict::Kind::Forbidden:
            return onvif::BackendResult::Fail(verdict.error, Refusal::Forbidden);
        case Verdict::Kind::Held:
            return onvif::BackendResult::Fail(verdict.error, Refusal::Held);
        // Leaves the switch for the return below, where Fail's default reason is Refusal::Failed.
        // That return also covers a value outside the enumeration.
        case Verdict::Kind::Failed:
            break;
        }
        return onvif::BackendResult::Fail(verdict.error);
    }

    // The four references are not owned: what they refer to must outlive this object.
    CameraService& service_;
    EventSource& events_;
    const UserDirectory& users_;
    CameraAccess& access_;
    std::mutex mutex_;  // guards what follows
    EventReader reader_;
    // Ordered by number, so an event reaches listeners in the order they called Watch.
    std::map<uint64_t, EventListener> listeners_;
    uint64_t lastListener_ = 0;
    uint64_t bus_ = 0;
};

// Ties the server and its backend to one pointer: the service runs for as long as the caller keeps
// it, and destroying it is how ptzd ends ONVIF.
class RunningService : public OnvifService {
public:
    RunningService(std::unique_ptr<CameraServiceBackend> backend,
                   std::unique_ptr<onvif::Server> server)
        : backend_(std::move(backend)), server_(std::move(server)) {}

private:
    std::unique_ptr<CameraServiceBackend> backend_;
    std::unique_ptr<onvif::Server> server_;  // last, so it stops before its backend goes
};

}  // namespace

// Returns null when a camera's port is out of range or the server does not start. The ports are
// worked out first, so a bad one is reported before the backend subscribes or the server is
// started. The service, events, users, access and tls passed in are kept by reference or pointer
// and must outlive the result.
std::unique_ptr<OnvifService> StartOnvifService(CameraService& service, EventSource& events,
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
        // Checked before the cast, which would wrap 65536 to 0 and so ask for a port of the
        // system's choice. With first_port 8100 the camera of index 3 gets 8103; with 65530, index
        // 6 is refused. A port set for the camera itself takes precedence over the sum.
        if (port > 65535) {
            error = "camera " + info.name + ": first_port + index is past 65535";
            return nullptr;
        }
        entry.port = static_cast<uint16_t>(port);
        entry.streamUri = info.streamUri;
        // The encoder's credentials stay with ptzd, which fetches with them.
        entry.snapshotUri = picture::WithoutCredentials(info.snapshotUri);
        entry.hwAddress = info.hwAddress;
        entry.degreesPerSecondPerStep = info.degreesPerSecondPerStep;
        entry.lens = info.lens;
        cameras.push_back(entry);
    }
    onvif::Settings onvifSettings;
    onvifSettings.bindHost = settings.host;
    // Only names and passwords are copied. Roles and priorities stay in the directory, where Run
    // and IsAdmin look them up.
    for (const auto& [name, user] : users.all()) onvifSettings.users[name] = user.password;
    onvifSettings.replayWindow = std::chrono::seconds(settings.replayWindowSeconds);
    onvifSettings.acceptedFile = settings.acceptedFile;
    onvifSettings.discovery = settings.discovery;
    onvifSettings.discoveryPort = settings.discoveryPort;
    onvifSettings.caps = settings.caps;
    // This callback and the two after it put the camera's name in front, since the cameras share
    // one log.
    onvifSettings.onLimit = [](const std::string& camera, const std::string& peer,
                               httpserve::Limit limit) {
        LogClosedForLimit("ONVIF camera " + camera, peer, limit);
    };
    onvifSettings.onClosing = [](const std::string& camera, const std::string& peer,
                                 const std::string& why) {
        LogClosing("ONVIF camera " + camera, peer, why);
    };
    onvifSettings.onPause = [](const std::string& camera, const std::string& why, int untold) {
        LogAcceptPaused("ONVIF camera " + camera, why, untold);
    };
    if (settings.tls && tls != nullptr) {
        // Asks for the certificate at each call instead of keeping one, so it gets whichever tls
        // holds at that moment. The pointer is captured, so tls must outlive the server.
        onvifSettings.tls = [tls] { return tls->Current(); };
    }
    // Made before the server, which is given a reference to it. If the server does not start,
    // returning destroys the backend and so ends its subscription.
    auto backend = std::make_unique<CameraServiceBackend>(service, events, users, access);
    std::unique_ptr<onvif::Server> server =
        onvif::Server::Start(onvifSettings, cameras, *backend, error);
    if (!server) return nullptr;
    // Standard output's first line is the HTTP address; these go to the log.
    for (const onvif::CameraEntry& camera : server->cameras()) {
        // The server's own list is used because the local entries do not have tls set, and their
        // port may still be 0.
        Log(LogLevel::Info, "ONVIF camera %s on %s://%s:%u%s", camera.name.c_str(),
            camera.tls ? "https" : "http", settings.host.c_str(), camera.port, onvif::kDevicePath);
    }
    // Moving the pointers leaves the backend object where it is, so the server's reference to it
    // stays valid.
    return std::make_unique<RunningService>(std::move(backend), std::move(server));
}

bool CheckOnvifSettings(const OnvifSettings& settings, std::string& error) {
    // Without the former file, [server] users serve ONVIF; that they name
    // someone is checked with them.
    if (settings.usersFile.empty()) return true;
    // The users read are thrown away: what counts is whether the file loads, and error is passed
    // on for the reason.
    return onvif::LoadUsers(settings.usersFile, error).has_value();
}

}  // namespace gateway
