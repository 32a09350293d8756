// The HTTP API over the gateway: routing, JSON and validation, kept apart
// from the HTTP library so it can be tested and fuzzed from memory.
#ifndef QUORVALE_GATEWAY_API_H
#define QUORVALE_GATEWAY_API_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gateway/Gateway.h"

namespace gateway {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query, as sent
    std::string authorization;
    std::string session;  // X-Ptz-Session
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// {"error": text} with this status.
HttpResponse ErrorResponse(int status, const std::string& text);

class Api {
public:
    // token: empty when no token is configured.
    Api(Gateway& gateway, std::string token);

    // Everything under /api and /metrics; other targets are not its own.
    static bool Owns(const std::string& target);
    HttpResponse Handle(const HttpRequest& request);
    // Handle for a caller that was let in already (a WebSocket's command):
    // no token is looked for.
    HttpResponse HandleAuthorized(const HttpRequest& request);
    // The bearer token, or (allowQuery, for the WebSocket) access_token in
    // the query.
    bool Authorized(const HttpRequest& request, bool allowQuery) const;
    // A token read again (SIGHUP); empty for none.
    void SetToken(std::string token);
    std::string Metrics() const;

private:
    HttpResponse Route(const HttpRequest& request, const std::string& path);
    HttpResponse CameraCall(const HttpRequest& request, const std::string& camera,
                            const std::vector<std::string>& rest);

    Gateway& gateway_;
    mutable std::mutex tokenMutex_;
    std::string token_;
};

// The path of a target: query cut off, %XX decoded per segment. False when
// the encoding is bad or a segment decodes to a slash or NUL.
bool SplitPath(const std::string& target, std::vector<std::string>& segments);
// The value of name in the target's query, decoded; empty when absent.
std::string QueryValue(const std::string& target, const std::string& name);

}  // namespace gateway

#endif
