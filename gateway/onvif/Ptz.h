// The PTZ service (tptz): its node and configuration, presets and home,
// continuous, relative and absolute moves, and status, in ONVIF's generic
// spaces.
#ifndef QUORVALE_GATEWAY_ONVIF_PTZ_H
#define QUORVALE_GATEWAY_ONVIF_PTZ_H

#include "gateway/onvif/Operation.h"

namespace onvif {

inline constexpr const char* kPtzPath = "/onvif/ptz_service";
inline constexpr int kHomePreset = 255;  // the dome preset that holds the home position
inline constexpr int kMaxPreset = 254;   // the others are the client's
// A continuous move's timeout when none is given, and the shortest taken.
inline constexpr int kDefaultTimeoutMs = 10000;
inline constexpr int kMinTimeoutMs = 100;

// A PTZ operation; false when the service has none of the call's name.
bool HandlePtz(OperationCall& call);
// The one PTZ configuration, as its own operations and the media profile
// give it.
void AddPtzConfiguration(pugi::xml_node parent, const char* name);

}  // namespace onvif

#endif
