// Linked when gateway/onvif/ is not part of the build.
#include "CameraService.h"

namespace gateway {

std::unique_ptr<OnvifService> StartOnvifService(CameraService& /*service*/,
                                                const OnvifSettings& /*settings*/,
                                                const UserDirectory& /*users*/,
                                                CameraAccess& /*access*/, TlsCertificate* /*tls*/,
                                                std::string& error) {
    error = "this ptzd was built without the ONVIF service";
    return nullptr;
}

}  // namespace gateway
