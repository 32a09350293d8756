// Commands a watcher sends over /api/events: moves, their renewals and stops,
// so that a held button costs no HTTP request per renewal.
#ifndef QUORVALE_GATEWAY_EVENT_COMMANDS_H
#define QUORVALE_GATEWAY_EVENT_COMMANDS_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "gateway/http/Api.h"

namespace gateway {

// What one socket knows of its presses: a move may carry "hold", a number
// the client gives each press (growing) and its renewals repeat. A renewal
// that comes after its press's last move has run out (the socket stalled,
// and the dead-man timer stopped the camera) or of a press older than the
// latest one is stale: sent before a release that it must not outlive.
class SocketHolds {
public:
    using Clock = std::chrono::steady_clock;
    // Whether a move of this press, arriving at `now` and good for
    // `timeout`, is stale; notes it when it is not.
    bool Stale(const std::string& camera, int64_t hold, std::chrono::milliseconds timeout,
               Clock::time_point now);

private:
    struct Press {
        int64_t hold = 0;
        Clock::time_point until;
        bool ended = false;
    };
    std::map<std::string, Press> byCamera_;
};

// Runs one message through the HTTP API's own checks as caller (who opened
// the socket), with the moves tied to session, and returns the reply to send
// back: {"type": "reply", "id": ..., "status": N} and "error" when it failed.
// Bad input gets a 400 reply. A command with "quiet": true that succeeds
// gets no reply (""): a client holding many cameras renews them all without
// a message back for each. A stale move (SocketHolds) gets a 410 reply and
// moves nothing.
std::string RunEventCommand(Api& api, const std::string& message, const std::string& session,
                            const Caller& caller, SocketHolds& holds);

}  // namespace gateway

#endif
