// The JSON of the HTTP API's objects, in one place for its answers and the
// events the gateway publishes.
#ifndef QUORVALE_GATEWAY_API_JSON_H
#define QUORVALE_GATEWAY_API_JSON_H

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "gateway/access/ControlArbiter.h"
#include "gateway/site/CameraService.h"
#include "gateway/site/Events.h"
#include "gateway/site/LineScheduler.h"

namespace gateway {

nlohmann::json ToJson(const CameraState& state);
nlohmann::json ToJson(const LineView& line);
// The "control" member of a camera: {"user", "priority", "until"} or null.
nlohmann::json ControlJson(const std::optional<Control>& control);
ControlChanged ToEvent(const std::string& camera, const std::optional<Control>& control);

// An event as the WebSocket's text: {"type": "frame" | "camera" | "line" |
// "line_error" | "control", ...}.
std::string EventText(const SiteEvent& event);

}  // namespace gateway

#endif
