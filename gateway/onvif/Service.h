// One camera as an ONVIF device: the device, media, PTZ and events
// operations on one SOAP endpoint, behind the UsernameToken or Digest check.
#ifndef QUORVALE_GATEWAY_ONVIF_SERVICE_H
#define QUORVALE_GATEWAY_ONVIF_SERVICE_H

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/onvif/Backend.h"
#include "gateway/onvif/DeviceManagement.h"
#include "gateway/onvif/Events.h"
#include "gateway/onvif/Media.h"
#include "gateway/onvif/Operation.h"
#include "gateway/onvif/Ptz.h"
#include "gateway/onvif/Security.h"
#include "gateway/onvif/Soap.h"

namespace onvif {

struct HttpAnswer {
    int status = 200;
    std::string body;
    std::vector<std::string> challenges;  // WWW-Authenticate values, with a 401
    // A PullMessages with nothing to give yet: the HTTP layer waits and
    // calls Resume until it answers.
    std::optional<PendingPull> pending;
};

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
    // Refused (with its answer) unless the request's credentials hold.
    std::optional<HttpAnswer> Refusal(const Envelope& envelope, const HttpRequest& http,
                                      std::chrono::system_clock::time_point now);
    bool Dispatch(OperationCall& call);

    const CameraEntry camera_;
    Backend& backend_;
    Authenticator& authenticator_;
    EventService events_;
};

}  // namespace onvif

#endif
