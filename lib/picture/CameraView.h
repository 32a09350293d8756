// What the camera model says a camera sees: the view its picture is drawn from.
#ifndef QUORVALE_PICTURE_CAMERA_VIEW_H
#define QUORVALE_PICTURE_CAMERA_VIEW_H

#include "camera/CameraModel.h"
#include "picture/Scene.h"

namespace picture {

inline View ViewOf(const camera::ModelState& state) {
    return {state.position.pan, state.position.tilt, camera::HorizontalFov(state.lens, state.zoom),
            state.lens.aspect};
}

// The picture of that view as JPEG, width pixels wide.
inline std::string DrawCamera(const camera::ModelState& state, int width = 640) {
    return EncodeJpeg(DrawScene(ViewOf(state), width), 80);
}

}  // namespace picture

#endif
