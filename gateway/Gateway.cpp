#include "Gateway.h"

#include <nlohmann/json.hpp>

#include "FrameStream.h"
#include "driver/ControlFrame.h"

namespace gateway {
namespace {

std::atomic<Gateway*> gGateway{nullptr};

int32_t PTZ_CALL SendFrame(void* driver, int32_t portId, const uint8_t* frame, int32_t length,
                           int32_t /*value*/) {
    Gateway* gateway = gGateway.load();
    if (gateway != nullptr) gateway->OnFrame(driver, portId, frame, length);
    return 0;
}

// Set around the gateway's own driver calls: a frame that arrives without
// it comes from a tour thread.
struct Issuing {
    size_t frames = 0;
    size_t refused = 0;
};
thread_local Issuing* tIssuing = nullptr;

constexpr Clock::duration kStopRetry = std::chrono::milliseconds(50);

::line::SerialSettings LineSettings(const LineConfig& line, host::LoadedModule& module) {
    ComParam record{};
    module.GetDefaultComParam(&record);
    ::line::SerialSettings settings = ::line::FromComParam(record);
    if (line.baud) settings.baud = *line.baud;
    if (line.parity) settings.parity = *line.parity;
    if (line.dataBits) settings.dataBits = *line.dataBits;
    if (line.stopBits) settings.stopBits = *line.stopBits;
    return settings;
}

std::unique_ptr<LineLink> OpenLink(const LineConfig& line, const ::line::SerialSettings& settings) {
    std::string host;
    uint16_t port = 0;
    switch (line.kind) {
    case LineKind::Simulated:
        return MakeSimulatedLink();
    case LineKind::Serial:
        return MakeSerialLink(line.target, settings);
    case LineKind::Tcp:
        ::line::ParseHostPort(line.target, host, port);
        return MakeTcpLink(host, port);
    case LineKind::Rfc2217:
        ::line::ParseHostPort(line.target, host, port);
        return MakeRfc2217Link(host, port, settings);
    }
    return MakeSimulatedLink();
}

}  // namespace

nlohmann::json ToJson(const CameraState& state) {
    nlohmann::json presets = nlohmann::json::object();
    for (const auto& [number, name] : state.presets) presets[std::to_string(number)] = name;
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

Gateway::Gateway(Config config, host::LoadedModule& module,
                 std::vector<std::unique_ptr<LineLink>> links)
    : config_(std::move(config)), module_(module), started_(Clock::now()) {
    size_t index = 0;
    for (size_t l = 0; l < config_.lines.size(); ++l) {
        const LineConfig& lineConfig = config_.lines[l];
        const ::line::SerialSettings settings = LineSettings(lineConfig, module_);
        auto slot = std::make_unique<LineSlot>();
        std::unique_ptr<LineLink> link =
            l < links.size() && links[l] ? std::move(links[l]) : OpenLink(lineConfig, settings);
        LineScheduler::Events events;
        events.sent = [this, l](const SentFrame& sent) {
            const Camera& camera = *cameras_[sent.camera];
            const ptz::CommandSpec* command = ptz::DecodeCommand(sent.frame);
            const double t = std::chrono::duration<double>(sent.sent - started_).count();
            {
                std::lock_guard<std::mutex> lock(lines_[l]->modelMutex);
                lines_[l]->model.Apply(sent.frame, command, t);
            }
            Publish(nlohmann::json{
                {"type", "frame"},
                {"line", config_.lines[l].name},
                {"camera", camera.info.name},
                {"address", camera.info.address},
                {"hex", camera::Hex(sent.frame.data(), sent.frame.size())},
                {"words", camera::DescribeCommand(sent.frame, command)},
                {"time_ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(sent.sent - started_)
                     .count()}}
                        .dump());
        };
        events.stateChanged = [this, l] { LineStateChanged(l); };
        events.error = [this, l](const std::string& message) {
            Publish(nlohmann::json{
                {"type", "line_error"}, {"line", config_.lines[l].name}, {"message", message}}
                        .dump());
        };
        events.restoring = [this, l] { RestoreLine(l); };
        slot->scheduler = std::make_unique<LineScheduler>(
            lineConfig.name, settings, lineConfig.queueLimit, std::move(link), std::move(events));
        lines_.push_back(std::move(slot));
        for (const CameraConfig& cameraConfig : lineConfig.cameras) {
            auto camera = std::make_unique<Camera>();
            camera->info.name = cameraConfig.name;
            camera->info.line = lineConfig.name;
            camera->info.address = cameraConfig.address;
            camera->info.key = cameraConfig.key;
            camera->info.index = index;
            camera->info.onvifPort = cameraConfig.onvifPort;
            camera->info.streamUri = cameraConfig.streamUri;
            camera->info.degreesPerSecondPerStep = cameraConfig.degreesPerSecondPerStep;
            camera->line = l;
            camera->presets = cameraConfig.presets;
            lines_.back()->model.Calibrate(cameraConfig.address,
                                           cameraConfig.degreesPerSecondPerStep);
            byName_[camera->info.name] = index;
            cameras_.push_back(std::move(camera));
            ++index;
        }
    }
}

Gateway::~Gateway() { Shutdown(); }

bool Gateway::Start(std::string& error) {
    Gateway* expected = nullptr;
    if (!gGateway.compare_exchange_strong(expected, this)) {
        error = "another gateway is running in this process";
        return false;
    }
    for (auto& camera : cameras_) {
        void* made = module_.FactroyCXDrv(nullptr, camera->info.key, &SendFrame, 0);
        if (made == nullptr) {
            error = "the module could not create a driver for camera \"" + camera->info.name + "\"";
            for (auto& other : cameras_) {
                if (other->driver != nullptr) other->driver->Release();
                other->driver = nullptr;
            }
            gGateway.store(nullptr);
            return false;
        }
        camera->driver = static_cast<PtzDriver*>(made);
        camera->driver->SetAddress(static_cast<int32_t>(camera->line), camera->info.address, 0);
        // Read once, before any thread of the driver runs; kept here from then on.
        ReadSpeed(*camera);
        byDriver_[made] = camera->info.index;
    }
    running_ = true;
    watcher_ = std::thread([this] { Watch(); });
    for (auto& line : lines_) line->scheduler->Start();
    return true;
}

void Gateway::Shutdown() {
    if (!running_.exchange(false)) return;
    for (auto& camera : cameras_) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (camera->touring || camera->direction) StopLocked(*camera);
    }
    for (auto& camera : cameras_) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        camera->driver->Release();
        camera->driver = nullptr;
    }
    // The stops just queued still go out.
    for (auto& line : lines_) line->scheduler->Stop(std::chrono::milliseconds(500));
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        watchStop_ = true;
    }
    watchWake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    gGateway.store(nullptr);
}

