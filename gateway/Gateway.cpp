/*
 * Drives each camera through a driver object of its own and gathers the frames the drivers emit
 * into the queue of the camera's line. A typical command locks its camera, asks the line for room,
 * then calls the module, whose callback hands the frame back through OnFrame; once it is sent, the
 * line's model and the event listeners hear of it. Cameras and lines are found through an
 * immutable topology that Start and Reload replace whole. One watcher thread stops overdue moves,
 * saves settled cameras and announces changes.
 */
#include "gateway/Gateway.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "camera/FrameStream.h"
#include "driver/ControlFrame.h"
#include "gateway/Log.h"
#include "gateway/StateStore.h"

namespace gateway {
namespace {

// SendFrame gets the driver but no pointer to its gateway, so the process has one running gateway
// at a time and the callback finds it here. Start claims the slot, and Shutdown clears it last.
std::atomic<Gateway*> gGateway{nullptr};

int32_t PTZ_CALL SendFrame(void* driver, int32_t portId, const uint8_t* frame, int32_t length,
                           int32_t /*value*/) {
    Gateway* gateway = gGateway.load();
    if (gateway != nullptr) gateway->OnFrame(driver, portId, frame, length);
    // The module is told 0 whatever OnFrame did with the frame, so a refusal by the line reaches
    // the command only through the count in Issuing.
    return 0;
}

// Set around the gateway's own driver calls: a frame that arrives without
// it comes from a tour thread.
struct Issuing {
    // Frames the module handed over on this thread, including those the queue turned down. refused
    // counts the turned-down ones again, plus those OnFrame rejects before queueing.
    size_t frames = 0;
    size_t refused = 0;
};
thread_local Issuing* tIssuing = nullptr;

// The watcher's wait before it tries a failed dead-man stop again.
constexpr Clock::duration kStopRetry = std::chrono::milliseconds(50);
// How long the start waits for its stops to reach the wire.
constexpr Clock::duration kStartStopWait = std::chrono::seconds(2);

::bytelink::SerialSettings LineSettings(const LineConfig& line, host::LoadedModule& module) {
    // The module's default record is the base, and what the line's own configuration sets is laid
    // over it.
    ComParam record{};
    module.GetDefaultComParam(&record);
    return ::bytelink::Override(::bytelink::FromComParam(record),
                                {line.baud, line.parity, line.dataBits, line.stopBits});
}

std::unique_ptr<LineLink> OpenLink(const LineConfig& line,
                                   const ::bytelink::SerialSettings& settings) {
    std::string host;
    uint16_t port = 0;
    switch (line.kind) {
    case LineKind::Simulated:
        return MakeSimulatedLink();
    case LineKind::Serial:
        return MakeSerialLink(line.target, settings);
    case LineKind::Tcp:
        ::bytelink::ParseHostPort(line.target, host, port);
        // A plain TCP link takes no serial settings: only the Serial and Rfc2217 cases pass them
        // on.
        return MakeTcpLink(host, port);
    case LineKind::Rfc2217:
        ::bytelink::ParseHostPort(line.target, host, port);
        return MakeRfc2217Link(host, port, settings);
    }
    return MakeSimulatedLink();
}

}  // namespace

nlohmann::json ToJson(const CameraState& state) {
    nlohmann::json presets = nlohmann::json::object();
    // JSON object keys are strings, so preset 3 becomes "3", and the library's sorted keys put
    // "10" before "3": clients cannot rely on numeric order.
    for (const auto& [number, name] : state.presets) presets[std::to_string(number)] = name;
    nlohmann::json aux = nlohmann::json::object();
    for (const auto& [number, on] : state.aux) aux[std::to_string(number)] = on;
    // Stays null unless a tour runs, so the member itself is always present.
    nlohmann::json tour = nullptr;
    if (state.tour) {
        nlohmann::json steps = nlohmann::json::array();
        for (const TourStep& step : state.tour->steps) {
            steps.push_back({{"preset", step.preset},
                             {"pan", step.pan},
                             {"tilt", step.tilt},
                             {"dwell", step.dwell}});
        }
        tour = {{"steps", steps}, {"step", state.tour->step}};
    }
    return {{"name", state.info.name},
            {"line", state.info.line},
            {"address", state.info.address},
            {"key", state.info.key},
            // The frame bytes beside the host's scale, so a client never
            // needs its own copy of the scaling.
            {"speed",
             {{"pan", state.speed.pan},
              {"tilt", state.speed.tilt},
              {"pan_byte", ptz::ScaleSpeed(static_cast<uint8_t>(state.speed.pan))},
              {"tilt_byte", ptz::ScaleSpeed(static_cast<uint8_t>(state.speed.tilt))}}},
            {"activity", ActivityName(state.activity)},
            {"direction", state.direction ? nlohmann::json(DirectionName(*state.direction))
                                          : nlohmann::json(nullptr)},
            {"tour", tour},
            {"presets", presets},
            {"aux", aux},
            {"position", {{"pan", state.position.pan}, {"tilt", state.position.tilt}}}};
}

nlohmann::json ToJson(const LineView& line) {
    return {{"name", line.name},
            {"state", LineStateName(line.stats.state)},
            {"frames_queued", line.stats.framesQueued},
            {"frames_sent", line.stats.framesSent},
            {"bytes_sent", line.stats.bytesSent},
            {"frames_superseded", line.stats.framesSuperseded},
            {"frames_refused", line.stats.framesRefused},
            {"frames_dropped", line.stats.framesDropped},
            {"queue_depth", line.stats.queueDepth},
            {"errors", line.stats.errors},
            {"reconnects", line.stats.reconnects},
            {"last_error", line.stats.lastError.empty() ? nlohmann::json(nullptr)
                                                        : nlohmann::json(line.stats.lastError)}};
}

std::string CameraJson(const CameraState& state) { return ToJson(state).dump(); }
std::string LineJson(const LineView& line) { return ToJson(line).dump(); }

// Builds the lines, cameras and topology, but no drivers: until Start has made them, Lock turns
// each command away.
Gateway::Gateway(Config config, host::LoadedModule& module,
                 std::vector<std::unique_ptr<LineLink>> links, StateStore* store)
    : config_(std::move(config)), module_(module), started_(Clock::now()), store_(store) {
    std::vector<std::shared_ptr<Camera>> cameras;
    std::vector<std::shared_ptr<LineSlot>> lines;
    for (size_t l = 0; l < config_.lines.size(); ++l) {
        const LineConfig& lineConfig = config_.lines[l];
        // links fills the lines by position; a line past its end, or with a null entry, opens its
        // own link in MakeLine.
        std::unique_ptr<LineLink> link = l < links.size() ? std::move(links[l]) : nullptr;
        lines.push_back(MakeLine(lineConfig, std::move(link)));
        for (const CameraConfig& cameraConfig : lineConfig.cameras) {
            // The index runs over all lines: with two cameras on the first line, the second line's
            // first camera gets 2.
            cameras.push_back(MakeCamera(cameraConfig, lines.back(), cameras.size()));
        }
    }
    auto topology = std::make_shared<Topology>(Index(std::move(cameras), std::move(lines)));
    SetShares(*topology);
    topology_ = std::move(topology);
}

// Shutdown does nothing when the gateway never started or has already shut down.
Gateway::~Gateway() { Shutdown(); }

std::shared_ptr<Gateway::LineSlot> Gateway::MakeLine(const LineConfig& lineConfig,
                                                     std::unique_ptr<LineLink> link) {
    auto slot = std::make_shared<LineSlot>();
    // Lines and cameras draw ids from one counter. The line's id also serves as the port id its
    // drivers pass back with each frame, which OnFrame compares.
    slot->id = nextId_++;
    slot->config = lineConfig;
    slot->config.cameras.clear();
    const ::bytelink::SerialSettings settings = LineSettings(lineConfig, module_);
    if (!link) link = OpenLink(lineConfig, settings);
    // The callbacks hold a plain pointer: the slot owns the scheduler, which is given the
    // callbacks, so a shared_ptr here would keep the slot alive for good.
    LineSlot* line = slot.get();
    LineScheduler::Events events;
    events.sent = [this, line](const SentFrame& sent) {
        const ptz::CommandSpec* command = ptz::DecodeCommand(sent.frame);
        // The model's time is seconds since started_, the same origin SaveCamera and Snapshot use
        // when they ask it for a position.
        const double t = std::chrono::duration<double>(sent.sent - started_).count();
        if (store_ != nullptr && command != nullptr &&
            (command->code == CMD_STOP || command->code == CMD_GOTO_PRESET)) {
            // The camera comes to rest: where, is kept off this thread.
            {
                std::lock_guard<std::mutex> lock(watchMutex_);
                settled_.insert(sent.camera);
            }
            watchWake_.notify_all();
        }
        // Copied out under the model's lock, which ends before Publish, so listeners do not run
        // while Snapshot and MakeCamera are kept waiting for the model.
        std::string name;
        {
            std::lock_guard<std::mutex> lock(line->modelMutex);
            line->model.Apply(sent.frame, command, t);
            name = line->names[sent.camera];
        }
        Publish(nlohmann::json{
            {"type", "frame"},
            {"line", line->config.name},
            {"camera", name},
            {"address", sent.frame[ptz::kFrameAddress]},
            {"hex", camera::Hex(sent.frame.data(), sent.frame.size())},
            {"words", camera::DescribeCommand(sent.frame, command)},
            {"time_ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(sent.sent - started_).count()}}
                    .dump());
    };
    events.stateChanged = [this, line] { LineStateChanged(*line); };
    events.error = [this, line](const std::string& message) {
        Publish(nlohmann::json{
            {"type", "line_error"}, {"line", line->config.name}, {"message", message}}
                    .dump());
    };
    events.restoring = [this, line] { RestoreLine(*line); };
    slot->scheduler = std::make_unique<LineScheduler>(
        lineConfig.name, settings, lineConfig.queueLimit, std::move(link), std::move(events));
    return slot;
}

// Puts together a camera's configured and kept state. The driver stays null: MakeDriver makes it,
// in Start or in a Reload while running.
std::shared_ptr<Gateway::Camera> Gateway::MakeCamera(const CameraConfig& cameraConfig,
                                                     const std::shared_ptr<LineSlot>& line,
                                                     size_t index) {
    auto camera = std::make_shared<Camera>();
    camera->id = nextId_++;
    camera->config = cameraConfig;
    camera->info.name = cameraConfig.name;
    camera->info.line = line->config.name;
    camera->info.address = cameraConfig.address;
    camera->info.key = cameraConfig.key;
    camera->info.index = index;
    camera->info.onvifPort = cameraConfig.onvifPort;
    camera->info.streamUri = cameraConfig.streamUri;
    camera->info.snapshotUri = cameraConfig.snapshotUri;
    camera->info.degreesPerSecondPerStep = cameraConfig.degreesPerSecondPerStep;
    camera->line = line;
    camera->presets = cameraConfig.presets;
    KeptCamera kept;
    const bool known = store_ != nullptr && store_->Load(cameraConfig.name, kept);
    if (known) {
        camera->presets = kept.presets;
        // Given the kept names, the file's names as last saved and the file's names now, so a
        // change in the file can be told from a name a client gave.
        FollowFile(camera->presets, kept.filePresets, cameraConfig.presets);
        if (kept.speed) {
            camera->speed = *kept.speed;
            // Keeps MakeDriver from replacing this with the module's own speed word.
            camera->speedKept = true;
        }
        for (const auto& [number, on] : kept.aux) camera->aux[number] = on;
    }
    // Written only when something differs from the kept record: a camera not known before, a
    // merged list that changed, or a file list that did.
    if (!known || kept.presets != camera->presets || kept.filePresets != cameraConfig.presets) {
        SavePresets(*camera);
    }
    std::lock_guard<std::mutex> lock(line->modelMutex);
    line->model.Calibrate(cameraConfig.address, cameraConfig.degreesPerSecondPerStep);
    // Without a kept position the model is left with what it has for this address.
    if (kept.position) {
        line->model.Place(cameraConfig.address,
                          camera::PanTilt{kept.position->pan, kept.position->tilt});
    }
    line->names[camera->id] = cameraConfig.name;
    return camera;
}

// Both lists are stored: the names in use and the file's, which MakeCamera compares with the file
// when it next loads the camera. A failed write is logged and the command goes on.
void Gateway::SavePresets(const Camera& camera) {
    if (store_ != nullptr &&
        !store_->SavePresets(camera.info.name, camera.presets, camera.config.presets)) {
        Log(LogLevel::Error, "%s", store_->error().c_str());
    }
}

// Expects the camera's mutex held, since it reads speed and aux. The model's lock covers only the
// copying of the position, not the write to the store.
void Gateway::SaveCamera(const Camera& camera) {
    if (store_ == nullptr) return;
    Position position;
    {
        const LineSlot& line = *camera.line;
        const double t = std::chrono::duration<double>(Clock::now() - started_).count();
        std::lock_guard<std::mutex> lock(line.modelMutex);
        const camera::ModelState& model = line.model.StateAt(camera.info.address, t);
        position = {model.position.pan, model.position.tilt};
    }
    if (!store_->SaveCamera(camera.info.name, position, camera.speed, camera.aux)) {
        Log(LogLevel::Error, "%s", store_->error().c_str());
    }
}

// Cameras without a driver are left out of byDriver, which is why Start indexes again once the
// drivers exist.
Gateway::Topology Gateway::Index(std::vector<std::shared_ptr<Camera>> cameras,
                                 std::vector<std::shared_ptr<LineSlot>> lines) {
    Topology topology;
    for (const auto& camera : cameras) {
        topology.byName[camera->info.name] = camera;
        topology.byId[camera->id] = camera;
        if (camera->driver != nullptr) topology.byDriver[camera->driver] = camera;
    }
    topology.cameras = std::move(cameras);
    topology.lines = std::move(lines);
    return topology;
}

// Counts by slot, not by name: with cameras on lines A, A and B, line A's scheduler is told 2 and
// B's 1. A line with no cameras gets 0.
void Gateway::SetShares(const Topology& topology) {
    for (const auto& line : topology.lines) {
        size_t count = 0;
        for (const auto& camera : topology.cameras) count += camera->line == line ? 1 : 0;
        line->scheduler->SetCameras(count);
    }
}

// Hands out a shared copy of the pointer: a caller can go on with the topology it got while Reload
// publishes the next one, and the cameras in it live at least as long.
std::shared_ptr<const Gateway::Topology> Gateway::Current() const {
    std::lock_guard<std::mutex> lock(topologyMutex_);
    return topology_;
}

Config Gateway::config() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return config_;
}

// On success the caller must still publish a topology that contains the driver, because OnFrame
// drops the frames of drivers it cannot find in byDriver. On failure driver stays null.
bool Gateway::MakeDriver(Camera& camera, std::string& error) const {
    void* made = module_.FactroyCXDrv(nullptr, camera.info.key, &SendFrame, 0);
    if (made == nullptr) {
        error = "the module could not create a driver for camera \"" + camera.info.name + "\"";
        return false;
    }
    camera.driver = static_cast<PtzDriver*>(made);
    // The line's id goes in as the port id; a frame that comes back with another one is thrown out
    // by OnFrame.
    camera.driver->SetAddress(static_cast<int32_t>(camera.line->id), camera.info.address, 0);
    // Read once, before any thread of the driver runs; kept here from then on.
    ReadSpeed(camera);
    // A speed kept from the last run goes out with the next move.
    if (!camera.speedKept) camera.speed = camera.wireSpeed;
    return true;
}

bool Gateway::Start(std::string& error) {
    Gateway* expected = nullptr;
    // Only one gateway may own the callback; a second Start in the process fails without touching
    // the first.
    if (!gGateway.compare_exchange_strong(expected, this)) {
        error = "another gateway is running in this process";
        return false;
    }
    const std::shared_ptr<const Topology> made = Current();
    for (const auto& camera : made->cameras) {
        if (!MakeDriver(*camera, error)) {
            // All or nothing: the drivers made so far are released and the slot is given back, so
            // Start can be tried again.
            for (const auto& other : made->cameras) {
                if (other->driver != nullptr) other->driver->Release();
                other->driver = nullptr;
            }
            gGateway.store(nullptr);
            return false;
        }
    }
    {
        // Published before anything is sent, so the frames of the stops below find their drivers
        // in byDriver.
        auto topology = std::make_shared<Topology>(Index(made->cameras, made->lines));
        std::lock_guard<std::mutex> lock(topologyMutex_);
        topology_ = std::move(topology);
    }
    // Set before the watcher and the lines start, as Admit refuses commands until it is.
    running_ = true;
    watcher_ = std::thread([this] { Watch(); });
    for (const auto& line : made->lines) line->scheduler->Start();
    StopEveryCamera(made->cameras, true);
    return true;
}

// Start waits for the stops to leave the queues; Reload passes wait as false and carries on.
void Gateway::StopEveryCamera(const std::vector<std::shared_ptr<Camera>>& cameras, bool wait) {
    // A ptzd killed while a camera turned left it turning, and nothing says
    // so: every camera gets a stop before any client is served.
    for (const auto& camera : cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        // Only Down matters here: with a full queue the stop is still tried. A line that is down,
        // or a stop that fails, leaves the stop to RestoreLine.
        const bool up = camera->line->scheduler->Admit(0) != LineScheduler::Admission::Down;
        if (!up || !SendStop(*camera).ok()) camera->stopOnReconnect = true;
    }
    if (!wait) return;
    // One end for all cameras, so slow lines hold the start back for about 2 seconds in total, not
    // 2 per camera.
    const Clock::time_point end = Clock::now() + kStartStopWait;
    for (const auto& camera : cameras) {
        while (camera->line->scheduler->Stats().queueDepth > 0 && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// The driver goes and the flags with it, but the camera object lives on while a caller still holds
// it; that caller finds driver null in Lock.
void Gateway::Retire(Camera& camera) {
    std::lock_guard<std::mutex> lock(camera.mutex);
    if (camera.driver == nullptr) return;
    if (running_ && camera.line->scheduler->Admit(0) != LineScheduler::Admission::Down) {
        StopLocked(camera);
    }
    camera.driver->Release();
    camera.driver = nullptr;
    camera.direction.reset();
    camera.touring = false;
}

void Gateway::Shutdown() {
    // exchange lets one caller through, so an explicit Shutdown followed by the destructor runs
    // the steps once.
    if (!running_.exchange(false)) return;
    const std::shared_ptr<const Topology> topology = Current();
    for (const auto& camera : topology->cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (camera->driver == nullptr) continue;
        // The module keeps its speed word for the next start: the
        // operator's, not a tour step's or an ONVIF move's. After a stop it
        // re-sends nothing.
        const bool restore = camera->wireSpeed != camera->speed;
        if (camera->touring || camera->direction || restore) StopLocked(*camera);
        if (restore) {
            uint8_t bytes[2] = {camera->speed.pan, camera->speed.tilt};
            Issue(*camera, CMD_SET_SPEED, bytes);
        }
    }
    // A second pass, so the stops for all cameras have been issued before the first driver is
    // released.
    for (const auto& camera : topology->cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (camera->driver != nullptr) camera->driver->Release();
        camera->driver = nullptr;
    }
    // The stops just queued still go out.
    for (const auto& line : topology->lines) line->scheduler->Stop(std::chrono::milliseconds(500));
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        // Comes after the lines' Stop, so the watcher is still there to serve their last
        // callbacks; what it leaves unsaved, the loop below saves.
        watchStop_ = true;
    }
    watchWake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    // Where the model put each camera once its stop went out.
    for (const auto& camera : topology->cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        SaveCamera(*camera);
    }
    gGateway.store(nullptr);
}

namespace {

// The cameras are not compared, so adding or removing one leaves the line open; a difference in
// what is compared makes a new line.
bool SameLine(const LineConfig& a, const LineConfig& b) {
    return a.name == b.name && a.kind == b.kind && a.target == b.target && a.baud == b.baud &&
           a.parity == b.parity && a.dataBits == b.dataBits && a.stopBits == b.stopBits &&
           a.queueLimit == b.queueLimit;
}

// All but the preset names, which change in place.
bool SameCamera(const CameraConfig& a, const CameraConfig& b) {
    return a.name == b.name && a.address == b.address && a.key == b.key &&
           a.onvifPort == b.onvifPort && a.streamUri == b.streamUri &&
           a.snapshotUri == b.snapshotUri && a.degreesPerSecondPerStep == b.degreesPerSecondPerStep;
}

}  // namespace

// Sorts the old cameras into staying and leaving, retires the leaving ones, builds the new
// topology around the kept lines and publishes it in one step. Only then are dropped lines stopped
// and new ones started. Commands keep running meanwhile on whichever topology they picked up. A
// camera whose driver cannot be made is reported and left out, without failing the rest.
void Gateway::Reload(const Config& next, std::vector<std::string>& report) {
    std::lock_guard<std::mutex> reloading(reloadMutex_);
    const std::shared_ptr<const Topology> old = Current();
    std::map<std::string, std::shared_ptr<LineSlot>> kept;
    for (const auto& line : old->lines) {
        for (const LineConfig& lineConfig : next.lines) {
            // A line with changed settings is not kept, even under its old name: MakeLine then
            // makes another.
            if (SameLine(line->config, lineConfig)) kept[lineConfig.name] = line;
        }
    }
    // The old cameras that stay as they are, by name.
    std::map<std::string, std::shared_ptr<Camera>> staying;
    std::map<std::string, const CameraConfig*> wanted;
    std::map<std::string, std::string> wantedLine;
    for (const LineConfig& lineConfig : next.lines) {
        for (const CameraConfig& cameraConfig : lineConfig.cameras) {
            wanted[cameraConfig.name] = &cameraConfig;
            wantedLine[cameraConfig.name] = lineConfig.name;
        }
    }
    std::vector<std::shared_ptr<Camera>> leaving;
    for (const auto& camera : old->cameras) {
        const auto found = wanted.find(camera->info.name);
        const auto line = kept.find(camera->info.line);
        // Staying takes the same line, itself kept, and the same settings. Changing a line's baud
        // therefore makes all its cameras leave and come back with new drivers.
        if (found != wanted.end() && line != kept.end() &&
            wantedLine[camera->info.name] == camera->info.line &&
            SameCamera(camera->config, *found->second)) {
            staying[camera->info.name] = camera;
        } else {
            leaving.push_back(camera);
        }
    }
    // Stopped while still found, so their stops reach the line.
    for (const auto& camera : leaving) {
        Retire(*camera);
        report.push_back("camera \"" + camera->info.name + "\" stopped and removed");
    }
    std::vector<std::shared_ptr<Camera>> cameras;
    std::vector<std::shared_ptr<Camera>> added;
    std::vector<std::shared_ptr<LineSlot>> lines;
    std::vector<std::shared_ptr<LineSlot>> newLines;
    for (const LineConfig& lineConfig : next.lines) {
        std::shared_ptr<LineSlot> line;
        if (const auto found = kept.find(lineConfig.name); found != kept.end()) {
            line = found->second;
        } else {
            line = MakeLine(lineConfig, nullptr);
            newLines.push_back(line);
            report.push_back("line \"" + lineConfig.name + "\" started");
        }
        lines.push_back(line);
        for (const CameraConfig& cameraConfig : lineConfig.cameras) {
            // Counts only the cameras taken so far, so one that fails in MakeDriver leaves no gap:
            // the next gets its index.
            const size_t index = cameras.size();
            if (const auto found = staying.find(cameraConfig.name); found != staying.end()) {
                Camera& camera = *found->second;
                std::lock_guard<std::mutex> lock(camera.mutex);
                camera.info.index = index;
                // Called before config is replaced, because it needs the file's old names beside
                // the new.
                FollowFile(camera.presets, camera.config.presets, cameraConfig.presets);
                const bool renamed = camera.config.presets != cameraConfig.presets;
                camera.config = cameraConfig;
                if (renamed) {
                    report.push_back("camera \"" + cameraConfig.name + "\": preset names");
                    SavePresets(camera);
                    Changed(camera.id);
                }
                cameras.push_back(found->second);
                continue;
            }
            auto camera = MakeCamera(cameraConfig, line, index);
            // A camera made anew keeps the names its clients gave.
            for (const auto& gone : leaving) {
                // Without a store the retired object is the only place those names are left.
                if (gone->info.name != cameraConfig.name) continue;
                std::lock_guard<std::mutex> lock(gone->mutex);
                camera->presets = gone->presets;
                FollowFile(camera->presets, gone->config.presets, cameraConfig.presets);
                SavePresets(*camera);
            }
            std::string error;
            // Before Start the driver is left for Start to make.
            if (running_ && !MakeDriver(*camera, error)) {
                report.push_back(error);
                continue;
            }
            report.push_back("camera \"" + cameraConfig.name + "\" added");
            cameras.push_back(camera);
            added.push_back(camera);
        }
    }
    std::vector<std::shared_ptr<LineSlot>> goneLines;
    for (const auto& line : old->lines) {
        // Compared by pointer: an old line replaced by a new one of the same name counts as gone.
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) goneLines.push_back(line);
    }
    auto topology = std::make_shared<Topology>(Index(std::move(cameras), std::move(lines)));
    SetShares(*topology);
    {
        // The swap comes before the new lines start and before the added cameras' stops, whose
        // frames OnFrame looks up in the topology.
        std::lock_guard<std::mutex> lock(topologyMutex_);
        topology_ = topology;
    }
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        config_ = next;
    }
    // Their stops, queued above, still go out.
    for (const auto& line : goneLines) {
        line->scheduler->Stop(std::chrono::milliseconds(500));
        report.push_back("line \"" + line->config.name + "\" closed");
    }
    if (!running_) return;
    // Started after the old lines are stopped, since a changed line may name the same target as
    // the one it replaces.
    for (const auto& line : newLines) line->scheduler->Start();
    StopEveryCamera(added, false);
    for (const auto& camera : added) Changed(camera->id);
}

// Runs inside one of the gateway's own driver calls or on a tour's thread, and must take no
// camera's mutex: in the first case the calling thread already holds it.
void Gateway::OnFrame(void* driver, int32_t portId, const uint8_t* frame, int32_t length) {
    const std::shared_ptr<const Topology> topology = Current();
    const auto found = topology->byDriver.find(driver);
    Issuing* issuing = tIssuing;
    // Takes only a whole frame from a driver in the current topology, with its own line's port id.
    // Within Issue a mismatch counts as refused, so the command fails instead of seeming sent.
    if (found == topology->byDriver.end() || frame == nullptr || length != ptz::kFrameSize ||
        static_cast<uint64_t>(portId) != found->second->line->id) {
        if (issuing != nullptr) ++issuing->refused;
        return;
    }
    Camera& camera = *found->second;
    ptz::ControlFrame bytes{};
    std::copy_n(frame, ptz::kFrameSize, bytes.begin());
    const bool queued = camera.line->scheduler->Enqueue(camera.id, bytes);
    if (issuing != nullptr) {
        ++issuing->frames;
        if (!queued) ++issuing->refused;
        return;
    }
    // A tour step: the camera's lock may be held by a caller stopping this
    // very tour, so only atomics here.
    const ptz::CommandSpec* command = ptz::DecodeCommand(bytes);
    if (command != nullptr && command->code == CMD_GOTO_PRESET) {
        // Counts the steps begun, from which Snapshot works out the current one. The gateway's own
        // preset calls return above and are not counted.
        camera.tourFrames.fetch_add(1);
        Changed(camera.id);
    }
}

std::shared_ptr<Gateway::Camera> Gateway::Find(const std::string& name) const {
    const std::shared_ptr<const Topology> topology = Current();
    const auto found = topology->byName.find(name);
    return found == topology->byName.end() ? nullptr : found->second;
}

// On success lock holds the camera's mutex and driver is not null, which Issue relies on. Callers
// must declare camera before lock: destroyed in reverse order, the mutex is then released while
// the camera still exists.
Result Gateway::Lock(const std::string& name, std::shared_ptr<Camera>& camera,
                     std::unique_lock<std::mutex>& lock) const {
    camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    lock = std::unique_lock<std::mutex>(camera->mutex);
    if (camera->driver == nullptr) {
        // Shut down, or dropped by a reload while this call waited.
        if (!running_) return Result::Fail(Failure::ShuttingDown, "ptzd is shutting down");
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    }
    return Result::Ok();
}

// Asked for all the frames a command may need before it sends the first, so a full queue turns it
// away at the start rather than halfway.
Result Gateway::Admit(const Camera& camera, size_t frames) const {
    if (!running_) return Result::Fail(Failure::ShuttingDown, "ptzd is shutting down");
    LineScheduler& line = *camera.line->scheduler;
    switch (line.Admit(camera.id, frames)) {
    case LineScheduler::Admission::Ok:
        return Result::Ok();
    case LineScheduler::Admission::Down: {
        const LineStats stats = line.Stats();
        return Result::Fail(Failure::LineDown,
                            "line \"" + line.name() + "\" is " + LineStateName(stats.state) +
                                (stats.lastError.empty() ? std::string() : ": " + stats.lastError));
    }
    case LineScheduler::Admission::Full:
        line.ReportFull(camera.info.name);
        return Result::Fail(Failure::QueueFull, "line \"" + line.name() +
                                                    "\" is busy: its queue for camera \"" +
                                                    camera.info.name + "\" is full");
    }
    return Result::Ok();
}

Result Gateway::AdmitStop(const Camera& camera) const {
    // The line takes a stop past a full queue, in place of the camera's
    // queued move: a stop is never refused for want of room.
    if (running_ && camera.line->scheduler->Admit(camera.id, 1) == LineScheduler::Admission::Full)
        return Result::Ok();
    // Any other answer, Down included, goes through Admit for its wording of the failure.
    return Admit(camera, 1);
}

// Expects the camera's mutex held. Frames the module emits from inside Control arrive on this same
// thread, which is how OnFrame finds issuing; tIssuing is cleared right after, as issuing lives on
// this stack.
Result Gateway::Issue(Camera& camera, int32_t code, void* param, size_t* frames) {
    Issuing issuing;
    tIssuing = &issuing;
    const int32_t result = camera.driver->Control(code, param, 0);
    tIssuing = nullptr;
    if (frames != nullptr) *frames = issuing.frames;
    // Checked first, because the module can answer RESULT_DONE for a frame the line refused.
    if (issuing.refused > 0) {
        return Result::Fail(Failure::QueueFull, "line \"" + camera.line->scheduler->name() +
                                                    "\" did not take the frame");
    }
    if (result != RESULT_DONE) {
        return Result::Fail(Failure::Refused, "the module refused command " + std::to_string(code) +
                                                  " (result " + std::to_string(result) + ")");
    }
    return Result::Ok();
}

std::vector<CameraInfo> Gateway::List() const {
    const std::shared_ptr<const Topology> topology = Current();
    std::vector<CameraInfo> list;
    list.reserve(topology->cameras.size());
    for (const auto& camera : topology->cameras) {
        // Locked because Reload rewrites a staying camera's index.
        std::lock_guard<std::mutex> lock(camera->mutex);
        list.push_back(camera->info);
    }
    return list;
}

// Expects the camera's mutex held and takes the model's inside it. The model is asked for this
// very moment, so a moving camera shows a fresh position with each call.
CameraState Gateway::Snapshot(const Camera& camera) const {
    CameraState state;
    state.info = camera.info;
    state.speed = camera.speed;
    state.presets = camera.presets;
    state.aux = camera.aux;
    if (camera.touring) {
        state.activity = Activity::Touring;
        TourState tour;
        tour.steps = camera.steps;
        const size_t frames = camera.tourFrames.load();
        // frames counts the preset frames since the tour began, the first being step 0: with 4
        // steps, 1 gives 0, 4 gives 3 and 6 gives 1. Before the first frame it reads 0.
        tour.step = frames == 0 || camera.steps.empty() ? 0 : (frames - 1) % camera.steps.size();
        state.tour = std::move(tour);
    } else if (camera.direction) {
        state.activity = Activity::Moving;
        state.direction = camera.direction;
    }
    const LineSlot& line = *camera.line;
    const double t = std::chrono::duration<double>(Clock::now() - started_).count();
    std::lock_guard<std::mutex> lock(line.modelMutex);
    const camera::ModelState& model = line.model.StateAt(camera.info.address, t);
    state.position = {model.position.pan, model.position.tilt};
    for (const auto& [number, at] : model.presets)
        state.presetPositions[number] = {at.pan, at.tilt};
    return state;
}

// Lets a command report an unknown camera ahead of a bad argument, before it takes the camera's
// lock.
Result Gateway::Known(const std::string& name) const {
    if (Find(name) == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    return Result::Ok();
}

Result Gateway::State(const std::string& name, CameraState& state) const {
    const std::shared_ptr<Camera> camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    std::lock_guard<std::mutex> lock(camera->mutex);
    state = Snapshot(*camera);
    return Result::Ok();
}

std::vector<CameraState> Gateway::States() const {
    const std::shared_ptr<const Topology> topology = Current();
    std::vector<CameraState> states;
    for (const auto& camera : topology->cameras) {
        // Each camera is locked in turn, so the list is not one instant for the whole site.
        std::lock_guard<std::mutex> lock(camera->mutex);
        states.push_back(Snapshot(*camera));
    }
    return states;
}

// Starts a move, changes its direction or speed, or renews it. The same direction at the same
// speed sends nothing and only sets a new deadline, so a client holds a button down by repeating
// the request before timeoutMs runs out.
Result Gateway::Move(const std::string& name, const MoveRequest& request) {
    if (request.timeoutMs < 1 || request.timeoutMs > ptz::kMaxMoveMs) {
        if (Result known = Known(name); !known.ok()) return known;
        return Result::Fail(Failure::BadRequest,
                            "timeout_ms must be from 1 to " + std::to_string(ptz::kMaxMoveMs));
    }
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    if (Result locked = Lock(name, camera, lock); !locked.ok()) return locked;
    // Room for the most it may queue: the stop that ends a tour, a frame the speed change may
    // cause, and the move.
    if (Result admitted = Admit(*camera, 3); !admitted.ok()) return admitted;
    bool changed = false;
    if (camera->touring) {
        if (Result stopped = StopLocked(*camera); !stopped.ok()) return stopped;
        changed = true;
    }
    // The module holds one speed word, which a tour's steps and a move with
    // its own speed leave changed: it is set to this move's before it goes.
    const Speed speed{request.panSpeed.value_or(camera->speed.pan),
                      request.tiltSpeed.value_or(camera->speed.tilt)};
    // Compared with wireSpeed, the module's current word, not with speed: after a move with a
    // speed of its own the two differ, and the operator's must be set again.
    if (speed.pan != camera->wireSpeed.pan || speed.tilt != camera->wireSpeed.tilt) {
        uint8_t bytes[2] = {speed.pan, speed.tilt};
        if (Result set = Issue(*camera, CMD_SET_SPEED, bytes); !set.ok()) return set;
        camera->wireSpeed = speed;
    }
    // A speed meant for this move only stays out of camera->speed, so it is neither saved nor
    // shown, and the next move without one goes back.
    if (!request.speedForThisMove && speed != camera->speed) {
        camera->speed = speed;
        SaveCamera(*camera);
        changed = true;
    }
    // direction is empty when the camera was idle or its tour was just stopped above, so such a
    // move goes out whatever its direction.
    if (camera->direction != request.direction) {
        if (Result moved = Issue(*camera, MoveCode(request.direction), nullptr); !moved.ok()) {
            return moved;
        }
        camera->direction = request.direction;
        changed = true;
    }
    // Reached only once the commands above were taken; a renewal that fails leaves the old
    // deadline in force.
    camera->deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
    // The latest mover owns the move: when an earlier session closes, EndSession no longer matches
    // it.
    camera->session = request.session;
    if (changed) {
        Changed(camera->id);
    } else {
        // A renewal wakes the watcher only when it brings the deadline
        // nearer than the watcher's own wake; later ones it finds then.
        // Read without the lock: renewals from every I/O thread come here.
        if (camera->deadline < watchNext_.load()) {
            {
                std::lock_guard<std::mutex> wake(watchMutex_);
                // Set under watchMutex_, so the watcher either sees it before it sleeps or is
                // woken out of the sleep.
                rescan_ = true;
            }
            watchWake_.notify_all();
        }
    }
    return Result::Ok();
}

// Pan is the low byte and tilt the high one: 0x2010 reads as pan 16, tilt 32. With no word from
// the module wireSpeed stays as it was.
void Gateway::ReadSpeed(Camera& camera) {
    const auto* word = static_cast<const uint16_t*>(camera.driver->GetParam(PARAM_SPEED, 0));
    if (word != nullptr) {
        camera.wireSpeed = {static_cast<uint8_t>(*word & 0xFF), static_cast<uint8_t>(*word >> 8)};
    }
}

void Gateway::EndTour(Camera& camera) {
    camera.touring = false;
    camera.steps.clear();
    // Each step set the module's speed; its thread has ended, so the word
    // holds still now. The next move sets the operator's again.
    ReadSpeed(camera);
}

Result Gateway::SendStop(Camera& camera) {
    size_t frames = 0;
    // Finished when the stop failed or a frame went out; success with no frame is the case handled
    // below.
    if (Result stopped = Issue(camera, CMD_STOP, nullptr, &frames); !stopped.ok() || frames > 0) {
        return stopped;
    }
    // The module sends a stop only when its last command was a move; after
    // an aux switch or a preset the camera may still turn. The frame is the
    // one the module would send: the table's, at the module's speed.
    const auto* word = static_cast<const uint16_t*>(camera.driver->GetParam(PARAM_SPEED, 0));
    const ptz::ControlFrame stop = ptz::EncodeFrame(
        *ptz::FindCommand(CMD_STOP), camera.info.address, word != nullptr ? *word : 0, 0);
    if (!camera.line->scheduler->Enqueue(camera.id, stop)) {
        return Result::Fail(Failure::QueueFull, "line \"" + camera.line->scheduler->name() +
                                                    "\" did not take the stop");
    }
    return Result::Ok();
}

// Expects the camera's mutex held. The tour ends first, since its thread could otherwise queue
// another step behind the stop. direction and session are cleared only after the stop was taken,
// so on failure the watcher still sees a move and tries again.
Result Gateway::StopLocked(Camera& camera) {
    if (camera.touring) {
        if (Result stopped = Issue(camera, CMD_STOP_TOUR, nullptr); !stopped.ok()) return stopped;
        EndTour(camera);
    }
    if (Result stopped = SendStop(camera); !stopped.ok()) return stopped;
    camera.direction.reset();
    camera.session.clear();
    return Result::Ok();
}

Result Gateway::Stop(const std::string& name) {
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    if (Result locked = Lock(name, camera, lock); !locked.ok()) return locked;
    if (Result admitted = AdmitStop(*camera); !admitted.ok()) return admitted;
    // Read before StopLocked clears both. An idle camera is sent a stop all the same, but no
    // change is announced.
    const bool busy = camera->touring || camera->direction;
    Result result = StopLocked(*camera);
    if (busy) Changed(camera->id);
    return result;
}

namespace {
Result CheckPreset(int preset) {
    if (preset < 1 || preset > 255) {
        return Result::Fail(Failure::BadRequest,
                            "preset must be from 1 to 255, not " + std::to_string(preset));
    }
    return Result::Ok();
}
}  // namespace

Result Gateway::GotoPreset(const std::string& name, int preset) {
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    if (Result locked = Lock(name, camera, lock); !locked.ok()) return locked;
    if (Result checked = CheckPreset(preset); !checked.ok()) return checked;
    const bool moving = camera->direction.has_value();
    // One frame for the preset, and one more when a stop must go first.
    if (Result admitted = Admit(*camera, moving ? 2 : 1); !admitted.ok()) return admitted;
    if (moving) {
        // A dome told to go to a preset it never stored keeps turning: the
        // move ends on the wire first, so "idle" is true either way.
        if (Result stopped = StopLocked(*camera); !stopped.ok()) return stopped;
        Changed(camera->id);
    }
    // The module takes the number by a pointer to one byte; CheckPreset's limit of 255 is what
    // keeps the cast exact.
    auto byte = static_cast<uint8_t>(preset);
    return Issue(*camera, CMD_GOTO_PRESET, &byte);
}

Result Gateway::StorePreset(const std::string& name, int preset,
                            const std::optional<std::string>& label) {
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    if (Result locked = Lock(name, camera, lock); !locked.ok()) return locked;
    if (Result checked = CheckPreset(preset); !checked.ok()) return checked;
    if (Result admitted = Admit(*camera, 1); !admitted.ok()) return admitted;
    auto byte = static_cast<uint8_t>(preset);
    Result result = Issue(*camera, CMD_SET_PRESET, &byte);
    if (result.ok()) {
        // Listed from now on, unnamed unless it had a name or gets one.
        std::string& kept = camera->presets[preset];
        if (label) kept = *label;
        SavePresets(*camera);
        Changed(camera->id);
    }
    return result;
}

// Changes the list alone: nothing is sent, so it works while the line is down, and a number not
// yet listed is added.
Result Gateway::RenamePreset(const std::string& name, int preset, const std::string& label) {
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    if (Result locked = Lock(name, camera, lock); !locked.ok()) return locked;
    if (Result checked = CheckPreset(preset); !checked.ok()) return checked;
    camera->presets[preset] = label;
    SavePresets(*camera);
    Changed(camera->id);
    return Result::Ok();
}

// Only the listing goes; no command tells the camera, which may still hold the position.
Result Gateway::RemovePreset(const std::string& name, int preset) {
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    if (Result locked = Lock(name, camera, lock); !locked.ok()) return locked;
    if (Result checked = CheckPreset(preset); !checked.ok()) return checked;
    if (camera->presets.erase(preset) > 0) {
        SavePresets(*camera);
        Changed(camera->id);
    }
    return Result::Ok();
}

Result Gateway::SetSpeed(const std::string& name, Speed speed) {
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    if (Result locked = Lock(name, camera, lock); !locked.ok()) return locked;
    if (Result admitted = Admit(*camera, 1); !admitted.ok()) return admitted;
    uint8_t bytes[2] = {speed.pan, speed.tilt};
    Result result = Issue(*camera, CMD_SET_SPEED, bytes);
    if (result.ok()) {
        // Both are set: the module now holds the operator's speed, so the next move at that speed
        // need not send it.
        camera->speed = speed;
        camera->wireSpeed = speed;
        SaveCamera(*camera);
        Changed(camera->id);
    }
    return result;
}

Result Gateway::StartTour(const std::string& name, const std::vector<TourStep>& steps) {
    if (Result known = Known(name); !known.ok()) return known;
    if (steps.empty() || steps.size() > 255) {
        return Result::Fail(Failure::BadRequest, "a tour has 1 to 255 steps");
    }
    for (const TourStep& step : steps) {
        if (step.preset < 1)
            return Result::Fail(Failure::BadRequest, "preset must be from 1 to 255");
        if (step.dwell < 1) return Result::Fail(Failure::BadRequest, "dwell must be from 1 to 255");
    }
    std::vector<uint8_t> list;
    // The module's list is one count byte, then preset, pan, tilt and dwell for each step: two
    // steps make 9 bytes. The limit of 255 steps keeps the count within its byte.
    list.push_back(static_cast<uint8_t>(steps.size()));
    for (const TourStep& step : steps) {
        list.insert(list.end(), {step.preset, step.pan, step.tilt, step.dwell});
    }
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    if (Result locked = Lock(name, camera, lock); !locked.ok()) return locked;
    if (Result admitted = Admit(*camera, 2); !admitted.ok()) return admitted;
    if (camera->direction || camera->touring) {
        if (Result stopped = StopLocked(*camera); !stopped.ok()) return stopped;
    }
    // Zeroed before the command, as the tour's thread may count its first step before Issue
    // returns.
    camera->tourFrames = 0;
    Result result = Issue(*camera, CMD_START_TOUR, list.data());
    if (result.ok()) {
        camera->touring = true;
        camera->steps = steps;
    }
    // Announced even on failure: the stop above may already have ended a move or a tour.
    Changed(camera->id);
    return result;
}

Result Gateway::StopTour(const std::string& name) {
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    if (Result locked = Lock(name, camera, lock); !locked.ok()) return locked;
    // No room is asked for first, so a line that is down does not turn the request away before the
    // module hears of it.
    Result result = Issue(*camera, CMD_STOP_TOUR, nullptr);
    if (camera->touring) {
        EndTour(*camera);
        Changed(camera->id);
    }
    return result;
}

Result Gateway::SetAux(const std::string& name, int aux, bool on) {
    if (Result known = Known(name); !known.ok()) return known;
    int32_t code = 0;
    switch (aux) {
    case 13:
        code = on ? CMD_AUX13_ON : CMD_AUX13_OFF;
        break;
    case 14:
        code = on ? CMD_AUX14_ON : CMD_AUX14_OFF;
        break;
    case 15:
        code = on ? CMD_AUX15_ON : CMD_AUX15_OFF;
        break;
    default:
        return Result::Fail(Failure::BadRequest,
                            "aux must be 13, 14 or 15, not " + std::to_string(aux));
    }
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    if (Result locked = Lock(name, camera, lock); !locked.ok()) return locked;
    if (Result admitted = Admit(*camera, 1); !admitted.ok()) return admitted;
    // The switch is sent even when aux already shows the wanted state; only saving and announcing
    // depend on a change.
    Result result = Issue(*camera, code, nullptr);
    if (result.ok() && camera->aux[aux] != on) {
        camera->aux[aux] = on;
        SaveCamera(*camera);
        Changed(camera->id);
    }
    return result;
}

void Gateway::EndSession(const std::string& session) {
    // Moves made without a session carry an empty one; without this return they would be stopped
    // here.
    if (session.empty()) return;
    const std::shared_ptr<const Topology> topology = Current();
    for (const auto& camera : topology->cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (camera->driver != nullptr && camera->direction && camera->session == session) {
            if (AdmitStop(*camera).ok()) StopLocked(*camera);
            camera->direction.reset();
            camera->session.clear();
            Changed(camera->id);
        }
    }
}

// Both kinds of listener draw ids from one counter, so an id given to the wrong unsubscribe call
// removes nothing.
uint64_t Gateway::Subscribe(CameraListener listener) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    const uint64_t id = nextListener_++;
    cameraListeners_[id] = std::move(listener);
    return id;
}

void Gateway::Unsubscribe(uint64_t id) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    cameraListeners_.erase(id);
}

uint64_t Gateway::SubscribeEvents(EventListener listener) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    const uint64_t id = nextListener_++;
    eventListeners_[id] = std::move(listener);
    return id;
}

