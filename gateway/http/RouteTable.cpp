/*
 * Walks a path shape piece by piece beside the path's segments, stopping at the first mismatch.
 */
#include "gateway/http/RouteTable.h"

namespace gateway {

bool FitsShape(std::string_view shape, std::span<const std::string> segments) {
    size_t index = 0;
    while (!shape.empty()) {
        const size_t slash = shape.find('/');
        const std::string_view segment = shape.substr(0, slash);
        if (segment == "**") return true;
        if (index >= segments.size() || (segment != "*" && segment != segments[index])) {
            return false;
        }
        ++index;
        shape = slash == std::string_view::npos ? std::string_view() : shape.substr(slash + 1);
    }
    return index == segments.size();
}

}  // namespace gateway