void Gateway::OnFrame(void* driver, int32_t portId, const uint8_t* frame, int32_t length) {
    const auto found = byDriver_.find(driver);
    Issuing* issuing = tIssuing;
    if (found == byDriver_.end() || frame == nullptr || length != ptz::kFrameSize || portId < 0 ||
        static_cast<size_t>(portId) >= lines_.size()) {
        if (issuing != nullptr) ++issuing->refused;
        return;
    }
    Camera& camera = *cameras_[found->second];
    ptz::ControlFrame bytes{};
    std::copy_n(frame, ptz::kFrameSize, bytes.begin());
    const bool queued =
        lines_[static_cast<size_t>(portId)]->scheduler->Enqueue(found->second, bytes);
    if (issuing != nullptr) {
        ++issuing->frames;
        if (!queued) ++issuing->refused;
        return;
    }
    // A tour step: the camera's lock may be held by a caller stopping this
    // very tour, so only atomics here.
    const ptz::CommandSpec* command = ptz::DecodeCommand(bytes);
    if (command != nullptr && command->code == CMD_GOTO_PRESET) {
        camera.tourFrames.fetch_add(1);
        Changed(found->second);
    }
}

Gateway::Camera* Gateway::Find(const std::string& name) const {
    const auto found = byName_.find(name);
    return found == byName_.end() ? nullptr : cameras_[found->second].get();
}

Result Gateway::Admit(const Camera& camera, size_t frames) const {
    if (!running_) return Result::Fail(Failure::ShuttingDown, "ptzd is shutting down");
    LineScheduler& line = *lines_[camera.line]->scheduler;
    switch (line.Admit(frames)) {
    case LineScheduler::Admission::Ok:
        return Result::Ok();
    case LineScheduler::Admission::Down: {
        const LineStats stats = line.Stats();
        return Result::Fail(Failure::LineDown,
                            "line \"" + line.name() + "\" is " + LineStateName(stats.state) +
                                (stats.lastError.empty() ? std::string() : ": " + stats.lastError));
    }
    case LineScheduler::Admission::Full:
        return Result::Fail(Failure::QueueFull,
                            "line \"" + line.name() + "\" is busy: its queue is full");
    }
    return Result::Ok();
}

Result Gateway::AdmitStop(const Camera& camera) const {
    // The line takes a stop past a full queue, in place of the camera's
    // queued move: a stop is never refused for want of room.
    Result admitted = Admit(camera, 1);
    return admitted.failure == Failure::QueueFull ? Result::Ok() : admitted;
}

