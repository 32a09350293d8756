// What ptzd offers to the code that serves its cameras (the HTTP API, the
// ONVIF service): thread-safe, every call answers with a Result instead of
// throwing. Cameras are named as in the configuration file.
#ifndef QUORVALE_GATEWAY_CAMERA_SERVICE_H
#define QUORVALE_GATEWAY_CAMERA_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/CameraModel.h"
#include "driver/CommandWords.h"
#include "httpserve/Connections.h"

namespace gateway {

// In the order of ptz::kDirectionWords, which names them.
enum class Direction {
    Up,
    Down,
    Left,
    Right,
    UpLeft,
    UpRight,
    DownLeft,
    DownRight,
    ZoomIn,
    ZoomOut,
    // The command1 bits, in the order of ptz::kFunctionCodes: a camera's
    // functions table names them.
    Function10,
    Function11,
    Function12,
    Function13
};

// "up", "down-left", "zoom-in", ...: the names of the HTTP API.
const char* DirectionName(Direction direction);
// Every name, comma-separated, for error messages.
const std::string& DirectionNames();
std::optional<Direction> ParseDirection(std::string_view name);
// The module's command code for a move that way.
int32_t MoveCode(Direction direction);
// The held move of a function code (10 to 13), or null for another code.
std::optional<Direction> FunctionDirection(int32_t code);

// A preset's number as written in a path or a configuration key: 1 to 3
// digits, 1 to 255.
std::optional<int> ParsePresetNumber(std::string_view text);

enum class Activity { Idle, Moving, Touring };
const char* ActivityName(Activity activity);  // "idle", "moving", "touring"

// Why a call failed, so each caller can map it to its own protocol.
enum class Failure {
    None,
    UnknownCamera,  // HTTP 404
    BadRequest,     // HTTP 400: a value out of range
    LineDown,       // HTTP 503: the camera's line is not up; nothing was queued
    QueueFull,      // HTTP 503: the line's queue is full; nothing was queued
    Refused,        // HTTP 409: the module refused the command
    ShuttingDown,   // HTTP 503, kShuttingDown
    NotKept,        // HTTP 507: the state file cannot keep the change; nothing changed
};

// Why every command is refused once ptzd has begun to stop.
inline constexpr const char* kShuttingDown = "ptzd is shutting down";

struct Result {
    Failure failure = Failure::None;
    std::string error;  // empty on success; otherwise says what was wrong

    bool ok() const { return failure == Failure::None; }
    static Result Ok() { return {}; }
    static Result Fail(Failure failure, std::string error) { return {failure, std::move(error)}; }
};

// Speeds are on the host's scale, 0 to 255.
struct Speed {
    uint8_t pan = 78;
    uint8_t tilt = 78;
    bool operator==(const Speed&) const = default;
};

struct TourStep {
    uint8_t preset = 1;  // 1 to 255
    uint8_t pan = 78;    // speed on the way there
    uint8_t tilt = 78;
    uint8_t dwell = 3;  // seconds
    bool operator==(const TourStep&) const = default;
};

// A camera keeps up to kMaxTours tours by name, each of 1 to kMaxTourSteps
// steps; a name is 1 to kMaxTourNameBytes bytes of printable UTF-8.
inline constexpr size_t kMaxTours = 32;
inline constexpr size_t kMaxTourSteps = 255;
inline constexpr size_t kMaxTourNameBytes = 64;
using KeptTours = std::map<std::string, std::vector<TourStep>>;
// Why name is no tour's name ("is empty", ...); nullopt when it is one.
std::optional<std::string> TourNameProblem(std::string_view name);

// Where a camera's picture comes from: an encoder's snapshot address, the
// drawing of a simulated camera, or nowhere.
enum class PictureSource { None, Encoder, Drawn };
const char* PictureSourceName(PictureSource source);  // "none", "encoder", "drawn"

struct CameraInfo {
    std::string name;
    std::string line;
    uint8_t address = 1;
    uint64_t key = 1;                          // the module's deviceKey
    size_t index = 0;                          // place in the file, counting every line's cameras
    std::optional<uint16_t> onvifPort;         // as configured
    std::string streamUri;                     // empty when not configured
    std::string snapshotUri;                   // empty when not configured
    std::string hwAddress;                     // ONVIF's, as configured; empty: derived
    double degreesPerSecondPerStep = 0;        // the camera model's calibration
    camera::Lens lens;                         // the camera model's zoom
    std::map<std::string, int32_t> functions;  // the site's words for codes 10 to 13
    PictureSource picture = PictureSource::None;
    std::string streamPage;  // a relay's player to embed in its place; may be empty
    bool operator==(const CameraInfo&) const = default;
};

struct Position {
    double pan = 0.0;   // degrees, 0 to 360, right positive
    double tilt = 0.0;  // degrees, -90 to +90, up positive
    double zoom = 0.0;  // 0 wide to 1 tele
    bool operator==(const Position&) const = default;
};

struct TourState {
    std::vector<TourStep> steps;
    size_t step = 0;  // the step whose goto-preset frame went out last
    bool operator==(const TourState&) const = default;
};

struct CameraState {
    CameraInfo info;
    Speed speed;
    Activity activity = Activity::Idle;
    std::optional<Direction> direction;  // while moving
    std::optional<TourState> tour;       // while touring
    std::map<int, std::string> presets;  // number (1 to 255) to name; stored ones too
    KeptTours tours;                     // the camera's named tours
    std::map<int, bool> aux;             // by ptz::kAuxSwitches: on or off, as last set
    Position position;                   // estimated by the camera model
    // Where the camera model has each preset it saw stored.
    std::map<int, Position> presetPositions;
    std::string pictureError;  // why no picture can be had now; empty when one can

