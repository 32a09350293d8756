// The audit trail: every command that changes a camera, and every refused
// one with its reason, in a table of its own in the state database. A
// refusal repeated is one entry with a count, and the trail keeps so many
// days and so many entries, whichever is less: a flood of refused calls
// cannot fill the disk.
#ifndef QUORVALE_GATEWAY_AUDIT_LOG_H
#define QUORVALE_GATEWAY_AUDIT_LOG_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/WriteTrouble.h"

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
    std::string command;         // "move left", "goto 3", ...
    std::string outcome;         // done, refused, failed
    std::string reason;          // why not, unless done; a repeated one's latest
    int64_t repeats = 1;         // a refusal or failure repeated: how many times
    WallClock::time_point last;  // the last of those; time when there is one
};

struct AuditQuery {
    std::string camera;                          // empty: any
    std::string user;                            // empty: any
    std::optional<WallClock::time_point> since;  // of an entry's last time
    int limit = 100;
};

inline constexpr int kMaxAuditLimit = 10000;

// Refusals (or failures) of one user's command from one address and
// interface to one camera, each within this of the one before, are one
// entry.
inline constexpr auto kRefusalQuiet = std::chrono::minutes(1);

class AuditLog {
public:
    // Opens (creating when needed) the database at path in WAL mode; its own
    // connection, so it may share the file with other tables. Null and
    // error set when it cannot.
    static std::unique_ptr<AuditLog> Open(const std::string& path, int keepDays, int64_t keepRows,
                                          std::string& error);
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // A write that fails is logged (once for a run of them): a full disk
    // must not stop the cameras.
    void Record(const AuditEntry& entry);
    // The newest first.
    std::vector<AuditEntry> Find(const AuditQuery& query);
    // Forgets what is older than the days kept.
    void Prune(WallClock::time_point now);

private:
    AuditLog(sqlite3* db, const std::string& path, int keepDays, int64_t keepRows);
    void PruneLocked(WallClock::time_point now);
    // Into the entry this refusal or failure repeats, when there is one.
    bool MergeRefusal(const AuditEntry& entry);
    // The new entry's id; 0 when it could not be written.
    int64_t Insert(const AuditEntry& entry);
    bool Step(sqlite3_stmt*& statement, const char* sql,
              const std::function<void(sqlite3_stmt*)>& bind);

    std::mutex mutex_;
    sqlite3* db_;
    // Prepared once: compiling the INSERT cost more than running it.
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* repeat_ = nullptr;
    sqlite3_stmt* trim_ = nullptr;
    const int keepDays_;
    const int64_t keepRows_;
    WallClock::time_point lastPrune_{};
    struct LastRefusal {
        int64_t id = 0;
        WallClock::time_point at;
    };
    // By user, address, interface, camera and command.
    std::map<std::string, LastRefusal> refusals_;
    WriteTrouble trouble_;
};

}  // namespace gateway

#endif
