/*
 * Converts between the model's degrees and the generic spaces, and turns a velocity or a wanted
 * turn into direction signs, host speeds and a duration. Planning works in the speed bytes
 * ptz::ScaleSpeed gives, because degrees per second are proportional to those; HostSpeedForByte
 * leads back to the host's scale as the last step. The functions keep no state between calls.
 */
#include "gateway/site/MovePlan.h"

#include <algorithm>
#include <cmath>

#include "driver/ControlFrame.h"

namespace onvif {
namespace {

int HostSpeedForByte(int speedByte) {
    // The smallest host speed the driver scales to at least this byte.
    for (int host = 1; host <= kTopHostSpeed; ++host) {
        if (ptz::ScaleSpeed(static_cast<uint8_t>(host)) >= speedByte) return host;
    }
    return kTopHostSpeed;
}

}  // namespace

double PanToX(double panDegrees) {
    // fmod keeps the sign of its argument, so 360 is added before the second one: -90 becomes 270,
    // which the next line turns into x -0.5. Exactly 180 stays +1.
    const double wrapped = std::fmod(std::fmod(panDegrees, 360.0) + 360.0, 360.0);
    return (wrapped > 180.0 ? wrapped - 360.0 : wrapped) / 180.0;
}

double TiltToY(double tiltDegrees) { return std::clamp(tiltDegrees, -90.0, 90.0) / 90.0; }

double XToPan(double x) {
    const double degrees = x * 180.0;
    return degrees < 0 ? degrees + 360.0 : degrees;
}

double YToTilt(double y) { return y * 90.0; }

std::optional<Motion> VelocityToMotion(double x, double y) {
    const auto speed = [](double share) {
        return static_cast<int>(std::lround(std::min(1.0, std::fabs(share)) * kTopHostSpeed));
    };
    Motion motion;
    motion.panSpeed = speed(x);
    motion.tiltSpeed = speed(y);
    // A share too small to give a speed byte is no movement on that axis.
    motion.pan = ptz::ScaleSpeed(static_cast<uint8_t>(motion.panSpeed)) == 0 ? 0 : (x > 0 ? 1 : -1);
    motion.tilt =
        ptz::ScaleSpeed(static_cast<uint8_t>(motion.tiltSpeed)) == 0 ? 0 : (y > 0 ? 1 : -1);
    // A small share can round to a host speed above 0 that still scales to byte 0; the speed is
    // cleared so an idle axis shows 0 in both fields.
    if (motion.pan == 0) motion.panSpeed = 0;
    if (motion.tilt == 0) motion.tiltSpeed = 0;
    if (motion.pan == 0 && motion.tilt == 0) return std::nullopt;
    return motion;
}

double DegreesPerSecond(int hostSpeed, double degreesPerSecondPerStep) {
    return ptz::ScaleSpeed(static_cast<uint8_t>(std::clamp(hostSpeed, 0, kTopHostSpeed))) *
           degreesPerSecondPerStep;
}

TimedMove PlanMove(double panDegrees, double tiltDegrees, double speedShare,
                   double degreesPerSecondPerStep) {
    TimedMove plan;
    const int topByte = ptz::ScaleSpeed(kTopHostSpeed);
    const double lead = std::max(std::fabs(panDegrees), std::fabs(tiltDegrees));
    if (degreesPerSecondPerStep <= 0 || lead <= 0) return plan;
    // At least byte 1, since a share of 0 would otherwise divide by zero below.
    int leadByte = std::clamp(
        static_cast<int>(std::lround(std::clamp(speedShare, 0.0, 1.0) * topByte)), 1, topByte);
    const double longest = ptz::kMaxMoveMs / 1000.0;
    if (lead / (leadByte * degreesPerSecondPerStep) > longest) {
        // Rounded up, as rounding down would overrun the limit: 90 degrees at 1 degree per second
        // per step within 10 seconds needs byte 9.
        leadByte = std::min(
            topByte, static_cast<int>(std::ceil(lead / (longest * degreesPerSecondPerStep))));
    }
    const double seconds = lead / (leadByte * degreesPerSecondPerStep);
    plan.durationMs = static_cast<int>(std::lround(seconds * 1000.0));
    if (plan.durationMs == 0) return plan;
    // Each axis gets the byte that covers its degrees in the lead's time. With pan 40, tilt 10 and
    // lead byte 20, tilt gets byte 5. A byte that rounds to 0 leaves the axis still.
    const auto axis = [&](double degrees, int& direction, int& hostSpeed) {
        const int speedByte =
            std::min(topByte, static_cast<int>(std::lround(std::fabs(degrees) /
                                                           (seconds * degreesPerSecondPerStep))));
        if (speedByte == 0) return;
        direction = degrees > 0 ? 1 : -1;
        hostSpeed = HostSpeedForByte(speedByte);
    };
    axis(panDegrees, plan.motion.pan, plan.motion.panSpeed);
    axis(tiltDegrees, plan.motion.tilt, plan.motion.tiltSpeed);
    if (plan.motion.pan == 0 && plan.motion.tilt == 0) plan.durationMs = 0;
    return plan;
}

TimedMove PlanZoom(double from, double to, const camera::Lens& lens) {
    TimedMove plan;
    const double change = std::clamp(to, 0.0, 1.0) - std::clamp(from, 0.0, 1.0);
    plan.durationMs = static_cast<int>(std::lround(std::fabs(change) * lens.zoomSeconds * 1000.0));
    if (plan.durationMs == 0) return plan;
    plan.durationMs = std::min(plan.durationMs, static_cast<int>(ptz::kMaxMoveMs));
    plan.motion.zoom = change > 0 ? 1 : -1;
    return plan;
}

Turn FovToDegrees(double x, double y, const camera::Lens& lens, double z) {
    return {x * camera::HorizontalFov(lens, z) / 2, y * camera::VerticalFov(lens, z) / 2};
}

double ShortestPan(double from, double to) {
    // From 350 to 10 the difference -340 becomes +20; from 10 to 350, 340 becomes -20. A half turn
    // comes out as +180 either way.
    double turn = std::fmod(to - from, 360.0);
    if (turn > 180.0) turn -= 360.0;
    if (turn <= -180.0) turn += 360.0;
    return turn;
}

}  // namespace onvif
