// The device management service (tds): what a client asks first (the
// clock, the device, its services and capabilities, scopes, network) and
// the identity a camera is discovered by.
#ifndef QUORVALE_GATEWAY_ONVIF_DEVICE_MANAGEMENT_H
#define QUORVALE_GATEWAY_ONVIF_DEVICE_MANAGEMENT_H

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/onvif/Operation.h"

namespace onvif {

inline constexpr const char* kDevicePath = "/onvif/device_service";

using UuidBytes = std::array<unsigned char, 16>;
// urn:uuid:... of these bytes, their version and variant bits set.
std::string UuidUrn(UuidBytes bytes, unsigned version);
// urn:uuid:... from the camera's name, the same on every start.
std::string EndpointAddress(const std::string& cameraName);
// The camera's hardware address: its own when configured, else one derived
// from the gateway's identity and the camera's name, the same on every start
// and locally administered unicast, so no real card's can be the same.
std::string HardwareAddress(const CameraEntry& camera);
std::string DerivedHardwareAddress(std::string_view gateway, std::string_view camera);
// What tells this gateway from another: the host's name.
const std::string& GatewayIdentity();
// The ONVIF scopes a camera is found by.
std::vector<std::string> Scopes(const CameraEntry& camera);

// A device management operation; false when the service has none of the
// call's name.
bool HandleDevice(OperationCall& call);

}  // namespace onvif

#endif
