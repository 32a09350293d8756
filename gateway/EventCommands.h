// Commands a watcher sends over /api/events: moves, their renewals and stops,
// so that a held button costs no HTTP request per renewal.
#ifndef QUORVALE_GATEWAY_EVENT_COMMANDS_H
#define QUORVALE_GATEWAY_EVENT_COMMANDS_H

#include <string>

#include "gateway/Api.h"

namespace gateway {

// Runs one message through the HTTP API's own checks as caller (who opened
// the socket), with the moves tied to session, and returns the reply to send
// back: {"type": "reply", "id": ..., "status": N} and "error" when it failed.
// Bad input gets a 400 reply. A command with "quiet": true that succeeds
// gets no reply (""): a client holding many cameras renews them all without
// a message back for each.
std::string RunEventCommand(Api& api, const std::string& message, const std::string& session,
                            const Caller& caller);

}  // namespace gateway

#endif
