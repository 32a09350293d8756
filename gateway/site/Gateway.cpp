/*
 * Turns camera commands into frames on their lines and keeps the gateway's idea of each camera in
 * step with them. Hold finds and locks a camera, Issue runs its driver, and the driver hands its
 * frames back through SendFrame to OnFrame, which queues them on the line's scheduler. Once a
 * frame is sent, the scheduler's event moves the position model and tells the watchers. Cameras
 * and lines are reached through a snapshot that is replaced whole, while a camera's changing
 * fields are guarded by its own mutex. The watcher's thread stops overdue moves and saves and
 * announces cameras.
 */
#include "gateway/site/Gateway.h"

#include <cstdio>

#include "camera/FrameStream.h"
#include "driver/CommandWords.h"
#include "driver/ControlFrame.h"
#include "gateway/Log.h"
#include "gateway/site/StateStore.h"

namespace gateway {
namespace {

// The module's callback carries no pointer to a gateway, so it finds the running one here. That is
// why a process can run only one at a time: Start claims it and Shutdown gives it up last.
std::atomic<Gateway*> gGateway{nullptr};

// Returns 0 even when the frame was refused; the refusal reaches the caller through tIssuing,
// which Issue reads after the driver returns.
int32_t PTZ_CALL SendFrame(void* driver, int32_t portId, const uint8_t* frame, int32_t length,
                           int32_t /*value*/) {
    Gateway* gateway = gGateway.load();
    if (gateway != nullptr) gateway->OnFrame(driver, portId, frame, length);
    return 0;
}

// Set around the gateway's own driver calls: a frame that arrives without
// it comes from a tour thread.
struct Issuing {
    // Frames that matched the camera and went to the scheduler, including those its queue then
    // refused. A frame that fails OnFrame's checks counts in refused alone.
    size_t frames = 0;
    size_t refused = 0;
};
// Per thread, so that callers working on different cameras count their own frames, and a tour's
// thread sees null.
thread_local Issuing* tIssuing = nullptr;

// How soon a dead-man stop is tried again when the line did not take it.
constexpr Clock::duration kStopRetry = std::chrono::milliseconds(50);
// How long the start waits for its stops to reach the wire.
constexpr Clock::duration kStartStopWait = std::chrono::seconds(2);

::bytelink::SerialSettings LineSettings(const LineConfig& line, host::LoadedModule& module) {
    // The module's defaults are the base and only what the file gives replaces them: a line with
    // just a baud rate keeps the module's parity, data bits and stop bits.
    ComParam record{};
    module.GetDefaultComParam(&record);
    return ::bytelink::Override(::bytelink::FromComParam(record),
                                {line.baud, line.parity, line.dataBits, line.stopBits});
}

// The result of ParseHostPort is not looked at, so a target must already have been checked as
// HOST:PORT when the configuration was read. Only the serial and RFC 2217 links take the serial
// settings; a plain TCP link has no way to pass them on.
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
        return MakeTcpLink(host, port);
    case LineKind::Rfc2217:
        ::bytelink::ParseHostPort(line.target, host, port);
        return MakeRfc2217Link(host, port, settings);
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return MakeSimulatedLink();
}

}  // namespace

Gateway::Gateway(Config config, host::LoadedModule& module,
                 std::vector<std::unique_ptr<LineLink>> links, StateStore* store)
    : config_(std::move(config)), module_(module), started_(Clock::now()), store_(store) {
    std::vector<std::shared_ptr<Camera>> cameras;
    std::vector<std::shared_ptr<LineSlot>> lines;
    for (size_t l = 0; l < config_.lines.size(); ++l) {
        const LineConfig& lineConfig = config_.lines[l];
        // A caller may supply ready links by line position; a line beyond the end of that list, or
        // with a null entry, gets one opened from its configuration.
        std::unique_ptr<LineLink> link = l < links.size() ? std::move(links[l]) : nullptr;
        lines.push_back(MakeLine(lineConfig, std::move(link)));
        for (const CameraConfig& cameraConfig : lineConfig.cameras) {
            // The index counts across lines, not within one: with two cameras on the first line,
            // the second line's first camera gets 2.
            cameras.push_back(MakeCamera(cameraConfig, lines.back(), cameras.size()));
        }
    }
    // No driver exists yet, so byDriver stays empty until Start builds the index again.
    auto topology = std::make_shared<Topology>(Index(std::move(cameras), std::move(lines)));
    SetShares(*topology);
    topology_ = std::move(topology);
}

