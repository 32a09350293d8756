/*
 * Words the log's lines about closed clients and paused accepting, each opening with the port's
 * name when there is one.
 */
#include "gateway/ConnectionLog.h"

#include <chrono>

#include "gateway/Log.h"
#include "httpserve/Listener.h"

namespace gateway {
namespace {

// An empty where adds nothing, not even the colon.
std::string Prefix(const std::string& where) { return where.empty() ? "" : where + ": "; }

}  // namespace

void LogClosedForLimit(const std::string& where, const std::string& peer, httpserve::Limit limit) {
    const std::string_view name = httpserve::LimitName(limit);
    // "%.*s" takes the length apart, since a string_view need not end in a null byte.
    Log(LogLevel::Warn, "%sclient %s closed: over %.*s", Prefix(where).c_str(), peer.c_str(),
        static_cast<int>(name.size()), name.data());
}

// A why that starts with "no request" is logged as Info, other reasons as Warn.
void LogClosing(const std::string& where, const std::string& peer, const std::string& why) {
    // Silence is a client's right; a request over the limit is not.
    Log(why.rfind("no request", 0) == 0 ? LogLevel::Info : LogLevel::Warn, "%sclient %s closed: %s",
        Prefix(where).c_str(), peer.c_str(), why.c_str());
}

void LogAcceptPaused(const std::string& where, const std::string& why, int untold) {
    // With untold at 3 the line ends in " (3 more pauses since the last line)".
    const std::string more =
        untold > 0 ? " (" + std::to_string(untold) + " more pauses since the last line)" : "";
    Log(LogLevel::Warn, "%saccepting paused: %s; retried every %lld ms%s", Prefix(where).c_str(),
        why.c_str(), static_cast<long long>(httpserve::kAcceptPause.count()), more.c_str());
}

}  // namespace gateway
