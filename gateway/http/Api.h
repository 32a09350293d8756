// The HTTP API over the gateway: routing, JSON and validation, kept apart
// from the HTTP library so it can be tested and fuzzed from memory.
#ifndef QUORVALE_GATEWAY_API_H
#define QUORVALE_GATEWAY_API_H

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/access/Auth.h"
#include "gateway/access/CameraAccess.h"
#include "gateway/http/ApiBody.h"
#include "gateway/http/ApiJson.h"
#include "gateway/http/EventFeed.h"
#include "gateway/site/Gateway.h"

namespace gateway {

class Pictures;

class Api {
public:
    // token: empty when no token is configured; no users, no audit trail.
    Api(Gateway& gateway, std::string token);
    Api(Gateway& gateway, Auth& auth, CameraAccess& access);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Everything under /api and /metrics; other targets are not its own.
    static bool Owns(const std::string& target);
    HttpResponse Handle(const HttpRequest& request);
    // Handle for a caller let in already (a WebSocket's command, whose socket
    // was authenticated at its upgrade).
    HttpResponse HandleAs(const HttpRequest& request, const Caller& caller);
    // Who sends the request: Basic credentials, a bearer token, or (with
    // allowQuery, for the WebSocket) access_token in the query.
    Auth::Outcome Authenticate(const HttpRequest& request, bool allowQuery);
    Auth& auth() { return auth_; }
    // The gateway's events as the WebSocket's text.
    EventFeed& events() { return events_; }
    // Ends the holds of users who lost the right to them.
    void Release(const std::function<bool(const Control&)>& lost);
    std::string Metrics() const;
    // Where the cameras' pictures come from; none until set.
    void SetPictures(const Pictures* pictures) { pictures_ = pictures; }
    // One control event per camera that has a controller, for a new watcher.
    std::vector<SiteEvent> ControlEvents();
    // The event socket of caller closed: a page's holds end with it.
    void SessionClosed(const Caller& caller, const std::string& session);

private:
    struct Owned;
    // The path's segments, read where SplitPath left them.
    using Segments = std::span<const std::string>;
    // A row of the table of paths (Api.cpp).
    struct Path;
    static const Path* Find(const HttpRequest& request, Segments segments, std::string& allowed);
    HttpResponse Route(const HttpRequest& request, const Caller& caller, Segments segments);
    // The table's handlers, each given the whole path.
    HttpResponse MetricsText(const HttpRequest& request, const Caller& caller, Segments segments);
    HttpResponse SessionGet(const HttpRequest& request, const Caller& caller, Segments segments);
    HttpResponse SignIn(const HttpRequest& request, const Caller& caller, Segments segments);
    HttpResponse SignOut(const HttpRequest& request, const Caller& caller, Segments segments);
    HttpResponse Audit(const HttpRequest& request, const Caller& caller, Segments segments);
    HttpResponse CameraList(const HttpRequest& request, const Caller& caller, Segments segments);
    HttpResponse LineList(const HttpRequest& request, const Caller& caller, Segments segments);
    HttpResponse DirectionList(const HttpRequest& request, const Caller& caller, Segments segments);
    HttpResponse EventsUnupgraded(const HttpRequest& request, const Caller& caller,
                                  Segments segments);
    // /api/cameras/NAME/...: the camera actions' own table (ApiCamera.cpp).
    HttpResponse CameraCall(const HttpRequest& request, const Caller& caller, Segments segments);
    std::unique_ptr<Owned> owned_;  // what the token-only constructor makes for itself
    Gateway& gateway_;
    EventFeed events_;
    Auth& auth_;
    CameraAccess& access_;
    const Pictures* pictures_ = nullptr;
};

// The arbiter for the gateway's cameras: control lasts while a camera moves
// or tours, and each change goes out on the event stream.
std::unique_ptr<ControlArbiter> GatewayArbiter(Gateway& gateway, std::chrono::milliseconds hold);

// The path of a target: query cut off, %XX decoded per segment. False when
// the encoding is bad or a segment decodes to a slash or NUL.
bool SplitPath(const std::string& target, std::vector<std::string>& segments);
// The value of name in the target's query, decoded; empty when absent.
std::string QueryValue(const std::string& target, const std::string& name);
// What is wrong with the query's names, in words: one not in known, or one
// given twice. Empty when nothing is.
std::string QueryNamesOutside(const std::string& target, const std::set<std::string>& known);

}  // namespace gateway

#endif
