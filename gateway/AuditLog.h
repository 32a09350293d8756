// The audit trail: every command that changes a camera, and every refused
// one with its reason, in a table of its own in the state database.
#ifndef QUORVALE_GATEWAY_AUDIT_LOG_H
#define QUORVALE_GATEWAY_AUDIT_LOG_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace gateway {

using WallClock = std::chrono::system_clock;

// "2026-12-25T11:30:00.125Z"
std::string FormatTime(WallClock::time_point at);
// That form (milliseconds optional) or whole seconds since 1970.
std::optional<WallClock::time_point> ParseTime(const std::string& text);

struct AuditEntry {
    int64_t id = 0;
    WallClock::time_point time;
    std::string user;
    std::string address;
    std::string interface;  // api, panel, onvif
    std::string camera;
    std::string command;  // "move left", "goto 3", ...
    std::string outcome;  // done, refused, failed
    std::string reason;   // why not, unless done
};

struct AuditQuery {
    std::string camera;  // empty: any
    std::string user;    // empty: any
    std::optional<WallClock::time_point> since;
    int limit = 100;
};

inline constexpr int kMaxAuditLimit = 10000;

class AuditLog {
public:
    // Opens (creating when needed) the database at path in WAL mode; its own
    // connection, so it may share the file with other tables. Null and
    // error set when it cannot.
    static std::unique_ptr<AuditLog> Open(const std::string& path, int keepDays,
                                          std::string& error);
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // A write that fails is reported on standard error: a full disk must not
    // stop the cameras.
    void Record(const AuditEntry& entry);
    // The newest first.
    std::vector<AuditEntry> Find(const AuditQuery& query);
    // Forgets what is older than the days kept.
    void Prune(WallClock::time_point now);

private:
    AuditLog(sqlite3* db, int keepDays) : db_(db), keepDays_(keepDays) {}
    void PruneLocked(WallClock::time_point now);

    std::mutex mutex_;
    sqlite3* db_;
    // Prepared once: compiling the INSERT cost more than running it.
    sqlite3_stmt* insert_ = nullptr;
    const int keepDays_;
    WallClock::time_point lastPrune_{};
};

}  // namespace gateway

#endif
