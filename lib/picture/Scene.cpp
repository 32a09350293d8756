// Each pixel is traced back to a direction in the world and coloured by
// what is there; the labels are drawn afterwards where their angles land.
#include "picture/Scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace picture {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadian = kPi / 180.0;
constexpr int kGridStep = 10;   // degrees between grid lines
constexpr int kLabelStep = 30;  // degrees between written angles

struct Vector {
    double x, y, z;  // x east, y up, z north: pan 0, tilt 0 looks along z
};

Vector operator*(const Vector& v, double s) { return {v.x * s, v.y * s, v.z * s}; }
Vector operator+(const Vector& a, const Vector& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
double Dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The camera's own axes in the world.
struct Frame {
    // Three perpendicular unit vectors, so a dot product with one gives a ray's component along
    // that axis.
    Vector right, up, forward;
    double focal;  // pixels from the eye to the picture
    int width, height;
};

// Rounds to the nearest row, 640 wide at 16:9 giving 360, and keeps at least one row for a very
// wide aspect.
int HeightOf(const View& view, int width) {
    return std::max(1, static_cast<int>(std::lround(width / view.aspect)));
}

// right depends on pan alone and has no y part, so the horizon stays level and the axes remain
// defined even when looking straight up or down.
Frame FrameOf(const View& view, int width) {
    const double p = view.pan * kRadian;
    const double t = view.tilt * kRadian;
    Frame frame{};
    frame.forward = {std::cos(t) * std::sin(p), std::sin(t), std::cos(t) * std::cos(p)};
    frame.right = {std::cos(p), 0.0, -std::sin(p)};
    frame.up = {-std::sin(t) * std::sin(p), std::cos(t), -std::sin(t) * std::cos(p)};
    frame.width = width;
    frame.height = HeightOf(view, width);
    // Half the width spans half the field of view, so 640 pixels at 90 degrees put the eye 320
    // pixels away. The field must lie above 0 and below 180 degrees.
    frame.focal = (width / 2.0) / std::tan(view.hfov * kRadian / 2.0);
    return frame;
}

// Works from ratios, so v need not have unit length. atan2 gives pan from -180 to 180, and a
// negative one is moved up a turn: due west comes as -90 and leaves as 270.
Direction Toward(const Vector& v) {
    double pan = std::atan2(v.x, v.z) / kRadian;
    if (pan < 0) pan += 360.0;
    return {pan, std::atan2(v.y, std::hypot(v.x, v.z)) / kRadian};
}

// Rows count downward while the up axis points upward, hence the swapped subtraction for y. Half
// the width and half the height give exactly the forward axis.
Direction Trace(const Frame& frame, double x, double y) {
    return Toward(frame.right * (x - frame.width / 2.0) + frame.up * (frame.height / 2.0 - y) +
                  frame.forward * frame.focal);
}

// Share 0 gives a and 1 gives b; values between keep each channel within a byte. The bytes widen
// to int first, so a falling channel works: 200 to 100 at 0.25 is 175.
Rgb Mix(Rgb a, Rgb b, double share) {
    auto channel = [share](uint8_t from, uint8_t to) {
        return static_cast<uint8_t>(std::lround(from + (to - from) * share));
    };
    return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

// Distance in degrees from value to the nearest multiple of step.
double OffGrid(double value, double step) {
    // fmod keeps the sign of its input, so the absolute value comes first. For 27 and a step of 10
    // the rest is 7, and the nearer line is 3 away.
    const double rest = std::fmod(std::fabs(value), step);
    return std::min(rest, step - rest);
}

// Bounds in degrees, both ends included. A range across north is written with a negative panFrom.
struct Landmark {
    double panFrom = 0, panTo = 0, tiltFrom = 0, tiltTo = 0;
    Rgb colour;
};

// A tower due north, a long hall to the east, a mast to the south, a wood to the west.
constexpr Landmark kLandmarks[] = {
    {-3.0, 3.0, 0.0, 24.0, {200, 40, 40}},
    {75.0, 115.0, 0.0, 9.0, {60, 70, 170}},
    {178.5, 181.5, 0.0, 40.0, {230, 230, 235}},
    {250.0, 290.0, 0.0, 6.0, {20, 90, 30}},
};
constexpr double kSunPan = 135.0;
constexpr double kSunTilt = 35.0;
constexpr double kSunRadius = 4.0;

bool Inside(const Landmark& mark, Direction d) {
    double pan = d.pan;
    // Directions arrive with pan from 0 to 360, so 358 must become -2 to fall within -3 to 3.
    // Marks that start at or above 0 are compared unshifted.
    if (pan > 180.0 && mark.panFrom < 0.0) pan -= 360.0;
    return pan >= mark.panFrom && pan <= mark.panTo && d.tilt >= mark.tiltFrom &&
           d.tilt <= mark.tiltTo;
}

Rgb Background(Direction d) {
    if (d.tilt >= 0) return Mix({150, 200, 240}, {20, 60, 150}, d.tilt / 90.0);
    return Mix({110, 150, 70}, {70, 50, 30}, -d.tilt / 90.0);
}

// The order decides what hides what: landmarks cover the sun, and the sun covers the horizon and
// grid. pixelDegrees ties line thickness to the zoom, so lines stay about equally thick in pixels
// at a narrow or wide field.
Rgb ColourOf(Direction d, double pixelDegrees) {
    for (const Landmark& mark : kLandmarks) {
        if (Inside(mark, d)) return mark.colour;
    }
    // A step of 360 makes OffGrid the shorter way round the circle. The cosine turns pan degrees
    // into degrees on the sky, which shrink with tilt; without it the disc would come out too
    // narrow.
    const double sunPan = OffGrid(d.pan - kSunPan, 360.0) * std::cos(d.tilt * kRadian);
    if (std::hypot(sunPan, d.tilt - kSunTilt) <= kSunRadius) return {250, 220, 60};
    Rgb colour = Background(d);
    const double line = pixelDegrees * 0.8;
    if (std::fabs(d.tilt) <= line * 1.5) return {250, 250, 250};  // the horizon
    const double meridian = OffGrid(d.pan, kGridStep) * std::cos(d.tilt * kRadian);
    const double parallel = OffGrid(d.tilt, kGridStep);
    if (meridian <= line || parallel <= line) {
        // Every multiple of 30 is also a multiple of 10, so the stronger lines need testing only
        // once a grid line has been hit.
        const bool major = OffGrid(d.pan, kLabelStep) * std::cos(d.tilt * kRadian) <= line ||
                           OffGrid(d.tilt, kLabelStep) <= line;
        colour = Mix(colour, {255, 255, 255}, major ? 0.7 : 0.35);
    }
    return colour;
}

// The text sits to the upper right of its point, clear of the crossing it names. Directions behind
// the camera give no pixel and are skipped.
void Label(Image& image, const View& view, Direction at, const std::string& text, int scale) {
    const auto pixel = PixelOf(view, image.width(), at);
    if (!pixel) return;
    const int x = static_cast<int>(pixel->first) + 3 * scale;
    const int y = static_cast<int>(pixel->second) - 9 * scale;
    // The black copy goes first, one dot down and right, to form a shadow that keeps the white
    // text readable on a pale background.
    DrawText(image, x + scale, y + scale, text, {0, 0, 0}, scale);
    DrawText(image, x, y, text, {255, 255, 255}, scale);
}

std::string Signed(int degrees) { return (degrees > 0 ? "+" : "") + std::to_string(degrees); }

void DrawLabels(Image& image, const View& view, int scale) {
    for (int pan = 0; pan < 360; pan += kLabelStep) {
        Label(image, view, {static_cast<double>(pan), 0.0}, std::to_string(pan), scale);
    }
    // The tilts along the written meridian nearest the centre.
    const double meridian =
        std::fmod(std::round(view.pan / kLabelStep) * kLabelStep + 360.0, 360.0);
    for (int tilt = -60; tilt <= 60; tilt += kLabelStep) {
        // The crossing at tilt 0 already carries its pan number from the loop above. The meridian
        // is wrapped as well: at pan 350 it rounds to 360 and becomes 0.
        if (tilt != 0)
            Label(image, view, {meridian, static_cast<double>(tilt)}, Signed(tilt), scale);
    }
}

void DrawOverlay(Image& image, const View& view, int scale) {
    const int cx = image.width() / 2;
    const int cy = image.height() / 2;
    // The cross starts 4 dots out, leaving the centre pixel showing the scene itself.
    for (int d = 4 * scale; d <= 12 * scale; ++d) {
        for (int thick = 0; thick < scale; ++thick) {
            image.Set(cx + d, cy + thick, {255, 255, 255});
            image.Set(cx - d, cy + thick, {255, 255, 255});
            image.Set(cx + thick, cy + d, {255, 255, 255});
            image.Set(cx + thick, cy - d, {255, 255, 255});
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "PAN %.1f  TILT %+.1f  HFOV %.1f", view.pan, view.tilt,
                  view.hfov);
    const int y = image.height() - 11 * scale;
    DrawText(image, 4 * scale + scale, y + scale, text, {0, 0, 0}, scale);
    DrawText(image, 4 * scale, y, text, {255, 255, 0}, scale);
}

}  // namespace

// The aspect divides the tangents, not the angles: 90 degrees at aspect 2 gives about 53.1, not
// 45.
double VerticalFov(const View& view) {
    return 2.0 * std::atan(std::tan(view.hfov * kRadian / 2.0) / view.aspect) / kRadian;
}

Direction DirectionAt(const View& view, int width, double x, double y) {
    return Trace(FrameOf(view, width), x, y);
}

// The inverse of Trace: the ray's right and up parts are divided by its forward part and scaled by
// the focal length. The result isn't limited to the picture, so it may lie beyond an edge.
std::optional<std::pair<double, double>> PixelOf(const View& view, int width, Direction d) {
    const Frame frame = FrameOf(view, width);
    const double p = d.pan * kRadian;
    const double t = d.tilt * kRadian;
    const Vector ray{std::cos(t) * std::sin(p), std::sin(t), std::cos(t) * std::cos(p)};
    const double ahead = Dot(ray, frame.forward);
    // ahead is the cosine of the angle to the view axis; at or near zero the division would blow
    // up, and below it a ray behind would appear mirrored in front.
    if (ahead <= 1e-6) return std::nullopt;
    const double x = frame.width / 2.0 + frame.focal * Dot(ray, frame.right) / ahead;
    const double y = frame.height / 2.0 - frame.focal * Dot(ray, frame.up) / ahead;
    return std::pair{x, y};
}

Image DrawScene(const View& view, int width) {
    const Frame frame = FrameOf(view, width);
    Image image(frame.width, frame.height);
    const double pixelDegrees = view.hfov / width;
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            // Half a pixel is added to sample each pixel at its centre rather than its top left
            // corner.
            image.Set(x, y, ColourOf(Trace(frame, x + 0.5, y + 0.5), pixelDegrees));
        }
    }
    // Text and cross grow in whole steps: 1 below 640 pixels of width, 2 from 640, 3 from 960.
    const int scale = std::max(1, width / 320);
    DrawLabels(image, view, scale);
    DrawOverlay(image, view, scale);
    return image;
}

}  // namespace picture