Result Gateway::Issue(Camera& camera, int32_t code, void* param) {
    Issuing issuing;
    tIssuing = &issuing;
    const int32_t result = camera.driver->Control(code, param, 0);
    tIssuing = nullptr;
    if (issuing.refused > 0) {
        return Result::Fail(Failure::QueueFull, "line \"" + lines_[camera.line]->scheduler->name() +
                                                    "\" did not take the frame");
    }
    if (result != RESULT_DONE) {
        return Result::Fail(Failure::Refused, "the module refused command " + std::to_string(code) +
                                                  " (result " + std::to_string(result) + ")");
    }
    return Result::Ok();
}

std::vector<CameraInfo> Gateway::List() const {
    std::vector<CameraInfo> list;
    list.reserve(cameras_.size());
    for (const auto& camera : cameras_) list.push_back(camera->info);
    return list;
}

CameraState Gateway::Snapshot(const Camera& camera) const {
    CameraState state;
    state.info = camera.info;
    state.speed = camera.speed;
    state.presets = camera.presets;
    if (camera.touring) {
        state.activity = Activity::Touring;
        TourState tour;
        tour.steps = camera.steps;
        const size_t frames = camera.tourFrames.load();
        tour.step = frames == 0 || camera.steps.empty() ? 0 : (frames - 1) % camera.steps.size();
        if (frames > 0 && !camera.steps.empty()) {
            state.speed = {tour.steps[tour.step].pan, tour.steps[tour.step].tilt};
        }
        state.tour = std::move(tour);
    } else if (camera.direction) {
        state.activity = Activity::Moving;
        state.direction = camera.direction;
    }
    const LineSlot& line = *lines_[camera.line];
    const double t = std::chrono::duration<double>(Clock::now() - started_).count();
    std::lock_guard<std::mutex> lock(line.modelMutex);
    const camera::CameraState& model = line.model.StateAt(camera.info.address, t);
    state.position = {model.position.pan, model.position.tilt};
    return state;
}

Result Gateway::Known(const std::string& name) const {
    if (Find(name) == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    return Result::Ok();
}

Result Gateway::State(const std::string& name, CameraState& state) const {
    const Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    std::lock_guard<std::mutex> lock(camera->mutex);
    state = Snapshot(*camera);
    return Result::Ok();
}

std::vector<CameraState> Gateway::States() const {
    std::vector<CameraState> states;
    for (const auto& camera : cameras_) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        states.push_back(Snapshot(*camera));
    }
    return states;
}

Result Gateway::Move(const std::string& name, const MoveRequest& request) {
    Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    if (request.timeoutMs < 1 || request.timeoutMs > kMaxMoveTimeoutMs) {
        return Result::Fail(Failure::BadRequest,
                            "timeout_ms must be from 1 to " + std::to_string(kMaxMoveTimeoutMs));
    }
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (Result admitted = Admit(*camera, 3); !admitted.ok()) return admitted;
    bool changed = false;
    if (camera->touring) {
        if (Result stopped = StopLocked(*camera); !stopped.ok()) return stopped;
        changed = true;
    }
    const Speed speed{request.panSpeed.value_or(camera->speed.pan),
                      request.tiltSpeed.value_or(camera->speed.tilt)};
    if (speed.pan != camera->speed.pan || speed.tilt != camera->speed.tilt) {
        uint8_t bytes[2] = {speed.pan, speed.tilt};
        if (Result set = Issue(*camera, CMD_SET_SPEED, bytes); !set.ok()) return set;
        camera->speed = speed;
        changed = true;
    }
    if (camera->direction != request.direction) {
        if (Result moved = Issue(*camera, MoveCode(request.direction), nullptr); !moved.ok()) {
            return moved;
        }
        camera->direction = request.direction;
        changed = true;
    }
    camera->deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
    camera->session = request.session;
    if (changed) {
        Changed(camera->info.index);
    } else {
        // A renewal wakes the watcher only when it brings the deadline
        // nearer than the watcher's own wake; later ones it finds then.
        // Read without the lock: renewals from every I/O thread come here.
        if (camera->deadline < watchNext_.load()) {
            {
                std::lock_guard<std::mutex> wake(watchMutex_);
                rescan_ = true;
            }
            watchWake_.notify_all();
        }
    }
    return Result::Ok();
}

