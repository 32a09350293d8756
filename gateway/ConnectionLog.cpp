#include "gateway/ConnectionLog.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "gateway/Log.h"
#include "httpserve/Listener.h"

namespace gateway {
namespace {

// An empty where adds nothing, not even the colon.
std::string Prefix(const std::string& where) { return where.empty() ? "" : where + ": "; }

// As a line that stays down: a client that keeps opening connections over
// a cap is told of once, then every this many closes or this long after.
constexpr int kLoggedCloses = 64;
constexpr auto kCloseReportEvery = std::chrono::seconds(10);

// The closes not logged since the last line for a port and a limit; the
// time of that line. Nullopt when this close is not to be logged.
std::optional<int> CloseToReport(const std::string& where, httpserve::Limit limit) {
    struct Untold {
        int count = 0;
        std::chrono::steady_clock::time_point told;
    };
    static std::mutex mutex;
    static std::map<std::pair<std::string, httpserve::Limit>, Untold> untold;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    const auto [entry, first] = untold.try_emplace({where, limit});
    Untold& closes = entry->second;
    if (!first && closes.count + 1 < kLoggedCloses && now - closes.told < kCloseReportEvery) {
        ++closes.count;
        return std::nullopt;
    }
    const int count = closes.count;
    closes = {0, now};
    return count;
}

}  // namespace

void LogClosedForLimit(const std::string& where, const std::string& peer, httpserve::Limit limit) {
    const std::optional<int> untold = CloseToReport(where, limit);
    if (!untold) return;
    const std::string_view name = httpserve::LimitName(limit);
    const std::string more =
        *untold > 0 ? " (" + std::to_string(*untold) + " more since the last line)" : "";
    Log(LogLevel::Warn, "%sclient %s closed: over %.*s%s", Prefix(where).c_str(), peer.c_str(),
        static_cast<int>(name.size()), name.data(), more.c_str());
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
