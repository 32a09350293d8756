// /api/cameras/NAME/...: one table of the camera's actions, each a path
// shape, a method and its handler, so that a path's allowed methods come
// from the same rows that serve it.
#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string_view>

#include "driver/CommandWords.h"
#include "gateway/JsonText.h"
#include "gateway/http/ApiBody.h"
#include "gateway/http/ApiCameraCall.h"
#include "gateway/site/PlannedMove.h"

namespace gateway {

using nlohmann::json;

struct Api::CameraAction {
    // Segments after the camera's name, '/' between; "*" is any one.
    std::string_view shape;
    std::string_view method;
    HttpResponse (Api::*handler)(const CameraCallArgs& call);
};

namespace {

bool Fits(std::string_view shape, std::span<const std::string> rest) {
    size_t index = 0;
    while (!shape.empty()) {
        const size_t slash = shape.find('/');
        const std::string_view segment = shape.substr(0, slash);
        if (index >= rest.size() || (segment != "*" && segment != rest[index])) return false;
        ++index;
        shape = slash == std::string_view::npos ? std::string_view() : shape.substr(slash + 1);
    }
    return index == rest.size();
}

// The steps of a tour body; a step that names no speed has the camera's.
std::vector<TourStep> TourSteps(Body& body, const CameraState& state) {
    std::vector<TourStep> steps;
    const json& list = body.value().contains("steps") ? body.value()["steps"] : json();
    if (!list.is_array() || list.empty() || list.size() > 255) {
        body.Fail("\"steps\" must be a list of 1 to 255 steps");
        return steps;
    }
    for (size_t i = 0; i < list.size() && body.ok(); ++i) {
        const std::string label = "steps[" + std::to_string(i) + "].";
        const json& item = list[i];
        if (!item.is_object()) {
            body.Fail("\"steps[" + std::to_string(i) + "]\" must be an object");
            break;
        }
        for (const auto& field : item.items()) {
            static const std::set<std::string> known = {"preset", "pan", "tilt", "dwell"};
            if (!known.contains(field.key())) {
                body.Fail("unknown field \"" + label + field.key() + "\"");
            }
        }
        TourStep step;
        const auto preset = body.IntegerOf(item, "preset", label + "preset", 1, 255, true);
        const auto pan = body.IntegerOf(item, "pan", label + "pan", 0, 255, false);
        const auto tilt = body.IntegerOf(item, "tilt", label + "tilt", 0, 255, false);
        const auto dwell = body.IntegerOf(item, "dwell", label + "dwell", 1, 255, false);
        if (!body.ok()) break;
        step.preset = static_cast<uint8_t>(*preset);
        step.pan = pan ? static_cast<uint8_t>(*pan) : state.speed.pan;
        step.tilt = tilt ? static_cast<uint8_t>(*tilt) : state.speed.tilt;
        if (dwell) step.dwell = static_cast<uint8_t>(*dwell);
        steps.push_back(step);
    }
    return steps;
}

}  // namespace

HttpResponse Api::CameraCall(const HttpRequest& request, const Caller& caller,
                             const std::string& camera, Segments rest) {
    if (Result known = gateway_.Known(camera); !known.ok()) return Answer(known);
    Caller controller = caller;
    if ((caller.user.empty() || caller.user == kTokenUser) && !request.session.empty()) {
        controller.user = PanelController(request.session);
    }
    CameraCallArgs call{request, controller, camera, rest};
    if (rest.size() >= 2 && rest[0] == "tours") {
        // Checked before anything records it: the trail names the tour.
        if (const auto problem = TourNameProblem(rest[1])) {
            return ErrorResponse(400, "the tour name " + *problem);
        }
    }
    if (rest.size() >= 2 && rest[0] == "presets") {
        const std::optional<int> preset = ParsePresetNumber(rest[1]);
        if (!preset) {
            return ErrorResponse(404, "preset must be a number from 1 to 255, not \"" +
                                          rest[1].substr(0, 20) + "\"");
        }
        call.preset = *preset;
    }
    // In the order a path's allowed methods are listed.
    static constexpr std::array kCameraActions = {
        CameraAction{"", "GET", &Api::CameraGet},
        CameraAction{"move", "POST", &Api::CameraMove},
        CameraAction{"relative", "POST", &Api::CameraRelative},
        CameraAction{"stop", "POST", &Api::CameraStop},
        CameraAction{"speed", "PUT", &Api::CameraSpeed},
        CameraAction{"tour", "POST", &Api::CameraTour},
        CameraAction{"tour", "DELETE", &Api::CameraStopTour},
        CameraAction{"tours/*", "PUT", &Api::TourKeep},
        CameraAction{"tours/*", "DELETE", &Api::TourForget},
        CameraAction{"tours/*/start", "POST", &Api::TourStart},
        CameraAction{"aux/*", "POST", &Api::CameraAux},
        CameraAction{"presets/*", "PUT", &Api::PresetRename},
        CameraAction{"presets/*", "DELETE", &Api::PresetForget},
        CameraAction{"presets/*/goto", "POST", &Api::PresetGoto},
        CameraAction{"presets/*/store", "POST", &Api::PresetStore},
        CameraAction{"snapshot", "GET", &Api::CameraSnapshot},
        CameraAction{"stream", "GET", &Api::CameraStream},
    };
    std::string allowed;
    for (const CameraAction& action : kCameraActions) {
        if (!Fits(action.shape, rest)) continue;
        if (action.method == request.method) return (this->*action.handler)(call);
        allowed += (allowed.empty() ? "" : ", ") + std::string(action.method);
    }
    if (!allowed.empty()) return MethodNotAllowed(request.method, allowed);
    return ErrorResponse(404, "no such resource: " + request.target.substr(0, 200));
}

HttpResponse Api::CameraGet(const CameraCallArgs& call) {
    CameraState state;
    if (Result known = gateway_.State(call.camera, state); !known.ok()) return Answer(known);
    json answer = ToJson(state);
    answer["control"] = ControlJson(access_.arbiter().Holder(call.camera, Moment::Now()));
    return JsonResponse(JsonText(answer));
}

HttpResponse Api::CameraMove(const CameraCallArgs& call) {
    Body body(call.request, true);
    body.Only({"direction", "pan_speed", "tilt_speed", "timeout_ms"});
    MoveRequest move;
    const auto direction = body.String("direction", 32, true);
    std::optional<Direction> parsed = body.ok() ? ParseDirection(*direction) : std::nullopt;
    if (body.ok() && !parsed) {
        // Not a word of every camera's: perhaps one of this camera's functions.
        std::string functions;
        if (CameraState camera; gateway_.State(call.camera, camera).ok()) {
            parsed = ParseMove(camera.info, *direction);
            for (const auto& [word, code] : camera.info.functions) functions += ", " + word;
        }
        if (!parsed) body.Fail("\"direction\" must be one of " + DirectionNames() + functions);
    }
    const auto pan = body.Integer("pan_speed", 0, 255, false);
    const auto tilt = body.Integer("tilt_speed", 0, 255, false);
    const auto timeout = body.Integer("timeout_ms", 1, ptz::kMaxMoveMs, false);
    if (!body.ok()) return ErrorResponse(400, body.error());
    move.direction = *parsed;
    if (pan) move.panSpeed = static_cast<uint8_t>(*pan);
    if (tilt) move.tiltSpeed = static_cast<uint8_t>(*tilt);
    move.timeoutMs = timeout ? static_cast<uint32_t>(*timeout) : kDefaultMoveTimeoutMs;
    move.session = call.request.session.substr(0, 64);
    return Run(call.caller, call.camera, Command::Move, "move " + *direction,
               [&] { return gateway_.Move(call.camera, move); });
}

// A turn by degrees from where the camera points (the panel's click on the
// picture), planned from the camera model as ONVIF's RelativeMove is.
HttpResponse Api::CameraRelative(const CameraCallArgs& call) {
    Body body(call.request, true);
    body.Only({"pan", "tilt"});
    const auto pan = body.Number("pan", -180.0, 180.0, false);
    const auto tilt = body.Number("tilt", -180.0, 180.0, false);
    if (body.ok() && !pan && !tilt) body.Fail("\"pan\" or \"tilt\" is missing");
    if (!body.ok()) return ErrorResponse(400, body.error());
    CameraState state;
    if (Result known = gateway_.State(call.camera, state); !known.ok()) return Answer(known);
    const double from = state.position.tilt;
    const double tiltTurn = std::clamp(from + tilt.value_or(0.0), -90.0, 90.0) - from;
    const onvif::TimedMove plan = onvif::PlanMove(
        pan.value_or(0.0), tiltTurn, onvif::kDefaultSpeedShare, state.info.degreesPerSecondPerStep);
    // Too small a turn to make is done, once the caller may move the camera.
    const std::optional<MoveRequest> move =
        plan.durationMs != 0 ? ToRequest(plan.motion, plan.durationMs) : std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "turn %+.1f/%+.1f degrees", pan.value_or(0.0), tiltTurn);
    return Run(call.caller, call.camera, Command::Move, text,
               [&] { return move ? gateway_.Move(call.camera, *move) : Result::Ok(); });
}

