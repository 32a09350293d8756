// One operation of a camera's services as its handler sees it, and the table
// of operations each service dispatches through; with what the device,
// media, PTZ and events services share beyond the SOAP layer.
#ifndef QUORVALE_GATEWAY_ONVIF_OPERATION_H
#define QUORVALE_GATEWAY_ONVIF_OPERATION_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gateway/onvif/Backend.h"
#include "gateway/onvif/Soap.h"

namespace onvif {

// The one media profile, which media and PTZ operations name, and its one
// PTZ configuration, which events name too.
inline constexpr const char* kProfileToken = "profile";
inline constexpr const char* kPtzConfigurationToken = "ptz_configuration";

// A PullMessages that found nothing queued and waits for events.
struct PendingPull {
    std::string subscription;  // its token
    int limit = 1;
    std::chrono::system_clock::time_point until;
};

struct OperationCall {
    const Envelope& request;
    std::string_view target;     // the HTTP path, naming an events subscription
    const std::string& baseUrl;  // how the client reached us, for the addresses we hand out
    std::chrono::system_clock::time_point now;
    const CameraEntry& camera;
    Backend& backend;
    Reply& reply;
    std::optional<Fault>& fault;
    // A PullMessages with nothing to give yet, answered later.
    std::optional<PendingPull>& pending;
    Caller caller;  // whose command it is, for control and the audit trail

    pugi::xml_node operation() const { return request.operation(); }
    std::string Arg(const char* name, const char* nsUri) const {
        return ChildText(request.operation(), name, nsUri);
    }
};

struct OperationRow {
    const char* name;
    bool namesProfile;  // refused unless its ProfileToken is kProfileToken
    void (*run)(OperationCall& call);
};

// Runs the table's row for the call's operation; false when it has none.
bool Perform(std::span<const OperationRow> table, OperationCall& call);

Fault InvalidArg(const char* subcode, std::string reason);
// A number as element text.
inline std::string Text(int value) { return std::to_string(value); }

}  // namespace onvif

#endif
