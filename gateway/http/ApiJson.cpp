/*
 * Turns the gateway's states, lines, controls and events into JSON, keeping no state of its own.
 * EventText is the way in for events: it picks the EventJson overload for the event's type, and
 * the camera and line events nest the same ToJson objects that the HTTP answers use. Control takes
 * one route for both: ToEvent reduces a Control to the holder that may be shown, and HolderJson
 * writes it. Values that are absent are written as null, so a client finds the same members each
 * time.
 */
#include "gateway/http/ApiJson.h"

#include <nlohmann/json.hpp>

#include "camera/FrameStream.h"
#include "driver/ControlFrame.h"
#include "gateway/JsonText.h"
#include "gateway/access/AuditLog.h"

namespace gateway {
namespace {

// Never the encoder's address: only what a viewer needs to ask ptzd for it.
nlohmann::json PictureJson(const CameraState& state) {
    const CameraInfo& info = state.info;
    // A camera with neither a picture source nor a stream page gets null for the whole member;
    // with just one of them, the object is there and the other is null inside it.
    if (info.picture == PictureSource::None && info.streamPage.empty()) return nullptr;
    // Both arms are wrapped in json so that the conditional has one type, whether it gives null or
    // text.
    return {{"source", info.picture == PictureSource::None
                           ? nlohmann::json(nullptr)
                           : nlohmann::json(PictureSourceName(info.picture))},
            {"error", state.pictureError.empty() ? nlohmann::json(nullptr)
                                                 : nlohmann::json(state.pictureError)},
            {"stream_page",
             info.streamPage.empty() ? nlohmann::json(nullptr) : nlohmann::json(info.streamPage)}};
}

nlohmann::json StepsJson(const std::vector<TourStep>& list) {
    // Started as an array so that an empty list is written as [] and not as null.
    nlohmann::json steps = nlohmann::json::array();
    for (const TourStep& step : list) {
        steps.push_back({{"preset", step.preset},
                         {"pan", step.pan},
                         {"tilt", step.tilt},
                         {"dwell", step.dwell}});
    }
    return steps;
}

nlohmann::json HolderJson(const std::optional<ControlHolder>& holder) {
    if (!holder) return nullptr;
    return {{"user", holder->user},
            {"priority", holder->priority},
            {"until", FormatTime(holder->until)}};
}

// One JSON object per kind of event, by overload.
nlohmann::json EventJson(const FrameSent& frame) {
    // The address is read out of the frame's own bytes, so it is the one sent on the line. As a
    // byte it becomes a JSON number, not a character.
    return {{"type", "frame"},
            {"line", frame.line},
            {"camera", frame.camera},
            {"address", frame.frame[ptz::kFrameAddress]},
            {"hex", camera::Hex(frame.frame.data(), frame.frame.size())},
            {"words", frame.words},
            {"time_ms", frame.timeMs}};
}
nlohmann::json EventJson(const CameraChanged& camera) {
    // The camera object here has no "control" member, unlike the one CameraGet answers with; a
    // change of control travels as an event of its own.
    return {{"type", "camera"}, {"camera", ToJson(camera.state)}};
}
nlohmann::json EventJson(const LineChanged& line) {
    return {{"type", "line"}, {"line", ToJson(line.line)}};
}
nlohmann::json EventJson(const LineFailed& line) {
    return {{"type", "line_error"}, {"line", line.line}, {"message", line.message}};
}
nlohmann::json EventJson(const ControlChanged& control) {
    return {
        {"type", "control"}, {"camera", control.camera}, {"control", HolderJson(control.holder)}};
}

}  // namespace

nlohmann::json ToJson(const CameraState& state) {
    nlohmann::json presets = nlohmann::json::object();
    // JSON keys are text, so preset numbers are converted, and the object sorts them as text: "10"
    // comes before "2".
    for (const auto& [number, name] : state.presets) presets[std::to_string(number)] = name;
    nlohmann::json aux = nlohmann::json::object();
    for (const auto& [number, on] : state.aux) aux[std::to_string(number)] = on;
    nlohmann::json tour = nullptr;
    // Stays null while no tour runs, which a client can tell from a tour at its first step.
    if (state.tour) tour = {{"steps", StepsJson(state.tour->steps)}, {"step", state.tour->step}};
    nlohmann::json tours = nlohmann::json::object();
    for (const auto& [name, steps] : state.tours) tours[name] = {{"steps", StepsJson(steps)}};
    // The nested braces decide the shape: nlohmann::json reads a list of pairs that each begin
    // with a string as an object. An entry that isn't such a pair would turn the whole list into
    // an array.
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
            {"direction", state.direction ? nlohmann::json(MoveName(state.info, *state.direction))
                                          : nlohmann::json(nullptr)},
            {"tour", tour},
            {"presets", presets},
            {"tours", tours},
            {"aux", aux},
            {"position",
             {{"pan", state.position.pan},
              {"tilt", state.position.tilt},
              {"zoom", state.position.zoom},
              {"hfov", camera::HorizontalFov(state.info.lens, state.position.zoom)},
              {"vfov", camera::VerticalFov(state.info.lens, state.position.zoom)}}},
            {"lens",
             {{"hfov_wide", state.info.lens.hfovWide},
              {"hfov_tele", state.info.lens.hfovTele},
              {"zoom_s", state.info.lens.zoomSeconds},
              {"aspect", state.info.lens.aspect}}},
            {"functions", state.info.functions},
            {"picture", PictureJson(state)}};
}

// Copies the line's counters as they stand in the view; last_error is null rather than empty text
// when there has been none.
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

// Puts shownUntil, not another time of the Control, into the holder's until. Events and answers
// both pass through here, so they agree on the end they show.
ControlChanged ToEvent(const std::string& camera, const std::optional<Control>& control) {
    if (!control) return {camera, std::nullopt};
    return {camera, ControlHolder{control->user, control->priority, control->shownUntil}};
}

nlohmann::json ControlJson(const std::optional<Control>& control) {
    // Goes through ToEvent only for its choice of fields; the camera argument plays no part, since
    // just the holder is taken.
    return HolderJson(ToEvent({}, control).holder);
}

std::string EventText(const SiteEvent& event) {
    // The overload is chosen at compile time for each type the variant can hold, so a new kind of
    // event needs its own EventJson.
    return JsonText(std::visit([](const auto& kind) { return EventJson(kind); }, event));
}

}  // namespace gateway
