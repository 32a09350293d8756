// What the gateway tells its watchers, as values: a frame put on a line (with
// its command's code), a camera's new state, a line's new state or error, and
// who controls a camera. Each watcher makes of them what it needs (the
// WebSocket's JSON text, ONVIF's events).
#ifndef QUORVALE_GATEWAY_EVENTS_H
#define QUORVALE_GATEWAY_EVENTS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "driver/ControlFrame.h"
#include "gateway/site/CameraService.h"
#include "gateway/site/LineScheduler.h"

namespace gateway {

struct FrameSent {
    std::string line;
    std::string camera;
    ptz::ControlFrame frame;
    std::optional<int32_t> code;  // the command the frame is; none for a frame no row matches
    std::string words;            // the frame in words, for people only
    int64_t timeMs = 0;           // since the gateway started
};

struct CameraChanged {
    CameraState state;
};

struct LineChanged {
    LineView line;
};

struct LineFailed {
    std::string line;
    std::string message;
};

struct ControlHolder {
    std::string user;
    int priority = 0;
    std::chrono::system_clock::time_point until;  // as clients are told it
};

struct ControlChanged {
    std::string camera;
    std::optional<ControlHolder> holder;  // none: no one controls the camera now
};

using SiteEvent = std::variant<FrameSent, CameraChanged, LineChanged, LineFailed, ControlChanged>;

// Where a watcher of the gateway's events signs up.
class EventSource {
public:
    // Called on the publishing thread, under the source's lock: it must not
    // subscribe or unsubscribe, and should hand the event on rather than work.
    using Listener = std::function<void(const SiteEvent& event)>;

    virtual uint64_t SubscribeEvents(Listener listener) = 0;
    virtual void UnsubscribeEvents(uint64_t id) = 0;
    // Where a new watcher starts from: one camera event per camera, then one
    // line event per line.
    virtual std::vector<SiteEvent> SnapshotEvents() const = 0;

protected:
    ~EventSource() = default;
};

}  // namespace gateway

#endif
