/*
 * Answers the HTTP API and the metrics page. Handle splits the target into segments, looks them up
 * in one table of paths, authenticates the caller unless the row is open, and lets Route call the
 * row's handler; HandleAs joins at Route with a caller already known. Handlers read the gateway,
 * the control arbiter and the audit trail and build a complete response. A wait owed for failed
 * logins is only noted in the response's delay; nothing sleeps here. Logins and access are either
 * lent by the creator or, for the token-only constructor, owned by the Api itself.
 */
#include "gateway/http/Api.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "driver/CommandWords.h"
#include "gateway/Encodings.h"
#include "gateway/JsonText.h"
#include "gateway/http/ApiBody.h"
#include "gateway/http/CameraListJson.h"
#include "gateway/http/RouteTable.h"

namespace gateway {
namespace {

using nlohmann::json;

// Percent-decoded text[from, to).
std::optional<std::string> Decoded(const std::string& text, size_t from, size_t to) {
    return PercentDecode(std::string_view(text).substr(from, to - from));
}

// Prometheus label values escape backslash, quote and newline.
std::string Label(const std::string& text) {
    // Unescaped, a quote in a line's name would end the label early and spoil the scrape: pump"1
    // has to become pump\"1.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// POST /api/cameras/NAME/stop and DELETE /api/cameras/NAME/tour.
bool IsStop(const std::string& method, const std::vector<std::string>& segments) {
    if (segments.size() != 4 || segments[0] != "api" || segments[1] != "cameras") return false;
    return (method == "POST" && segments[3] == "stop") ||
           (method == "DELETE" && segments[3] == "tour");
}

}  // namespace

// Segments are cut at the raw slashes and decoded afterwards, so an escaped slash cannot add a
// segment: a%2Fb is refused. "/api/cameras/gate%20one/stop?x=1" gives api, cameras, "gate one" and
// stop. On false, segments may hold the part read so far.
bool SplitPath(const std::string& target, std::vector<std::string>& segments) {
    segments.clear();
    segments.reserve(8);
    const size_t end = std::min(target.find('?'), target.size());
    if (end == 0 || target[0] != '/') return false;
    size_t at = 1;
    while (at <= end) {
        size_t slash = target.find('/', at);
        if (slash == std::string::npos || slash > end) slash = end;
        std::optional<std::string> segment = Decoded(target, at, slash);
        if (!segment || segment->find('/') != std::string::npos ||
            segment->find('\0') != std::string::npos) {
            return false;
        }
        // One trailing slash is forgiven: "/api/" gives just api, its last piece being empty. An
        // empty piece elsewhere is kept, so "/api//lines" has three segments and does not pass for
        // "/api/lines".
        if (!(slash == end && segment->empty())) segments.push_back(std::move(*segment));
        at = slash + 1;
    }
    return true;
}

// The first parameter of that name wins, and a later one is not looked at. A missing parameter and
// one with an empty value both give an empty string, so callers cannot tell them apart.
std::string QueryValue(const std::string& target, const std::string& name) {
    const size_t question = target.find('?');
    if (question == std::string::npos) return {};
    size_t at = question + 1;
    while (at < target.size()) {
        size_t amp = target.find('&', at);
        if (amp == std::string::npos) amp = target.size();
        const size_t equals = target.find('=', at);
        // The = has to lie before the next &, or it belongs to a later parameter: in "a&b=1" the
        // search that starts at a finds b's.
        if (equals != std::string::npos && equals < amp &&
            target.compare(at, equals - at, name) == 0 && equals - at == name.size()) {
            return Decoded(target, equals + 1, amp).value_or("");
        }
        at = amp + 1;
    }
    return {};
}

// Returns the complaint about the first name it cannot accept, as text ready for an error answer,
// or an empty string when there is none.
std::string QueryNamesOutside(const std::string& target, const std::set<std::string>& known) {
    const size_t question = target.find('?');
    if (question == std::string::npos) return {};
    std::set<std::string> seen;
    size_t at = question + 1;
    while (at < target.size()) {
        const size_t amp = std::min(target.find('&', at), target.size());
        const size_t equals = std::min(target.find('=', at), amp);
        const std::optional<std::string> decoded = Decoded(target, at, equals);
        if (!decoded) return "a parameter's name is not valid";
        const std::string& name = *decoded;
        // An empty piece, as in "a=1&&b=2" or after a closing &, is passed over, but "=1" gives a
        // value to no name and is checked like the others.
        if (!name.empty() || equals < amp) {
            const std::string shown = "\"" + name.substr(0, 40) + "\"";
            if (!known.contains(name)) return "unknown parameter " + shown;
            if (!seen.insert(name).second) return "parameter " + shown + " given twice";
        }
        at = amp + 1;
    }
    return {};
}

// What the token-only constructor has to own itself: no named users, holds of 10 seconds and no
// audit trail, so /api/audit answers 404 to an admin. access takes *arbiter, and members are built
// in declaration order, so arbiter has to stay above it.
struct Api::Owned {
    Auth auth;
    std::unique_ptr<ControlArbiter> arbiter;
    CameraAccess access;
    Owned(Gateway& gateway, std::string token)
        : auth({}, std::move(token)),
          arbiter(GatewayArbiter(gateway, std::chrono::seconds(10))),
          access(*arbiter, nullptr) {}
};

// Joins an arbiter to the gateway: the first callback tells whether a camera is busy, the second
// publishes what the arbiter reports about its holder. A camera whose state cannot be had counts
// as idle. gateway is kept by reference and has to outlive the arbiter.
std::unique_ptr<ControlArbiter> GatewayArbiter(Gateway& gateway, std::chrono::milliseconds hold) {
    return std::make_unique<ControlArbiter>(
        hold,
        [&gateway](const std::string& camera) {
            CameraState state;
            return gateway.State(camera, state).ok() && state.activity != Activity::Idle;
        },
        [&gateway](const std::string& camera, const std::optional<Control>& control) {
            gateway.Publish(ToEvent(camera, control));
        });
}

// owned_ has to be built before auth_ and access_, which refer into it; what decides is the order
// of the members in the class, not that of this list.
Api::Api(Gateway& gateway, std::string token)
    : owned_(std::make_unique<Owned>(gateway, std::move(token))),
      gateway_(gateway),
      events_(gateway),
      auth_(owned_->auth),
      access_(owned_->access) {}

Api::Api(Gateway& gateway, Auth& auth, CameraAccess& access)
    : gateway_(gateway), events_(gateway), auth_(auth), access_(access) {}

// Defined here, where Owned is complete, as unique_ptr needs that to delete it.
Api::~Api() = default;

// Asks for the end, a / or a ? after the name, so that /apiary or /metricsx is not claimed.
bool Api::Owns(const std::string& target) {
    return target == "/api" || target.rfind("/api/", 0) == 0 || target.rfind("/api?", 0) == 0 ||
           target == "/metrics" || target.rfind("/metrics?", 0) == 0;
}

// A token in the query is looked at only where the caller of this method allows it, since URLs end
// up in logs and histories more readily than headers do.
Auth::Outcome Api::Authenticate(const HttpRequest& request, bool allowQuery) {
    return auth_.Authenticate(request.authorization,
                              allowQuery ? QueryValue(request.target, "access_token") : "",
                              request.peer, SteadyClock::now());
}

// Callers with the shared token or no name are told apart by session, so a hold of theirs ends
// with the session that took it. A signed-in user's hold is left alone, as the same user may be at
// work in another session.
void Api::SessionClosed(const Caller& caller, const std::string& session) {
    if ((caller.user.empty() || caller.user == kTokenUser) && !session.empty()) {
        access_.arbiter().Release(
            [panel = PanelController(session)](const Control& held) { return held.user == panel; });
    }
}

std::vector<SiteEvent> Api::ControlEvents() {
    std::vector<SiteEvent> events;
    for (const auto& [camera, control] : access_.arbiter().Holders(Moment::Now())) {
        events.emplace_back(ToEvent(camera, control));
    }
    return events;
}

// The API's paths, in the order a path's allowed methods are listed.
struct Api::Path {
    std::string_view shape;   // the whole path's segments, as FitsShape reads them
    std::string_view method;  // "*": any
    HttpResponse (Api::*handler)(const HttpRequest&, const Caller&, Segments);
    bool open = false;  // answered before anyone is known (the caller is nobody)
};

const Api::Path* Api::Find(const HttpRequest& request, Segments segments, std::string& allowed) {
    // open stays false unless a row says so, so a new path demands a known caller by default. A
    // path has a row for each method it takes; "*" leaves the method to the handler.
    static constexpr std::array kPaths = {
        Path{"metrics", "GET", &Api::MetricsText},
        Path{"api/session", "GET", &Api::SessionGet},
        // Signing in is the one call made before anyone is known.
        Path{"api/session", "POST", &Api::SignIn, true},
        Path{"api/session", "DELETE", &Api::SignOut},
        Path{"api/audit", "GET", &Api::Audit},
        Path{"api/cameras", "GET", &Api::CameraList},
        Path{"api/cameras/*/**", "*", &Api::CameraCall},
        Path{"api/lines", "GET", &Api::LineList},
        Path{"api/directions", "GET", &Api::DirectionList},
        Path{"api/events", "*", &Api::EventsUnupgraded},
    };
    auto match = MatchRoute<Path>(kPaths, request.method, segments);
    allowed = std::move(match.allowed);
    return match.row;
}

// A path that matches nothing is authenticated too before Route answers it, so a stranger gets 401
// and cannot learn from the answers which paths exist.
HttpResponse Api::Handle(const HttpRequest& request) {
    std::vector<std::string> segments;
    if (!SplitPath(request.target, segments)) return ErrorResponse(400, "the path is not valid");
    std::string allowed;
    const Path* path = Find(request, segments, allowed);
    if (path != nullptr && path->open) return (this->*path->handler)(request, Caller{}, segments);
    // A picture is asked for by an <img>, which sends no header of its own.
    const bool picture = request.method == "GET" && segments.size() == 4 && segments[0] == "api" &&
                         segments[1] == "cameras" &&
                         (segments[3] == "snapshot" || segments[3] == "stream");
    const Auth::Outcome who = Authenticate(request, picture);
    if (who.verdict != Auth::Verdict::Ok) {
        HttpResponse response =
            ErrorResponse(401, who.verdict == Auth::Verdict::Missing
                                   ? "sign in: a bearer token or Basic credentials are required"
                                   : "the bearer token or the name and password are not right");
        // No Basic challenge: a browser would put up its own sign-in over the page's.
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
        response.delay = who.delay;
        return response;
    }
    HttpResponse response = Route(request, who.caller, segments);
    // Safety first: a stop let in is answered at once, whoever is guessing.
    if (!IsStop(request.method, segments)) response.delay = who.delay;
    return response;
}

void Api::Release(const std::function<bool(const Control&)>& lost) {
    access_.arbiter().Release(lost);
}

// For a caller established beforehand: Handle's authentication is skipped, and so is the delay
// that comes with it.
HttpResponse Api::HandleAs(const HttpRequest& request, const Caller& caller) {
    std::vector<std::string> segments;
    if (!SplitPath(request.target, segments)) return ErrorResponse(400, "the path is not valid");
    return Route(request, caller, segments);
}

HttpResponse Api::Route(const HttpRequest& request, const Caller& caller, Segments segments) {
    std::string allowed;
    const Path* path = Find(request, segments, allowed);
    if (path == nullptr) return NoRoute(request, allowed);
    return (this->*path->handler)(request, caller, segments);
}

// NOLINTNEXTLINE(readability-make-member-function-const): a row of kPaths, as its siblings
HttpResponse Api::MetricsText(const HttpRequest&, const Caller&, Segments) {
    HttpResponse response;
    response.contentType = "text/plain; version=0.0.4";
    response.body = Metrics();
    return response;
}

HttpResponse Api::CameraList(const HttpRequest&, const Caller&, Segments) {
    // Kept per I/O thread, as CameraListJson's text is.
    thread_local std::vector<CameraState> states;
    gateway_.States(states);
    return JsonResponse(CameraListJson(states, access_.arbiter().Holders(Moment::Now())));
}

HttpResponse Api::LineList(const HttpRequest&, const Caller&, Segments) {
    json list = json::array();
    for (const LineView& line : gateway_.Lines()) list.push_back(ToJson(line));
    return JsonResponse(JsonText(list));
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a row of kPaths, as its siblings
HttpResponse Api::DirectionList(const HttpRequest&, const Caller&, Segments) {
    // Built from the driver's own table, so a word added there is listed here without a change.
    json list = json::array();
    for (const ptz::DirectionWord& row : ptz::kDirectionWords) {
        list.push_back(
            {{"name", row.word}, {"pan", row.pan}, {"tilt", row.tilt}, {"zoom", row.zoom}});
    }
    return JsonResponse(JsonText(list));
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a row of kPaths, as its siblings
HttpResponse Api::EventsUnupgraded(const HttpRequest&, const Caller&, Segments) {
    return ErrorResponse(426, "/api/events is a WebSocket: send an upgrade request");
}

namespace {

// A caller without a name gets a null user, not an empty string. Both the GET and the POST answer
// of /api/session are built on this.
json SessionJson(const Caller& caller) {
    return json{{"user", caller.user.empty() ? json(nullptr) : json(caller.user)},
                {"role", RoleName(caller.role)},
                {"priority", caller.priority}};
}

}  // namespace

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a row of kPaths, as its siblings
HttpResponse Api::SessionGet(const HttpRequest&, const Caller& caller, Segments) {
    return JsonResponse(JsonText(SessionJson(caller)));
}

HttpResponse Api::SignOut(const HttpRequest& request, const Caller&, Segments) {
    if (!auth_.SignOut(request.authorization)) {
        return ErrorResponse(400, "only a token from POST /api/session can be signed out");
    }
    HttpResponse response;
    response.status = 204;
    response.contentType.clear();
    return response;
}

HttpResponse Api::SignIn(const HttpRequest& request, const Caller&, Segments) {
    if (!auth_.hasUsers()) {
        return ErrorResponse(404, "signing in needs [server] users: there are none");
    }
    Body body(request, true);
    body.Only({"name", "password", "client"});
    const auto name = body.String("name", 64, true);
    const auto password = body.String("password", 256, true);
    const auto client = body.String("client", 16, false);
    if (body.ok() && client && *client != "api" && *client != "panel") {
        body.Fail("\"client\" must be \"api\" or \"panel\"");
    }
    // Body keeps a failure and lets the calls after it run on, so this one test covers them all.
    // name and password are required, so past it both can be dereferenced; client may still be
    // missing, which means api.
    if (!body.ok()) return ErrorResponse(400, body.error());
    const Interface interface = client && *client == "panel" ? Interface::Panel : Interface::Api;
    Auth::Session session;
    const Auth::Outcome outcome =
        auth_.SignIn(*name, *password, interface, request.peer, SteadyClock::now(), session);
    HttpResponse response;
    if (outcome.verdict == Auth::Verdict::Wrong) {
        response = ErrorResponse(401, "the name or the password is not right");
    } else if (outcome.verdict != Auth::Verdict::Ok) {
        response = ErrorResponse(503, "no token could be made");
    } else {
        json answer = SessionJson(outcome.caller);
        answer["token"] = session.token;
        answer["expires"] = FormatTime(WallClock::now() + kSessionLifetime);
        response = JsonResponse(JsonText(answer));
        response.status = 201;
    }
    response.delay = outcome.delay;
    return response;
}

HttpResponse Api::Audit(const HttpRequest& request, const Caller& caller, Segments) {
    // The role comes before the other tests, so a caller who may not read the trail does not learn
    // whether there is one.
    if (caller.role < Role::Admin) {
        return ErrorResponse(
            403, caller.user + " (" + RoleName(caller.role) + ") may not read the audit trail");
    }
    if (access_.audit() == nullptr) return ErrorResponse(404, "there is no audit trail");
    // A misspelt filter is refused, not ignored: with "camra=gate" dropped, the answer would hold
    // the entries of every camera.
    if (std::string wrong = QueryNamesOutside(request.target, {"camera", "user", "since", "limit"});
        !wrong.empty()) {
        return ErrorResponse(400, wrong +
                                      ": /api/audit takes camera, user, since and limit, "
                                      "each at most once");
    }
    AuditQuery query;
    query.camera = QueryValue(request.target, "camera");
    query.user = QueryValue(request.target, "user");
    if (const std::string since = QueryValue(request.target, "since"); !since.empty()) {
        query.since = ParseTime(since);
        if (!query.since) {
            return ErrorResponse(400,
                                 "since must be a time such as 2026-12-25T11:30:00Z, or seconds "
                                 "since 1970");
        }
    }
    if (const std::string limit = QueryValue(request.target, "limit"); !limit.empty()) {
        // At most five digits keeps stoi within an int and away from text it would throw on.
        // Anything else becomes 0, which the range test refuses: 123456 and -5 both give 0, while
        // 050 gives 50.
        const bool digits =
            limit.size() <= 5 && limit.find_first_not_of("0123456789") == std::string::npos;
        query.limit = digits ? std::stoi(limit) : 0;
        if (query.limit < 1 || query.limit > kMaxAuditLimit) {
            return ErrorResponse(
                400, "limit must be a whole number from 1 to " + std::to_string(kMaxAuditLimit));
        }
    }
    json list = json::array();
    for (const AuditEntry& entry : access_.audit()->Find(query)) {
        list.push_back({{"id", entry.id},
                        {"time", FormatTime(entry.time)},
                        {"user", entry.user},
                        {"address", entry.address},
                        {"interface", entry.interface},
                        {"camera", entry.camera},
                        {"command", entry.command},
                        {"outcome", entry.outcome},
                        {"reason", entry.reason},
                        {"repeats", entry.repeats},
                        {"last_time", FormatTime(entry.last)}});
    }
    return JsonResponse(JsonText(list));
}

std::string Api::Metrics() const {
    std::ostringstream out;
    // One snapshot of the lines serves all the families, so that a line's figures belong to the
    // same reading.
    const std::vector<LineView> lines = gateway_.Lines();
    // Writes one metric: HELP and TYPE once, then a sample for each line, such as
    // ptzd_line_up{line="north"} 1. The text format wants a metric's samples together, so the loop
    // over the lines is in here and not around the calls.
    auto family = [&](const char* name, const char* type, const char* help, auto value) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
        for (const LineView& line : lines) {
            out << name << "{line=\"" << Label(line.name) << "\"} " << value(line.stats) << '\n';
        }
    };
    family("ptzd_line_up", "gauge", "1 while the line is up.",
           [](const LineStats& s) { return s.state == LineState::Up ? 1 : 0; });
    family("ptzd_line_frames_sent_total", "counter", "Frames put on the wire.",
           [](const LineStats& s) { return s.framesSent; });
    family("ptzd_line_bytes_sent_total", "counter", "Bytes put on the wire.",
           [](const LineStats& s) { return s.bytesSent; });
    family("ptzd_line_frames_superseded_total", "counter",
           "Queued movement or stop frames dropped for a newer one.",
           [](const LineStats& s) { return s.framesSuperseded; });
    family("ptzd_line_frames_refused_total", "counter", "Frames refused: line down or queue full.",
           [](const LineStats& s) { return s.framesRefused; });
    family("ptzd_line_frames_dropped_total", "counter",
           "Queued frames dropped when the line went down.",
           [](const LineStats& s) { return s.framesDropped; });
    family("ptzd_line_queue_depth", "gauge", "Frames waiting for the wire.",
           [](const LineStats& s) { return s.queueDepth; });
    family("ptzd_line_errors_total", "counter", "Link failures.",
           [](const LineStats& s) { return s.errors; });
    family("ptzd_line_reconnects_total", "counter", "Links opened again after a failure.",
           [](const LineStats& s) { return s.reconnects; });
    out << "# HELP ptzd_camera_moving 1 while the camera moves or tours.\n"
           "# TYPE ptzd_camera_moving gauge\n";
    // Any activity but Idle gives 1. The cameras are read after the lines, so the two parts of the
    // page may be moments apart.
    for (const CameraState& state : gateway_.States()) {
        out << "ptzd_camera_moving{camera=\"" << Label(state.info.name) << "\"} "
            << (state.activity == Activity::Idle ? 0 : 1) << '\n';
    }
    return out.str();
}

}  // namespace gateway
