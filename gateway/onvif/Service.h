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
#include "httpserve/Response.h"

namespace onvif {

// A SOAP envelope (none when body is empty) with a 401's Digest challenges
// as WWW-Authenticate headers.
httpserve::Response SoapResponse(int status, std::string body,
                                 const std::vector<std::string>& challenges = {});

// The operations anyone may call, signed or not (the Core's pre-auth class):
// what a client needs to learn before it signs.
bool OpenToAll(std::string_view nsUri, std::string_view operation);

class DeviceService {
public:
    DeviceService(CameraEntry camera, Backend& backend, Authenticator& authenticator);

    // One SOAP request; baseUrl is how the client reached us
    // ("http://127.0.0.1:8001"), for the service addresses we hand out;
    // http what the HTTP layer saw, for HTTP Digest, and the client's address.
    // A PullMessages with nothing to give yet answers pending.
    httpserve::Response Handle(std::string_view request, const std::string& baseUrl,
                               std::chrono::system_clock::time_point now,
                               const HttpRequest& http = {}, const std::string& peer = "");

    const CameraEntry& camera() const { return camera_; }

private:
    // A pending PullMessages: its answer, or null while it should wait on.
    std::optional<httpserve::Response> Resume(const PendingPull& pull,
                                              std::chrono::system_clock::time_point now);
    // Refused (with its answer) unless the request's credentials hold.
    std::optional<httpserve::Response> Refusal(const Envelope& envelope, const HttpRequest& http,
                                               std::chrono::system_clock::time_point now);
    bool Dispatch(OperationCall& call);

    const CameraEntry camera_;
    Backend& backend_;
    Authenticator& authenticator_;
    EventService events_;
};

}  // namespace onvif

#endif
