/*
 * Finds the call's operation by name in a service's table and runs its handler, after checking the
 * profile token where the row asks for it.
 */
#include "gateway/onvif/Operation.h"

#include <algorithm>

namespace onvif {

bool Perform(std::span<const OperationRow> table, OperationCall& call) {
    const std::string_view name = call.request.operationName();
    const auto row = std::ranges::find_if(
        table, [name](const OperationRow& entry) { return name == entry.name; });
    if (row == table.end()) return false;
    const std::string& space = call.request.operationNamespace();
    // A wrong profile still returns true: the operation exists, and the fault is its answer.
    if (row->namesProfile && call.Arg("ProfileToken", space.c_str()) != kProfileToken) {
        call.fault = InvalidArg("ter:NoProfile", "no such profile");
        return true;
    }
    row->run(call);
    return true;
}

Fault InvalidArg(const char* subcode, std::string reason) {
    return SenderFault("ter:InvalidArgVal", subcode, std::move(reason));
}

}  // namespace onvif
