// What a camera action's handler is given: shared by the files that hold them.
#ifndef QUORVALE_GATEWAY_API_CAMERA_CALL_H
#define QUORVALE_GATEWAY_API_CAMERA_CALL_H

#include <string>

#include "gateway/http/Api.h"

namespace gateway {

struct Api::CameraCallArgs {
    const HttpRequest& request;
    const Caller& caller;
    const std::string& camera;
    Segments rest;   // the path after the camera's name
    int preset = 0;  // for the presets/N paths
};

}  // namespace gateway

#endif