Gateway::~Gateway() { Shutdown(); }

std::shared_ptr<Gateway::LineSlot> Gateway::MakeLine(const LineConfig& lineConfig,
                                                     std::unique_ptr<LineLink> link) {
    auto slot = std::make_shared<LineSlot>();
    // Lines and cameras draw from the same counter, so a line's id never equals a camera's.
    slot->id = nextId_++;
    slot->config = lineConfig;
    // The slot keeps the line's own settings only; each camera carries its configuration itself.
    slot->config.cameras.clear();
    const ::bytelink::SerialSettings settings = LineSettings(lineConfig, module_);
    if (!link) link = OpenLink(lineConfig, settings);
    // The handlers hold a plain pointer because the slot owns the scheduler that owns them; a
    // shared_ptr here would be a cycle that keeps the slot alive for good.
    LineSlot* line = slot.get();
    LineScheduler::Events events;
    events.sent = [this, line](const SentFrame& sent) {
        const ptz::CommandSpec* command = ptz::DecodeCommand(sent.frame);
        // Seconds since the gateway started, the model's time scale. SaveCamera must measure from
        // the same start, or the model would work out a wrong position. A frame sent 1.25 s after
        // the start gives 1.25 here and 1250 in the event's timeMs.
        const double t = std::chrono::duration<double>(sent.sent - started_).count();
        if (store_ != nullptr && command != nullptr &&
            (command->code == CMD_STOP || command->code == CMD_GOTO_PRESET ||
             command->code == CMD_SET_PRESET)) {
            // The camera comes to rest, or stores where it is: kept off this thread.
            watcher_.Settled(sent.camera);
        }
        std::string name;
        {
            // Held just for the model and the name, and released before Publish runs the
            // listeners. The camera's own mutex is not taken here.
            std::lock_guard<std::mutex> lock(line->modelMutex);
            line->model.Apply(sent.frame, command, t);
            name = line->names[sent.camera];
        }
        Publish(FrameSent{
            line->config.name, std::move(name), sent.frame,
            command != nullptr ? std::optional<int32_t>(command->code) : std::nullopt,
            camera::DescribeCommand(sent.frame, command),
            std::chrono::duration_cast<std::chrono::milliseconds>(sent.sent - started_).count()});
    };
    events.stateChanged = [this, line] { LineStateChanged(*line); };
    events.error = [this, line](const std::string& message) {
        Publish(LineFailed{line->config.name, message});
    };
    events.restoring = [this, line] { RestoreLine(*line); };
    slot->scheduler = std::make_unique<LineScheduler>(
        lineConfig.name, settings, lineConfig.queueLimit, std::move(link), std::move(events));
    return slot;
}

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
    camera->info.hwAddress = cameraConfig.hwAddress;
    // A snapshot address wins even on a simulated line; without one, a simulated camera has its
    // picture drawn and a real one has none.
    camera->info.picture = !cameraConfig.snapshotUri.empty()          ? PictureSource::Encoder
                           : line->config.kind == LineKind::Simulated ? PictureSource::Drawn
                                                                      : PictureSource::None;
    camera->info.streamPage = cameraConfig.streamPage;
    camera->info.degreesPerSecondPerStep = cameraConfig.degreesPerSecondPerStep;
    camera->info.lens = cameraConfig.lens;
    camera->info.functions = cameraConfig.functions;
    camera->line = line;
    camera->presets = cameraConfig.presets;
    // Stays empty when there is no store or no row for this key, so the placing of positions
    // further down then does nothing.
    KeptCamera kept;
    const bool known = store_ != nullptr && store_->Load(cameraConfig.stateKey, kept);
    if (known) {
        camera->presets = kept.presets;
        // Works from three sets: the presets as last kept, those the file held at that time, and
        // those it holds now.
        FollowFile(camera->presets, kept.filePresets, cameraConfig.presets);
        if (kept.speed) {
            camera->speed = *kept.speed;
            camera->speedKept = true;
        }
        for (const auto& [number, on] : kept.aux) camera->aux[number] = on;
        camera->keptPresetPositions = kept.presetPositions;
        camera->tours = std::move(kept.tours);
    }
    // Also saved when only the file's presets changed, so that the next start compares against
    // this file and not an older one.
    if (!known || kept.presets != camera->presets || kept.filePresets != cameraConfig.presets) {
        SavePresets(*camera);
    }
    // The model belongs to the line and is keyed by address, so cameras of one line share it and
    // its mutex.
    std::lock_guard<std::mutex> lock(line->modelMutex);
    line->model.Calibrate(cameraConfig.address, cameraConfig.degreesPerSecondPerStep);
    line->model.DescribeLens(cameraConfig.address, cameraConfig.lens);
    if (kept.position) {
        line->model.Place(cameraConfig.address,
                          camera::PanTilt{kept.position->pan, kept.position->tilt});
    }
    // So that a call of a preset, from whichever client, puts the model
    // where the dome goes.
    for (const auto& [number, at] : kept.presetPositions) {
        line->model.PlacePreset(cameraConfig.address, number, camera::PanTilt{at.pan, at.tilt});
    }
    // Names the camera in the line's FrameSent events, which know it by id; guarded by modelMutex
    // like the model.
    line->names[camera->id] = cameraConfig.name;
    return camera;
}

