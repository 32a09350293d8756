/*
 * Carries out one move or stop that arrives as a JSON message on a socket, and returns the text to
 * reply with. RunEventCommand takes the socket's own fields off the message, asks SocketHolds
 * whether a held move is still live, and passes the rest to the API as a POST, so the command gets
 * the same checks there as an HTTP request. SocketHolds remembers the latest press of each camera
 * between messages, so the same object has to be passed each time for a socket.
 */
#include "gateway/http/EventCommands.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "driver/CommandWords.h"
#include "gateway/JsonText.h"
#include "gateway/http/ApiBody.h"
#include "gateway/site/CameraService.h"

namespace gateway {
namespace {

using nlohmann::json;

// A path segment with every byte outside the unreserved set %-encoded, so
// that the API decodes the camera's name back exactly.
std::string Encoded(const std::string& text) {
    // For example, "Cam 1" becomes "Cam%201", and a slash becomes %2F, so a name can't add a
    // segment to the path.
    std::string out;
    for (const char c : text) {
        // char may be signed; without the cast a byte such as 0xC3 would be negative and print as
        // more than two digits.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~') {
            out += c;
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        out += hex;
    }
    return out;
}

// The text nlohmann::json would give the object {"type": "reply", "id",
// "status", "error"}, its keys in its order (sorted), without building one:
// a held button sends a renewal every few hundred milliseconds.
std::string Reply(const json& id, int status, const std::string& error) {
    // An id of 7 with status 200 and no error gives {"id":7,"status":200,"type":"reply"}. Error
    // and id pass through JsonText for their quoting.
    std::string reply = "{";
    if (!error.empty()) reply += "\"error\":" + JsonText(json(error)) + ",";
    if (!id.is_null()) reply += "\"id\":" + JsonText(id) + ",";
    reply += "\"status\":" + std::to_string(status) + ",\"type\":\"reply\"}";
    return reply;
}

}  // namespace

// Both asks and records, so call it once per message. With a timeout of 500 ms, hold 5 at 0 runs
// to 500; renewed at 400 it runs to 900; a renewal at 1000 is stale, and so is any later one for
// hold 5, because ended sticks. Hold 6 then starts afresh, after which a late message of hold 5 is
// stale as the lower number.
bool SocketHolds::Stale(const std::string& camera, int64_t hold, std::chrono::milliseconds timeout,
                        Clock::time_point now) {
    Press& press = byCamera_[camera];
    if (hold < press.hold) return true;
    if (hold == press.hold && (press.ended || now > press.until)) {
        press.ended = true;
        return true;
    }
    press = {hold, now + timeout, false};
    return false;
}

std::string RunEventCommand(Api& api, const std::string& message, const std::string& session,
                            const Caller& caller, SocketHolds& holds) {
    // Read as it is parsed, like a request's body: a held button renews
    // over this every few hundred milliseconds.
    Body command(message, true);
    if (!command.ok()) return Reply(nullptr, 400, "a command is a JSON object");
    json id;
    // Taken first so that the replies further down can carry it. Taking the socket's fields out
    // matters: the move handler refuses fields it doesn't know.
    if (std::optional<json> taken = command.Take("id")) {
        id = std::move(*taken);
        if (!id.is_number() && !id.is_string())
            return Reply(nullptr, 400, "\"id\" must be a number or a string");
    }
    bool quiet = false;
    if (std::optional<json> taken = command.Take("quiet")) {
        if (!taken->is_boolean()) return Reply(id, 400, "\"quiet\" must be true or false");
        quiet = taken->get<bool>();
    }
    const std::optional<json> typeField = command.Take("type");
    if (!typeField || !typeField->is_string()) return Reply(id, 400, "\"type\" is missing");
    const std::string type = typeField->get<std::string>();
    if (type != "move" && type != "stop") {
        return Reply(id, 400, "\"type\" must be move or stop");
    }
    const std::optional<json> cameraField = command.Take("camera");
    if (!cameraField || !cameraField->is_string()) return Reply(id, 400, "\"camera\" is missing");
    const std::string camera = cameraField->get<std::string>();
    if (type == "stop") {
        // With its own fields taken, a stop must have nothing left, so a "hold" or "timeout_ms" is
        // refused here.
        if (const std::optional<std::string> extra = command.FirstField())
            return Reply(id, 400, "unknown field \"" + *extra + "\"");
    }
    if (std::optional<json> hold = command.Take("hold"); hold && type == "move") {
        if (!hold->is_number_integer()) return Reply(id, 400, "\"hold\" must be a whole number");
        // Same range and default as in CameraMove, so the hold runs out with the move it stands
        // for.
        const std::optional<int64_t> timeout =
            command.Integer("timeout_ms", 1, ptz::kMaxMoveMs, false);
        if (!command.ok()) return Reply(id, 400, command.error());
        if (holds.Stale(camera, hold->get<int64_t>(),
                        std::chrono::milliseconds(timeout.value_or(kDefaultMoveTimeoutMs)),
                        SocketHolds::Clock::now())) {
            return Reply(id, 410, "a renewal of a hold that has already run out");
        }
    }

    HttpRequest request;
    request.method = "POST";
    request.target = "/api/cameras/" + Encoded(camera) + "/" + type;
    // The session lets CameraCall name a controller for a caller without a user of its own.
    request.session = session;
    // A pointer to the fields already parsed, so command must outlive HandleAs.
    if (type == "move") request.fields = &command;
    request.peer = caller.address;
    const HttpResponse response = api.HandleAs(request, caller);
    // quiet silences success only; a failure is still reported.
    if (response.status < 300) return quiet ? std::string() : Reply(id, response.status, "");
    // Parsing with exceptions off gives a non-object for bad text, and the raw body then serves as
    // the error.
    json body = json::parse(response.body, nullptr, false);
    if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) {
        return Reply(id, response.status, response.body);
    }
    // The failure's own fields (a 409's holder and until) come along.
    body["type"] = "reply";
    if (!id.is_null()) body["id"] = id;
    body["status"] = response.status;
    return JsonText(body);
}

}  // namespace gateway
