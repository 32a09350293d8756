// The text of a JSON document for a client: the one way ptzd writes one.
#ifndef QUORVALE_GATEWAY_JSON_TEXT_H
#define QUORVALE_GATEWAY_JSON_TEXT_H

#include <nlohmann/json.hpp>
#include <string>

namespace gateway {

// Every text is checked as it enters, so no bad byte should be in a
// document; should one slip through, it comes out as U+FFFD rather than
// as the exception that would end ptzd.
inline std::string JsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace gateway

#endif
