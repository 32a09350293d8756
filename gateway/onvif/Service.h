// One camera as an ONVIF device: the device, media, PTZ and events
// operations on one SOAP endpoint, behind the UsernameToken or Digest check.
#ifndef QUORVALE_GATEWAY_ONVIF_SERVICE_H
#define QUORVALE_GATEWAY_ONVIF_SERVICE_H

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/onvif/Backend.h"
#include "gateway/onvif/Events.h"
#include "gateway/onvif/Security.h"
#include "gateway/onvif/Soap.h"

namespace onvif {

inline constexpr const char* kDevicePath = "/onvif/device_service";
inline constexpr const char* kMediaPath = "/onvif/media_service";
inline constexpr const char* kPtzPath = "/onvif/ptz_service";
inline constexpr int kHomePreset = 255;  // the dome preset that holds the home position
inline constexpr int kMaxPreset = 254;   // the others are the client's
// A continuous move's timeout when none is given, and the shortest taken.
inline constexpr int kDefaultTimeoutMs = 10000;
inline constexpr int kMinTimeoutMs = 100;

struct HttpAnswer {
    int status = 200;
    std::string body;
    std::vector<std::string> challenges;  // WWW-Authenticate values, with a 401
    // A PullMessages with nothing to give yet: the HTTP layer waits and
    // calls Resume until it answers.
    std::optional<PendingPull> pending;
};

using UuidBytes = std::array<unsigned char, 16>;
// urn:uuid:... of these bytes, their version and variant bits set.
std::string UuidUrn(UuidBytes bytes, unsigned version);
// urn:uuid:... from the camera's name, the same on every start.
std::string EndpointAddress(const std::string& cameraName);
// The ONVIF scopes a camera is found by.
std::vector<std::string> Scopes(const CameraEntry& camera);
// xs:duration ("PT1.5S", "PT1M", "P0DT0H0M2S") in milliseconds; null when
// malformed or negative.
std::optional<long long> ParseDuration(std::string_view text);
// The operations anyone may call, signed or not (the Core's pre-auth class):
// what a client needs to learn before it signs.
bool OpenToAll(std::string_view nsUri, std::string_view operation);

class DeviceService {
public:
    DeviceService(CameraEntry camera, Backend& backend, Authenticator& authenticator);

    // One SOAP request; baseUrl is how the client reached us
    // ("http://127.0.0.1:8001"), for the service addresses we hand out;
    // http what the HTTP layer saw, for HTTP Digest, and the client's address.
    HttpAnswer Handle(std::string_view request, const std::string& baseUrl,
                      std::chrono::system_clock::time_point now, const HttpRequest& http = {},
                      const std::string& peer = "");

    // A pending PullMessages: its answer, or null while it should wait on.
    std::optional<HttpAnswer> Resume(const PendingPull& pull,
                                     std::chrono::system_clock::time_point now);

    const CameraEntry& camera() const { return camera_; }

private:
    struct Call;
    bool Dispatch(Call& call);
    bool Device(Call& call);
    bool Media(Call& call);
    bool Ptz(Call& call);

    const CameraEntry camera_;
    Backend& backend_;
    Authenticator& authenticator_;
    EventService events_;
};

}  // namespace onvif

#endif
