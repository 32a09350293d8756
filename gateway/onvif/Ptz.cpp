#include "gateway/onvif/Ptz.h"

#include <algorithm>

#include "gateway/TextCheck.h"
#include "gateway/onvif/MovePlan.h"
#include "gateway/onvif/Security.h"

namespace onvif {
namespace {

constexpr const char* kNodeToken = "ptz_node";
constexpr const char* kPositionSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
constexpr const char* kTranslationSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace";
constexpr const char* kVelocitySpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr const char* kSpeedSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
constexpr double kDefaultSpeedShare = 0.5;

// xs:duration of a limit, from the number that enforces it ("PT10S").
std::string DurationText(int milliseconds) {
    return "PT" + FormatNumber(milliseconds / 1000.0) + "S";
}

void AddRange(pugi::xml_node parent, const char* name, double min, double max) {
    pugi::xml_node range = parent.append_child(name);
    AddText(range, "tt:Min", FormatNumber(min));
    AddText(range, "tt:Max", FormatNumber(max));
}

void AddSpace(pugi::xml_node parent, const char* name, const char* uri, bool twoAxes,
              double min = -1.0) {
    pugi::xml_node space = parent.append_child(name);
    AddText(space, "tt:URI", uri);
    AddRange(space, "tt:XRange", min, 1.0);
    if (twoAxes) AddRange(space, "tt:YRange", -1.0, 1.0);
}

void AddSpaces(pugi::xml_node parent) {
    AddSpace(parent, "tt:AbsolutePanTiltPositionSpace", kPositionSpace, true);
    AddSpace(parent, "tt:RelativePanTiltTranslationSpace", kTranslationSpace, true);
    AddSpace(parent, "tt:ContinuousPanTiltVelocitySpace", kVelocitySpace, true);
    AddSpace(parent, "tt:PanTiltSpeedSpace", kSpeedSpace, false, 0.0);
}

void AddVector(pugi::xml_node parent, const char* name, double x, double y, const char* space) {
    pugi::xml_node vector = parent.append_child(name);
    vector.append_attribute("x") = FormatNumber(x).c_str();
    vector.append_attribute("y") = FormatNumber(y).c_str();
    if (space != nullptr) vector.append_attribute("space") = space;
}

void AddNode(pugi::xml_node node) {
    node.append_attribute("token") = kNodeToken;
    node.append_attribute("FixedHomePosition") = false;
    node.append_attribute("GeoMove") = false;
    AddText(node, "tt:Name", kNodeToken);
    AddSpaces(node.append_child("tt:SupportedPTZSpaces"));
    AddText(node, "tt:MaximumNumberOfPresets", Text(kMaxPreset));
    AddText(node, "tt:HomeSupported", "true");
}

// A pan/tilt vector's x and y in [-1, 1] (or [0, 1] for a speed) in the one
// space we offer; the attribute may be left out.
struct Vector {
    double x = 0.0;
    double y = 0.0;
};

std::optional<Vector> ReadVector(const pugi::xml_node& node, const char* space, double min) {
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

// What the gateway answered; false, with the fault set, when it refused.
bool Checked(OperationCall& call, const BackendResult& result) {
    if (!result.ok) {
        call.fault = ReceiverFault("ter:Action", "", "the camera did not take it: " + result.error);
    }
    return result.ok;
}

// The camera's status; null, with the fault set, when the gateway has none.
std::optional<CameraStatus> CurrentStatus(OperationCall& call) {
    std::optional<CameraStatus> current = call.backend.Status(call.camera.name);
    if (!current) call.fault = ReceiverFault("ter:Action", "", "the camera is not known");
    return current;
}

// The share of the top speed the call asks for, the default without a
// Speed; null, with the fault set, outside the speed space.
std::optional<double> SpeedShare(OperationCall& call) {
    const pugi::xml_node panTilt =
        Child(Child(call.operation(), "Speed", ns::kPtz), "PanTilt", ns::kSchema);
    if (!panTilt) return kDefaultSpeedShare;
    const std::optional<Vector> speed = ReadVector(panTilt, kSpeedSpace, 0.0);
    if (!speed) {
        call.fault = InvalidArg("ter:InvalidSpeed", "speed outside GenericSpeedSpace");
        return std::nullopt;
    }
    // One number for both axes: the space has one range; x wins.
    return panTilt.attribute("x") ? speed->x : speed->y;
}

std::optional<int> PresetNumber(const std::string& token) {
    const std::optional<int> number = ParseInt(token);
    if (!number || *number < 1 || *number > kMaxPreset) return std::nullopt;
    return number;
}

// The stored preset the call's PresetToken names; null, with the fault set,
// for none.
std::optional<int> StoredPreset(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return std::nullopt;
    const std::optional<int> number = PresetNumber(call.Arg("PresetToken", ns::kPtz));
    if (!number || !current->presets.contains(*number)) {
        call.fault = InvalidArg("ter:NoToken", "no such preset");
        return std::nullopt;
    }
    return number;
}

bool MoveBy(OperationCall& call, double pan, double tilt, double share) {
    const TimedMove plan = PlanMove(pan, tilt, share, call.camera.degreesPerSecondPerStep);
    if (plan.durationMs == 0)
        return Checked(call, call.backend.Stop(call.caller, call.camera.name));
    return Checked(
        call, call.backend.TimedMove(call.caller, call.camera.name, plan.motion, plan.durationMs));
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
    AddText(timeout, "tt:Min", DurationText(kMinTimeoutMs));
    AddText(timeout, "tt:Max", DurationText(ptz::kMaxMoveMs));
}

void GetPresets(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    pugi::xml_node presets = call.reply.Add("tptz:GetPresetsResponse");
    for (const auto& [number, presetName] : current->presets) {
        if (number == kHomePreset) continue;
        pugi::xml_node preset = presets.append_child("tptz:Preset");
        preset.append_attribute("token") = Text(number).c_str();
        AddText(preset, "tt:Name", presetName);
        // Only where the model saw the preset stored; a name from the
        // configuration alone has no known position.
        const auto position = current->presetPositions.find(number);
        if (position != current->presetPositions.end()) {
            AddVector(preset.append_child("tt:PTZPosition"), "tt:PanTilt",
                      PanToX(position->second.pan), TiltToY(position->second.tilt), kPositionSpace);
        }
    }
}

void SetPreset(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    const std::string token = call.Arg("PresetToken", ns::kPtz);
    std::string presetName = call.Arg("PresetName", ns::kPtz);
    std::optional<int> number;
    if (!token.empty()) {
        number = PresetNumber(token);
        if (!number || !current->presets.contains(*number)) {
            call.fault = InvalidArg("ter:NoToken", "no such preset");
            return;
        }
    } else {
        for (int free = 1; free <= kMaxPreset && !number; ++free) {
            if (!current->presets.contains(free)) number = free;
        }
        if (!number) {
            call.fault =
                ReceiverFault("ter:Action", "ter:TooManyPresets", "all presets are in use");
            return;
        }
    }
    for (const auto& [other, otherName] : current->presets) {
        if (other != *number && !presetName.empty() && otherName == presetName) {
            call.fault = InvalidArg("ter:PresetExist", "a preset has this name");
            return;
        }
    }
    if (presetName.size() > 64) {
        call.fault = InvalidArg("ter:InvalidPresetName", "name too long");
        return;
    }
    if (const auto problem = gateway::NameProblem(presetName)) {
        call.fault = InvalidArg("ter:InvalidPresetName", "the name " + *problem);
        return;
    }
    if (presetName.empty()) presetName = "Preset " + Text(*number);
    if (!Checked(call,
                 call.backend.StorePreset(call.caller, call.camera.name, *number, presetName)))
        return;
    AddText(call.reply.Add("tptz:SetPresetResponse"), "tptz:PresetToken", Text(*number));
}

void GotoPreset(OperationCall& call) {
    const std::optional<int> number = StoredPreset(call);
    if (!number || !Checked(call, call.backend.GotoPreset(call.caller, call.camera.name, *number)))
        return;
    call.reply.Add("tptz:GotoPresetResponse");
}

void RemovePreset(OperationCall& call) {
    const std::optional<int> number = StoredPreset(call);
    if (!number ||
        !Checked(call, call.backend.RemovePreset(call.caller, call.camera.name, *number)))
        return;
    call.reply.Add("tptz:RemovePresetResponse");
}

void SetHomePosition(OperationCall& call) {
    if (!Checked(call,
                 call.backend.StorePreset(call.caller, call.camera.name, kHomePreset, "home")))
        return;
    call.reply.Add("tptz:SetHomePositionResponse");
}

void GotoHomePosition(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    const std::optional<double> share = SpeedShare(call);
    if (!share) return;
    if (current->presets.contains(kHomePreset)) {
        if (!Checked(call, call.backend.GotoPreset(call.caller, call.camera.name, kHomePreset)))
            return;
    } else if (!MoveBy(call, ShortestPan(current->pan, 0.0), -current->tilt, *share)) {
        return;  // no home stored: the model's origin
    }
    call.reply.Add("tptz:GotoHomePositionResponse");
}

void ContinuousMove(OperationCall& call) {
    const pugi::xml_node operation = call.operation();
    const pugi::xml_node panTilt =
        Child(Child(operation, "Velocity", ns::kPtz), "PanTilt", ns::kSchema);
    std::optional<Vector> velocity = Vector{};
    if (panTilt) velocity = ReadVector(panTilt, kVelocitySpace, -1.0);
    if (!velocity) {
        call.fault = InvalidArg("ter:InvalidVelocity", "velocity outside VelocityGenericSpace");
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
        timeoutMs = std::clamp(*parsed, static_cast<long long>(kMinTimeoutMs),
                               static_cast<long long>(ptz::kMaxMoveMs));
    }
    const std::optional<Motion> motion = VelocityToMotion(velocity->x, velocity->y);
    const BackendResult result = motion ? call.backend.Move(call.caller, call.camera.name, *motion,
                                                            static_cast<int>(timeoutMs))
                                        : call.backend.Stop(call.caller, call.camera.name);
    if (!Checked(call, result)) return;
    call.reply.Add("tptz:ContinuousMoveResponse");
}

void Stop(OperationCall& call) {
    // Zoom alone is nothing to stop here: the domes have no zoom.
    const std::string panTilt = call.Arg("PanTilt", ns::kPtz);
    if (panTilt != "false" && !Checked(call, call.backend.Stop(call.caller, call.camera.name)))
        return;
    call.reply.Add("tptz:StopResponse");
}

// A relative move by a translation, or an absolute one to a position.
void MoveTo(OperationCall& call, bool relative) {
    const pugi::xml_node panTilt =
        Child(Child(call.operation(), relative ? "Translation" : "Position", ns::kPtz), "PanTilt",
              ns::kSchema);
    const char* response = relative ? "tptz:RelativeMoveResponse" : "tptz:AbsoluteMoveResponse";
    const std::optional<double> share = SpeedShare(call);
    if (!share) return;
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    if (!panTilt) {  // zoom only: nothing to move
        call.reply.Add(response);
        return;
    }
    const std::optional<Vector> vector =
        ReadVector(panTilt, relative ? kTranslationSpace : kPositionSpace, -1.0);
    if (!vector) {
        call.fault =
            relative ? InvalidArg("ter:InvalidTranslation",
                                  "translation outside TranslationGenericSpace")
                     : InvalidArg("ter:InvalidPosition", "position outside PositionGenericSpace");
        return;
    }
    double pan = 0.0;
    double tilt = 0.0;
    if (relative) {
        pan = vector->x * 180.0;
        tilt = std::clamp(current->tilt + YToTilt(vector->y), -90.0, 90.0) - current->tilt;
        if (!panTilt.attribute("x")) pan = 0.0;
        if (!panTilt.attribute("y")) tilt = 0.0;
    } else {
        pan = panTilt.attribute("x") ? ShortestPan(current->pan, XToPan(vector->x)) : 0.0;
        tilt = panTilt.attribute("y") ? YToTilt(vector->y) - current->tilt : 0.0;
    }
    if (!MoveBy(call, pan, tilt, *share)) return;
    call.reply.Add(response);
}

void RelativeMove(OperationCall& call) { MoveTo(call, true); }
void AbsoluteMove(OperationCall& call) { MoveTo(call, false); }

void GetStatus(OperationCall& call) {
    const std::optional<CameraStatus> current = CurrentStatus(call);
    if (!current) return;
    pugi::xml_node ptzStatus =
        call.reply.Add("tptz:GetStatusResponse").append_child("tptz:PTZStatus");
    AddVector(ptzStatus.append_child("tt:Position"), "tt:PanTilt", PanToX(current->pan),
              TiltToY(current->tilt), kPositionSpace);
    AddText(ptzStatus.append_child("tt:MoveStatus"), "tt:PanTilt",
            current->moving ? "MOVING" : "IDLE");
    AddText(ptzStatus, "tt:UtcTime", FormatDateTime(call.now));
}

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
};

}  // namespace

bool HandlePtz(OperationCall& call) { return Perform(kOperations, call); }

void AddPtzConfiguration(pugi::xml_node parent, const char* name) {
    pugi::xml_node configuration = parent.append_child(name);
    configuration.append_attribute("token") = kPtzConfigurationToken;
    AddText(configuration, "tt:Name", kPtzConfigurationToken);
    AddText(configuration, "tt:UseCount", "1");
    AddText(configuration, "tt:NodeToken", kNodeToken);
    AddText(configuration, "tt:DefaultAbsolutePantTiltPositionSpace", kPositionSpace);
    AddText(configuration, "tt:DefaultRelativePanTiltTranslationSpace", kTranslationSpace);
    AddText(configuration, "tt:DefaultContinuousPanTiltVelocitySpace", kVelocitySpace);
    pugi::xml_node speed = configuration.append_child("tt:DefaultPTZSpeed");
    AddVector(speed, "tt:PanTilt", kDefaultSpeedShare, kDefaultSpeedShare, kSpeedSpace);
    AddText(configuration, "tt:DefaultPTZTimeout", DurationText(kDefaultTimeoutMs));
    pugi::xml_node limits = configuration.append_child("tt:PanTiltLimits").append_child("tt:Range");
    AddText(limits, "tt:URI", kPositionSpace);
    AddRange(limits, "tt:XRange", -1.0, 1.0);
    AddRange(limits, "tt:YRange", -1.0, 1.0);
}

}  // namespace onvif