// Reads the store's error, so it may be called only when there is a store; both savers check that
// first.
Result Gateway::NotKept() const {
    return Result::Fail(
        Failure::NotKept,
        "the state file cannot keep this change, so nothing changed: " + store_->error());
}

Result Gateway::SavePresets(const Camera& camera) {
    // Without a state file nothing is kept and that counts as success. The file's own presets are
    // stored beside the current ones, for MakeCamera to compare at the next start.
    if (store_ != nullptr &&
        !store_->SavePresets(camera.config.stateKey, camera.presets, camera.config.presets)) {
        return NotKept();
    }
    return Result::Ok();
}

// The caller holds the camera's mutex, as speed, aux and the kept positions are read here. The
// line's modelMutex is taken inside it, in that order, and only while the position is copied, so
// that writing to the store does not hold up the handler of sent frames.
Result Gateway::SaveCamera(Camera& camera) {
    if (store_ == nullptr) return Result::Ok();
    Position position;
    std::map<int, Position> presetPositions;
    {
        const LineSlot& line = *camera.line;
        const double t = std::chrono::duration<double>(Clock::now() - started_).count();
        std::lock_guard<std::mutex> lock(line.modelMutex);
        const camera::ModelState& model = line.model.StateAt(camera.info.address, t);
        position = {model.position.pan, model.position.tilt};
        for (const auto& [number, at] : model.presets) presetPositions[number] = {at.pan, at.tilt};
    }
    if (!store_->SaveCamera(camera.config.stateKey, position, camera.speed, camera.aux)) {
        return NotKept();
    }
    // They change only when a preset is stored: most saves write nothing here.
    if (presetPositions != camera.keptPresetPositions) {
        if (!store_->SavePresetPositions(camera.config.stateKey, presetPositions)) return NotKept();
        // Updated only after the store took them, so a failed write is tried again by the next
        // save.
        camera.keptPresetPositions = std::move(presetPositions);
    }
    return Result::Ok();
}

void Gateway::WarnOfUnclaimedState(const Topology& topology) const {
    if (store_ == nullptr) return;
    // If a camera "yard" is renamed "gate" with no state_key, the claimed key is "gate" while the
    // store still has "yard", and the warning tells the reader to set state_key = "yard".
    std::set<std::string> claimed;
    for (const auto& camera : topology.cameras) claimed.insert(camera->config.stateKey);
    for (const std::string& key : store_->Cameras()) {
        if (claimed.contains(key)) continue;
        Log(LogLevel::Warn,
            "the state file keeps presets and settings for \"%s\", which is no camera's name "
            "or state_key: give the camera once named so state_key = \"%s\" to keep them",
            key.c_str(), key.c_str());
    }
}

