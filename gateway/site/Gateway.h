// The cameras of one site: a driver from the module per camera, the lines
// they share, dead-man timers on moves, and the events clients watch.
#ifndef QUORVALE_GATEWAY_GATEWAY_H
#define QUORVALE_GATEWAY_GATEWAY_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "camera/CameraModel.h"
#include "gateway/site/CameraService.h"
#include "gateway/site/Config.h"
#include "gateway/site/DeadManWatcher.h"
#include "gateway/site/EventHub.h"
#include "gateway/site/Events.h"
#include "gateway/site/LineScheduler.h"
#include "host/LoadedModule.h"

namespace gateway {

class StateStore;

class Gateway final : public CameraService, public EventSource {
public:
    // links: one per configured line, or empty to open what the file names.
    // store: where the state kept across restarts lives; null keeps none.
    Gateway(Config config, host::LoadedModule& module,
            std::vector<std::unique_ptr<LineLink>> links = {}, StateStore* store = nullptr);
    ~Gateway() override;
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Creates the drivers, starts the lines and puts a stop for every
    // camera on the wire (or, for a line not up, on its return); false (and
    // nothing left running) when a driver cannot be made.
    bool Start(std::string& error);
    // Stops tours and moves, sends the stops, releases the drivers.
    void Shutdown();
    // False from the start of Shutdown(): every command is refused with
    // kShuttingDown.
    bool Running() const { return running_; }

    // Ok when the camera is configured, the State() failure otherwise; no
    // snapshot taken.
    Result Known(const std::string& name) const;
    std::vector<CameraInfo> List() const override;
    Result State(const std::string& name, CameraState& state) const override;
    Result Move(const std::string& name, const MoveRequest& request) override;
    Result Stop(const std::string& name) override;
    Result GotoPreset(const std::string& name, int preset) override;
    Result StorePreset(const std::string& name, int preset,
                       const std::optional<std::string>& label) override;
    Result RenamePreset(const std::string& name, int preset, const std::string& label) override;
    Result RemovePreset(const std::string& name, int preset) override;
    Result SetSpeed(const std::string& name, Speed speed) override;
    Result StartTour(const std::string& name, const std::vector<TourStep>& steps) override;
    Result StopTour(const std::string& name) override;
    Result SetAux(const std::string& name, int aux, bool on) override;
    // The camera's tour of that name, new or in place of the one it had,
    // in the state file too; nothing changes when the file cannot keep it.
    Result KeepTour(const std::string& name, const std::string& tour,
                    const std::vector<TourStep>& steps);
    Result ForgetTour(const std::string& name, const std::string& tour);

    // Moves started for this WebSocket session stop.
    void EndSession(const std::string& session);
    // Why the camera's picture cannot be had now (empty: it can), from
    // whoever fetches it; a change goes out as a camera event.
    void SetPictureError(const std::string& name, const std::string& error);

    std::vector<LineView> Lines() const;
    std::vector<CameraState> States() const;
    // The same into states, whose strings and maps are written over in
    // place: a caller that keeps the vector allocates next to nothing.
    void States(std::vector<CameraState>& states) const;

    // Every event as it happens; see EventSource for what a listener may do.
    uint64_t SubscribeEvents(Listener listener) override;
    void UnsubscribeEvents(uint64_t id) override;
    std::vector<SiteEvent> SnapshotEvents() const override;
    // Sends an event to every watcher; for the events raised beside the
    // gateway (who controls a camera).
    void Publish(const SiteEvent& event) const;

    // Takes a new configuration while running: lines and cameras added,
    // removed or changed (a changed one is stopped, then made anew), preset
    // names the file changed; what did not change is left alone. Reports
    // in words what it did, one line each.
    void Reload(const Config& next, std::vector<std::string>& report);

    // Milliseconds since the gateway started.
    int64_t Uptime() const;
    Config config() const;

