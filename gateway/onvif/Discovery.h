// WS-Discovery (2005/04) as ONVIF devices speak it: a ProbeMatch for each
// camera that a Probe's types and scopes fit, Hello on start, Bye on stop.
#ifndef QUORVALE_GATEWAY_ONVIF_DISCOVERY_H
#define QUORVALE_GATEWAY_ONVIF_DISCOVERY_H

#include <string>
#include <string_view>
#include <vector>

#include "gateway/onvif/Backend.h"

namespace onvif {

inline constexpr const char* kDiscoveryGroup = "239.255.255.250";

// The ProbeMatches messages (one per camera) a datagram asks for; none when
// it is not a Probe, is malformed, or nothing fits. host is the address the
// cameras' XAddrs carry.
std::vector<std::string> AnswerProbe(std::string_view datagram,
                                     const std::vector<CameraEntry>& cameras,
                                     const std::string& host);
std::string HelloMessage(const CameraEntry& camera, const std::string& host,
                         unsigned messageNumber);
std::string ByeMessage(const CameraEntry& camera, unsigned messageNumber);

}  // namespace onvif

#endif
