// What a camera action's handler is given, and the handlers that live
// outside ApiCamera.cpp's table: shared by the files that hold them.
#ifndef QUORVALE_GATEWAY_API_CAMERA_CALL_H
#define QUORVALE_GATEWAY_API_CAMERA_CALL_H

#include <functional>
#include <span>
#include <string>

#include "gateway/access/CameraAccess.h"
#include "gateway/http/ApiBody.h"
#include "gateway/site/Gateway.h"

namespace gateway {

class Pictures;

struct CameraCallArgs {
    Gateway& gateway;
    CameraAccess& access;
    const Pictures* pictures;  // null: no camera has a picture
    const HttpRequest& request;
    const Caller& caller;
    const std::string& camera;
    std::span<const std::string> rest;  // the path after the camera's name
    int preset = 0;                     // for the presets/N paths
};

// Runs the command through the caller's rights and the camera's control;
// the answer is the camera's, or the refusal.
HttpResponse Run(const CameraCallArgs& call, const Command& command, const std::string& detail,
                 const std::function<Result()>& run);

// The pictures' actions (ApiPicture.cpp).
HttpResponse CameraSnapshot(const CameraCallArgs& call);
HttpResponse CameraStream(const CameraCallArgs& call);

}  // namespace gateway

#endif
