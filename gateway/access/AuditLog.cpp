/*
 * Keeps the audit trail in an SQLite table and converts its times to and from text. Open prepares
 * the file and its table and prunes once. From then on Record takes the mutex, prunes when an hour
 * has passed, and either merges a refusal into its earlier row or inserts a new one, while Find
 * reads rows back under the same mutex. The three writing statements all go through Step, which
 * prepares them on first use and reports each result to the write trouble log. The map of recent
 * refusals lives only in memory, so after a restart a repeated refusal starts a new row.
 */
#include "gateway/access/AuditLog.h"
#include "gateway/Log.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace gateway {
namespace {

constexpr auto kPruneEvery = std::chrono::hours(1);

int64_t Milliseconds(WallClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// A prepared statement that finalizes itself.
class Statement {
public:
    // A failed prepare leaves the statement null, so ok() has to be asked before anything is bound
    // or stepped.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            statement_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    void Bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT has SQLite take its own copy, so the text may go away before Step.
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    void Bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
    int Step() { return sqlite3_step(statement_); }
    std::string Text(int column) {
        // The text is fetched before its length, since fetching may convert the value and the byte
        // count is that of the converted form. SQL NULL becomes an empty string.
        const unsigned char* text = sqlite3_column_text(statement_, column);
        return text == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
    }
    int64_t Integer(int column) { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

std::string FormatTime(WallClock::time_point at) {
    const int64_t ms = Milliseconds(at);
    // Rounds down before 1970 too, so that the milliseconds left over are never negative: -1 ms
    // gives second -1 and 999 ms, which is 1969-12-31T23:59:59.999Z. Plain division would give
    // second 0 and -1 ms.
    const auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm fields{};
    ::gmtime_r(&seconds, &fields);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    std::snprintf(text + length, sizeof text - length, ".%03dZ",
                  static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000));
    return text;
}

std::optional<WallClock::time_point> ParseTime(const std::string& text) {
    if (text.empty() || text.size() > 40) return std::nullopt;
    // Digits alone are seconds, however much they look like a date: "20261225" is a day in 1970.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 12) return std::nullopt;
        return WallClock::time_point(std::chrono::seconds(std::stoll(text)));
    }
    // YYYY-MM-DDTHH:MM:SS[.mmm]Z, each field at its place.
    const auto digits = [&text](size_t at, size_t count, int& value) {
        // Checks the bounds before each character, so a short text is a plain false. Signs and
        // spaces are refused, which the library's own number parsers would let through.
        value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    std::tm fields{};
    int millis = 0;
    const bool withMillis = text.size() == 24 && text[19] == '.' && digits(20, 3, millis);
    // The length is tested first and the rest is skipped when it is wrong, so the fixed positions
    // below are always inside the text.
    if (!(text.size() == 20 || withMillis) || text.back() != 'Z' || !digits(0, 4, fields.tm_year) ||
        text[4] != '-' || !digits(5, 2, fields.tm_mon) || text[7] != '-' ||
        !digits(8, 2, fields.tm_mday) || text[10] != 'T' || !digits(11, 2, fields.tm_hour) ||
        text[13] != ':' || !digits(14, 2, fields.tm_min) || text[16] != ':' ||
        !digits(17, 2, fields.tm_sec)) {
        return std::nullopt;
    }
    // Second 60 is let in for a leap second; timegm carries it into the next minute. A day past
    // the end of its month is carried the same way: 2026-02-31 becomes 3 March.
    if (fields.tm_mon < 1 || fields.tm_mon > 12 || fields.tm_mday < 1 || fields.tm_mday > 31 ||
        fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 60) {
        return std::nullopt;
    }
    // struct tm counts years from 1900 and months from 0, so 2026-12 is stored as 126 and 11.
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    return WallClock::from_time_t(::timegm(&fields)) + std::chrono::milliseconds(millis);
}

std::unique_ptr<AuditLog> AuditLog::Open(const std::string& path, int keepDays, int64_t keepRows,
                                         std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        error = "cannot open the state database " + path + ": " +
                (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        // SQLite may hand back a connection even when opening fails, so it is closed here as well;
        // closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // Another connection may be writing the same file: wait for it briefly.
    sqlite3_busy_timeout(db, 2000);
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS audit ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " time_ms INTEGER NOT NULL,"
        " user TEXT NOT NULL, address TEXT NOT NULL, interface TEXT NOT NULL,"
        " camera TEXT NOT NULL, command TEXT NOT NULL, outcome TEXT NOT NULL,"
        " reason TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS audit_time ON audit(time_ms);";
    // A trail from before refusals were merged gets their columns.
    const char* repeats =
        "ALTER TABLE audit ADD COLUMN repeats INTEGER NOT NULL DEFAULT 1;"
        "ALTER TABLE audit ADD COLUMN last_ms INTEGER;";
    char* message = nullptr;
    bool made = sqlite3_exec(db, setup, nullptr, nullptr, &message) == SQLITE_OK;
    if (made) {
        // The inner scope finalizes this statement before a failure closes the connection:
        // sqlite3_close refuses while a statement is still alive.
        Statement has(db, "SELECT 1 FROM pragma_table_info('audit') WHERE name = 'repeats'");
        made = has.ok() && (has.Step() == SQLITE_ROW ||
                            sqlite3_exec(db, repeats, nullptr, nullptr, &message) == SQLITE_OK);
    }
    if (!made) {
        // The message is set only when sqlite3_exec failed; for a failed prepare the connection
        // has the text. Either is copied into error before the two calls below release it.
        error = "the state database " + path + ": " +
                (message != nullptr ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        sqlite3_close(db);
        return nullptr;
    }
    // The constructor is private, which rules out make_unique. From here on the log owns the
    // connection and closes it.
    std::unique_ptr<AuditLog> log(new AuditLog(db, path, keepDays, keepRows));
    log->Prune(WallClock::now());
    return log;
}

AuditLog::AuditLog(sqlite3* db, const std::string& path, int keepDays, int64_t keepRows)
    : db_(db),
      keepDays_(keepDays),
      keepRows_(keepRows),
      trouble_("the audit trail in " + path, "commands still run, unrecorded") {}

AuditLog::~AuditLog() {
    // Statements go before their connection, which would not close otherwise. One that was never
    // used is null, and finalizing null does nothing.
    for (sqlite3_stmt* statement : {insert_, repeat_, trim_}) sqlite3_finalize(statement);
    sqlite3_close(db_);
}

// Runs one write; mutex_ must be held. The statement is one of the members, passed by reference so
// that the first call can fill it in. When preparing fails it stays null and the next call tries
// again.
bool AuditLog::Step(sqlite3_stmt*& statement, const char* sql,
                    const std::function<void(sqlite3_stmt*)>& bind) {
    if (statement == nullptr && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT,
                                                   &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        statement = nullptr;
        trouble_.Failed(sqlite3_errmsg(db_));
        return false;
    }
    bind(statement);
    // None of these statements returns rows, so any result but SQLITE_DONE is a failure.
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (done) {
        trouble_.Succeeded();
    } else {
        trouble_.Failed(sqlite3_errmsg(db_));
    }
    // The entry's strings were bound without a copy: let go of them now.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return done;
}

void AuditLog::Record(const AuditEntry& entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Pruning rides on the writes; an hour's slack is no matter.
    if (entry.time - lastPrune_ > kPruneEvery) PruneLocked(entry.time);
    // What was done is always a row of its own; only refusals and failures are merged.
    if ((entry.outcome == "refused" || entry.outcome == "failed") && MergeRefusal(entry)) return;
    Insert(entry);
}

// Deals with the entry completely, by raising the count of an earlier row or by inserting a new
// one, and so returns true even when the write failed. Each merge moves the remembered time on:
// refusals at 0, 50 and 100 seconds make one row with 3 repeats, although the last is over a
// minute after the first.
bool AuditLog::MergeRefusal(const AuditEntry& entry) {
    // The outcome is part of the key, so refused and failed calls have separate rows. The reason
    // is not: a repeat with another reason still merges and replaces it.
    const std::string key = entry.user + '\n' + entry.address + '\n' + entry.interface + '\n' +
                            entry.camera + '\n' + entry.command + '\n' + entry.outcome;
    const auto found = refusals_.find(key);
    // Calls on other connections may be recorded a little out of order.
    if (found != refusals_.end() && entry.time - found->second.at < kRefusalQuiet &&
        found->second.at - entry.time < kRefusalQuiet) {
        const int64_t id = found->second.id;
        // last_ms is NULL until the first repeat, so time_ms stands in for it. The max keeps an
        // entry that arrives late from moving the last time back.
        const bool merged =
            Step(repeat_,
                 "UPDATE audit SET repeats = repeats + 1, reason = ?2, last_ms = "
                 "max(COALESCE(last_ms, time_ms), ?1) WHERE id = ?3",
                 [&](sqlite3_stmt* update) {
                     sqlite3_bind_int64(update, 1, Milliseconds(entry.time));
                     sqlite3_bind_text(update, 2, entry.reason.data(),
                                       static_cast<int>(entry.reason.size()), SQLITE_STATIC);
                     sqlite3_bind_int64(update, 3, id);
                 });
        // Trimmed away since, or a full disk: the one after makes its own.
        if (merged && sqlite3_changes(db_) == 1) {
            found->second.at = std::max(found->second.at, entry.time);
            return true;
        }
    }
    if (refusals_.size() >= 4096) {
        // A flood of distinct refusals: those gone quiet are merged no more.
        std::erase_if(refusals_, [&entry](const auto& kept) {
            return entry.time - kept.second.at >= kRefusalQuiet;
        });
        // All of them are recent, so all are dropped to bound the memory. The cost is only that
        // the next repeat of each starts a new row.
        if (refusals_.size() >= 4096) refusals_.clear();
    }
    // An entry that could not be written is not remembered, so its next repeat tries a fresh
    // insert.
    if (const int64_t id = Insert(entry); id != 0) refusals_[key] = {id, entry.time};
    return true;
}

int64_t AuditLog::Insert(const AuditEntry& entry) {
    const bool inserted = Step(
        insert_,
        "INSERT INTO audit (time_ms, user, address, interface, camera, command, outcome, reason) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        [&entry](sqlite3_stmt* insert) {
            const auto text = [insert](int index, const std::string& value) {
                sqlite3_bind_text(insert, index, value.data(), static_cast<int>(value.size()),
                                  SQLITE_STATIC);
            };
            sqlite3_bind_int64(insert, 1, Milliseconds(entry.time));
            text(2, entry.user);
            text(3, entry.address);
            text(4, entry.interface);
            text(5, entry.camera);
            text(6, entry.command);
            text(7, entry.outcome);
            text(8, entry.reason);
        });
    if (!inserted) return 0;
    // The oldest go past keepRows: ids only grow, and only the oldest are
    // ever deleted, so the newest keepRows are those above this.
    const int64_t newest = sqlite3_last_insert_rowid(db_);
    // With keepRows_ 1000 and newest 1005, ids up to 5 go and 6 to 1005 stay. A trim that fails is
    // made good by the next one, which covers the same ids again.
    if (newest > keepRows_) {
        Step(trim_, "DELETE FROM audit WHERE id <= ?",
             [&](sqlite3_stmt* trim) { sqlite3_bind_int64(trim, 1, newest - keepRows_); });
    }
    return newest;
}

std::vector<AuditEntry> AuditLog::Find(const AuditQuery& query) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AuditEntry> entries;
    Statement select(db_,
                     "SELECT id, time_ms, user, address, interface, camera, command, outcome, "
                     "reason, repeats, COALESCE(last_ms, time_ms) AS last FROM audit "
                     "WHERE (?1 = '' OR camera = ?1) AND (?2 = '' OR user = ?2) "
                     "AND last >= ?3 ORDER BY id DESC LIMIT ?4");
    // A query that cannot be prepared looks the same to the caller as one that found nothing.
    if (!select.ok()) return entries;
    select.Bind(1, query.camera);
    select.Bind(2, query.user);
    // Compared with the last repeat, not the first: a refusal that began at 10:00 and was repeated
    // until 10:20 is found since 10:15.
    select.Bind(3, query.since ? Milliseconds(*query.since) : INT64_MIN);
    select.Bind(4, static_cast<int64_t>(query.limit));
    while (select.Step() == SQLITE_ROW) {
        AuditEntry entry;
        entry.id = select.Integer(0);
        entry.time = WallClock::time_point(std::chrono::milliseconds(select.Integer(1)));
        entry.user = select.Text(2);
        entry.address = select.Text(3);
        entry.interface = select.Text(4);
        entry.camera = select.Text(5);
        entry.command = select.Text(6);
        entry.outcome = select.Text(7);
        entry.reason = select.Text(8);
        entry.repeats = select.Integer(9);
        entry.last = WallClock::time_point(std::chrono::milliseconds(select.Integer(10)));
        entries.push_back(std::move(entry));
    }
    return entries;
}

void AuditLog::Prune(WallClock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    PruneLocked(now);
}

// Needs mutex_ held, which is why Record calls this and not Prune: the mutex is not recursive. The
// time is noted before the work, so a prune that fails is not tried again on every write but an
// hour later.
void AuditLog::PruneLocked(WallClock::time_point now) {
    lastPrune_ = now;
    Statement prune(db_, "DELETE FROM audit WHERE time_ms < ?");
    if (!prune.ok()) return;
    // The age is that of an entry's first time, so later repeats do not keep a row longer.
    prune.Bind(1, Milliseconds(now - std::chrono::hours(24) * keepDays_));
    if (prune.Step() != SQLITE_DONE) trouble_.Failed(sqlite3_errmsg(db_));
}

}  // namespace gateway