HttpResponse Api::CameraStop(const CameraCallArgs& call) {
    return Run(call.caller, call.camera, Command::Stop, "stop",
               [&] { return gateway_.Stop(call.camera); });
}

HttpResponse Api::CameraSpeed(const CameraCallArgs& call) {
    Body body(call.request, true);
    body.Only({"pan", "tilt"});
    const auto pan = body.Integer("pan", 0, 255, true);
    const auto tilt = body.Integer("tilt", 0, 255, true);
    if (!body.ok()) return ErrorResponse(400, body.error());
    const Speed speed{static_cast<uint8_t>(*pan), static_cast<uint8_t>(*tilt)};
    return Run(call.caller, call.camera, Command::Speed,
               "speed " + std::to_string(*pan) + "/" + std::to_string(*tilt),
               [&] { return gateway_.SetSpeed(call.camera, speed); });
}

HttpResponse Api::CameraTour(const CameraCallArgs& call) {
    Body body(call.request, true);
    body.Only({"steps"});
    std::vector<TourStep> steps;
    if (body.ok()) {
        CameraState state;  // its speeds serve the steps that name none
        if (Result known = gateway_.State(call.camera, state); !known.ok()) return Answer(known);
        steps = TourSteps(body, state);
    }
    if (!body.ok()) return ErrorResponse(400, body.error());
    return Run(call.caller, call.camera, Command::Tour,
               "tour of " + std::to_string(steps.size()) + " steps",
               [&] { return gateway_.StartTour(call.camera, steps); });
}

