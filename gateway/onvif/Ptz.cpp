/*
 * Answers a camera's PTZ requests by turning ONVIF vectors, preset tokens and auxiliary commands
 * into backend calls. HandlePtz picks the handler from kOperations; a handler reads its arguments
 * through helpers that return null or false after setting call.fault, and adds its response
 * element only once the backend has accepted the command. Nothing is kept between calls: positions
 * and presets come from a backend status taken during the request, and target positions become
 * motions with a running time. Ranges are written out in one place and enforced in another, so a
 * change to one has to reach the other.
 */
#include "gateway/onvif/Ptz.h"

#include <algorithm>
#include <iterator>

#include "driver/CommandWords.h"

#include "gateway/TextCheck.h"
#include "gateway/onvif/Security.h"
#include "gateway/site/MovePlan.h"

namespace onvif {
namespace {

// Serves as the node's token and its name, and ties the configuration to the node: GetNode accepts
// this value alone.
constexpr const char* kNodeToken = "ptz_node";
constexpr const char* kPositionSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
// Relative to the present position, with x = 1 standing for 180 degrees; MoveTo does the scaling.
// This is also the space assumed when a translation names none.
constexpr const char* kTranslationSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace";
constexpr const char* kVelocitySpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr const char* kSpeedSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
// x = +-1 brings the picture's right or left edge to its centre.
constexpr const char* kFovSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov";
// Zoom x: position 0 (wide) to 1 (tele), as the camera model has it.
constexpr const char* kZoomPositionSpace =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace";
// The x is added to the current zoom, so it runs from -1 to 1 although a zoom position runs from 0
// to 1.
constexpr const char* kZoomTranslationSpace =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/TranslationGenericSpace";
// ContinuousMove takes just the sign of x from this space: 0.2 and 1.0 both zoom in alike.
constexpr const char* kZoomVelocitySpace =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
constexpr const char* kZoomSpeedSpace =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace";
constexpr const char* kHomeName = "home";

// The aux switches as auxiliary commands, "tt:Wiper|On" and "tt:Wiper|Off"
// for switch 13: the names clients send for what domes commonly wire there.
struct AuxName {
    int aux;
    const char* name;
};
constexpr AuxName kAuxNames[] = {{13, "tt:Wiper"}, {14, "tt:Washer"}, {15, "tt:Light"}};
// The build fails unless this table has the same switch numbers in the same order as
// ptz::kAuxSwitches, so a switch added there needs a name here.
static_assert(std::size(kAuxNames) == std::size(ptz::kAuxSwitches) &&
              std::ranges::equal(kAuxNames, ptz::kAuxSwitches, {}, &AuxName::aux,
                                 &ptz::AuxSwitch::number));

// xs:duration of a limit, from the number that enforces it ("PT10S").
std::string DurationText(int milliseconds) {
    // Dividing by 1000.0 keeps the fraction of a limit that is not a whole number of seconds.
    return "PT" + FormatNumber(milliseconds / 1000.0) + "S";
}

void AddRange(pugi::xml_node parent, const char* name, double min, double max) {
    pugi::xml_node range = parent.append_child(name);
    AddText(range, "tt:Min", FormatNumber(min));
    AddText(range, "tt:Max", FormatNumber(max));
}

// The upper bound is 1 in both axes, and min applies to x alone; a y range is written from -1 to
// 1.
void AddSpace(pugi::xml_node parent, const char* name, const char* uri, bool twoAxes,
              double min = -1.0) {
    pugi::xml_node space = parent.append_child(name);
    AddText(space, "tt:URI", uri);
    AddRange(space, "tt:XRange", min, 1.0);
    if (twoAxes) AddRange(space, "tt:YRange", -1.0, 1.0);
}

// Used for the node and for the configuration options, so both advertise the same spaces. The two
// minimums of 0.0 for speeds and the one for zoom position must agree with the min that SpeedShare
// and ZoomTarget pass to ReadVector. The relative pan/tilt element appears twice because a
// translation may come in either of two spaces.
void AddSpaces(pugi::xml_node parent) {
    AddSpace(parent, "tt:AbsolutePanTiltPositionSpace", kPositionSpace, true);
    AddSpace(parent, "tt:AbsoluteZoomPositionSpace", kZoomPositionSpace, false, 0.0);
    AddSpace(parent, "tt:RelativePanTiltTranslationSpace", kTranslationSpace, true);
    AddSpace(parent, "tt:RelativePanTiltTranslationSpace", kFovSpace, true);
    AddSpace(parent, "tt:RelativeZoomTranslationSpace", kZoomTranslationSpace, false);
    AddSpace(parent, "tt:ContinuousPanTiltVelocitySpace", kVelocitySpace, true);
    AddSpace(parent, "tt:ContinuousZoomVelocitySpace", kZoomVelocitySpace, false);
    AddSpace(parent, "tt:PanTiltSpeedSpace", kSpeedSpace, false, 0.0);
    AddSpace(parent, "tt:ZoomSpeedSpace", kZoomSpeedSpace, false, 0.0);
}

void AddVector(pugi::xml_node parent, const char* name, double x, double y, const char* space) {
    pugi::xml_node vector = parent.append_child(name);
    vector.append_attribute("x") = FormatNumber(x).c_str();
    vector.append_attribute("y") = FormatNumber(y).c_str();
    if (space != nullptr) vector.append_attribute("space") = space;
}

void AddZoom(pugi::xml_node parent, double x, const char* space) {
    pugi::xml_node zoom = parent.append_child("tt:Zoom");
    zoom.append_attribute("x") = FormatNumber(x).c_str();
    zoom.append_attribute("space") = space;
}

void AddNode(pugi::xml_node node) {
    node.append_attribute("token") = kNodeToken;
    node.append_attribute("FixedHomePosition") = false;
    node.append_attribute("GeoMove") = false;
    AddText(node, "tt:Name", kNodeToken);
    AddSpaces(node.append_child("tt:SupportedPTZSpaces"));
    // SetPreset searches for a free number up to this same bound.
    AddText(node, "tt:MaximumNumberOfPresets", Text(kMaxPreset));
    AddText(node, "tt:HomeSupported", "true");
    // Each name is listed with both states, "tt:Wiper|On" and "tt:Wiper|Off" for switch 13;
    // SendAuxiliaryCommand compares against strings built the same way.
    for (const AuxName& aux : kAuxNames) {
        for (const char* state : {"|On", "|Off"}) {
            AddText(node, "tt:AuxiliaryCommands", std::string(aux.name) + state);
        }
    }
}

// A pan/tilt vector's x and y in [-1, 1] (or [0, 1] for a speed) in the one
// space we offer; the attribute may be left out.
struct Vector {
    // An attribute left out stays 0, so a caller that must tell "absent" from "zero" has to look
    // at the node itself, as MoveTo does.
    double x = 0.0;
    double y = 0.0;
};

// Null stands for a foreign space, an axis that is not a number, or one outside min to 1, and
// VectorFault finds out which. With min -1, x="0.5" and no y gives {0.5, 0}, while x="1.2" gives
// null. The same min holds for both axes.
std::optional<Vector> ReadVector(const pugi::xml_node& node, const char* space, double min) {
    // For a missing attribute pugixml returns an empty string, not null, so the first character
    // can be read without a check.
    const char* given = node.attribute("space").value();
    if (*given != '\0' && std::string_view(given) != space) return std::nullopt;
    Vector vector;
    for (auto [name, value] : {std::pair{"x", &vector.x}, std::pair{"y", &vector.y}}) {
        const pugi::xml_attribute attribute = node.attribute(name);
        if (!attribute) continue;
        const std::optional<double> parsed = ParseDouble(attribute.value());
        if (!parsed || *parsed < min || *parsed > 1.0) return std::nullopt;
        *value = *parsed;
    }
    return vector;
}

// Keeps what follows the last slash. Without a slash rfind gives npos, which wraps to 0 when 1 is
// added, so the whole string is returned.
std::string SpaceName(const std::string& space) { return space.substr(space.rfind('/') + 1); }

// Why ReadVector refused a vector, as a fault that names it (`what`); other:
// a second space the call takes, named in the refusal of any third.
Fault VectorFault(const pugi::xml_node& node, const char* space, double min, const char* subcode,
                  const std::string& what, const char* other = nullptr) {
    // Repeats ReadVector's tests in the same order, so the reason given is the one that caused the
    // refusal. A test added there needs its counterpart here, or the client gets just the general
    // text at the end.
    const std::string given = node.attribute("space").value();
    const std::string spaceName = SpaceName(space);
    if (!given.empty() && given != space) {
        const std::string supported =
            other == nullptr ? "only " + spaceName + " is supported"
                             : "only " + spaceName + " and " + SpaceName(other) + " are supported";
        return InvalidArg(subcode, what + " in space " + given + ": " + supported);
    }
    for (const char* axis : {"x", "y"}) {
        const pugi::xml_attribute attribute = node.attribute(axis);
        if (!attribute) continue;
        const std::optional<double> value = ParseDouble(attribute.value());
        if (!value) return InvalidArg(subcode, what + " " + axis + " is not a number");
        if (*value < min || *value > 1.0) {
            // For a continuous move with x="1.5" this reads "velocity x 1.5 is outside -1 to 1 of
            // VelocityGenericSpace".
            std::string reason = what;
            reason += " " + std::string(axis) + " " + FormatNumber(*value) + " is outside " +
                      FormatNumber(min) + " to 1 of " + spaceName;
            return InvalidArg(subcode, reason);
        }
    }
    return InvalidArg(subcode, what + " is outside " + spaceName);
}

// What the gateway answered; false, with the fault set, when it refused.
bool Checked(OperationCall& call, const BackendResult& result) {
    using Refusal = BackendResult::Refusal;
    // Held and Forbidden become sender faults, since the caller's standing is the obstacle;
    // whatever else went wrong is reported as the receiver's.
    if (result.ok) return true;
    if (result.refusal == Refusal::Held) {
        // The client's to wait for: its VMS shows who has the camera.
        call.fault = SenderFault("ter:OperationProhibited", "", result.error);
    } else if (result.refusal == Refusal::Forbidden) {
        call.fault = SenderFault("ter:NotAuthorized", "", result.error);
    } else {
        call.fault = ReceiverFault("ter:Action", "", "the camera did not take it: " + result.error);
    }
    return false;
}

// The camera's status; null, with the fault set, when the gateway has none.
std::optional<CameraStatus> CurrentStatus(OperationCall& call) {
    // A handler takes this once and passes it on, so that all its decisions rest on the same
    // position and preset list.
    std::optional<CameraStatus> current = call.backend.Status(call.camera.name);
    if (!current) call.fault = ReceiverFault("ter:Action", "", "the camera is not known");
    return current;
}

// The share of the top speed the call asks for, the default without a
// Speed; null, with the fault set, outside the speed space.
std::optional<double> SpeedShare(OperationCall& call) {
    const pugi::xml_node panTilt =
        Child(Child(call.operation(), "Speed", ns::kPtz), "PanTilt", ns::kSchema);
    // A Speed element that has no PanTilt part also gets the default.
    if (!panTilt) return kDefaultSpeedShare;
    const std::optional<Vector> speed = ReadVector(panTilt, kSpeedSpace, 0.0);
    if (!speed) {
        call.fault = VectorFault(panTilt, kSpeedSpace, 0.0, "ter:InvalidSpeed", "speed");
        return std::nullopt;
    }
    // One number for both axes: the space has one range; x wins.
    return panTilt.attribute("x") ? speed->x : speed->y;
}

// The presets as GetPresets lists them: the named ones and the home,
// always there so that a client calling a preset named "home" finds it;
// without one stored it is the model's origin.
std::map<int, std::string> ListedPresets(const CameraStatus& current) {
    // Works on a copy, and indexing it adds the home when it is missing. The status itself is
    // unchanged, so callers can still ask current.presets whether a listed preset is really
    // stored.
    std::map<int, std::string> listed = current.presets;
    std::string& home = listed[kHomePreset];
    if (home.empty()) home = kHomeName;  // also a home stored without a name
    return listed;
}

// The listed preset the call's PresetToken names; null, with the fault
// set, for none.
std::optional<int> ListedPreset(OperationCall& call, const CameraStatus& current) {
    // The token is the preset's number as text, the way GetPresets writes it. A missing or
    // non-numeric token is refused like an unknown one, and the home passes even when it is not
    // stored.
    const std::optional<int> number = ParseInt(call.Arg("PresetToken", ns::kPtz));
    if (!number || !ListedPresets(current).contains(*number)) {
        call.fault = InvalidArg("ter:NoToken", "no such preset");
        return std::nullopt;
    }
    return number;
}

bool RunPlan(OperationCall& call, const TimedMove& plan) {
    // A plan with no running time means the camera is already where it should be, so a move still
    // under way is stopped rather than left to carry it off. A caller that wants no command at all
    // in that case has to test durationMs first.
    if (plan.durationMs == 0)
        return Checked(call, call.backend.Stop(call.caller, call.camera.name));
    return Checked(
        call, call.backend.TimedMove(call.caller, call.camera.name, plan.motion, plan.durationMs));
}

// The pan and tilt are differences in degrees from the present position, not targets.
bool MoveBy(OperationCall& call, double pan, double tilt, double share) {
    return RunPlan(call, PlanMove(pan, tilt, share, call.camera.degreesPerSecondPerStep));
}

// The Zoom child of the operation's child named under, or null.
pugi::xml_node ZoomOf(OperationCall& call, const char* under) {
    return Child(Child(call.operation(), under, ns::kPtz), "Zoom", ns::kSchema);
}

void GetServiceCapabilities(OperationCall& call) {
    pugi::xml_node capabilities =
        call.reply.Add("tptz:GetServiceCapabilitiesResponse").append_child("tptz:Capabilities");
    capabilities.append_attribute("MoveStatus") = true;
    capabilities.append_attribute("StatusPosition") = true;
}

void GetNodes(OperationCall& call) {
    AddNode(call.reply.Add("tptz:GetNodesResponse").append_child("tptz:PTZNode"));
}

void GetNode(OperationCall& call) {
    if (call.Arg("NodeToken", ns::kPtz) != kNodeToken) {
        call.fault = InvalidArg("ter:NoEntity", "no such node");
        return;
    }
    AddNode(call.reply.Add("tptz:GetNodeResponse").append_child("tptz:PTZNode"));
}

void GetConfigurations(OperationCall& call) {
    AddPtzConfiguration(call.reply.Add("tptz:GetConfigurationsResponse"), "tptz:PTZConfiguration");
}

// Whether the call's token (under tokenName) names the one configuration;
// false with the fault set.
bool KnownConfiguration(OperationCall& call, const char* tokenName) {
    // The name of the token element is a parameter because the operations differ: GetConfiguration
    // sends PTZConfigurationToken, GetConfigurationOptions sends ConfigurationToken.
    if (call.Arg(tokenName, ns::kPtz) == kPtzConfigurationToken) return true;
    call.fault = InvalidArg("ter:NoConfig", "no such configuration");
    return false;
}

void GetConfiguration(OperationCall& call) {
    if (!KnownConfiguration(call, "PTZConfigurationToken")) return;
    AddPtzConfiguration(call.reply.Add("tptz:GetConfigurationResponse"), "tptz:PTZConfiguration");
}

void GetConfigurationOptions(OperationCall& call) {
    if (!KnownConfiguration(call, "ConfigurationToken")) return;
    pugi::xml_node options = call.reply.Add("tptz:GetConfigurationOptionsResponse")
                                 .append_child("tptz:PTZConfigurationOptions");
    AddSpaces(options.append_child("tt:Spaces"));
    pugi::xml_node timeout = options.append_child("tt:PTZTimeout");
    // These are the bounds ContinuousMove clamps a Timeout to.
    AddText(timeout, "tt:Min", DurationText(kMinTimeoutMs));
    AddText(timeout, "tt:Max", DurationText(ptz::kMaxMoveMs));
}

void GetPresets(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    pugi::xml_node presets = call.reply.Add("tptz:GetPresetsResponse");
    for (const auto& [number, presetName] : ListedPresets(*current)) {
        pugi::xml_node preset = presets.append_child("tptz:Preset");
        preset.append_attribute("token") = Text(number).c_str();
        AddText(preset, "tt:Name", presetName);
        // Only where the model saw the preset stored (a home not stored, or
        // removed, is the origin it goes to); a name from the configuration
        // alone has no known position.
        const auto position = current->presetPositions.find(number);
        std::optional<PanTilt> at;
        // A listed preset that is not stored can only be the home, the one entry ListedPresets
        // adds by itself; PanTilt{} is the origin CallPreset would move to.
        if (!current->presets.contains(number)) {
            at = PanTilt{};
        } else if (position != current->presetPositions.end()) {
            at = position->second;
        }
        if (at) {
            AddVector(preset.append_child("tt:PTZPosition"), "tt:PanTilt", PanToX(at->pan),
                      TiltToY(at->tilt), kPositionSpace);
        }
    }
}

// Chooses the number, then checks the name, and stores last, so a refused request leaves the
// presets as they were. The reply carries the number as the token for later calls.
void SetPreset(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    const std::string token = call.Arg("PresetToken", ns::kPtz);
    std::string presetName = call.Arg("PresetName", ns::kPtz);
    const std::map<int, std::string> listed = ListedPresets(*current);
    std::optional<int> number;
    // A token means an existing preset is to be overwritten, so it must be one that GetPresets
    // lists; without a token a new number is looked for.
    if (!token.empty()) {
        number = ListedPreset(call, *current);
        if (!number) return;
    } else {
        // Takes the lowest number not stored: with 1, 2 and 4 in use it is 3.
        for (int free = 1; free <= kMaxPreset && !number; ++free) {
            if (!current->presets.contains(free)) number = free;
        }
        if (!number) {
            call.fault =
                ReceiverFault("ter:Action", "ter:TooManyPresets", "all presets are in use");
            return;
        }
    }
    // The preset's own entry is left out, so it can be stored again under the name it has. The
    // list includes the home, so its shown name is taken as well, even when no home is stored.
    for (const auto& [other, otherName] : listed) {
        if (other != *number && !presetName.empty() && otherName == presetName) {
            call.fault = InvalidArg("ter:PresetExist", "a preset has this name");
            return;
        }
    }
    // The limit counts bytes, not characters: 64 pass and 65 do not, and a UTF-8 name with accents
    // reaches it sooner.
    if (presetName.size() > 64) {
        call.fault = InvalidArg("ter:InvalidPresetName", "name too long");
        return;
    }
    if (const auto problem = gateway::NameProblem(presetName)) {
        call.fault = InvalidArg("ter:InvalidPresetName", "the name " + *problem);
        return;
    }
    // A nameless home keeps the name it is listed under; another number gets one made from it,
    // such as "Preset 3".
    if (presetName.empty()) {
        presetName = *number == kHomePreset ? listed.at(kHomePreset) : "Preset " + Text(*number);
    }
    if (!Checked(call,
                 call.backend.StorePreset(call.caller, call.camera.name, *number, presetName)))
        return;
    AddText(call.reply.Add("tptz:SetPresetResponse"), "tptz:PresetToken", Text(*number));
}

// Calls the stored preset, or for a home never stored moves to the
// model's origin; false with the fault set.
bool CallPreset(OperationCall& call, const CameraStatus& current, int number) {
    // The speed is checked before the choice below, so a wrong Speed is refused even for a stored
    // preset, whose call does not carry a speed.
    const std::optional<double> share = SpeedShare(call);
    if (!share) return false;
    if (current.presets.contains(number)) {
        return Checked(call, call.backend.GotoPreset(call.caller, call.camera.name, number));
    }
    // Only an unstored home gets here. The origin is pan 0 and tilt 0, so the tilt still to go is
    // the present one negated: from -10 degrees it is +10.
    return MoveBy(call, ShortestPan(current.pan, 0.0), -current.tilt, *share);
}

void GotoPreset(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    const std::optional<int> number = ListedPreset(call, *current);
    // Both conditions have set the fault already when they fail, so returning without a response
    // is enough.
    if (!number || !CallPreset(call, *current, *number)) return;
    call.reply.Add("tptz:GotoPresetResponse");
}

void RemovePreset(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    // After a stored home is removed GetPresets still lists one, now standing for the origin.
    const std::optional<int> number = ListedPreset(call, *current);
    // A home never stored has nothing to forget.
    if (!number ||
        (current->presets.contains(*number) &&
         !Checked(call, call.backend.RemovePreset(call.caller, call.camera.name, *number))))
        return;
    call.reply.Add("tptz:RemovePresetResponse");
}

void SetHomePosition(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    // The lookup cannot fail because ListedPresets puts a home in its result. Passing on the
    // listed name means that moving the home does not rename it.
    const std::string name = ListedPresets(*current).at(kHomePreset);
    if (!Checked(call, call.backend.StorePreset(call.caller, call.camera.name, kHomePreset, name)))
        return;
    call.reply.Add("tptz:SetHomePositionResponse");
}

void GotoHomePosition(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    // No token is read here, and CallPreset copes with a home that is not stored.
    if (!current || !CallPreset(call, *current, kHomePreset)) return;
    call.reply.Add("tptz:GotoHomePositionResponse");
}

void ContinuousMove(OperationCall& call) {
    const pugi::xml_node operation = call.operation();
    const pugi::xml_node panTilt =
        Child(Child(operation, "Velocity", ns::kPtz), "PanTilt", ns::kSchema);
    // Starts as a zero vector, not null: a request without PanTilt, such as a pure zoom, is valid,
    // and null is kept for a vector that was refused.
    std::optional<Vector> velocity = Vector{};
    if (panTilt) velocity = ReadVector(panTilt, kVelocitySpace, -1.0);
    if (!velocity) {
        call.fault = VectorFault(panTilt, kVelocitySpace, -1.0, "ter:InvalidVelocity", "velocity");
        return;
    }
    long long timeoutMs = kDefaultTimeoutMs;
    const pugi::xml_node timeout = Child(operation, "Timeout", ns::kPtz);
    if (timeout) {
        const std::optional<long long> parsed = ParseDuration(timeout.child_value());
        if (!parsed) {
            call.fault = InvalidArg("ter:TimeoutNotSupported", "Timeout is not an xs:duration");
            return;
        }
        // A duration out of bounds is shortened or lengthened, not refused. The clamp also brings
        // the value into the range of an int, which the cast in the Move call needs.
        timeoutMs = std::clamp(*parsed, static_cast<long long>(kMinTimeoutMs),
                               static_cast<long long>(ptz::kMaxMoveMs));
    }
    const pugi::xml_node zoom = ZoomOf(call, "Velocity");
    const std::optional<Vector> zoomVelocity =
        zoom ? ReadVector(zoom, kZoomVelocitySpace, -1.0) : Vector{};
    if (!zoomVelocity) {
        call.fault = InvalidArg("ter:InvalidVelocity", "zoom outside VelocityGenericSpace");
        return;
    }
    // This is empty when the velocity calls for no pan or tilt, and then the zoom gets its turn.
    std::optional<Motion> motion = VelocityToMotion(velocity->x, velocity->y);
    // One code per frame: a pan or tilt goes before a zoom asked at once.
    if (!motion && zoomVelocity->x != 0.0) motion = Motion{.zoom = zoomVelocity->x > 0 ? 1 : -1};
    // With neither pan, tilt nor zoom asked for, the request is a stop: a velocity of zero ends
    // the running move.
    const BackendResult result = motion ? call.backend.Move(call.caller, call.camera.name, *motion,
                                                            static_cast<int>(timeoutMs))
                                        : call.backend.Stop(call.caller, call.camera.name);
    if (!Checked(call, result)) return;
    call.reply.Add("tptz:ContinuousMoveResponse");
}

void Stop(OperationCall& call) {
    // One move runs at a time: stop it when it is of an axis named.
    const bool panTilt = call.Arg("PanTilt", ns::kPtz) != "false";
    const bool zoom = call.Arg("Zoom", ns::kPtz) != "false";
    // When both axes are named the stop goes out without asking for the status, so it does not
    // depend on the camera's state being known.
    bool stop = panTilt && zoom;
    if (!stop) {
        const std::optional<CameraStatus> current = CurrentStatus(call);
        if (!current) return;
        // Example: PanTilt is "false" and Zoom "true" while the camera pans. It is not zooming, so
        // stop takes panTilt's value, false; the pan goes on and the client still gets a normal
        // response.
        stop = current->zooming ? zoom : panTilt;
    }
    if (stop && !Checked(call, call.backend.Stop(call.caller, call.camera.name))) return;
    call.reply.Add("tptz:StopResponse");
}

// The zoom a move's Zoom part asks for, the current one without it; null,
// with the fault set, outside its space.
std::optional<double> ZoomTarget(OperationCall& call, bool relative, double zoom) {
    const pugi::xml_node node = ZoomOf(call, relative ? "Translation" : "Position");
    // A Zoom part without x asks for nothing, so the target is the present zoom.
    if (!node || !node.attribute("x")) return zoom;
    const std::optional<Vector> vector =
        ReadVector(node, relative ? kZoomTranslationSpace : kZoomPositionSpace, relative ? -1 : 0);
    if (!vector) {
        call.fault = relative ? InvalidArg("ter:InvalidTranslation", "zoom outside its space")
                              : InvalidArg("ter:InvalidPosition", "zoom outside its space");
        return std::nullopt;
    }
    // The result is a target position, not a difference. A sum beyond the end is cut off there:
    // zoom 0.8 with a translation of 0.5 gives 1.0.
    return std::clamp(relative ? zoom + vector->x : vector->x, 0.0, 1.0);
}

// A relative move by a translation, or an absolute one to a position. The
// module sends one code a frame: a zoom part runs after the pan and tilt.
void MoveTo(OperationCall& call, bool relative) {
    const pugi::xml_node panTilt =
        Child(Child(call.operation(), relative ? "Translation" : "Position", ns::kPtz), "PanTilt",
              ns::kSchema);
    const char* response = relative ? "tptz:RelativeMoveResponse" : "tptz:AbsoluteMoveResponse";
    // Speed, status, zoom and vector are all checked before the first command that includes a pan
    // or tilt, so a wrong part does not leave half a move running.
    const std::optional<double> share = SpeedShare(call);
    if (!share) return;
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    const std::optional<double> zoom = ZoomTarget(call, relative, current->zoom);
    if (!zoom) return;
    const TimedMove zooming = PlanZoom(current->zoom, *zoom, call.camera.lens);
    // With just a zoom part, or no part at all, a plan of zero length sends nothing and still
    // succeeds. RunPlan would turn it into a Stop, hence the test before it.
    if (!panTilt) {
        if (zooming.durationMs != 0 && !RunPlan(call, zooming)) return;
        call.reply.Add(response);
        return;
    }
    // Only the field-of-view space has to be named; an empty attribute falls through to the
    // generic translation space.
    const bool fov = relative && std::string_view(panTilt.attribute("space").value()) == kFovSpace;
    const std::optional<Vector> vector = ReadVector(
        panTilt, relative ? (fov ? kFovSpace : kTranslationSpace) : kPositionSpace, -1.0);
    if (!vector) {
        call.fault =
            relative
                ? VectorFault(panTilt, fov ? kFovSpace : kTranslationSpace, -1.0,
                              "ter:InvalidTranslation", "translation", fov ? nullptr : kFovSpace)
                : VectorFault(panTilt, kPositionSpace, -1.0, "ter:InvalidPosition", "position");
        return;
    }
    double pan = 0.0;
    double tilt = 0.0;
    if (relative) {
        // How many degrees the edge of the picture is away depends on the zoom, so the
        // field-of-view form needs the lens and the present zoom. The generic form is fixed: x =
        // 0.5 is 90 degrees.
        const Turn turn = fov ? FovToDegrees(vector->x, vector->y, call.camera.lens, current->zoom)
                              : Turn{vector->x * 180.0, YToTilt(vector->y)};
        pan = turn.pan;
        // The target is limited to straight up or down and turned back into a difference: from 80
        // degrees a turn of 30 becomes 10.
        tilt = std::clamp(current->tilt + turn.tilt, -90.0, 90.0) - current->tilt;
        if (!panTilt.attribute("x")) pan = 0.0;
        if (!panTilt.attribute("y")) tilt = 0.0;
    } else {
        // A missing axis must give a difference of 0 here. Read as position 0 it would send the
        // camera to the middle of that axis.
        pan = panTilt.attribute("x") ? ShortestPan(current->pan, XToPan(vector->x)) : 0.0;
        tilt = panTilt.attribute("y") ? YToTilt(vector->y) - current->tilt : 0.0;
    }
    // When both plans have a running time they go to the backend in one call, the turn first. With
    // one, that one runs; with neither, RunPlan receives the empty zoom plan and stops the camera.
    const TimedMove turning = PlanMove(pan, tilt, *share, call.camera.degreesPerSecondPerStep);
    if (turning.durationMs != 0 && zooming.durationMs != 0) {
        if (!Checked(call, call.backend.TimedMoves(call.caller, call.camera.name, turning.motion,
                                                   turning.durationMs, zooming.motion,
                                                   zooming.durationMs)))
            return;
    } else if (!RunPlan(call, turning.durationMs != 0 ? turning : zooming)) {
        return;
    }
    call.reply.Add(response);
}

void RelativeMove(OperationCall& call) { MoveTo(call, true); }
void AbsoluteMove(OperationCall& call) { MoveTo(call, false); }

void GetStatus(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    pugi::xml_node ptzStatus =
        call.reply.Add("tptz:GetStatusResponse").append_child("tptz:PTZStatus");
    pugi::xml_node position = ptzStatus.append_child("tt:Position");
    AddVector(position, "tt:PanTilt", PanToX(current->pan), TiltToY(current->tilt), kPositionSpace);
    AddZoom(position, current->zoom, kZoomPositionSpace);
    pugi::xml_node moveStatus = ptzStatus.append_child("tt:MoveStatus");
    // One move runs at a time, and moving may be set during a zoom too, so pan and tilt count as
    // moving only when the camera is not zooming.
    AddText(moveStatus, "tt:PanTilt", current->moving && !current->zooming ? "MOVING" : "IDLE");
    AddText(moveStatus, "tt:Zoom", current->zooming ? "MOVING" : "IDLE");
    AddText(ptzStatus, "tt:UtcTime", FormatDateTime(call.now));
}

void SendAuxiliaryCommand(OperationCall& call) {
    const std::string command = call.Arg("AuxiliaryData", ns::kPtz);
    for (const AuxName& aux : kAuxNames) {
        for (const bool on : {true, false}) {
            // The whole string must match, including case: "tt:Light|Off" switches number 15 off.
            // The accepted command is echoed in the response.
            if (command != std::string(aux.name) + (on ? "|On" : "|Off")) continue;
            if (!Checked(call, call.backend.SetAux(call.caller, call.camera.name, aux.aux, on)))
                return;
            AddText(call.reply.Add("tptz:SendAuxiliaryCommandResponse"), "tptz:AuxiliaryResponse",
                    command);
            return;
        }
    }
    call.fault = InvalidArg("ter:AuxiliaryDataNotSupported",
                            "no such auxiliary command (GetNode lists them)");
}

// Rows marked true act on the profile. Perform refuses them unless the request names
// kProfileToken, and the handlers do not check it again, so a new row of that kind must set the
// flag.
constexpr OperationRow kOperations[] = {
    {"GetServiceCapabilities", false, GetServiceCapabilities},
    {"GetNodes", false, GetNodes},
    {"GetNode", false, GetNode},
    {"GetConfigurations", false, GetConfigurations},
    {"GetConfiguration", false, GetConfiguration},
    {"GetConfigurationOptions", false, GetConfigurationOptions},
    {"GetPresets", true, GetPresets},
    {"SetPreset", true, SetPreset},
    {"GotoPreset", true, GotoPreset},
    {"RemovePreset", true, RemovePreset},
    {"SetHomePosition", true, SetHomePosition},
    {"GotoHomePosition", true, GotoHomePosition},
    {"ContinuousMove", true, ContinuousMove},
    {"Stop", true, Stop},
    {"RelativeMove", true, RelativeMove},
    {"AbsoluteMove", true, AbsoluteMove},
    {"GetStatus", true, GetStatus},
    {"SendAuxiliaryCommand", true, SendAuxiliaryCommand},
};

}  // namespace

bool HandlePtz(OperationCall& call) { return Perform(kOperations, call); }

// The element's name comes from the caller, so the same content can stand in responses that call
// it differently.
void AddPtzConfiguration(pugi::xml_node parent, const char* name) {
    pugi::xml_node configuration = parent.append_child(name);
    configuration.append_attribute("token") = kPtzConfigurationToken;
    AddText(configuration, "tt:Name", kPtzConfigurationToken);
    AddText(configuration, "tt:UseCount", "1");
    AddText(configuration, "tt:NodeToken", kNodeToken);
    // The ONVIF schema itself spells this element "PantTilt"; with the spelling put right, clients
    // would not recognise it.
    AddText(configuration, "tt:DefaultAbsolutePantTiltPositionSpace", kPositionSpace);
    AddText(configuration, "tt:DefaultAbsoluteZoomPositionSpace", kZoomPositionSpace);
    AddText(configuration, "tt:DefaultRelativePanTiltTranslationSpace", kTranslationSpace);
    AddText(configuration, "tt:DefaultRelativeZoomTranslationSpace", kZoomTranslationSpace);
    AddText(configuration, "tt:DefaultContinuousPanTiltVelocitySpace", kVelocitySpace);
    AddText(configuration, "tt:DefaultContinuousZoomVelocitySpace", kZoomVelocitySpace);
    pugi::xml_node speed = configuration.append_child("tt:DefaultPTZSpeed");
    // The speed and timeout written here are the constants SpeedShare and ContinuousMove fall back
    // on when a request leaves them out.
    AddVector(speed, "tt:PanTilt", kDefaultSpeedShare, kDefaultSpeedShare, kSpeedSpace);
    AddZoom(speed, kDefaultSpeedShare, kZoomSpeedSpace);
    AddText(configuration, "tt:DefaultPTZTimeout", DurationText(kDefaultTimeoutMs));
    // The limits equal the full ranges of the position spaces, so the configuration narrows
    // nothing.
    pugi::xml_node limits = configuration.append_child("tt:PanTiltLimits").append_child("tt:Range");
    AddText(limits, "tt:URI", kPositionSpace);
    AddRange(limits, "tt:XRange", -1.0, 1.0);
    AddRange(limits, "tt:YRange", -1.0, 1.0);
    pugi::xml_node zoomLimits =
        configuration.append_child("tt:ZoomLimits").append_child("tt:Range");
    AddText(zoomLimits, "tt:URI", kZoomPositionSpace);
    AddRange(zoomLimits, "tt:XRange", 0.0, 1.0);
}

}  // namespace onvif
