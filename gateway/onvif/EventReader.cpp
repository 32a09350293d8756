#include "gateway/onvif/EventReader.h"

#include <variant>

#include "quorvale_ptz.h"

namespace gateway {

using Kind = onvif::Event::Kind;

EventReader::EventReader(const std::vector<CameraInfo>& cameras) {
    for (const CameraInfo& camera : cameras) cameras_[camera.name].line = camera.line;
}

std::vector<onvif::Event> EventReader::Read(const SiteEvent& event) {
    std::vector<onvif::Event> events;
    std::visit([this, &events](const auto& kind) { this->Read(kind, events); }, event);
    return events;
}

bool EventReader::LineUp(const std::string& camera) const {
    const auto known = cameras_.find(camera);
    return known == cameras_.end() || known->second.lineUp;
}

void EventReader::Read(const CameraChanged& event, std::vector<onvif::Event>& events) {
    const CameraState& camera = event.state;
    const auto known = cameras_.find(camera.info.name);
    if (known == cameras_.end()) return;
    Seen& seen = known->second;
    const bool wasIdle = seen.activity == Activity::Idle;
    const bool idle = camera.activity == Activity::Idle;
    if (wasIdle && !idle) events.push_back({Kind::MoveStarted, known->first, 0, 0});
    if (!wasIdle && idle) events.push_back({Kind::MoveEnded, known->first, 0, 0});
    if (camera.activity == Activity::Touring && camera.tour) {
        const int step = static_cast<int>(camera.tour->step);
        if (step != seen.tourStep && camera.tour->step < camera.tour->steps.size()) {
            events.push_back(
                {Kind::TourStep, known->first, camera.tour->steps[camera.tour->step].preset, step});
        }
        seen.tourStep = step;
    } else {
        seen.tourStep = -1;
    }
    seen.activity = camera.activity;
}

void EventReader::Read(const FrameSent& event, std::vector<onvif::Event>& events) {
    const auto known = cameras_.find(event.camera);
    if (known == cameras_.end() || known->second.activity == Activity::Touring ||
        event.code != CMD_GOTO_PRESET) {
        return;
    }
    const int preset = event.frame[ptz::kFrameData1];
    if (known->second.activity == Activity::Idle) {
        events.push_back({Kind::MoveStarted, known->first, preset, 0});
    }
    events.push_back({Kind::MoveEnded, known->first, preset, 0});
    known->second.activity = Activity::Idle;  // a dome ends a preset call standing still
}

void EventReader::Read(const LineChanged& event, std::vector<onvif::Event>& events) {
    const bool up = event.line.stats.state == LineState::Up;
    for (auto& [camera, seen] : cameras_) {
        if (seen.line != event.line.name || seen.lineUp == up) continue;
        seen.lineUp = up;
        events.push_back({up ? Kind::LineBack : Kind::LineLost, camera, 0, 0});
    }
}

}  // namespace gateway