HttpResponse Api::CameraStopTour(const CameraCallArgs& call) {
    return Run(call.caller, call.camera, Command::StopTour, "stop tour",
               [&] { return gateway_.StopTour(call.camera); });
}

HttpResponse Api::TourKeep(const CameraCallArgs& call) {
    const std::string& tour = call.rest[1];
    Body body(call.request, true);
    body.Only({"steps"});
    std::vector<TourStep> steps;
    if (body.ok()) {
        CameraState state;  // its speeds are kept for the steps that name none
        if (Result known = gateway_.State(call.camera, state); !known.ok()) return Answer(known);
        steps = TourSteps(body, state);
    }
    if (!body.ok()) return ErrorResponse(400, body.error());
    return Run(call.caller, call.camera, Command::KeepTour,
               "keep tour " + tour + " of " + std::to_string(steps.size()) + " steps",
               [&] { return gateway_.KeepTour(call.camera, tour, steps); });
}

HttpResponse Api::TourForget(const CameraCallArgs& call) {
    const std::string& tour = call.rest[1];
    return Run(call.caller, call.camera, Command::ForgetTour, "forget tour " + tour,
               [&] { return gateway_.ForgetTour(call.camera, tour); });
}

HttpResponse Api::TourStart(const CameraCallArgs& call) {
    const std::string& tour = call.rest[1];
    return Run(call.caller, call.camera, Command::Tour, "start tour " + tour, [&] {
        CameraState state;
        if (Result known = gateway_.State(call.camera, state); !known.ok()) return known;
        const auto kept = state.tours.find(tour);
        if (kept == state.tours.end()) {
            return Result::Fail(Failure::UnknownCamera,
                                call.camera + " keeps no tour of that name");
        }
        return gateway_.StartTour(call.camera, kept->second);
    });
}

HttpResponse Api::CameraAux(const CameraCallArgs& call) {
    const std::string& number = call.rest[1];
    std::optional<int> aux;
    for (const ptz::AuxSwitch& row : ptz::kAuxSwitches) {
        if (number == std::to_string(row.number)) aux = row.number;
    }
    if (!aux) {
        return ErrorResponse(404, "aux must be 13, 14 or 15, not \"" + number.substr(0, 20) + "\"");
    }
    Body body(call.request, true);
    body.Only({"on"});
    const auto on = body.Bool("on", true);
    if (!body.ok()) return ErrorResponse(400, body.error());
    return Run(call.caller, call.camera, Command::Aux, "aux " + number + (*on ? " on" : " off"),
               [&] { return gateway_.SetAux(call.camera, *aux, *on); });
}

HttpResponse Api::PresetRename(const CameraCallArgs& call) {
    Body body(call.request, true);
    body.Only({"name"});
    const auto name = body.String("name", 64, true);
    if (!body.ok()) return ErrorResponse(400, body.error());
    return Run(call.caller, call.camera, Command::RenamePreset,
               "rename preset " + std::to_string(call.preset),
               [&] { return gateway_.RenamePreset(call.camera, call.preset, *name); });
}

HttpResponse Api::PresetForget(const CameraCallArgs& call) {
    return Run(call.caller, call.camera, Command::ForgetPreset,
               "forget preset " + std::to_string(call.preset),
               [&] { return gateway_.RemovePreset(call.camera, call.preset); });
}

HttpResponse Api::PresetGoto(const CameraCallArgs& call) {
    return Run(call.caller, call.camera, Command::Goto,
               "goto preset " + std::to_string(call.preset),
               [&] { return gateway_.GotoPreset(call.camera, call.preset); });
}

HttpResponse Api::PresetStore(const CameraCallArgs& call) {
    Body body(call.request, false);
    body.Only({"name"});
    const auto name = body.String("name", 64, false);
    if (!body.ok()) return ErrorResponse(400, body.error());
    return Run(call.caller, call.camera, Command::StorePreset,
               "store preset " + std::to_string(call.preset),
               [&] { return gateway_.StorePreset(call.camera, call.preset, name); });
}

}  // namespace gateway
