// GET /api/cameras's body, rendered again only for the cameras whose state
// changed since this thread last rendered them: most polls find none.
#ifndef QUORVALE_GATEWAY_CAMERA_LIST_JSON_H
#define QUORVALE_GATEWAY_CAMERA_LIST_JSON_H

#include <string>
#include <vector>

#include "gateway/CameraService.h"

namespace gateway {

// The same text as a JSON array of CameraJson(state), in order.
std::string CameraListJson(const std::vector<CameraState>& states);

}  // namespace gateway

#endif
