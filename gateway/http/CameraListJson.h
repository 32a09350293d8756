// GET /api/cameras's body, rendered again only for the cameras whose state
// changed since this thread last rendered them: most polls find none.
#ifndef QUORVALE_GATEWAY_CAMERA_LIST_JSON_H
#define QUORVALE_GATEWAY_CAMERA_LIST_JSON_H

#include <map>
#include <string>
#include <vector>

#include "gateway/access/ControlArbiter.h"
#include "gateway/site/CameraService.h"

namespace gateway {

// The same text as a JSON array of each state's camera object with its
// "control" from holders (by camera name), in order.
std::string CameraListJson(const std::vector<CameraState>& states,
                           const std::map<std::string, Control>& holders);

}  // namespace gateway

#endif
