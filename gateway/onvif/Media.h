// The media service (trt): the one profile, its video source and encoder as
// nominal values, and the stream and snapshot addresses the configuration
// gives.
#ifndef QUORVALE_GATEWAY_ONVIF_MEDIA_H
#define QUORVALE_GATEWAY_ONVIF_MEDIA_H

#include "gateway/onvif/Operation.h"

namespace onvif {

inline constexpr const char* kMediaPath = "/onvif/media_service";

// A media operation; false when the service has none of the call's name.
bool HandleMedia(OperationCall& call);
// The media service's capabilities, in GetServices and its own
// GetServiceCapabilities.
void AddMediaCapabilities(pugi::xml_node capabilities, const CameraEntry& camera);

}  // namespace onvif

#endif