    bool operator==(const CameraState&) const = default;
};

struct MoveRequest {
    Direction direction = Direction::Left;
    std::optional<uint8_t> panSpeed;  // default: the camera's current speed
    std::optional<uint8_t> tiltSpeed;
    // The speeds hold for this move alone (an ONVIF velocity); otherwise
    // they become the camera's speed.
    bool speedForThisMove = false;
    uint32_t timeoutMs = 1000;  // dead-man time, 1 to ptz::kMaxMoveMs
    std::string session;        // a WebSocket session whose end stops the move; may be empty
    // A move that takes over when timeoutMs runs out, in place of the stop,
    // for its own timeoutMs (a frame carries one code: ONVIF's pan, then its
    // zoom). It keeps the speed word; any other command drops it.
    std::shared_ptr<const MoveRequest> then;
};

inline constexpr uint32_t kDefaultMoveTimeoutMs = 1000;

// A direction word or one of the camera's function words.
std::optional<Direction> ParseMove(const CameraInfo& camera, std::string_view name);
// What a client calls that move on this camera: the function's word for a
// function, else DirectionName.
std::string MoveName(const CameraInfo& camera, Direction direction);

class CameraService {
public:
    virtual ~CameraService() = default;

    // Every camera, in file order.
    virtual std::vector<CameraInfo> List() const = 0;
    virtual Result State(const std::string& camera, CameraState& state) const = 0;

    // A continuous move that stops by itself after timeoutMs unless the same
    // call comes again before then.
    virtual Result Move(const std::string& camera, const MoveRequest& request) = 0;
    virtual Result Stop(const std::string& camera) = 0;

    // Presets are numbered 1 to 255. Names live in ptzd's memory, seeded from
    // the configuration; an empty name leaves a stored preset unnamed.
    virtual Result GotoPreset(const std::string& camera, int preset) = 0;
    virtual Result StorePreset(const std::string& camera, int preset,
                               const std::optional<std::string>& name) = 0;
    virtual Result RenamePreset(const std::string& camera, int preset, const std::string& name) = 0;
    virtual Result RemovePreset(const std::string& camera, int preset) = 0;

    virtual Result SetSpeed(const std::string& camera, Speed speed) = 0;
    virtual Result StartTour(const std::string& camera, const std::vector<TourStep>& steps) = 0;
    virtual Result StopTour(const std::string& camera) = 0;
    // aux is one of ptz::kAuxSwitches.
    virtual Result SetAux(const std::string& camera, int aux, bool on) = 0;
};

class UserDirectory;
class CameraAccess;
class TlsCertificate;
class EventSource;

// The [onvif] section of the configuration.
struct OnvifSettings {
    bool enabled = false;
    uint16_t firstPort = 8000;  // port of camera index 0
    std::string usersFile;      // "name:password" lines, owner-only
    bool discovery = true;
    uint16_t discoveryPort = 3702;   // WS-Discovery's; tests move it
    std::string host = "127.0.0.1";  // the [server] listen address's host
    bool tls = false;                // HTTPS with the [server] certificate
    httpserve::Caps caps;            // [server]'s, for each camera's port
    int replayWindowSeconds = 60;    // how old a UsernameToken's Created may be
    std::string acceptedFile;        // beside the state file: the Created accepted
};

// A running ONVIF service; destroying it stops it.
class OnvifService {
public:
    virtual ~OnvifService() = default;
};

// Implemented by gateway/onvif/ (a stub answers when that library is not
// built). Starts serving service's cameras; null and error set on failure.
// users: who may sign in (with their priority); access: their commands'
// role, control and audit checks; tls: the certificate for settings.tls;
// events: where the service hears what the cameras and lines do.
std::unique_ptr<OnvifService> StartOnvifService(CameraService& service, EventSource& events,
                                                const OnvifSettings& settings,
                                                const UserDirectory& users, CameraAccess& access,
                                                TlsCertificate* tls, std::string& error);
// What StartOnvifService would refuse before it binds: the users file.
bool CheckOnvifSettings(const OnvifSettings& settings, std::string& error);

}  // namespace gateway

#endif