void Gateway::ReadSpeed(Camera& camera) {
    const auto* word = static_cast<const uint16_t*>(camera.driver->GetParam(PARAM_SPEED, 0));
    if (word != nullptr) {
        camera.speed = {static_cast<uint8_t>(*word & 0xFF), static_cast<uint8_t>(*word >> 8)};
    }
}

void Gateway::EndTour(Camera& camera) {
    camera.touring = false;
    camera.steps.clear();
    // Each step set the module's speed; its thread has ended, so the word
    // holds still now.
    ReadSpeed(camera);
}

Result Gateway::StopLocked(Camera& camera) {
    if (camera.touring) {
        if (Result stopped = Issue(camera, CMD_STOP_TOUR, nullptr); !stopped.ok()) return stopped;
        EndTour(camera);
    }
    if (Result stopped = Issue(camera, CMD_STOP, nullptr); !stopped.ok()) return stopped;
    camera.direction.reset();
    camera.session.clear();
    return Result::Ok();
}

Result Gateway::Stop(const std::string& name) {
    Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (Result admitted = AdmitStop(*camera); !admitted.ok()) return admitted;
    const bool busy = camera->touring || camera->direction;
    Result result = StopLocked(*camera);
    if (busy) Changed(camera->info.index);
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
    Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    if (Result checked = CheckPreset(preset); !checked.ok()) return checked;
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (Result admitted = Admit(*camera, 1); !admitted.ok()) return admitted;
    auto byte = static_cast<uint8_t>(preset);
    Result result = Issue(*camera, CMD_GOTO_PRESET, &byte);
    if (result.ok() && camera->direction) {
        // A dome ends a preset call standing still.
        camera->direction.reset();
        Changed(camera->info.index);
    }
    return result;
}

Result Gateway::StorePreset(const std::string& name, int preset,
                            const std::optional<std::string>& label) {
    Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    if (Result checked = CheckPreset(preset); !checked.ok()) return checked;
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (Result admitted = Admit(*camera, 1); !admitted.ok()) return admitted;
    auto byte = static_cast<uint8_t>(preset);
    Result result = Issue(*camera, CMD_SET_PRESET, &byte);
    if (result.ok() && label) {
        camera->presets[preset] = *label;
        Changed(camera->info.index);
    }
    return result;
}

Result Gateway::RenamePreset(const std::string& name, int preset, const std::string& label) {
    Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    if (Result checked = CheckPreset(preset); !checked.ok()) return checked;
    std::lock_guard<std::mutex> lock(camera->mutex);
    camera->presets[preset] = label;
    Changed(camera->info.index);
    return Result::Ok();
}

Result Gateway::RemovePreset(const std::string& name, int preset) {
    Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    if (Result checked = CheckPreset(preset); !checked.ok()) return checked;
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (camera->presets.erase(preset) > 0) Changed(camera->info.index);
    return Result::Ok();
}

Result Gateway::SetSpeed(const std::string& name, Speed speed) {
    Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (Result admitted = Admit(*camera, 1); !admitted.ok()) return admitted;
    uint8_t bytes[2] = {speed.pan, speed.tilt};
    Result result = Issue(*camera, CMD_SET_SPEED, bytes);
    if (result.ok()) {
        camera->speed = speed;
        Changed(camera->info.index);
    }
    return result;
}

Result Gateway::StartTour(const std::string& name, const std::vector<TourStep>& steps) {
    Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    if (steps.empty() || steps.size() > 255) {
        return Result::Fail(Failure::BadRequest, "a tour has 1 to 255 steps");
    }
    for (const TourStep& step : steps) {
        if (step.preset < 1)
            return Result::Fail(Failure::BadRequest, "preset must be from 1 to 255");
        if (step.dwell < 1) return Result::Fail(Failure::BadRequest, "dwell must be from 1 to 255");
    }
    std::vector<uint8_t> list;
    list.push_back(static_cast<uint8_t>(steps.size()));
    for (const TourStep& step : steps) {
        list.insert(list.end(), {step.preset, step.pan, step.tilt, step.dwell});
    }
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (Result admitted = Admit(*camera, 2); !admitted.ok()) return admitted;
    if (camera->direction || camera->touring) {
        if (Result stopped = StopLocked(*camera); !stopped.ok()) return stopped;
    }
    camera->tourFrames = 0;
    Result result = Issue(*camera, CMD_START_TOUR, list.data());
    if (result.ok()) {
        camera->touring = true;
        camera->steps = steps;
    }
    Changed(camera->info.index);
    return result;
}

Result Gateway::StopTour(const std::string& name) {
    Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    std::lock_guard<std::mutex> lock(camera->mutex);
    Result result = Issue(*camera, CMD_STOP_TOUR, nullptr);
    if (camera->touring) {
        EndTour(*camera);
        Changed(camera->info.index);
    }
    return result;
}

