/*
 * Joins the cameras' JSON objects into one array, keeping each object's text per thread from call
 * to call and rendering it again only when its state or control differs.
 */
#include "gateway/http/CameraListJson.h"

#include <nlohmann/json.hpp>

#include "gateway/JsonText.h"
#include "gateway/http/ApiJson.h"
#include "gateway/site/Gateway.h"

namespace gateway {

std::string CameraListJson(const std::vector<CameraState>& states,
                           const std::map<std::string, Control>& holders) {
    struct Rendered {
        CameraState state;
        std::optional<Control> control;
        std::string json;
    };
    // One per I/O thread: no lock, and each stays as large as the site.
    thread_local std::vector<Rendered> rendered;
    // Entries go by position, so a different number of cameras drops them all.
    if (rendered.size() != states.size()) rendered.assign(states.size(), {});
    size_t size = 2;
    for (size_t i = 0; i < states.size(); ++i) {
        Rendered& entry = rendered[i];
        const auto holder = holders.find(states[i].info.name);
        const std::optional<Control> control =
            holder == holders.end() ? std::nullopt : std::optional<Control>(holder->second);
        // Control is compared apart from the state, as it can change alone. Empty text marks an
        // entry not yet rendered.
        if (entry.json.empty() || !(entry.state == states[i]) || entry.control != control) {
            entry.state = states[i];
            entry.control = control;
            nlohmann::json camera = ToJson(states[i]);
            camera["control"] = ControlJson(control);
            entry.json = JsonText(camera);
        }
        // One byte for a comma each: objects of 100 and 120 bytes reserve 224 and fill 223.
        size += entry.json.size() + 1;
    }
    std::string body;
    body.reserve(size);
    body += '[';
    for (size_t i = 0; i < states.size(); ++i) {
        if (i > 0) body += ',';
        body += rendered[i].json;
    }
    body += ']';
    return body;
}

}  // namespace gateway
