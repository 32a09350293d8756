/*
 * Turns HTTP requests for /api and /metrics into gateway calls, and the results into JSON or
 * Prometheus text. Handle splits the path, then either signs someone in or authenticates the
 * caller before passing on to Route; HandleAs goes to Route with a caller it is given. Route
 * answers the listings itself and gives sessions, the audit trail and single cameras to their own
 * methods. CameraCall checks a body in full before acting on it, then sends its command through
 * Run, so commands pass access_ on their way to the gateway. auth_ and access_ are references,
 * either into the object's own Owned or to objects lent by the creator.
 */
#include "gateway/Api.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "driver/CommandWords.h"
#include "gateway/CameraListJson.h"

namespace gateway {
namespace {

using nlohmann::json;

// There is no default label, so a compiler can warn when a new Failure has no case here. The 500
// after the switch serves only a value outside the enumerators.
int StatusOf(Failure failure) {
    switch (failure) {
    case Failure::None:
        return 204;
    case Failure::UnknownCamera:
        return 404;
    case Failure::BadRequest:
        return 400;
    case Failure::Refused:
        return 409;
    case Failure::LineDown:
    case Failure::QueueFull:
    case Failure::ShuttingDown:
        return 503;
    }
    return 500;
}

// Success has nothing to report, so it becomes a bare 204. A failure keeps the gateway's own error
// text and takes its status from StatusOf.
HttpResponse Answer(const Result& result) {
    if (result.ok()) {
        HttpResponse response;
        response.status = 204;
        // A 204 carries no content, so it must not announce a content type either.
        response.contentType.clear();
        return response;
    }
    return ErrorResponse(StatusOf(result.failure), result.error);
}

// Status and content type stay at HttpResponse's defaults; a caller that needs another status sets
// it afterwards, as Session does with 201.
HttpResponse Json(std::string body) {
    HttpResponse response;
    response.body = std::move(body);
    return response;
}

// HTTP requires a 405 to list the permitted methods in Allow. The same string serves the header
// and the message, so it has to be a comma-separated list such as "PUT, DELETE".
HttpResponse MethodNotAllowed(const std::string& method, const std::string& allowed) {
    HttpResponse response =
        ErrorResponse(405, "method " + method + " is not allowed here; use " + allowed);
    response.headers.emplace_back("Allow", allowed);
    return response;
}

// A JSON body checked field by field; the first problem wins.
class Body {
public:
    // With required false, an empty text counts as an empty object, so later lookups find no
    // fields instead of meeting a parse error. With required true, an empty text is reported as
    // invalid JSON.
    Body(const std::string& text, bool required) {
        if (text.empty() && !required) {
            value_ = json::object();
            return;
        }
        // The false turns exceptions off: malformed text comes back as a discarded value, which
        // the next line tests for.
        value_ = json::parse(text, nullptr, false);
        if (value_.is_discarded()) {
            error_ = "the body is not valid JSON";
        } else if (!value_.is_object()) {
            error_ = "the body must be a JSON object";
        }
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Call this before reading fields, so that an unknown field is reported ahead of a missing
    // one. The library keeps object keys sorted, so of several unknown fields the alphabetically
    // first is named.
    void Only(const std::set<std::string>& known) {
        if (!ok()) return;
        for (const auto& item : value_.items()) {
            if (!known.contains(item.key())) {
                error_ = "unknown field \"" + item.key() + "\"";
                return;
            }
        }
    }
    bool Has(const char* name) const { return ok() && value_.contains(name); }

    std::optional<int64_t> Integer(const char* name, int64_t low, int64_t high, bool required) {
        return IntegerOf(value_, name, name, low, high, required);
    }
    // Gives nothing both for an optional field left out and for a bad one; ok() tells the two
    // apart. A required field therefore has a value whenever ok() still holds, and callers
    // dereference it on that ground.
    std::optional<std::string> String(const char* name, size_t maxLength, bool required) {
        if (!ok()) return std::nullopt;
        if (!value_.contains(name)) {
            if (required) error_ = "\"" + std::string(name) + "\" is missing";
            return std::nullopt;
        }
        const json& field = value_[name];
        if (!field.is_string()) {
            error_ = "\"" + std::string(name) + "\" must be a string";
            return std::nullopt;
        }
        std::string text = field.get<std::string>();
        // The limit counts bytes, not characters: a name of 40 two-byte letters is 80 bytes and
        // fails a limit of 64.
        if (text.size() > maxLength) {
            error_ = "\"" + std::string(name) + "\" is longer than " + std::to_string(maxLength) +
                     " bytes";
            return std::nullopt;
        }
        return text;
    }
    std::optional<bool> Bool(const char* name, bool required) {
        if (!ok()) return std::nullopt;
        if (!value_.contains(name)) {
            if (required) error_ = "\"" + std::string(name) + "\" is missing";
            return std::nullopt;
        }
        if (!value_[name].is_boolean()) {
            error_ = "\"" + std::string(name) + "\" must be true or false";
            return std::nullopt;
        }
        return value_[name].get<bool>();
    }
    // Meaningful only while ok() holds; after a failed parse it is a discarded value rather than
    // an object.
    const json& value() const { return value_; }

    // Works on any object, not only the body itself, so that CameraCall can check the items of a
    // list. The label is what error messages show, and may be a path such as steps[2].pan while
    // name stays the plain key.
    std::optional<int64_t> IntegerOf(const json& object, const char* name, const std::string& label,
                                     int64_t low, int64_t high, bool required) {
        if (!ok()) return std::nullopt;
        // This test has to come before the lookup: object is const, and the library does not
        // define operator[] for a missing key on a const value.
        if (!object.contains(name)) {
            if (required) error_ = "\"" + label + "\" is missing";
            return std::nullopt;
        }
        const json& field = object[name];
        // Range first: casting an out-of-range double to an integer is undefined.
        const bool number = field.is_number();
        // The comparison is made in double, which is exact for whole numbers up to 2 to the power
        // 53, so low and high should stay within that. A value that is not a number becomes 0
        // here, but inRange is false for it regardless.
        const double value = number ? field.get<double>() : 0.0;
        const bool inRange =
            number && value >= static_cast<double>(low) && value <= static_cast<double>(high);
        // A number written with a fraction part still passes if it is whole: 3.0 or 1e2 are taken
        // as 3 and 100, while 2.5 is refused.
        const bool whole = field.is_number_integer() || std::trunc(value) == value;
        if (!inRange || !whole) {
            error_ = "\"" + label + "\" must be a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high);
            return std::nullopt;
        }
        return field.is_number_integer() ? field.get<int64_t>()
                                         : static_cast<int64_t>(field.get<double>());
    }
    // Keeps an error already recorded, so a caller may add its own checks in sequence without
    // hiding the first problem.
    void Fail(std::string error) {
        if (ok()) error_ = std::move(error);
    }

private:
    json value_;
    std::string error_;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes percent escapes in the half-open range from..to; "%41" gives 4 * 16 + 1 = 65, the letter
// A. A plus sign stays a plus sign, in queries too. On false, out may hold the part decoded so far
// and should not be used.
bool Decode(const std::string& text, size_t from, size_t to, std::string& out) {
    out.clear();
    for (size_t i = from; i < to; ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie before to. Without this, a cut-off escape such as "%4" at the end
        // of one segment would take its second digit from beyond the range.
        if (i + 2 >= to) return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Prometheus label values escape backslash, quote and newline.
std::string Label(const std::string& text) {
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

}  // namespace

// The text often echoes parts of the request, which may not be valid UTF-8. The library's default
// handler would throw on that; replace puts a substitute character there instead.
HttpResponse ErrorResponse(int status, const std::string& text) {
    HttpResponse response;
    response.status = status;
    response.body = json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

// Splits on slashes first and decodes each piece afterwards, leaving out the query.
// "/api/cameras/gate?x=1" gives api, cameras, gate. On false, segments may hold the pieces found
// before the bad one.
bool SplitPath(const std::string& target, std::vector<std::string>& segments) {
    segments.clear();
    // Without a question mark find gives npos, and the minimum is then the whole length. An end of
    // 0 covers both an empty target and one that starts with the question mark, so target[0]
    // exists when it is read.
    const size_t end = std::min(target.find('?'), target.size());
    if (end == 0 || target[0] != '/') return false;
    size_t at = 1;
    while (at <= end) {
        size_t slash = target.find('/', at);
        // A slash inside the query does not count: for "/api?x=a/b" the last segment ends at the
        // question mark.
        if (slash == std::string::npos || slash > end) slash = end;
        std::string segment;
        if (!Decode(target, at, slash, segment)) return false;
        // An escaped slash, "%2F", would put a separator inside one segment, and an escaped NUL
        // could cut a name short in code that takes C strings. Either makes the whole path
        // invalid.
        if (segment.find('/') != std::string::npos || segment.find('\0') != std::string::npos) {
            return false;
        }
        // One trailing slash is forgiven, so "/api/cameras/" reads like "/api/cameras". An empty
        // segment in the middle is kept, so "/api//x" has three segments and does not match
        // "/api/x".
        if (!(slash == end && segment.empty())) segments.push_back(segment);
        at = slash + 1;
    }
    return true;
}

// Returns the decoded value of the first parameter with this name. A missing parameter, an empty
// value and a badly escaped value all give an empty string, so callers cannot tell them apart.
// Parameter names are compared as they stand, without decoding.
std::string QueryValue(const std::string& target, const std::string& name) {
    const size_t question = target.find('?');
    if (question == std::string::npos) return {};
    size_t at = question + 1;
    while (at < target.size()) {
        size_t amp = target.find('&', at);
        if (amp == std::string::npos) amp = target.size();
        const size_t equals = target.find('=', at);
        // The equals sign found may belong to a later parameter: in "?a&limit=5" the search from a
        // finds the one after limit, which lies past the ampersand, so a is passed over as having
        // no value.
        if (equals != std::string::npos && equals < amp &&
            target.compare(at, equals - at, name) == 0 && equals - at == name.size()) {
            std::string value;
            if (Decode(target, equals + 1, amp, value)) return value;
            return {};
        }
        at = amp + 1;
    }
    return {};
}

// What an Api made from a bare token has to keep for itself. The order of members matters: access
// is built on *arbiter, so arbiter must be declared, and thus constructed, before it, and is
// destroyed after it.
struct Api::Owned {
    Auth auth;
    std::unique_ptr<ControlArbiter> arbiter;
    CameraAccess access;
    Owned(Gateway& gateway, std::string token)
        : auth({}, std::move(token)),
          arbiter(GatewayArbiter(gateway, std::chrono::seconds(10))),
          access(*arbiter, nullptr) {}
};

// Both callbacks hold the gateway by reference, so it must outlive the arbiter. The first says
// whether a camera is busy, meaning any activity but Idle; a camera whose state cannot be read
// counts as not busy. The second publishes the control it is handed as an event.
std::unique_ptr<ControlArbiter> GatewayArbiter(Gateway& gateway, std::chrono::milliseconds hold) {
    return std::make_unique<ControlArbiter>(
        hold,
        [&gateway](const std::string& camera) {
            CameraState state;
            return gateway.State(camera, state).ok() && state.activity != Activity::Idle;
        },
        [&gateway](const std::string& camera, const std::optional<Control>& control) {
            gateway.Publish(ControlEvent(camera, control));
        });
}

// Null stands for a camera nobody controls, both in events and in the answer for a single camera.
json ControlJson(const std::optional<Control>& control) {
    if (!control) return nullptr;
    return json{{"user", control->user},
                {"priority", control->priority},
                {"until", FormatTime(control->until)}};
}

std::string ControlEvent(const std::string& camera, const std::optional<Control>& control) {
    return json{{"type", "control"}, {"camera", camera}, {"control", ControlJson(control)}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

// The two references point into *owned_, so owned_ has to be initialised first. C++ follows the
// order of declaration in the class, not the order of this list, so moving the members there would
// break this.
Api::Api(Gateway& gateway, std::string token)
    : owned_(std::make_unique<Owned>(gateway, std::move(token))),
      gateway_(gateway),
      auth_(owned_->auth),
      access_(owned_->access) {}

// Leaves owned_ empty and uses the caller's objects, which must outlive this Api.
Api::Api(Gateway& gateway, Auth& auth, CameraAccess& access)
    : gateway_(gateway), auth_(auth), access_(access) {}

// Defined here because Owned is complete only in this file, and unique_ptr needs the complete type
// to delete it.
Api::~Api() = default;

// Compares the raw target, without decoding it. Testing for the end, a slash or a question mark
// after the prefix keeps out neighbours such as "/apiary" and "/metricsx".
bool Api::Owns(const std::string& target) {
    return target == "/api" || target.rfind("/api/", 0) == 0 || target.rfind("/api?", 0) == 0 ||
           target == "/metrics" || target.rfind("/metrics?", 0) == 0;
}

// A token in the query is looked at only when allowQuery is set; Handle passes false, so over
// plain HTTP calls the Authorization header alone counts.
Auth::Outcome Api::Authenticate(const HttpRequest& request, bool allowQuery) {
    return auth_.Authenticate(request.authorization,
                              allowQuery ? QueryValue(request.target, "access_token") : "",
                              request.peer, WallClock::now());
}

// Gives one event for each camera held now, in the same form as the events published on a change,
// so a client can read both with the same code.
std::vector<std::string> Api::ControlEvents() {
    std::vector<std::string> events;
    for (const auto& [camera, control] : access_.arbiter().Holders(WallClock::now())) {
        events.push_back(ControlEvent(camera, control));
    }
    return events;
}

HttpResponse Api::Handle(const HttpRequest& request) {
    std::vector<std::string> segments;
    if (!SplitPath(request.target, segments)) return ErrorResponse(400, "the path is not valid");
    // Signing in is the one call made before anyone is known.
    const bool signIn = segments.size() == 2 && segments[0] == "api" && segments[1] == "session" &&
                        request.method == "POST";
    if (signIn) return Session(request, nullptr);
    const Auth::Outcome who = Authenticate(request, false);
    if (who.verdict != Auth::Verdict::Ok) {
        HttpResponse response =
            ErrorResponse(401, who.verdict == Auth::Verdict::Missing
                                   ? "sign in: a bearer token or Basic credentials are required"
                                   : "the bearer token or the name and password are not right");
        // No Basic challenge: a browser would put up its own sign-in over the page's.
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
        // The delay from authentication goes onto refusals and answers alike. It is only recorded
        // here, for whoever sends the response to apply.
        response.delay = who.delay;
        return response;
    }
    HttpResponse response = Route(request, who.caller, segments);
    response.delay = who.delay;
    return response;
}

// Does not check who the caller is: whoever calls this must have established that already. Unlike
// Handle, it leaves the response's delay as Route returned it.
HttpResponse Api::HandleAs(const HttpRequest& request, const Caller& caller) {
    std::vector<std::string> segments;
    if (!SplitPath(request.target, segments)) return ErrorResponse(400, "the path is not valid");
    return Route(request, caller, segments);
}

// Takes segments by value because it removes the leading "api" before matching the rest.
HttpResponse Api::Route(const HttpRequest& request, const Caller& caller,
                        std::vector<std::string> segments) {
    if (segments.size() == 1 && segments[0] == "metrics") {
        if (request.method != "GET") return MethodNotAllowed(request.method, "GET");
        HttpResponse response;
        response.contentType = "text/plain; version=0.0.4";
        response.body = Metrics();
        return response;
    }
    if (segments.empty() || segments[0] != "api") return ErrorResponse(404, "no such resource");
    segments.erase(segments.begin());
    if (segments.size() == 1 && segments[0] == "session") return Session(request, &caller);
    if (segments.size() == 1 && segments[0] == "audit") return Audit(request, caller);
    if (segments.size() == 1 && segments[0] == "cameras") {
        if (request.method != "GET") return MethodNotAllowed(request.method, "GET");
        return Json(CameraListJson(gateway_.States(), access_.arbiter().Holders(WallClock::now())));
    }
    if (segments.size() == 1 && segments[0] == "lines") {
        if (request.method != "GET") return MethodNotAllowed(request.method, "GET");
        json list = json::array();
        for (const LineView& line : gateway_.Lines()) list.push_back(ToJson(line));
        return Json(list.dump());
    }
    if (segments.size() == 1 && segments[0] == "directions") {
        if (request.method != "GET") return MethodNotAllowed(request.method, "GET");
        json list = json::array();
        for (const ptz::DirectionWord& row : ptz::kDirectionWords) {
            list.push_back({{"name", row.word}, {"pan", row.pan}, {"tilt", row.tilt}});
        }
        return Json(list.dump());
    }
    if (segments.size() == 1 && segments[0] == "events") {
        // An ordinary request that gets here was not upgraded, so it is told what to send instead
        // of getting a 404.
        return ErrorResponse(426, "/api/events is a WebSocket: send an upgrade request");
    }
    if (segments.size() >= 2 && segments[0] == "cameras") {
        const std::string camera = segments[1];
        // CameraCall gets only what follows the camera's name: for
        // /api/cameras/gate/presets/3/goto that is presets, 3, goto.
        return CameraCall(request, caller, camera, {segments.begin() + 2, segments.end()});
    }
    // The echo is cut to 200 bytes to bound the answer. The cut may split a multi-byte character,
    // which ErrorResponse copes with by replacing it.
    return ErrorResponse(404, "no such resource: " + request.target.substr(0, 200));
}

namespace {

// A caller without a user name is shown with a null user, not an empty string.
json SessionJson(const Caller& caller) {
    return json{{"user", caller.user.empty() ? json(nullptr) : json(caller.user)},
                {"role", RoleName(caller.role)},
                {"priority", caller.priority}};
}

}  // namespace

// A null caller means a sign-in, which Handle allows before anyone is known. With a caller, GET
// describes the session and DELETE ends it.
HttpResponse Api::Session(const HttpRequest& request, const Caller* caller) {
    if (caller != nullptr) {
        if (request.method == "GET") return Json(SessionJson(*caller).dump());
        if (request.method != "DELETE")
            return MethodNotAllowed(request.method, "GET, POST, DELETE");
        // SignOut goes by the credentials in the header, so a caller who is authenticated in some
        // other way than by a session token gets the 400.
        if (!auth_.SignOut(request.authorization)) {
            return ErrorResponse(400, "only a token from POST /api/session can be signed out");
        }
        HttpResponse response;
        response.status = 204;
        response.contentType.clear();
        return response;
    }
    if (!auth_.hasUsers()) {
        return ErrorResponse(404, "signing in needs [server] users: there are none");
    }
    Body body(request.body, true);
    body.Only({"name", "password", "client"});
    const auto name = body.String("name", 64, true);
    const auto password = body.String("password", 256, true);
    const auto client = body.String("client", 16, false);
    if (body.ok() && client && *client != "api" && *client != "panel") {
        body.Fail("\"client\" must be \"api\" or \"panel\"");
    }
    if (!body.ok()) return ErrorResponse(400, body.error());
    // A missing client counts as "api".
    const Interface interface = client && *client == "panel" ? Interface::Panel : Interface::Api;
    Auth::Session session;
    // name and password were required, so both hold a value once body.ok() has been tested above.
    const Auth::Outcome outcome =
        auth_.SignIn(*name, *password, interface, request.peer, WallClock::now(), session);
    HttpResponse response;
    if (outcome.verdict == Auth::Verdict::Wrong) {
        response = ErrorResponse(401, "the name or the password is not right");
    } else if (outcome.verdict != Auth::Verdict::Ok) {
        response = ErrorResponse(503, "no token could be made");
    } else {
        json answer = SessionJson(outcome.caller);
        answer["token"] = session.token;
        answer["expires"] = FormatTime(session.expires);
        response = Json(answer.dump());
        response.status = 201;
    }
    // Set for success and failure alike, since Handle returns this response as it is.
    response.delay = outcome.delay;
    return response;
}

HttpResponse Api::Audit(const HttpRequest& request, const Caller& caller) {
    if (request.method != "GET") return MethodNotAllowed(request.method, "GET");
    // Relies on Role being ordered with lesser roles before Admin. The test comes before the one
    // for a missing trail, so other callers get 403 whether or not there is one.
    if (caller.role < Role::Admin) {
        return ErrorResponse(
            403, caller.user + " (" + RoleName(caller.role) + ") may not read the audit trail");
    }
    if (access_.audit() == nullptr) return ErrorResponse(404, "there is no audit trail");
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
        // Five characters at most keep stoi within the range of int. Anything else becomes 0,
        // which the range check below refuses with the same message as a number out of range.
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
                        {"reason", entry.reason}});
    }
    return Json(list.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The closures given as run capture CameraCall's locals by reference, so they must be called
// before this returns and not be kept for later.
HttpResponse Api::Run(const Caller& caller, const std::string& camera, gateway::Command command,
                      const std::string& detail, const std::function<Result()>& run) {
    const Verdict verdict = access_.Run(caller, camera, command, detail, run);
    switch (verdict.kind) {
    case Verdict::Kind::Done:
    case Verdict::Kind::Failed:
        return Answer(verdict.result);
    case Verdict::Kind::Forbidden:
        return ErrorResponse(403, verdict.error);
    // Shares status 409 with a command the gateway refused; the holder and until fields let a
    // client tell that somebody else has control, and how long for. A Held verdict must therefore
    // come with its holder set.
    case Verdict::Kind::Held: {
        HttpResponse response;
        response.status = 409;
        response.body = json{{"error", verdict.error},
                             {"holder", verdict.holder->user},
                             {"until", FormatTime(verdict.holder->until)}}
                            .dump(-1, ' ', false, json::error_handler_t::replace);
        return response;
    }
    }
    return Answer(verdict.result);
}

HttpResponse Api::CameraCall(const HttpRequest& request, const Caller& caller,
                             const std::string& camera, const std::vector<std::string>& rest) {
    const std::string& method = request.method;
    // Comes before any look at the action or method, so an unknown camera is reported as such even
    // when the rest of the path is wrong too.
    if (Result known = gateway_.Known(camera); !known.ok()) return Answer(known);
    if (rest.empty()) {
        if (method != "GET") return MethodNotAllowed(method, "GET");
        CameraState state;
        if (Result known = gateway_.State(camera, state); !known.ok()) return Answer(known);
        json answer = ToJson(state);
        answer["control"] = ControlJson(access_.arbiter().Holder(camera, WallClock::now()));
        return Json(answer.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    const std::string& action = rest[0];
    if (rest.size() == 1 && action == "move") {
        if (method != "POST") return MethodNotAllowed(method, "POST");
        // Checks run in sequence without returning early: after the first problem the later
        // readers give nothing and leave the error alone, so one test of body.ok() before acting
        // is enough.
        Body body(request.body, true);
        body.Only({"direction", "pan_speed", "tilt_speed", "timeout_ms"});
        MoveRequest move;
        const auto direction = body.String("direction", 32, true);
        if (body.ok() && !ParseDirection(*direction)) {
            body.Fail(
                "\"direction\" must be one of up, down, left, right, up-left, up-right, "
                "down-left, down-right");
        }
        const auto pan = body.Integer("pan_speed", 0, 255, false);
        const auto tilt = body.Integer("tilt_speed", 0, 255, false);
        const auto timeout = body.Integer("timeout_ms", 1, ptz::kMaxMoveMs, false);
        if (!body.ok()) return ErrorResponse(400, body.error());
        // Parsed again, since the check above kept only whether it succeeded. Both dereferences
        // hold because body.ok() has passed.
        move.direction = *ParseDirection(*direction);
        // Speeds left out keep the defaults of MoveRequest. The range 0 to 255 was checked above,
        // so the narrowing loses nothing.
        if (pan) move.panSpeed = static_cast<uint8_t>(*pan);
        if (tilt) move.tiltSpeed = static_cast<uint8_t>(*tilt);
        move.timeoutMs = timeout ? static_cast<uint32_t>(*timeout) : kDefaultMoveTimeoutMs;
        // The session text comes from the request, and is cut to 64 bytes before it goes to the
        // gateway.
        move.session = request.session.substr(0, 64);
        return Run(caller, camera, Command::Move, "move " + *direction,
                   [&] { return gateway_.Move(camera, move); });
    }
    if (rest.size() == 1 && action == "stop") {
        if (method != "POST") return MethodNotAllowed(method, "POST");
        // No body is read, so a stop cannot fail because of what was sent along with it.
        return Run(caller, camera, Command::Stop, "stop", [&] { return gateway_.Stop(camera); });
    }
    if (rest.size() == 1 && action == "speed") {
        if (method != "PUT") return MethodNotAllowed(method, "PUT");
        Body body(request.body, true);
        body.Only({"pan", "tilt"});
        const auto pan = body.Integer("pan", 0, 255, true);
        const auto tilt = body.Integer("tilt", 0, 255, true);
        if (!body.ok()) return ErrorResponse(400, body.error());
        const Speed speed{static_cast<uint8_t>(*pan), static_cast<uint8_t>(*tilt)};
        return Run(caller, camera, Command::Speed,
                   "speed " + std::to_string(*pan) + "/" + std::to_string(*tilt),
                   [&] { return gateway_.SetSpeed(camera, speed); });
    }
    if (rest.size() == 1 && action == "tour") {
        if (method == "DELETE") {
            return Run(caller, camera, Command::StopTour, "stop tour",
                       [&] { return gateway_.StopTour(camera); });
        }
        if (method != "POST") return MethodNotAllowed(method, "POST, DELETE");
        Body body(request.body, true);
        body.Only({"steps"});
        std::vector<TourStep> steps;
        CameraState state;  // its speeds serve the steps that name none
        if (body.ok()) {
            // Reads the speeds once, before the steps: a change of speed afterwards does not alter
            // the steps already filled in from them.
            if (Result known = gateway_.State(camera, state); !known.ok()) return Answer(known);
            // The conditional makes a temporary, which the reference keeps alive to the end of the
            // block. With no "steps" it is null, which is not an array, so a missing list gets the
            // same message as a wrong one.
            const json& list = body.value().contains("steps") ? body.value()["steps"] : json();
            if (!list.is_array() || list.empty() || list.size() > 255) {
                body.Fail("\"steps\" must be a list of 1 to 255 steps");
            } else {
                for (size_t i = 0; i < list.size() && body.ok(); ++i) {
                    // Errors then name the exact place: a bad preset in the third step is reported
                    // as "steps[2].preset".
                    const std::string label = "steps[" + std::to_string(i) + "].";
                    const json& item = list[i];
                    if (!item.is_object()) {
                        body.Fail("\"steps[" + std::to_string(i) + "]\" must be an object");
                        break;
                    }
                    for (const auto& field : item.items()) {
                        static const std::set<std::string> known = {"preset", "pan", "tilt",
                                                                    "dwell"};
                        if (!known.contains(field.key())) {
                            body.Fail("unknown field \"" + label + field.key() + "\"");
                        }
                    }
                    TourStep step;
                    const auto preset =
                        body.IntegerOf(item, "preset", label + "preset", 1, 255, true);
                    const auto pan = body.IntegerOf(item, "pan", label + "pan", 0, 255, false);
                    const auto tilt = body.IntegerOf(item, "tilt", label + "tilt", 0, 255, false);
                    const auto dwell =
                        body.IntegerOf(item, "dwell", label + "dwell", 1, 255, false);
                    // Leaves before the dereference of preset, which is empty after any error.
                    if (!body.ok()) break;
                    step.preset = static_cast<uint8_t>(*preset);
                    step.pan = pan ? static_cast<uint8_t>(*pan) : state.speed.pan;
                    step.tilt = tilt ? static_cast<uint8_t>(*tilt) : state.speed.tilt;
                    // Without a dwell the step keeps the default of TourStep.
                    if (dwell) step.dwell = static_cast<uint8_t>(*dwell);
                    steps.push_back(step);
                }
            }
        }
        if (!body.ok()) return ErrorResponse(400, body.error());
        return Run(caller, camera, Command::Tour,
                   "tour of " + std::to_string(steps.size()) + " steps",
                   [&] { return gateway_.StartTour(camera, steps); });
    }
    if (rest.size() == 2 && action == "aux") {
        if (method != "POST") return MethodNotAllowed(method, "POST");
        // Compared as text, so "013" is refused, and stoi further down can meet nothing but these
        // three numbers.
        if (rest[1] != "13" && rest[1] != "14" && rest[1] != "15") {
            return ErrorResponse(404,
                                 "aux must be 13, 14 or 15, not \"" + rest[1].substr(0, 20) + "\"");
        }
        Body body(request.body, true);
        body.Only({"on"});
        const auto on = body.Bool("on", true);
        if (!body.ok()) return ErrorResponse(400, body.error());
        const int aux = std::stoi(rest[1]);
        return Run(caller, camera, Command::Aux, "aux " + rest[1] + (*on ? " on" : " off"),
                   [&] { return gateway_.SetAux(camera, aux, *on); });
    }
    if (action == "presets" && rest.size() >= 2) {
        const std::optional<int> preset = ParsePresetNumber(rest[1]);
        if (!preset) {
            return ErrorResponse(404, "preset must be a number from 1 to 255, not \"" +
                                          rest[1].substr(0, 20) + "\"");
        }
        if (rest.size() == 2) {
            const std::string number = std::to_string(*preset);
            if (method == "DELETE") {
                return Run(caller, camera, Command::ForgetPreset, "forget preset " + number,
                           [&] { return gateway_.RemovePreset(camera, *preset); });
            }
            if (method != "PUT") return MethodNotAllowed(method, "PUT, DELETE");
            Body body(request.body, true);
            body.Only({"name"});
            // Checks only type and length; RenamePreset has its own say on the name, and its
            // refusal comes back through Run.
            const auto name = body.String("name", 64, true);
            if (!body.ok()) return ErrorResponse(400, body.error());
            return Run(caller, camera, Command::RenamePreset, "rename preset " + number,
                       [&] { return gateway_.RenamePreset(camera, *preset, *name); });
        }
        if (rest.size() == 3 && rest[2] == "goto") {
            if (method != "POST") return MethodNotAllowed(method, "POST");
            return Run(caller, camera, Command::Goto, "goto preset " + std::to_string(*preset),
                       [&] { return gateway_.GotoPreset(camera, *preset); });
        }
        if (rest.size() == 3 && rest[2] == "store") {
            if (method != "POST") return MethodNotAllowed(method, "POST");
            // The body may be left out here, unlike for a rename. An absent name goes to
            // StorePreset as an empty optional, which is distinct from an empty string.
            Body body(request.body, false);
            body.Only({"name"});
            const auto name = body.String("name", 64, false);
            if (!body.ok()) return ErrorResponse(400, body.error());
            return Run(caller, camera, Command::StorePreset,
                       "store preset " + std::to_string(*preset),
                       [&] { return gateway_.StorePreset(camera, *preset, name); });
        }
    }
    // Paths that fit no action end here, such as "presets" without a number or a known action with
    // extra segments.
    return ErrorResponse(404, "no such resource: " + request.target.substr(0, 200));
}

std::string Api::Metrics() const {
    std::ostringstream out;
    // One snapshot serves all the line families, so the figures within one answer belong together.
    const std::vector<LineView> lines = gateway_.Lines();
    // Prometheus wants the HELP and TYPE lines once and the samples of a family together, hence a
    // pass over all lines for each family. A sample reads like ptzd_line_up{line="roof"} 1.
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
    // Written out by hand because family goes over lines, while this one has a sample for each
    // camera.
    out << "# HELP ptzd_camera_moving 1 while the camera moves or tours.\n"
           "# TYPE ptzd_camera_moving gauge\n";
    for (const CameraState& state : gateway_.States()) {
        out << "ptzd_camera_moving{camera=\"" << Label(state.info.name) << "\"} "
            << (state.activity == Activity::Idle ? 0 : 1) << '\n';
    }
    return out.str();
}

}  // namespace gateway