Gateway::Topology Gateway::Index(std::vector<std::shared_ptr<Camera>> cameras,
                                 std::vector<std::shared_ptr<LineSlot>> lines) {
    Topology topology;
    for (const auto& camera : cameras) {
        topology.byName[camera->info.name] = camera;
        topology.byId[camera->id] = camera;
        // A camera without a driver is left out, and OnFrame then refuses frames for it; the index
        // has to be rebuilt after drivers are made.
        if (camera->driver != nullptr) topology.byDriver[camera->driver] = camera;
    }
    topology.cameras = std::move(cameras);
    topology.lines = std::move(lines);
    return topology;
}

// Tells each scheduler how many cameras share its line, 0 for a line without any. Cameras are
// matched by the slot itself, not by its name.
void Gateway::SetShares(const Topology& topology) {
    for (const auto& line : topology.lines) {
        size_t count = 0;
        for (const auto& camera : topology.cameras) count += camera->line == line ? 1 : 0;
        line->scheduler->SetCameras(count);
    }
}

// The lock covers only the copy of the pointer. The caller's snapshot stays whole while a newer
// one takes its place, but a camera found in it may since have lost its driver, which must be
// checked under the camera's mutex.
std::shared_ptr<const Gateway::Topology> Gateway::Current() const {
    std::lock_guard<std::mutex> lock(topologyMutex_);
    return topology_;
}

Config Gateway::config() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return config_;
}

bool Gateway::MakeDriver(Camera& camera, std::string& error) const {
    void* made = module_.FactroyCXDrv(nullptr, camera.info.key, &SendFrame, 0);
    if (made == nullptr) {
        error = "the module could not create a driver for camera \"" + camera.info.name + "\"";
        return false;
    }
    camera.driver = static_cast<PtzDriver*>(made);
    // The line's id goes in as the port, and the module gives it back with the frames; OnFrame
    // compares the two.
    camera.driver->SetAddress(static_cast<int32_t>(camera.line->id), camera.info.address, 0);
    // Read once, before any thread of the driver runs; kept here from then on.
    ReadSpeed(camera);
    // A speed kept from the last run goes out with the next move.
    if (!camera.speedKept) camera.speed = camera.wireSpeed;
    return true;
}

bool Gateway::Start(std::string& error) {
    Gateway* expected = nullptr;
    if (!gGateway.compare_exchange_strong(expected, this)) {
        error = "another gateway is running in this process";
        return false;
    }
    const std::shared_ptr<const Topology> made = Current();
    for (const auto& camera : made->cameras) {
        if (!MakeDriver(*camera, error)) {
            // All or nothing: the drivers already made are released, and gGateway is cleared so
            // that a later Start can claim it.
            for (const auto& other : made->cameras) {
                if (other->driver != nullptr) other->driver->Release();
                other->driver = nullptr;
            }
            gGateway.store(nullptr);
            return false;
        }
    }
    {
        // Must come before the first command: OnFrame looks the driver up in the current topology
        // and would refuse the start's stops without this.
        auto topology = std::make_shared<Topology>(Index(made->cameras, made->lines));
        std::lock_guard<std::mutex> lock(topologyMutex_);
        topology_ = std::move(topology);
    }
    WarnOfUnclaimedState(*made);
    running_ = true;
    watcher_.Start([this](Clock::time_point now) { return StopExpired(now); },
                   [this](const std::set<uint64_t>& settled, const std::set<uint64_t>& changed) {
                       Announce(settled, changed);
                   });
    for (const auto& line : made->lines) line->scheduler->Start();
    StopEveryCamera(made->cameras, true);
    return true;
}

