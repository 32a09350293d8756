// Linked in place of gateway/onvif/ when PTZ_BUILD_ONVIF is off.
#include "gateway/site/CameraService.h"

namespace gateway {

std::unique_ptr<OnvifService> StartOnvifService(CameraService& /*service*/, EventSource& /*events*/,
                                                const OnvifSettings& /*settings*/,
                                                const UserDirectory& /*users*/,
                                                CameraAccess& /*access*/, TlsCertificate* /*tls*/,
                                                std::string& error) {
    error = "this ptzd was built without the ONVIF service";
    return nullptr;
}

bool CheckOnvifSettings(const OnvifSettings& /*settings*/, std::string& error) {
    error = "this ptzd was built without the ONVIF service";
    return false;
}

}  // namespace gateway
