// What a camera does with the frames it receives, for every address on a
// line. Motion is linear: while a movement runs, the head turns at
// kDegreesPerSecondPerStep degrees per second for each step of the frame's
// speed byte (49, the default, is 24.5 degrees per second; 160, the most,
// 80). Pan wraps round at 360 degrees; tilt stops at -90 and +90. The lens
// zooms at one fixed rate whatever the speed bytes, from 0 (wide) to 1
// (tele) in Lens::zoomSeconds, its field of view shrinking geometrically.
#ifndef QUORVALE_CAMERA_CAMERA_MODEL_H
#define QUORVALE_CAMERA_CAMERA_MODEL_H

#include <cstdint>
#include <map>
#include <string>

#include "driver/ControlFrame.h"
#include "quorvale_ptz.h"

namespace camera {

inline constexpr double kDegreesPerSecondPerStep = 0.5;

struct PanTilt {
    double pan = 0.0;   // degrees, 0 to 360, right is positive
    double tilt = 0.0;  // degrees, -90 to +90, up is positive
};

// A 22x dome's lens unless the site describes its own.
struct Lens {
    double hfovWide = 58.0;    // horizontal field of view, degrees, at zoom 0
    double hfovTele = 2.6;     // and at zoom 1
    double zoomSeconds = 4.0;  // the motor's run from wide to tele
    double aspect = 1.778;     // picture width over height
    bool operator==(const Lens&) const = default;
};

// Fields of view in degrees at zoom z (0 wide to 1 tele).
double HorizontalFov(const Lens& lens, double z);
double VerticalFov(const Lens& lens, double z);

struct ModelState {
    std::string motion = "stopped";  // the command's words, or "stopped"
    int panDirection = 0;            // -1 left, 0, +1 right
    int tiltDirection = 0;           // -1 down, 0, +1 up
    int zoomDirection = 0;           // -1 out (wide), 0, +1 in (tele)
    uint8_t panSpeed = 0;            // speed bytes of the running movement
    uint8_t tiltSpeed = 0;
    PanTilt position;
    double zoom = 0.0;   // 0 wide to 1 tele
    double since = 0.0;  // time the position was last brought up to date
    std::map<int, PanTilt> presets;
    std::map<int, bool> aux;
    double degreesPerSecondPerStep = kDegreesPerSecondPerStep;  // this camera's calibration
    Lens lens;
};

// What a frame asks for, in words, without any camera state:
// "pan left, speed 49", "go to preset 5", "aux 13 on".
std::string DescribeCommand(const ptz::ControlFrame& frame, const ptz::CommandSpec* command);

class CameraModel {
public:
    // Applies a good frame that arrived at time t (seconds, never going
    // back); returns what the camera did, in words.
    std::string Apply(const ptz::ControlFrame& frame, const ptz::CommandSpec* command, double t);
    // The camera at this address, its position brought up to time t.
    const ModelState& StateAt(uint8_t address, double t);
    // A camera that turns at its own rate instead of kDegreesPerSecondPerStep.
    void Calibrate(uint8_t address, double degreesPerSecondPerStep);
    void DescribeLens(uint8_t address, const Lens& lens);
    // A camera standing at a position known from elsewhere (an earlier run).
    void Place(uint8_t address, PanTilt position);
    // A preset the camera at this address holds, known from elsewhere.
    void PlacePreset(uint8_t address, int preset, PanTilt position);

private:
    std::map<uint8_t, ModelState> cameras_;
};

}  // namespace camera

#endif
