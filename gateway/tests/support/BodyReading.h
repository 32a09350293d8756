// What a request handler makes of a body, as one line of text, and the same
// object given a nested field that only a parsed document reads: the body
// tests and the body fuzzer compare the two ways of reading it.
#ifndef QUORVALE_GATEWAY_TESTS_SUPPORT_BODY_READING_H
#define QUORVALE_GATEWAY_TESTS_SUPPORT_BODY_READING_H

#include <nlohmann/json.hpp>
#include <string>

#include "gateway/http/ApiBody.h"

namespace gateway::testing {

// The same object given a nested field, which only a document reads; empty
// when the text is no JSON object.
inline std::string AsDocument(const std::string& text) {
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return {};
    document["nested"] = nlohmann::json::object();
    return document.dump();
}

// What a handler would make of the body: its fields as read, or the first
// problem.
inline std::string Reading(Body& body) {
    body.Only({"direction", "pan_speed", "timeout_ms", "on", "name", "nested"});
    const auto direction = body.String("direction", 8, false);
    const auto pan = body.Integer("pan_speed", 0, 255, false);
    const auto timeout = body.Integer("timeout_ms", 1, 60000, false);
    const auto on = body.Bool("on", false);
    const auto name = body.String("name", 64, false);
    if (!body.ok()) return "error: " + body.error();
    std::string text;
    text += "direction=" + direction.value_or("-");
    text += " pan=" + (pan ? std::to_string(*pan) : "-");
    text += " timeout=" + (timeout ? std::to_string(*timeout) : "-");
    text += std::string(" on=") + (on ? (*on ? "true" : "false") : "-");
    text += " name=" + name.value_or("-");
    return text;
}

}  // namespace gateway::testing

#endif