    // The module's send function; public for the C callback only.
    void OnFrame(void* driver, int32_t portId, const uint8_t* frame, int32_t length);

private:
    struct LineSlot {
        uint64_t id = 0;    // the drivers' port id
        LineConfig config;  // its cameras left out
        std::unique_ptr<LineScheduler> scheduler;
        mutable std::mutex modelMutex;
        mutable camera::CameraModel model;  // where the cameras should be now
        // Camera id to name, for the frame events; kept after a camera goes,
        // as its last frames may still be on their way. Under modelMutex.
        std::map<size_t, std::string> names;
    };
    struct Camera {
        CameraInfo info;
        uint64_t id = 0;  // never reused: the key of its queue on the line
        std::shared_ptr<LineSlot> line;
        CameraConfig config;          // as the file gave it, presets included
        PtzDriver* driver = nullptr;  // null before Start and once it is gone
        // Held across every driver call for this camera and guards what follows.
        mutable std::mutex mutex;
        Speed speed;      // the operator's: the speed the next move uses
        Speed wireSpeed;  // the module's speed word now
        std::optional<Direction> direction;
        Clock::time_point deadline;
        std::string session;
        std::shared_ptr<const MoveRequest> then;  // the move's follow-up, if any
        bool touring = false;
        std::vector<TourStep> steps;
        std::atomic<size_t> tourFrames{0};
        std::map<int, std::string> presets;
        KeptTours tours;
        std::map<int, bool> aux = AllAuxOff();
        std::string pictureError;
        bool speedKept = false;  // speed came from the state file
        // The preset positions as the state file has them.
        std::map<int, Position> keptPresetPositions;
        bool stopOnReconnect = false;
    };
    // What the file made: replaced whole by a reload, never changed in place,
    // so a caller's copy stays whole while it works.
    struct Topology {
        std::vector<std::shared_ptr<Camera>> cameras;  // in file order
        std::unordered_map<std::string, std::shared_ptr<Camera>> byName;
        std::unordered_map<const void*, std::shared_ptr<Camera>> byDriver;
        std::unordered_map<uint64_t, std::shared_ptr<Camera>> byId;
        std::vector<std::shared_ptr<LineSlot>> lines;
    };

    // A camera held for a command: its mutex locked while this lives.
    struct Held {
        std::shared_ptr<Camera> camera;
        std::unique_lock<std::mutex> lock;
        Camera* operator->() const { return camera.get(); }
        Camera& operator*() const { return *camera; }
    };

    static std::map<int, bool> AllAuxOff();
    Result ChangePresetName(const std::string& name, int preset,
                            const std::optional<std::string>& label);
    std::shared_ptr<const Topology> Current() const;
    std::shared_ptr<Camera> Find(const std::string& name) const;
    // The named camera with its mutex held, or why not: the camera gone,
    // then `check`'s failure, then the line's refusal of `frames` frames
    // (when given). Every command starts here.
    Result Hold(const std::string& name, Held& held, std::optional<size_t> frames = std::nullopt,
                const Result& check = Result::Ok()) const;
    Result Admit(const Camera& camera, size_t frames) const;
    Result AdmitStop(const Camera& camera) const;
    std::shared_ptr<LineSlot> MakeLine(const LineConfig& config, std::unique_ptr<LineLink> link);
    std::shared_ptr<Camera> MakeCamera(const CameraConfig& config,
                                       const std::shared_ptr<LineSlot>& line, size_t index);
    bool MakeDriver(Camera& camera, std::string& error) const;
    void Retire(Camera& camera);
    static Topology Index(std::vector<std::shared_ptr<Camera>> cameras,
                          std::vector<std::shared_ptr<LineSlot>> lines);
    // Runs one module command for the camera (its mutex held); Refused or
    // QueueFull when it did not reach the line.
    static Result Issue(Camera& camera, int32_t code, void* param, size_t* frames = nullptr);
    // A stop on the wire, from the module or, when it sends none, built here.
    static Result SendStop(Camera& camera);
    // Ends a tour and a move; a stop goes out even for a camera seen idle.
    static Result StopLocked(Camera& camera);
    static void StopEveryCamera(const std::vector<std::shared_ptr<Camera>>& cameras, bool wait);
    // The module's speed word into camera.wireSpeed.
    static void ReadSpeed(Camera& camera);
    static void EndTour(Camera& camera);
    // Every field of state written over, with the camera's mutex held.
    void Snapshot(const Camera& camera, CameraState& state) const;
    void Changed(uint64_t camera);
    // The dead-man watcher's two halves of a pass.
    Clock::time_point StopExpired(Clock::time_point now);
    // Starts a timed-out move's follow-up; false when it could not be sent.
    bool FollowUp(Camera& camera, Clock::time_point now);
    void Announce(const std::set<uint64_t>& settled, const std::set<uint64_t>& changed);
    void RestoreLine(const LineSlot& line);
    void LineStateChanged(const LineSlot& line);
    static void SetShares(const Topology& topology);
    // Into the state file, with the camera's mutex held; NotKept when the
    // file could not take it (the caller puts the camera back as it was).
    Result SavePresets(const Camera& camera);
    Result SaveCamera(Camera& camera);
    Result NotKept() const;
    // Names in the log what the state file keeps for no camera of topology.
    void WarnOfUnclaimedState(const Topology& topology) const;

    mutable std::mutex configMutex_;
    Config config_;
    host::LoadedModule& module_;
    const Clock::time_point started_;
    StateStore* const store_;
    mutable std::mutex topologyMutex_;
    std::shared_ptr<const Topology> topology_;
    std::atomic<uint64_t> nextId_{1};
    std::mutex reloadMutex_;
    std::atomic<bool> running_{false};

    EventHub<SiteEvent> events_;
    DeadManWatcher watcher_;
};

}  // namespace gateway

#endif