void Gateway::UnsubscribeEvents(uint64_t id) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    eventListeners_.erase(id);
}

// Runs the listeners under listenersMutex_: they should return soon and must not subscribe or
// unsubscribe from within. In return, a listener is no longer running once UnsubscribeEvents for
// it has returned.
void Gateway::Publish(const std::string& json) const {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (const auto& [id, listener] : eventListeners_) listener(json);
}

std::vector<LineView> Gateway::Lines() const {
    const std::shared_ptr<const Topology> topology = Current();
    std::vector<LineView> lines;
    for (const auto& line : topology->lines)
        lines.push_back({line->scheduler->name(), line->scheduler->Stats()});
    return lines;
}

// Gives the whole picture in the same shape as the live camera and line events, cameras first.
std::vector<std::string> Gateway::SnapshotEvents() const {
    std::vector<std::string> events;
    for (const CameraState& state : States()) {
        events.push_back(nlohmann::json{{"type", "camera"}, {"camera", ToJson(state)}}.dump());
    }
    for (const LineView& line : Lines()) {
        events.push_back(nlohmann::json{{"type", "line"}, {"line", ToJson(line)}}.dump());
    }
    return events;
}

int64_t Gateway::Uptime() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
}

// Only notes the id; the watcher takes the snapshot and tells the listeners, so a command does not
// run them under its camera's lock, and several changes before the watcher's turn become one
// event. Must not be called with watchMutex_ held.
void Gateway::Changed(uint64_t camera) {
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        changed_.insert(camera);
    }
    watchWake_.notify_all();
}

