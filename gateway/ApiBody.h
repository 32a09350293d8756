// What every handler of the HTTP API shares: the request's JSON body,
// checked field by field, and the answers made from a Result or a text.
#ifndef QUORVALE_GATEWAY_API_BODY_H
#define QUORVALE_GATEWAY_API_BODY_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/Api.h"

namespace gateway {

// 204 for a success, else the failure's status with its error.
HttpResponse Answer(const Result& result);
// 200 with this JSON text.
HttpResponse JsonResponse(std::string body);
// 405 with the Allow header.
HttpResponse MethodNotAllowed(const std::string& method, const std::string& allowed);

// A JSON body checked field by field; the first problem wins.
class Body {
    using json = nlohmann::json;

public:
    Body(const std::string& text, bool required) {
        if (text.empty() && !required) {
            parsed_ = json::object();
            return;
        }
        parsed_ = json::parse(text, nullptr, false);
        if (parsed_.is_discarded()) {
            error_ = "the body is not valid JSON";
        } else if (!parsed_.is_object()) {
            error_ = "the body must be a JSON object";
        }
    }
    // The request's fields when it came parsed (a WebSocket command), read
    // where they are; its body's text otherwise.
    Body(const HttpRequest& request, bool required)
        : Body(request.fields != nullptr ? std::string() : request.body,
               request.fields == nullptr && required) {
        if (request.fields == nullptr) return;
        if (!request.fields->is_object()) error_ = "the body must be a JSON object";
        value_ = request.fields;
    }
    // value_ may point into parsed_: never copied or moved.
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    Body(Body&&) = delete;
    Body& operator=(Body&&) = delete;
    ~Body() = default;
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    void Only(std::initializer_list<std::string_view> known) {
        if (!ok()) return;
        for (const auto& item : value_->items()) {
            if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
                error_ = "unknown field \"" + item.key() + "\"";
                return;
            }
        }
    }
    bool Has(const char* name) const { return ok() && value_->contains(name); }

    std::optional<int64_t> Integer(const char* name, int64_t low, int64_t high, bool required) {
        return IntegerOf(*value_, name, name, low, high, required);
    }
    std::optional<std::string> String(const char* name, size_t maxLength, bool required) {
        if (!ok()) return std::nullopt;
        if (!value_->contains(name)) {
            if (required) error_ = "\"" + std::string(name) + "\" is missing";
            return std::nullopt;
        }
        const json& field = (*value_)[name];
        if (!field.is_string()) {
            error_ = "\"" + std::string(name) + "\" must be a string";
            return std::nullopt;
        }
        std::string text = field.get<std::string>();
        if (text.size() > maxLength) {
            error_ = "\"" + std::string(name) + "\" is longer than " + std::to_string(maxLength) +
                     " bytes";
            return std::nullopt;
        }
        return text;
    }
    std::optional<bool> Bool(const char* name, bool required) {
        if (!ok()) return std::nullopt;
        if (!value_->contains(name)) {
            if (required) error_ = "\"" + std::string(name) + "\" is missing";
            return std::nullopt;
        }
        if (!(*value_)[name].is_boolean()) {
            error_ = "\"" + std::string(name) + "\" must be true or false";
            return std::nullopt;
        }
        return (*value_)[name].get<bool>();
    }
    const json& value() const { return *value_; }

    std::optional<int64_t> IntegerOf(const json& object, const char* name, const std::string& label,
                                     int64_t low, int64_t high, bool required) {
        if (!ok()) return std::nullopt;
        if (!object.contains(name)) {
            if (required) error_ = "\"" + label + "\" is missing";
            return std::nullopt;
        }
        const json& field = object[name];
        // Range first: casting an out-of-range double to an integer is undefined.
        const bool number = field.is_number();
        const double value = number ? field.get<double>() : 0.0;
        const bool inRange =
            number && value >= static_cast<double>(low) && value <= static_cast<double>(high);
        const bool whole = field.is_number_integer() || std::trunc(value) == value;
        if (!inRange || !whole) {
            error_ = "\"" + label + "\" must be a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high);
            return std::nullopt;
        }
        return field.is_number_integer() ? field.get<int64_t>()
                                         : static_cast<int64_t>(field.get<double>());
    }
    void Fail(std::string error) {
        if (ok()) error_ = std::move(error);
    }

private:
    json parsed_;
    const json* value_ = &parsed_;
    std::string error_;
};

}  // namespace gateway

#endif
