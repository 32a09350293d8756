// /api/cameras/NAME/...: one table of the camera's actions, each a path
// shape, a method and its handler; a new action is its row and its handler.
#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string_view>

#include "driver/CommandWords.h"
#include "gateway/JsonText.h"
#include "gateway/http/Api.h"
#include "gateway/http/ApiBody.h"
#include "gateway/http/ApiCameraCall.h"
#include "gateway/http/ApiJson.h"
#include "gateway/http/RouteTable.h"
#include "gateway/site/PlannedMove.h"

namespace gateway {

using nlohmann::json;

// Every handler in this file except CameraGet ends in this call, with its input already checked
// and a run lambda that captures its locals by reference. So run has to be called, if at all,
// before access.Run returns; kept for later, it would read locals that are gone. detail is the
// handler's short account of the command, such as "speed 40/30".
HttpResponse Run(const CameraCallArgs& call, const Command& command, const std::string& detail,
                 const std::function<Result()>& run) {
    const Verdict verdict = call.access.Run(call.caller, call.camera, command, detail, run);
    // Done and Failed share a branch because the command's own Result is the answer in both, good
    // or bad; Forbidden and Held are refusals and bring their text in verdict.error.
    switch (verdict.kind) {
    case Verdict::Kind::Done:
    case Verdict::Kind::Failed:
        return Answer(verdict.result);
    case Verdict::Kind::Forbidden:
        return ErrorResponse(403, verdict.error);
    case Verdict::Kind::Held: {
        // The holder is read here, so a Held verdict has to carry one. The time told is
        // shownUntil, which ToEvent publishes too, so a 409 and a control event name the same end.
        HttpResponse response;
        response.status = 409;
        response.body = JsonText(json{{"error", verdict.error},
                                      {"holder", verdict.holder->user},
                                      {"until", FormatTime(verdict.holder->shownUntil)}});
        return response;
    }
    }
    // Reached only by a kind without a case above. The switch has no default, so a compiler can
    // point out a new kind that lacks one.
    return Answer(verdict.result);
}

namespace {

// The steps of a tour body; a step that names no speed has the camera's.
std::vector<TourStep> TourSteps(Body& body, const CameraState& state) {
    // Problems are recorded in body, not returned. The caller must look at body.ok() before it
    // uses the steps, since a failure midway leaves those read so far in the list.
    std::vector<TourStep> steps;
    // With a temporary in one arm the conditional yields a temporary, so list is a copy that the
    // reference keeps alive until the function ends. A missing member gives null, which fails the
    // is_array test and gets the same message as a wrong type.
    const json& list = body.value().contains("steps") ? body.value()["steps"] : json();
    if (!list.is_array() || list.empty() || list.size() > 255) {
        body.Fail("\"steps\" must be a list of 1 to 255 steps");
        return steps;
    }
    for (size_t i = 0; i < list.size() && body.ok(); ++i) {
        // The index counts from 0, so a bad preset in the third step is reported as
        // steps[2].preset.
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
        // Must come before *preset is read: a missing or out-of-range preset has failed the body
        // by now and holds no value. An unknown field found above ends the loop here too.
        if (!body.ok()) break;
        step.preset = static_cast<uint8_t>(*preset);
        // Speeds become fixed numbers now: at a camera speed of 40/30, a step of preset 5 with pan
        // 60 gets 60/30. A later change of the camera's speed doesn't reach steps already made.
        // The casts lose nothing, as the ranges above end at 255.
        step.pan = pan ? static_cast<uint8_t>(*pan) : state.speed.pan;
        step.tilt = tilt ? static_cast<uint8_t>(*tilt) : state.speed.tilt;
        // A step that names no dwell keeps the value TourStep starts with.
        if (dwell) step.dwell = static_cast<uint8_t>(*dwell);
        steps.push_back(step);
    }
    return steps;
}

// State and control come from two places, the gateway and the arbiter, and are joined here because
// ToJson writes no "control" member. It is null while nobody holds the camera. Reading asks for no
// verdict, so this handler doesn't go through Run.
HttpResponse CameraGet(const CameraCallArgs& call) {
    CameraState state;
    if (Result known = call.gateway.State(call.camera, state); !known.ok()) return Answer(known);
    json answer = ToJson(state);
    answer["control"] = ControlJson(call.access.arbiter().Holder(call.camera, Moment::Now()));
    return JsonResponse(JsonText(answer));
}

// Reads the fields through one Body and answers 400 in a single place, before anything is
// dereferenced: direction and parsed are sure to hold values only while body.ok() is true.
HttpResponse CameraMove(const CameraCallArgs& call) {
    Body body(call.request, true);
    body.Only({"direction", "pan_speed", "tilt_speed", "timeout_ms"});
    MoveRequest move;
    const auto direction = body.String("direction", 32, true);
    std::optional<Direction> parsed = body.ok() ? ParseDirection(*direction) : std::nullopt;
    if (body.ok() && !parsed) {
        // Not a word of every camera's: perhaps one of this camera's functions.
        std::string functions;
        // The common words were tried first, so a camera's function with the same name can't take
        // their place. The function words are gathered for the error text only; if State fails,
        // parsed stays empty and the message lists just the common directions.
        if (CameraState camera; call.gateway.State(call.camera, camera).ok()) {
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
    // A speed the body leaves out keeps the value MoveRequest starts with; it isn't taken from the
    // camera's state here, as a tour step's is.
    if (pan) move.panSpeed = static_cast<uint8_t>(*pan);
    if (tilt) move.tiltSpeed = static_cast<uint8_t>(*tilt);
    // The move gets a time limit either way: the one asked for, from 1 to kMaxMoveMs, or the
    // default.
    move.timeoutMs = timeout ? static_cast<uint32_t>(*timeout) : kDefaultMoveTimeoutMs;
    // Cuts a long session to 64 characters; a shorter one is taken whole.
    move.session = call.request.session.substr(0, 64);
    return Run(call, Command::Move, "move " + *direction,
               [&] { return call.gateway.Move(call.camera, move); });
}

// A turn by degrees from where the camera points (the panel's click on the
// picture), planned from the camera model as ONVIF's RelativeMove is.
HttpResponse CameraRelative(const CameraCallArgs& call) {
    Body body(call.request, true);
    body.Only({"pan", "tilt"});
    const auto pan = body.Number("pan", -180.0, 180.0, false);
    const auto tilt = body.Number("tilt", -180.0, 180.0, false);
    // Either axis may be left out and then counts as 0, but a body with neither asks for nothing
    // and is refused.
    if (body.ok() && !pan && !tilt) body.Fail("\"pan\" or \"tilt\" is missing");
    if (!body.ok()) return ErrorResponse(400, body.error());
    CameraState state;
    if (Result known = call.gateway.State(call.camera, state); !known.ok()) return Answer(known);
    const double from = state.position.tilt;
    // Shortens the turn so that it ends between -90 and 90: from a tilt of 80, a turn of +30 aims
    // at 110, is clamped to 90 and becomes +10. The plan and the text below both use the shortened
    // turn. Pan has no such end stop here.
    const double tiltTurn = std::clamp(from + tilt.value_or(0.0), -90.0, 90.0) - from;
    const onvif::TimedMove plan = onvif::PlanMove(
        pan.value_or(0.0), tiltTurn, onvif::kDefaultSpeedShare, state.info.degreesPerSecondPerStep);
    // Too small a turn to make is done, once the caller may move the camera.
    const std::optional<MoveRequest> move =
        plan.durationMs != 0 ? ToRequest(plan.motion, plan.durationMs) : std::nullopt;
    char text[64];
    // For the turn of +10 above with no pan this gives "turn +0.0/+10.0 degrees".
    std::snprintf(text, sizeof text, "turn %+.1f/%+.1f degrees", pan.value_or(0.0), tiltTurn);
    return Run(call, Command::Move, text,
               [&] { return move ? call.gateway.Move(call.camera, *move) : Result::Ok(); });
}

// Reads no body. Whether the caller may stop the camera is left to access.Run, which is told it is
// Command::Stop.
HttpResponse CameraStop(const CameraCallArgs& call) {
    return Run(call, Command::Stop, "stop", [&] { return call.gateway.Stop(call.camera); });
}

// Both speeds are required here, unlike in a move. The 0 to 255 range is what makes the casts to a
// byte lossless.
HttpResponse CameraSpeed(const CameraCallArgs& call) {
    Body body(call.request, true);
    body.Only({"pan", "tilt"});
    const auto pan = body.Integer("pan", 0, 255, true);
    const auto tilt = body.Integer("tilt", 0, 255, true);
    if (!body.ok()) return ErrorResponse(400, body.error());
    const Speed speed{static_cast<uint8_t>(*pan), static_cast<uint8_t>(*tilt)};
    return Run(call, Command::Speed, "speed " + std::to_string(*pan) + "/" + std::to_string(*tilt),
               [&] { return call.gateway.SetSpeed(call.camera, speed); });
}

// The state is fetched only once the body has passed its field check, and a failure to get it is
// answered as the camera's, not as a 400. An empty list can't reach StartTour, because TourSteps
// fails the body for it.
HttpResponse CameraTour(const CameraCallArgs& call) {
    Body body(call.request, true);
    body.Only({"steps"});
    std::vector<TourStep> steps;
    if (body.ok()) {
        CameraState state;  // its speeds serve the steps that name none
        if (Result known = call.gateway.State(call.camera, state); !known.ok())
            return Answer(known);
        steps = TourSteps(body, state);
    }
    if (!body.ok()) return ErrorResponse(400, body.error());
    return Run(call, Command::Tour, "tour of " + std::to_string(steps.size()) + " steps",
               [&] { return call.gateway.StartTour(call.camera, steps); });
}

HttpResponse CameraStopTour(const CameraCallArgs& call) {
    return Run(call, Command::StopTour, "stop tour",
               [&] { return call.gateway.StopTour(call.camera); });
}

// Builds the steps as CameraTour does, but files them under a name instead of starting them. Their
// speeds are fixed at this moment: kept while the camera is at 40/30, a step without speeds still
// has 40/30 when the tour is started after a change to 60/60. CameraCall has already checked the
// name in rest[1].
HttpResponse TourKeep(const CameraCallArgs& call) {
    const std::string& tour = call.rest[1];
    Body body(call.request, true);
    body.Only({"steps"});
    std::vector<TourStep> steps;
    if (body.ok()) {
        CameraState state;  // its speeds are kept for the steps that name none
        if (Result known = call.gateway.State(call.camera, state); !known.ok())
            return Answer(known);
        steps = TourSteps(body, state);
    }
    if (!body.ok()) return ErrorResponse(400, body.error());
    return Run(call, Command::KeepTour,
               "keep tour " + tour + " of " + std::to_string(steps.size()) + " steps",
               [&] { return call.gateway.KeepTour(call.camera, tour, steps); });
}

HttpResponse TourForget(const CameraCallArgs& call) {
    const std::string& tour = call.rest[1];
    return Run(call, Command::ForgetTour, "forget tour " + tour,
               [&] { return call.gateway.ForgetTour(call.camera, tour); });
}

// The lookup sits inside the run lambda, so it happens only if access.Run calls it, and a missing
// tour becomes the command's failed Result rather than an answer ahead of the verdict. The steps
// are passed from this call's own copy of the state, with the speeds they were kept with.
HttpResponse TourStart(const CameraCallArgs& call) {
    const std::string& tour = call.rest[1];
    return Run(call, Command::Tour, "start tour " + tour, [&] {
        CameraState state;
        if (Result known = call.gateway.State(call.camera, state); !known.ok()) return known;
        const auto kept = state.tours.find(tour);
        if (kept == state.tours.end()) {
            return Result::Fail(Failure::UnknownCamera,
                                call.camera + " keeps no tour of that name");
        }
        return call.gateway.StartTour(call.camera, kept->second);
    });
}

// Compares text with text instead of parsing the segment: for a row numbered 4, "4" matches and
// "04" doesn't, and a very long run of digits can't overflow. The number is part of the path, so
// an unknown one is a 404, answered before the body is read. The message quotes at most 20
// characters of it.
HttpResponse CameraAux(const CameraCallArgs& call) {
    const std::string& number = call.rest[1];
    std::optional<int> aux;
    for (const ptz::AuxSwitch& row : ptz::kAuxSwitches) {
        if (number == std::to_string(row.number)) aux = row.number;
    }
    if (!aux) {
        return ErrorResponse(404, "aux must be " + ptz::AuxSwitchNumbers() + ", not \"" +
                                      number.substr(0, 20) + "\"");
    }
    Body body(call.request, true);
    body.Only({"on"});
    const auto on = body.Bool("on", true);
    if (!body.ok()) return ErrorResponse(400, body.error());
    return Run(call, Command::Aux, "aux " + number + (*on ? " on" : " off"),
               [&] { return call.gateway.SetAux(call.camera, *aux, *on); });
}

// The number comes from call.preset, which CameraCall has parsed from the path. The name is
// required, so *name is read only after the 400 check.
HttpResponse PresetRename(const CameraCallArgs& call) {
    Body body(call.request, true);
    body.Only({"name"});
    const auto name = body.String("name", 64, true);
    if (!body.ok()) return ErrorResponse(400, body.error());
    return Run(call, Command::RenamePreset, "rename preset " + std::to_string(call.preset),
               [&] { return call.gateway.RenamePreset(call.camera, call.preset, *name); });
}

HttpResponse PresetForget(const CameraCallArgs& call) {
    return Run(call, Command::ForgetPreset, "forget preset " + std::to_string(call.preset),
               [&] { return call.gateway.RemovePreset(call.camera, call.preset); });
}

HttpResponse PresetGoto(const CameraCallArgs& call) {
    return Run(call, Command::Goto, "goto preset " + std::to_string(call.preset),
               [&] { return call.gateway.GotoPreset(call.camera, call.preset); });
}

// The name is optional here and goes on as the optional itself, so StorePreset can tell a missing
// name from a given one.
HttpResponse PresetStore(const CameraCallArgs& call) {
    Body body(call.request, false);
    body.Only({"name"});
    const auto name = body.String("name", 64, false);
    if (!body.ok()) return ErrorResponse(400, body.error());
    return Run(call, Command::StorePreset, "store preset " + std::to_string(call.preset),
               [&] { return call.gateway.StorePreset(call.camera, call.preset, name); });
}

// A camera's actions, in the order a path's allowed methods are listed.
struct CameraAction {
    // Segments are parted by slashes and a star stands for the one that varies, such as a tour's
    // name; the empty shape is the camera itself.
    std::string_view shape;  // the segments after the camera's name
    std::string_view method;
    HttpResponse (*handler)(const CameraCallArgs& call);
};
// A path with several methods has a row for each. POST presets/3/goto, for example, reaches
// CameraCall as rest {"presets", "3", "goto"}, which sets call.preset to 3 and then runs
// PresetGoto. A handler that reads call.rest[1] needs a shape with at least two segments.
constexpr std::array kCameraActions = {
    CameraAction{"", "GET", &CameraGet},
    CameraAction{"move", "POST", &CameraMove},
    CameraAction{"relative", "POST", &CameraRelative},
    CameraAction{"stop", "POST", &CameraStop},
    CameraAction{"speed", "PUT", &CameraSpeed},
    CameraAction{"tour", "POST", &CameraTour},
    CameraAction{"tour", "DELETE", &CameraStopTour},
    CameraAction{"tours/*", "PUT", &TourKeep},
    CameraAction{"tours/*", "DELETE", &TourForget},
    CameraAction{"tours/*/start", "POST", &TourStart},
    CameraAction{"aux/*", "POST", &CameraAux},
    CameraAction{"presets/*", "PUT", &PresetRename},
    CameraAction{"presets/*", "DELETE", &PresetForget},
    CameraAction{"presets/*/goto", "POST", &PresetGoto},
    CameraAction{"presets/*/store", "POST", &PresetStore},
    CameraAction{"snapshot", "GET", &CameraSnapshot},
    CameraAction{"stream", "GET", &CameraStream},
};

}  // namespace

// Needs at least three segments, the third being the camera's name. The order of checks decides
// the answer: an unknown camera comes first, then a bad tour name or preset number, and only then
// the method, so a wrong number is a 404 whatever the method.
HttpResponse Api::CameraCall(const HttpRequest& request, const Caller& caller, Segments segments) {
    const std::string& camera = segments[2];
    const Segments rest = segments.subspan(3);
    if (Result known = gateway_.Known(camera); !known.ok()) return Answer(known);
    Caller controller = caller;
    // Callers without a name, or with the shared token's, would all look like one user to the
    // control check. Those that bring a session get a name made from it, so two panels can be told
    // apart as holders.
    if ((caller.user.empty() || caller.user == kTokenUser) && !request.session.empty()) {
        controller.user = PanelController(request.session);
    }
    // call holds references to this function's locals and to the request, so it is good only until
    // the handler returns. A handler whose answer is completed later has to copy what it needs, as
    // CameraSnapshot does with the camera's name.
    CameraCallArgs call{gateway_, access_, pictures_, request, controller, camera, rest};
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
        // The handlers for presets rely on this being set; on other paths it stays 0, which is no
        // valid preset.
        call.preset = *preset;
    }
    const auto match = MatchRoute<CameraAction>(kCameraActions, request.method, rest);
    if (match.row != nullptr) return match.row->handler(call);
    return NoRoute(request, match.allowed);
}

}  // namespace gateway
