#include "camera/CameraModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace camera {
namespace {

std::string Degrees(const PanTilt& at) {
    char text[64];
    std::snprintf(text, sizeof text, "pan %.1f, tilt %.1f", at.pan, at.tilt);
    return text;
}

std::string Zoom(double zoom) {
    char text[32];
    std::snprintf(text, sizeof text, "zoom %.2f", zoom);
    return text;
}

void Advance(ModelState& state, double t) {
    const double elapsed = std::max(0.0, t - state.since);
    state.since = std::max(state.since, t);
    if (state.panDirection != 0) {
        double pan = state.position.pan +
                     state.panDirection * state.panSpeed * state.degreesPerSecondPerStep * elapsed;
        pan = std::fmod(pan, 360.0);
        state.position.pan = pan < 0 ? pan + 360.0 : pan;
    }
    if (state.tiltDirection != 0) {
        state.position.tilt =
            std::clamp(state.position.tilt + state.tiltDirection * state.tiltSpeed *
                                                 state.degreesPerSecondPerStep * elapsed,
                       -90.0, 90.0);
    }
    if (state.zoomDirection != 0 && state.lens.zoomSeconds > 0) {
        state.zoom = std::clamp(state.zoom + state.zoomDirection * elapsed / state.lens.zoomSeconds,
                                0.0, 1.0);
    }
}

int ZoomSign(uint8_t command2) {
    return (command2 & ptz::kZoomTele) ? 1 : (command2 & ptz::kZoomWide) ? -1 : 0;
}

}  // namespace

double HorizontalFov(const Lens& lens, double z) {
    return lens.hfovWide * std::pow(lens.hfovTele / lens.hfovWide, z);
}

double VerticalFov(const Lens& lens, double z) {
    constexpr double kRadians = 3.14159265358979323846 / 180.0;
    const double half = std::tan(HorizontalFov(lens, z) / 2 * kRadians) / lens.aspect;
    return 2 * std::atan(half) / kRadians;
}

std::string DescribeCommand(const ptz::ControlFrame& frame, const ptz::CommandSpec* command) {
    if (command == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "unknown command bytes %02X %02X",
                      frame[ptz::kFrameCommand1], frame[ptz::kFrameCommand2]);
        return text;
    }
    std::string words = command->words;
    const int pan = frame[ptz::kFrameData1];
    const int tilt = frame[ptz::kFrameData2];
    switch (command->kind) {
    case ptz::FrameKind::Motion: {
        const uint8_t bits = frame[ptz::kFrameCommand2];
        const bool pans = (bits & (ptz::kPanLeft | ptz::kPanRight)) != 0;
        const bool tilts = (bits & (ptz::kTiltUp | ptz::kTiltDown)) != 0;
        if (pans && !tilts) return words + ", speed " + std::to_string(pan);
        if (tilts && !pans) return words + ", speed " + std::to_string(tilt);
        if (ZoomSign(bits) != 0) return words;
        if (command->code == CMD_STOP) return words;
        return words + ", pan speed " + std::to_string(pan) + ", tilt speed " +
               std::to_string(tilt);
    }
    case ptz::FrameKind::Switch:
        return words;
    case ptz::FrameKind::Preset:
        return words + " " + std::to_string(pan);
    }
    return words;
}

std::string CameraModel::Apply(const ptz::ControlFrame& frame, const ptz::CommandSpec* command,
                               double t) {
    ModelState& state = cameras_[frame[ptz::kFrameAddress]];
    Advance(state, t);
    std::string words = DescribeCommand(frame, command);
    if (command == nullptr) return words;
    switch (command->kind) {
    case ptz::FrameKind::Motion: {
        const uint8_t bits = frame[ptz::kFrameCommand2];
        state.panDirection = (bits & ptz::kPanRight) ? 1 : (bits & ptz::kPanLeft) ? -1 : 0;
        state.tiltDirection = (bits & ptz::kTiltUp) ? 1 : (bits & ptz::kTiltDown) ? -1 : 0;
        const bool wasZooming = state.zoomDirection != 0;
        state.zoomDirection = ZoomSign(bits);
        state.panSpeed = frame[ptz::kFrameData1];
        state.tiltSpeed = frame[ptz::kFrameData2];
        state.motion = command->code == CMD_STOP ? "stopped" : command->words;
        if (state.zoomDirection != 0) words += ", from " + Zoom(state.zoom);
        if (command->code == CMD_STOP) {
            words += " at " + (wasZooming ? Zoom(state.zoom) : Degrees(state.position));
        }
        break;
    }
    case ptz::FrameKind::Switch:
        state.aux[command->switchNumber] = command->switchState != 0;
        break;
    case ptz::FrameKind::Preset: {
        const int preset = frame[ptz::kFrameData1];
        if (command->code == CMD_SET_PRESET) {
            state.presets[preset] = state.position;
            words += " at " + Degrees(state.position);
            break;
        }
        const auto stored = state.presets.find(preset);
        if (stored == state.presets.end()) {
            words += ": not stored, staying at " + Degrees(state.position);
            break;
        }
        // The model moves there at once and stands still, as a dome ends a
        // preset call.
        state.position = stored->second;
        state.panDirection = state.tiltDirection = state.zoomDirection = 0;
        state.panSpeed = state.tiltSpeed = 0;
        state.motion = "stopped";
        words += ", now at " + Degrees(state.position);
        break;
    }
    }
    return words;
}

void CameraModel::Calibrate(uint8_t address, double degreesPerSecondPerStep) {
    // Set the rate before the camera moves: it also applies to the part of a running movement not
    // yet added to the position.
    cameras_[address].degreesPerSecondPerStep = degreesPerSecondPerStep;
}

void CameraModel::DescribeLens(uint8_t address, const Lens& lens) { cameras_[address].lens = lens; }

void CameraModel::Place(uint8_t address, PanTilt position) {
    // Changes the position alone; directions, speeds and the time of the last update stay as they
    // are.
    cameras_[address].position = position;
}

void CameraModel::PlacePreset(uint8_t address, int preset, PanTilt position) {
    cameras_[address].presets[preset] = position;
}

// The reference points into the map, so later calls for the same address change what it shows.
const ModelState& CameraModel::StateAt(uint8_t address, double t) {
    ModelState& state = cameras_[address];
    Advance(state, t);
    return state;
}

}  // namespace camera
