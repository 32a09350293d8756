// What every handler of the HTTP API shares: the request's JSON body,
// checked field by field, and the answers made from a Result or a text.
#ifndef QUORVALE_GATEWAY_API_BODY_H
#define QUORVALE_GATEWAY_API_BODY_H

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/site/CameraService.h"
#include "httpserve/Response.h"

namespace gateway {

class Body;

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query, as sent
    std::string authorization;
    std::string session;  // X-Ptz-Session
    std::string body;
    // The body already read (a WebSocket command's fields), in place of
    // body's text; the caller's, alive while the request is handled.
    const Body* fields = nullptr;
    std::string peer;  // the client's IP address
};

using HttpResponse = httpserve::Response;

// {"error": text} with this status.
HttpResponse ErrorResponse(int status, const std::string& text);

// 204 for a success, else the failure's status with its error.
HttpResponse Answer(const Result& result);
// 200 with this JSON text.
HttpResponse JsonResponse(std::string body);
// 405 with the Allow header.
HttpResponse MethodNotAllowed(const std::string& method, const std::string& allowed);
// What a route table answers for a request no row takes: 405 when the path
// takes other methods (allowed), else 404.
HttpResponse NoRoute(const HttpRequest& request, const std::string& allowed);

// A JSON body checked field by field; the first problem wins. A body of
// scalars alone (every move, speed and aux call) is read as it is parsed,
// with no document built: its parse comes before the frame goes out.
class Body {
    using json = nlohmann::json;

public:
    Body(const std::string& text, bool required);
    // A copy of the request's fields when it came read (a WebSocket
    // command); its body's text read otherwise.
    Body(const HttpRequest& request, bool required);
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    void Only(std::initializer_list<std::string_view> known);
    bool Has(const char* name) const { return ok() && Field(name) != nullptr; }
    std::optional<int64_t> Integer(const char* name, int64_t low, int64_t high, bool required) {
        return IntegerField(Field(name), name, low, high, required);
    }
    // Any finite number from low to high, fractions too.
    std::optional<double> Number(const char* name, double low, double high, bool required);
    std::optional<std::string> String(const char* name, size_t maxLength, bool required);
    std::optional<bool> Bool(const char* name, bool required);
    // A field taken out of the body, for a message that wraps one.
    std::optional<json> Take(std::string_view name);
    // The first field left, in a document's (sorted) order.
    std::optional<std::string> FirstField() const;
    // The whole body as a document (built from the fields of a flat one).
    const json& value();
    std::optional<int64_t> IntegerOf(const json& object, const char* name, const std::string& label,
                                     int64_t low, int64_t high, bool required);
    void Fail(std::string error) {
        if (ok()) error_ = std::move(error);
    }

    // A flat body's fields; a later duplicate replaces an earlier one, as
    // in a parsed document.
    struct FlatField {
        // Not noexcept, whatever json's own default declares: a json may
        // allocate as it is made.
        FlatField() noexcept(false) = default;
        std::string key;
        json value;
    };
    static constexpr size_t kMaxFlatFields = 12;

private:
    void Read(const std::string& text, bool required);
    const json* Field(std::string_view name) const;
    // The field when the body is still sound, else null; a required one
    // that is missing becomes the body's error.
    const json* Present(const json* field, const std::string& label, bool required);
    std::optional<std::string> FirstKey(
        const std::function<bool(const std::string&)>& wanted) const;
    std::optional<int64_t> IntegerField(const json* field, const std::string& label, int64_t low,
                                        int64_t high, bool required);

    std::array<FlatField, kMaxFlatFields> flat_;
    size_t flatCount_ = 0;
    bool isFlat_ = false;
    json parsed_;  // the document when the body is not flat
    std::string error_;
};

}  // namespace gateway

#endif