void Gateway::LineStateChanged(const LineSlot& line) {
    // One reading serves both the test and the event, so the two agree.
    const LineStats stats = line.scheduler->Stats();
    if (stats.state != LineState::Up) {
        // The cameras may still be turning: they get a stop when it returns.
        for (const auto& camera : Current()->cameras) {
            if (camera->line.get() != &line) continue;
            std::lock_guard<std::mutex> lock(camera->mutex);
            if (camera->direction) camera->stopOnReconnect = true;
        }
    }
    Publish(
        nlohmann::json{{"type", "line"}, {"line", ToJson(LineView{line.scheduler->name(), stats})}}
            .dump());
}

void Gateway::RestoreLine(const LineSlot& line) {
    for (const auto& camera : Current()->cameras) {
        if (camera->line.get() != &line) continue;
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (camera->driver == nullptr) continue;
        // Passes over cameras that neither owe a stop nor were moving; a tour has no direction, so
        // it is not stopped here on that account.
        if (!camera->stopOnReconnect && !camera->direction) continue;
        camera->stopOnReconnect = false;
        // The last move's stop may have been lost while the line was down.
        SendStop(*camera);
        camera->direction.reset();
        camera->session.clear();
        Changed(camera->id);
    }
}

// Each round scans for overdue moves, takes the ids gathered in changed_ and settled_, saves and
// announces them, then sleeps until the nearest deadline, for a second at most. Announcing here
// keeps the camera listeners on one thread.
void Gateway::Watch() {
    std::unique_lock<std::mutex> lock(watchMutex_);
    while (!watchStop_) {
        // Cleared before the scan, so a deadline brought forward during it is seen at the check
        // before the wait.
        rescan_ = false;
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        // Commands hold a camera's mutex when they take watchMutex_ in Changed, so this thread
        // must let go of watchMutex_ before it locks a camera, or the two could deadlock.
        lock.unlock();
        const Clock::time_point now = Clock::now();
        const std::shared_ptr<const Topology> topology = Current();
        for (const auto& camera : topology->cameras) {
            std::lock_guard<std::mutex> cameraLock(camera->mutex);
            if (!camera->direction || camera->driver == nullptr) continue;
            if (camera->deadline <= now) {
                // The dead-man stop. While the line is down the camera is
                // stopped when it returns instead.
                if (Admit(*camera, 1).failure == Failure::LineDown) {
                    // RestoreLine sends the stop that this flag asks for. A full queue does not
                    // lead here: StopLocked is tried then, since the line lets a stop past it.
                    camera->stopOnReconnect = true;
                    camera->direction.reset();
                    camera->session.clear();
                } else if (!StopLocked(*camera).ok()) {
                    // Still moving: tried again soon rather than forgotten.
                    next = std::min(next, now + kStopRetry);
                    // Leaves direction and deadline as they are, so the scan after the short wait
                    // finds the move overdue again.
                    continue;
                }
                std::lock_guard<std::mutex> relock(watchMutex_);
                // Changed would only wake this very thread; the swap below picks the id up in the
                // same round.
                changed_.insert(camera->id);
            } else {
                next = std::min(next, camera->deadline);
            }
        }
        lock.lock();
        std::set<uint64_t> changed;
        // Each set is emptied in one go under the lock; ids that arrive later are found by the
        // check before the sleep.
        changed.swap(changed_);
        std::set<uint64_t> settled;
        settled.swap(settled_);
        lock.unlock();
        // Fetched again, as a Reload may have replaced the topology since the scan; ids no longer
        // in it are passed over.
        const std::shared_ptr<const Topology> latest = Current();
        for (uint64_t id : settled) {
            const auto found = latest->byId.find(id);
            if (found == latest->byId.end()) continue;
            std::lock_guard<std::mutex> cameraLock(found->second->mutex);
            SaveCamera(*found->second);
        }
        for (uint64_t id : changed) {
            const auto found = latest->byId.find(id);
            if (found == latest->byId.end()) continue;
            CameraState state;
            {
                std::lock_guard<std::mutex> cameraLock(found->second->mutex);
                state = Snapshot(*found->second);
            }
            // Copied, so camera listeners run with no lock held and may themselves subscribe or
            // unsubscribe. A copy taken here can still run once after its Unsubscribe has
            // returned.
            std::vector<CameraListener> listeners;
            {
                std::lock_guard<std::mutex> listenersLock(listenersMutex_);
                for (const auto& [listenerId, listener] : cameraListeners_)
                    listeners.push_back(listener);
            }
            for (const CameraListener& listener : listeners) listener(state);
            Publish(nlohmann::json{{"type", "camera"}, {"camera", ToJson(state)}}.dump());
        }
        lock.lock();
        // Work that came in while the lock was free sent its notification before this thread
        // waits, so it must be looked for here, or it would sit until the next wake.
        if (!changed_.empty() || !settled_.empty() || rescan_ || watchStop_) continue;
        // Tells Move which deadlines need no wake. It goes back to max after the wait, so a
        // renewal that comes during a later scan sets rescan_.
        watchNext_ = next;
        watchWake_.wait_until(lock, next);
        watchNext_ = Clock::time_point::max();
    }
}

}  // namespace gateway
