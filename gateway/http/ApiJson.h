// The JSON of the HTTP API's objects, in one place for its answers and the
// events the gateway publishes.
#ifndef QUORVALE_GATEWAY_API_JSON_H
#define QUORVALE_GATEWAY_API_JSON_H

#include <nlohmann/json_fwd.hpp>

#include "gateway/site/CameraService.h"
#include "gateway/site/LineScheduler.h"

namespace gateway {

nlohmann::json ToJson(const CameraState& state);
nlohmann::json ToJson(const LineView& line);

}  // namespace gateway

#endif
