// What the gateway tells of its cameras and lines: their states, taken
// under each camera's lock, and the events its watchers get.
#include <algorithm>

#include "gateway/site/Gateway.h"

namespace gateway {

// Holds one camera's lock at a time, so entries may date from slightly different moments. The
// shared pointer keeps the topology alive through the loop.
std::vector<CameraInfo> Gateway::List() const {
    const std::shared_ptr<const Topology> topology = Current();
    std::vector<CameraInfo> list;
    list.reserve(topology->cameras.size());
    for (const auto& camera : topology->cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        list.push_back(camera->info);
    }
    return list;
}

// The caller holds camera.mutex. The state may be one filled earlier, so its optional parts are
// either set or reset; otherwise an ended tour or move would linger in it.
void Gateway::Snapshot(const Camera& camera, CameraState& state) const {
    state.info = camera.info;
    state.speed = camera.speed;
    state.presets = camera.presets;
    state.tours = camera.tours;
    state.aux = camera.aux;
    state.pictureError = camera.pictureError;
    state.activity = Activity::Idle;
    state.direction.reset();
    if (camera.touring) {
        state.activity = Activity::Touring;
        TourState& tour = state.tour ? *state.tour : state.tour.emplace();
        tour.steps = camera.steps;
        const size_t frames = camera.tourFrames.load();
        // The frame count starts at 1 and runs on across rounds, while step starts at 0: with 3
        // steps, frame 3 gives step 2 and frame 4 gives step 0 again. No frame yet, or no steps,
        // gives 0, which also avoids a modulo by zero.
        tour.step = frames == 0 || camera.steps.empty() ? 0 : (frames - 1) % camera.steps.size();
    } else {
        state.tour.reset();
        if (camera.direction) {
            state.activity = Activity::Moving;
            state.direction = camera.direction;
        }
    }
    const LineSlot& line = *camera.line;
    const double t = std::chrono::duration<double>(Clock::now() - started_).count();
    // Taken while the camera's own lock is held, so code that needs both must lock the camera
    // first or the two can deadlock.
    std::lock_guard<std::mutex> lock(line.modelMutex);
    const camera::ModelState& model = line.model.StateAt(camera.info.address, t);
    state.position = {model.position.pan, model.position.tilt, model.zoom};
    std::map<int, Position>& seen = state.presetPositions;
    // Only the preset numbers are compared. When they match, the loop below overwrites the
    // positions in place; when they differ, say 1 and 2 before and 1 and 3 now, the map is cleared
    // first so that 2 does not linger.
    const bool sameNumbers =
        seen.size() == model.presets.size() &&
        std::equal(seen.begin(), seen.end(), model.presets.begin(),
                   [](const auto& kept, const auto& now) { return kept.first == now.first; });
    if (!sameNumbers) seen.clear();
    for (const auto& [number, at] : model.presets) seen[number] = {at.pan, at.tilt};
}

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
    Snapshot(*camera, state);
    return Result::Ok();
}

std::vector<CameraState> Gateway::States() const {
    std::vector<CameraState> states;
    States(states);
    return states;
}

void Gateway::States(std::vector<CameraState>& states) const {
    const std::shared_ptr<const Topology> topology = Current();
    // Resizing keeps the states of a previous call for Snapshot to overwrite, so a caller can pass
    // the same vector each time. Entry i is camera i of this topology.
    states.resize(topology->cameras.size());
    for (size_t i = 0; i < states.size(); ++i) {
        const Camera& camera = *topology->cameras[i];
        std::lock_guard<std::mutex> lock(camera.mutex);
        Snapshot(camera, states[i]);
    }
}

uint64_t Gateway::SubscribeEvents(Listener listener) {
    return events_.Subscribe(std::move(listener));
}

void Gateway::UnsubscribeEvents(uint64_t id) { events_.Unsubscribe(id); }

void Gateway::Publish(const SiteEvent& event) const { events_.Publish(event); }

std::vector<LineView> Gateway::Lines() const {
    const std::shared_ptr<const Topology> topology = Current();
    std::vector<LineView> lines;
    for (const auto& line : topology->lines)
        lines.push_back({line->scheduler->name(), line->scheduler->Stats()});
    return lines;
}

std::vector<SiteEvent> Gateway::SnapshotEvents() const {
    std::vector<SiteEvent> events;
    for (CameraState& state : States()) events.emplace_back(CameraChanged{std::move(state)});
    for (LineView& line : Lines()) events.emplace_back(LineChanged{std::move(line)});
    return events;
}

// Fractions of a millisecond are cut off. Clock is steady, so a change of the system time does not
// show here.
int64_t Gateway::Uptime() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
}

}  // namespace gateway
