// A made-up world for cameras that have no encoder: a sky and a ground met
// by the horizon, a grid of pan and tilt angles written on it, and a few
// landmarks, seen through a camera's pan, tilt and field of view. The same
// angles give the same picture, so a test can tell where a camera looks.
#ifndef QUORVALE_PICTURE_SCENE_H
#define QUORVALE_PICTURE_SCENE_H

#include <optional>

#include "picture/Image.h"

namespace picture {

struct View {
    double pan = 0.0;    // degrees, right is positive
    double tilt = 0.0;   // degrees, up is positive
    double hfov = 58.0;  // horizontal field of view, degrees
    double aspect = 16.0 / 9.0;
};

struct Direction {
    double pan = 0.0;   // degrees, 0 to 360
    double tilt = 0.0;  // degrees, -90 to +90
};

// The picture width pixels wide (and width / aspect high).
Image DrawScene(const View& view, int width);

// Where the ray through a pixel of such a picture points, and back: none
// for a direction behind the camera. Pixels count from the top left.
Direction DirectionAt(const View& view, int width, double x, double y);
std::optional<std::pair<double, double>> PixelOf(const View& view, int width, Direction direction);

// The vertical field of view that goes with the view's horizontal one.
double VerticalFov(const View& view);

}  // namespace picture

#endif
