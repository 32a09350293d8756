// The cameras of one site: a driver from the module per camera, the lines
// they share, dead-man timers on moves, and the events clients watch.
#ifndef QUORVALE_GATEWAY_GATEWAY_H
#define QUORVALE_GATEWAY_GATEWAY_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CameraModel.h"
#include "CameraService.h"
#include "Config.h"
#include "LineScheduler.h"
#include "LoadedModule.h"

namespace gateway {

struct LineView {
    std::string name;
    LineStats stats;
};

class Gateway final : public CameraService {
public:
    // links: one per configured line, or empty to open what the file names.
    Gateway(Config config, host::LoadedModule& module,
            std::vector<std::unique_ptr<LineLink>> links = {});
    ~Gateway() override;
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Creates the drivers and starts the lines; false (and nothing left
    // running) when a driver cannot be made.
    bool Start(std::string& error);
    // Stops tours and moves, sends the stops, releases the drivers.
    void Shutdown();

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
    uint64_t Subscribe(CameraListener listener) override;
    void Unsubscribe(uint64_t id) override;

    // Moves started for this WebSocket session stop.
    void EndSession(const std::string& session);

    std::vector<LineView> Lines() const;
    std::vector<CameraState> States() const;

    // Every event as its JSON text: frame, camera, line, line_error.
    using EventListener = std::function<void(const std::string& json)>;
    uint64_t SubscribeEvents(EventListener listener);
    void UnsubscribeEvents(uint64_t id);
    // The snapshot a new watcher gets first: one camera event per camera,
    // one line event per line.
    std::vector<std::string> SnapshotEvents() const;
    // Sends an event to every watcher; for the events raised beside the
    // gateway (who controls a camera).
    void Publish(const std::string& json) const;

    // Milliseconds since the gateway started.
    int64_t Uptime() const;
    const Config& config() const { return config_; }

    // The module's send function; public for the C callback only.
    void OnFrame(void* driver, int32_t portId, const uint8_t* frame, int32_t length);

private:
    struct Camera {
        CameraInfo info;
        size_t line = 0;
        PtzDriver* driver = nullptr;
        // Held across every driver call for this camera and guards what follows.
        mutable std::mutex mutex;
        Speed speed;
        std::optional<Direction> direction;
        Clock::time_point deadline;
        std::string session;
        bool touring = false;
        std::vector<TourStep> steps;
        std::atomic<size_t> tourFrames{0};
        std::map<int, std::string> presets;
        bool stopOnReconnect = false;
    };
    struct LineSlot {
        std::unique_ptr<LineScheduler> scheduler;
        mutable std::mutex modelMutex;
        mutable camera::CameraModel model;  // where the cameras should be now
    };

    Camera* Find(const std::string& name) const;
    Result Admit(const Camera& camera, size_t frames) const;
    Result AdmitStop(const Camera& camera) const;
    // Runs one module command for the camera (its mutex held); Refused or
    // QueueFull when it did not reach the line.
    Result Issue(Camera& camera, int32_t code, void* param);
    Result StopLocked(Camera& camera);
    // The module's speed word into camera.speed.
    static void ReadSpeed(Camera& camera);
    static void EndTour(Camera& camera);
    CameraState Snapshot(const Camera& camera) const;
    void Changed(size_t camera);
    void Watch();
    void RestoreLine(size_t line);
    void LineStateChanged(size_t line);

    Config config_;
    host::LoadedModule& module_;
    const Clock::time_point started_;
    std::vector<std::unique_ptr<Camera>> cameras_;
    std::map<std::string, size_t> byName_;
    std::unordered_map<const void*, size_t> byDriver_;
    std::vector<std::unique_ptr<LineSlot>> lines_;
    std::atomic<bool> running_{false};

    mutable std::mutex listenersMutex_;
    uint64_t nextListener_ = 1;
    std::map<uint64_t, CameraListener> cameraListeners_;
    std::map<uint64_t, EventListener> eventListeners_;

    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    std::set<size_t> changed_;
    bool rescan_ = false;
    bool watchStop_ = false;
    std::thread watcher_;
};

// JSON of the HTTP API, in one place for the answers and the events.
nlohmann::json ToJson(const CameraState& state);
nlohmann::json ToJson(const LineView& line);
std::string CameraJson(const CameraState& state);
std::string LineJson(const LineView& line);

}  // namespace gateway

#endif