void Gateway::StopEveryCamera(const std::vector<std::shared_ptr<Camera>>& cameras, bool wait) {
    // A ptzd killed while a camera turned left it turning, and nothing says
    // so: every camera gets a stop before any client is served.
    for (const auto& camera : cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        // Only asks whether the line is down. A camera whose stop cannot go out now is marked, and
        // RestoreLine sends it when the line returns.
        const bool up = camera->line->scheduler->Admit(0) != LineScheduler::Admission::Down;
        if (!up || !SendStop(*camera).ok()) camera->stopOnReconnect = true;
    }
    if (!wait) return;
    // One deadline for all cameras together, so a stuck line delays the start by two seconds at
    // most, however many cameras there are.
    const Clock::time_point end = Clock::now() + kStartStopWait;
    for (const auto& camera : cameras) {
        while (camera->line->scheduler->Stats().queueDepth > 0 && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// Does nothing the second time, as the driver is then null. Clearing the direction takes the
// camera out of the dead-man scan, and a caller still waiting for its mutex finds no driver in
// Hold.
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
    // The exchange lets one caller through; a second call, such as the destructor's after an
    // explicit Shutdown, returns at once. From here on Admit refuses new work, while StopLocked
    // and Issue do not ask running_ and still serve the steps below.
    if (!running_.exchange(false)) return;
    const std::shared_ptr<const Topology> topology = Current();
    for (const auto& camera : topology->cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (camera->driver == nullptr) continue;
        // The module keeps its speed word for the next start: the
        // operator's, not a tour step's or an ONVIF move's. After a stop it
        // re-sends nothing.
        const bool restore = camera->wireSpeed != camera->speed;
        // The stop has to come before the speed is restored, so that the module does not re-send a
        // running move at the new speed.
        if (camera->touring || camera->direction || restore) StopLocked(*camera);
        if (restore) {
            uint8_t bytes[2] = {camera->speed.pan, camera->speed.tilt};
            Issue(*camera, CMD_SET_SPEED, bytes);
        }
    }
    // A separate pass, so every camera has its stop queued before the first driver is released.
    for (const auto& camera : topology->cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (camera->driver != nullptr) camera->driver->Release();
        camera->driver = nullptr;
    }
    // The stops just queued still go out.
    for (const auto& line : topology->lines) line->scheduler->Stop(std::chrono::milliseconds(500));
    watcher_.Stop();
    // Where the model put each camera once its stop went out.
    for (const auto& camera : topology->cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        SaveCamera(*camera);
    }
    gGateway.store(nullptr);
}

// Called by the module on whichever thread drives the driver: the caller's own inside Issue, or a
// tour's. It takes the topology's mutex through Current, so no driver may be called with that
// mutex held.
void Gateway::OnFrame(void* driver, int32_t portId, const uint8_t* frame, int32_t length) {
    const std::shared_ptr<const Topology> topology = Current();
    const auto found = topology->byDriver.find(driver);
    Issuing* issuing = tIssuing;
    // Refuses frames from a driver not in the index, of the wrong size, or for another port than
    // the camera's line. Issue reports such a refusal; on a tour's thread the frame is dropped.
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
        camera.tourFrames.fetch_add(1);
        Changed(camera.id);
    }
}

std::shared_ptr<Gateway::Camera> Gateway::Find(const std::string& name) const {
    const std::shared_ptr<const Topology> topology = Current();
    const auto found = topology->byName.find(name);
    return found == topology->byName.end() ? nullptr : found->second;
}

// On return held keeps the camera locked, after a failure too once the camera was found. Failures
// have an order: unknown camera, shutdown, the caller's own check, then the line. Without a frame
// count the line is not asked, so such a call works while it is down.
Result Gateway::Hold(const std::string& name, Held& held, std::optional<size_t> frames,
                     const Result& check) const {
    held.camera = Find(name);
    if (held.camera == nullptr)
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    held.lock = std::unique_lock<std::mutex>(held->mutex);
    if (held->driver == nullptr) {
        // Shut down, or dropped by a reload while this call waited.
        if (!running_) return Result::Fail(Failure::ShuttingDown, kShuttingDown);
        return Result::Fail(Failure::UnknownCamera, "no camera \"" + name + "\"");
    }
    if (!check.ok()) return check;
    return frames ? Admit(*held, *frames) : Result::Ok();
}

std::map<int, bool> Gateway::AllAuxOff() {
    std::map<int, bool> aux;
    for (const ptz::AuxSwitch& row : ptz::kAuxSwitches) aux[row.number] = false;
    return aux;
}

Result Gateway::Admit(const Camera& camera, size_t frames) const {
    if (!running_) return Result::Fail(Failure::ShuttingDown, kShuttingDown);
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
        // Tells the scheduler as well, since the refused command never reaches its queue.
        line.ReportFull(camera.info.name);
        return Result::Fail(Failure::QueueFull, "line \"" + line.name() +
                                                    "\" is busy: its queue for camera \"" +
                                                    camera.info.name + "\" is full");
    }
    return Result::Ok();
}

