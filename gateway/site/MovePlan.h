// ONVIF's generic spaces against the camera model. Pan x from -1 to +1 is
// -180 to +180 degrees (the model's 0 to 360, wrapped); tilt y from -1 to +1
// is -90 to +90. A velocity component's size is the share of the host's top
// speed (255); a relative or absolute move is a timed move at a speed the
// model turns into degrees per second. Zoom x is the model's zoom, 0 (wide)
// to 1 (tele), run at the lens's one rate. ONVIF's moves and the HTTP API's
// relative turn are planned here alike.
#ifndef QUORVALE_GATEWAY_SITE_MOVE_PLAN_H
#define QUORVALE_GATEWAY_SITE_MOVE_PLAN_H

#include <optional>

#include "camera/CameraModel.h"
#include "driver/CommandWords.h"

namespace onvif {

// Direction -1, 0 or +1 per axis (right, up and tele positive); speeds on
// the host's 0-255 scale. One frame carries either pan/tilt or zoom.
struct Motion {
    int pan = 0;
    int tilt = 0;
    int panSpeed = 0;
    int tiltSpeed = 0;
    int zoom = 0;
};

inline constexpr int kTopHostSpeed = 255;
// The share of the top speed a planned move runs at when none is asked.
inline constexpr double kDefaultSpeedShare = 0.5;

double PanToX(double panDegrees);
double TiltToY(double tiltDegrees);
double XToPan(double x);  // 0 to 360
double YToTilt(double y);

// Velocity in the generic space; null when both components are zero.
std::optional<Motion> VelocityToMotion(double x, double y);

// Degrees per second the model gives for a host speed.
double DegreesPerSecond(int hostSpeed, double degreesPerSecondPerStep);

struct TimedMove {
    Motion motion;
    int durationMs = 0;  // 0: nothing to do
};

// Turns pan and tilt by these degrees (pan the short way, as given) with the
// lead axis at speedShare (0 to 1] of the top speed and the other axis
// slowed so both end together; raised when the move would outlast
// ptz::kMaxMoveMs.
TimedMove PlanMove(double panDegrees, double tiltDegrees, double speedShare,
                   double degreesPerSecondPerStep);

// A zoom from one position to another (each 0 wide to 1 tele) at the lens's
// one rate; durationMs 0 when there is nothing to do.
TimedMove PlanZoom(double from, double to, const camera::Lens& lens);

// A translation in TranslationSpaceFov (x, y each -1 to +1, an edge of the
// picture to its centre at zoom z) as pan and tilt degrees.
struct Turn {
    double pan = 0.0;
    double tilt = 0.0;
};
Turn FovToDegrees(double x, double y, const camera::Lens& lens, double z);

// The pan turn, -180 to +180, that brings from to to.
double ShortestPan(double from, double to);

}  // namespace onvif

#endif
