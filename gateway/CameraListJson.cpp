/*
 * Builds the camera array from one cached text per position, rendering a camera again only when
 * its state differs from the one last seen there.
 */
#include "gateway/CameraListJson.h"

#include "gateway/Gateway.h"

namespace gateway {

std::string CameraListJson(const std::vector<CameraState>& states) {
    struct Rendered {
        CameraState state;
        std::string json;
    };
    // One per I/O thread: no lock, and each stays as large as the site.
    thread_local std::vector<Rendered> rendered;
    // A different camera count empties the cache, since entries match by position; reordered
    // cameras merely fail the comparison and are rendered again.
    if (rendered.size() != states.size()) rendered.assign(states.size(), {});
    size_t size = 2;
    for (size_t i = 0; i < states.size(); ++i) {
        Rendered& entry = rendered[i];
        if (entry.json.empty() || !(entry.state == states[i])) {
            entry.state = states[i];
            entry.json = CameraJson(states[i]);
        }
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