Result Gateway::SetAux(const std::string& name, int aux, bool on) {
    Camera* camera = Find(name);
    if (camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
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
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (Result admitted = Admit(*camera, 1); !admitted.ok()) return admitted;
    return Issue(*camera, code, nullptr);
}

void Gateway::EndSession(const std::string& session) {
    if (session.empty()) return;
    for (auto& camera : cameras_) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (camera->direction && camera->session == session) {
            if (AdmitStop(*camera).ok()) StopLocked(*camera);
            camera->direction.reset();
            camera->session.clear();
            Changed(camera->info.index);
        }
    }
}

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

void Gateway::Publish(const std::string& json) const {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (const auto& [id, listener] : eventListeners_) listener(json);
}

std::vector<LineView> Gateway::Lines() const {
    std::vector<LineView> lines;
    for (const auto& line : lines_)
        lines.push_back({line->scheduler->name(), line->scheduler->Stats()});
    return lines;
}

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

void Gateway::Changed(size_t camera) {
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        changed_.insert(camera);
    }
    watchWake_.notify_all();
}

void Gateway::LineStateChanged(size_t line) {
    const LineStats stats = lines_[line]->scheduler->Stats();
    if (stats.state != LineState::Up) {
        // The cameras may still be turning: they get a stop when it returns.
        for (auto& camera : cameras_) {
            if (camera->line != line) continue;
            std::lock_guard<std::mutex> lock(camera->mutex);
            if (camera->direction) camera->stopOnReconnect = true;
        }
    }
    Publish(nlohmann::json{{"type", "line"},
                           {"line", ToJson(LineView{lines_[line]->scheduler->name(), stats})}}
                .dump());
}

void Gateway::RestoreLine(size_t line) {
    for (auto& camera : cameras_) {
        if (camera->line != line) continue;
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (!camera->stopOnReconnect && !camera->direction) continue;
        camera->stopOnReconnect = false;
        // The module sends a stop only after a move; one is forced here when
        // the last move's stop was lost while the line was down.
        Issuing issuing;
        tIssuing = &issuing;
        camera->driver->Control(CMD_STOP, nullptr, 0);
        tIssuing = nullptr;
        if (issuing.frames == 0) {
            const ptz::ControlFrame stop =
                ptz::EncodeFrame(*ptz::FindCommand(CMD_STOP), camera->info.address, 0, 0);
            lines_[line]->scheduler->Enqueue(camera->info.index, stop);
        }
        camera->direction.reset();
        camera->session.clear();
        Changed(camera->info.index);
    }
}

void Gateway::Watch() {
    std::unique_lock<std::mutex> lock(watchMutex_);
    while (!watchStop_) {
        rescan_ = false;
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        lock.unlock();
        const Clock::time_point now = Clock::now();
        for (auto& camera : cameras_) {
            std::lock_guard<std::mutex> cameraLock(camera->mutex);
            if (!camera->direction || camera->driver == nullptr) continue;
            if (camera->deadline <= now) {
                // The dead-man stop. While the line is down the camera is
                // stopped when it returns instead.
                if (Admit(*camera, 1).failure == Failure::LineDown) {
                    camera->stopOnReconnect = true;
                    camera->direction.reset();
                    camera->session.clear();
                } else if (!StopLocked(*camera).ok()) {
                    // Still moving: tried again soon rather than forgotten.
                    next = std::min(next, now + kStopRetry);
                    continue;
                }
                std::lock_guard<std::mutex> relock(watchMutex_);
                changed_.insert(camera->info.index);
            } else {
                next = std::min(next, camera->deadline);
            }
        }
        lock.lock();
        std::set<size_t> changed;
        changed.swap(changed_);
        lock.unlock();
        for (size_t index : changed) {
            CameraState state;
            {
                std::lock_guard<std::mutex> cameraLock(cameras_[index]->mutex);
                state = Snapshot(*cameras_[index]);
            }
            std::vector<CameraListener> listeners;
            {
                std::lock_guard<std::mutex> listenersLock(listenersMutex_);
                for (const auto& [id, listener] : cameraListeners_) listeners.push_back(listener);
            }
            for (const CameraListener& listener : listeners) listener(state);
            Publish(nlohmann::json{{"type", "camera"}, {"camera", ToJson(state)}}.dump());
        }
        lock.lock();
        if (!changed_.empty() || rescan_ || watchStop_) continue;
        watchNext_ = next;
        watchWake_.wait_until(lock, next);
        watchNext_ = Clock::time_point::max();
    }
}

}  // namespace gateway