// Turns only a full queue into success; a line that is down or a gateway shutting down still fails
// through Admit.
Result Gateway::AdmitStop(const Camera& camera) const {
    // The line takes a stop past a full queue, in place of the camera's
    // queued move: a stop is never refused for want of room.
    if (running_ && camera.line->scheduler->Admit(camera.id, 1) == LineScheduler::Admission::Full)
        return Result::Ok();
    return Admit(camera, 1);
}

// The caller holds the camera's mutex and has checked the driver. The frame count is filled in on
// failure too.
Result Gateway::Issue(Camera& camera, int32_t code, void* param, size_t* frames) {
    Issuing issuing;
    tIssuing = &issuing;
    const int32_t result = camera.driver->Control(code, param, 0);
    // Cleared before the return, as it points at a local; left set, it would dangle and a later
    // frame on this thread would write through it.
    tIssuing = nullptr;
    if (frames != nullptr) *frames = issuing.frames;
    // Looked at before the result, because SendFrame answers 0 either way and the module can
    // report success for a frame the line never took.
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

void Gateway::ReadSpeed(Camera& camera) {
    const auto* word = static_cast<const uint16_t*>(camera.driver->GetParam(PARAM_SPEED, 0));
    if (word != nullptr) {
        // The low byte is pan and the high byte tilt: 0x2010 gives pan 16 and tilt 32. A null word
        // leaves the last known speed.
        camera.wireSpeed = {static_cast<uint8_t>(*word & 0xFF), static_cast<uint8_t>(*word >> 8)};
    }
}

// Call only after the module has taken CMD_STOP_TOUR, as StopLocked does.
void Gateway::EndTour(Camera& camera) {
    camera.touring = false;
    camera.steps.clear();
    // Each step set the module's speed; its thread has ended, so the word
    // holds still now. The next move sets the operator's again.
    ReadSpeed(camera);
}

Result Gateway::SendStop(Camera& camera) {
    size_t frames = 0;
    // Done if the module sent a frame itself or failed; only a success with no frame at all goes
    // on to build one.
    if (Result stopped = Issue(camera, CMD_STOP, nullptr, &frames); !stopped.ok() || frames > 0) {
        return stopped;
    }
    // The module sends a stop only when its last command was a move; after
    // an aux switch or a preset the camera may still turn. The frame is the
    // one the module would send: the table's, at the module's speed.
    const auto* word = static_cast<const uint16_t*>(camera.driver->GetParam(PARAM_SPEED, 0));
    const ptz::ControlFrame stop = ptz::EncodeFrame(
        *ptz::FindCommand(CMD_STOP), camera.info.address, word != nullptr ? *word : 0, 0);
    // Goes straight to the scheduler, past the driver and OnFrame, so it is in no Issuing count.
    if (!camera.line->scheduler->Enqueue(camera.id, stop)) {
        return Result::Fail(Failure::QueueFull, "line \"" + camera.line->scheduler->name() +
                                                    "\" did not take the stop");
    }
    return Result::Ok();
}

// The caller holds the camera's mutex. A tour ends first, or its next step would set the camera
// moving again. If the stop fails, the direction and session stay, so the camera still counts as
// moving and StopExpired can retry.
Result Gateway::StopLocked(Camera& camera) {
    if (camera.touring) {
        if (Result stopped = Issue(camera, CMD_STOP_TOUR, nullptr); !stopped.ok()) return stopped;
        EndTour(camera);
    }
    if (Result stopped = SendStop(camera); !stopped.ok()) return stopped;
    camera.direction.reset();
    camera.session.clear();
    // Dropped so that no follow-up move starts after the stop.
    camera.then.reset();
    return Result::Ok();
}

void Gateway::Changed(uint64_t camera) { watcher_.Changed(camera); }

void Gateway::LineStateChanged(const LineSlot& line) {
    const LineStats stats = line.scheduler->Stats();
    if (stats.state != LineState::Up) {
        // The cameras may still be turning: they get a stop when it returns.
        for (const auto& camera : Current()->cameras) {
            if (camera->line.get() != &line) continue;
            std::lock_guard<std::mutex> lock(camera->mutex);
            // The direction is kept, so the deadline runs on while the line is away.
            if (camera->direction) camera->stopOnReconnect = true;
        }
    }
    Publish(LineChanged{LineView{line.scheduler->name(), stats}});
}

void Gateway::RestoreLine(const LineSlot& line) {
    for (const auto& camera : Current()->cameras) {
        if (camera->line.get() != &line) continue;
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (camera->driver == nullptr) continue;
        // Cameras at rest with no stop owed are left alone. One that still has a direction is
        // stopped as well, so a move does not outlive a lost line and has to be asked for again.
        if (!camera->stopOnReconnect && !camera->direction) continue;
        camera->stopOnReconnect = false;
        // The last move's stop may have been lost while the line was down.
        SendStop(*camera);
        camera->direction.reset();
        camera->session.clear();
        Changed(camera->id);
    }
}

// Requires camera.then to be set and the mutex held. The follow-up is taken out first, so a
// failure leaves none behind and the caller goes on to the dead-man stop.
bool Gateway::FollowUp(Camera& camera, Clock::time_point now) {
    const std::shared_ptr<const MoveRequest> next = std::move(camera.then);
    camera.then.reset();
    // The same direction needs no new frame: the camera is already turning that way and only its
    // deadline moves.
    if (camera.direction != next->direction &&
        !Issue(camera, MoveCode(next->direction), nullptr).ok()) {
        return false;  // the stop, then
    }
    camera.direction = next->direction;
    // Counted from this pass, not from the old deadline: a scan at 1000 ms with a timeout of 400
    // gives 1400.
    camera.deadline = now + std::chrono::milliseconds(next->timeoutMs);
    camera.then = next->then;
    Changed(camera.id);
    return true;
}

// Runs on the watcher's thread and locks one camera at a time. Returns the earliest time that
// needs another look: at 1000 ms, with one camera due at 1300 and another whose stop was just
// refused, that is 1050.
Clock::time_point Gateway::StopExpired(Clock::time_point now) {
    // Nothing moving, nothing to look at: a move wakes the watcher.
    Clock::time_point next = Clock::time_point::max();
    const std::shared_ptr<const Topology> topology = Current();
    for (const auto& camera : topology->cameras) {
        std::lock_guard<std::mutex> cameraLock(camera->mutex);
        // Only a camera with a direction has a deadline; a tour without one is passed over.
        if (!camera->direction || camera->driver == nullptr) continue;
        // Not yet due, or a follow-up move took over with a deadline of its own.
        if (camera->deadline > now || (camera->then && FollowUp(*camera, now))) {
            next = std::min(next, camera->deadline);
            continue;
        }
        // The dead-man stop. While the line is down the camera is stopped
        // when it returns instead.
        if (Admit(*camera, 1).failure == Failure::LineDown) {
            camera->stopOnReconnect = true;
            camera->direction.reset();
            camera->session.clear();
        } else if (!StopLocked(*camera).ok()) {
            // Still moving: tried again soon rather than forgotten.
            next = std::min(next, now + kStopRetry);
            continue;
        }
        Changed(camera->id);
    }
    return next;
}

// Runs on the watcher's thread after the scan. Ids are looked up afresh, as a camera may have left
// the topology since it was noted. Several changes to one camera between passes make one event,
// with its latest state.
void Gateway::Announce(const std::set<uint64_t>& settled, const std::set<uint64_t>& changed) {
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
            Snapshot(*found->second, state);
        }
        // Published after the camera's mutex is released, so listeners do not run under it.
        Publish(CameraChanged{std::move(state)});
    }
}

}  // namespace gateway
