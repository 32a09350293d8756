// A move planned from the camera model (site/MovePlan.h) as the gateway's
// move: what ONVIF's relative and absolute moves and the HTTP API's relative
// turn send.
#ifndef QUORVALE_GATEWAY_SITE_PLANNED_MOVE_H
#define QUORVALE_GATEWAY_SITE_PLANNED_MOVE_H

#include <optional>

#include "gateway/site/CameraService.h"
#include "gateway/site/MovePlan.h"

namespace gateway {

// The gateway's move for a motion, its speeds this move's alone, that stops
// after timeoutMs; null when no axis moves.
std::optional<MoveRequest> ToRequest(const onvif::Motion& motion, int timeoutMs);

}  // namespace gateway

#endif
