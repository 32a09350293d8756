/*
 * Keeps each camera's position, speed, aux states and presets in a SQLite file, so that they
 * survive a restart. Open checks the file step by step and creates the tables in a new one; only a
 * file that passes every check yields a StateStore. Load, SavePresets and SaveCamera then share
 * one connection under mutex_, and a failed save leaves its reason in error_ for error() to
 * return. FollowFile works apart from the database: it merges a changed set of configured preset
 * names into the current ones.
 */
#include "gateway/StateStore.h"

#include <sqlite3.h>

#include <filesystem>

#include "gateway/Log.h"
#include "gateway/TextCheck.h"

namespace gateway {
namespace {

// Has to match the user_version that kSchema sets, or Open would refuse on the next start the file
// it had just made. There is no conversion between versions: any number but 0 and this one is
// refused.
constexpr int kSchemaVersion = 1;

// Open runs this inside one transaction. The version is set together with the tables, so an
// interrupted creation leaves the file at version 0 and the next Open begins again.
constexpr const char* kSchema = R"(
CREATE TABLE camera(
    name TEXT PRIMARY KEY,
    pan REAL, tilt REAL,
    speed_pan INTEGER, speed_tilt INTEGER,
    aux13 INTEGER, aux14 INTEGER, aux15 INTEGER);
CREATE TABLE preset(
    camera TEXT NOT NULL, number INTEGER NOT NULL, name TEXT NOT NULL,
    PRIMARY KEY (camera, number));
CREATE TABLE file_preset(
    camera TEXT NOT NULL, number INTEGER NOT NULL, name TEXT NOT NULL,
    PRIMARY KEY (camera, number));
PRAGMA user_version = 1;
)";

// One prepared statement, finalised when it goes.
class Statement {
public:
    // SQL that cannot be prepared leaves statement_ null. The error then surfaces at Step or Done
    // as SQLITE_ERROR, since binding, resetting and finalising a null statement do no harm in
    // SQLite. Callers can chain binds and check once at the end.
    Statement(sqlite3* db, const char* sql) {
        sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    // Places count from 1, while the columns read below count from 0. SQLITE_TRANSIENT makes
    // SQLite copy the text, so the string may go before the statement runs.
    Statement& Bind(int place, const std::string& text) {
        sqlite3_bind_text(statement_, place, text.c_str(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int place, int value) {
        sqlite3_bind_int(statement_, place, value);
        return *this;
    }
    Statement& Bind(int place, double value) {
        sqlite3_bind_double(statement_, place, value);
        return *this;
    }
    Statement& BindNull(int place) {
        sqlite3_bind_null(statement_, place);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return ok() ? sqlite3_step(statement_) : SQLITE_ERROR; }
    // For statements that return no rows. The reset makes the statement ready for new values,
    // which lets SavePresets run one insert for many presets.
    bool Done() {
        const int result = Step();
        sqlite3_reset(statement_);
        return result == SQLITE_DONE;
    }
    bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    int Int(int column) const { return sqlite3_column_int(statement_, column); }
    double Real(int column) const { return sqlite3_column_double(statement_, column); }
    // NULL becomes an empty string. The length comes from SQLite, not from a terminator, and is
    // asked for after the text because fetching the text may convert the value.
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(statement_, column);
        return text == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// First column of the first row. The result code is handed out as well, since an empty string
// alone could be an empty value, no row or an error.
std::string Single(sqlite3* db, const char* sql, int& result) {
    Statement statement(db, sql);
    result = statement.Step();
    return result == SQLITE_ROW ? statement.Text(0) : std::string();
}

// A row no client could have given (a file written by hand or by an older
// ptzd) is left out with a word, never taken: the camera starts without it.
std::map<int, std::string> Presets(sqlite3* db, const char* sql, const std::string& camera) {
    // Expects SQL with the camera as its one parameter and the number and name as its columns; it
    // serves both preset tables.
    std::map<int, std::string> presets;
    Statement statement(db, sql);
    statement.Bind(1, camera);
    while (statement.Step() == SQLITE_ROW) {
        const int number = statement.Int(0);
        std::string name = statement.Text(1);
        std::optional<std::string> problem = NameProblem(name);
        // The number is checked last, so its message wins when the name is bad too. 0 and 256 are
        // skipped, 1 and 255 are kept.
        if (number < 1 || number > 255) problem = "has a number outside 1 to 255";
        if (problem) {
            Log(LogLevel::Warn, "state file: camera %s: preset %d skipped: the row %s",
                camera.c_str(), number, problem->c_str());
            continue;
        }
        presets[number] = std::move(name);
    }
    return presets;
}

}  // namespace

// Brings names in line with what changed between two versions of the file, and leaves alone what
// the file did not change. If a client renamed preset 1 and the file says the same in before and
// after, the client's name stays.
void FollowFile(std::map<int, std::string>& names, const std::map<int, std::string>& before,
                const std::map<int, std::string>& after) {
    for (const auto& [number, name] : before) {
        const auto now = names.find(number);
        // A preset dropped from the file goes only if it still has the file's name. With before
        // {1: Gate} and an empty after, "Gate" is erased, but a preset 1 since renamed "Door"
        // stays.
        if (!after.contains(number) && now != names.end() && now->second == name) names.erase(now);
    }
    for (const auto& [number, name] : after) {
        const auto was = before.find(number);
        // A new or changed entry in the file wins over a client's name: before {2: A}, after {2:
        // B} and a current "C" give "B". An unchanged entry is not written, so a preset that a
        // client removed does not come back.
        if (was == before.end() || was->second != name) names[number] = name;
    }
}

std::unique_ptr<StateStore> StateStore::Open(const std::string& path, std::string& error) {
    const std::filesystem::path file(path);
    std::error_code ignored;
    // A bare file name has no parent path, so the current folder is checked instead.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    // SQLite creates a missing file but not its folder. Checking first gives a message that names
    // the folder.
    if (!std::filesystem::is_directory(folder, ignored)) {
        error = "the state file " + path + " cannot be made: its folder " + folder.string() +
                " does not exist";
        return nullptr;
    }
    sqlite3* db = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Every failure from here on leaves through this, so the handle is closed each time. SQLite
    // usually gives a handle even when opening failed, and that one needs closing too. The reason
    // arrives as a string of its own, because the text from sqlite3_errmsg belongs to the
    // connection.
    auto failed = [&](const std::string& why) {
        error = "the state file " + path + " " + why;
        sqlite3_close(db);
        return nullptr;
    };
    if (opened != SQLITE_OK) return failed(std::string("cannot be opened: ") + sqlite3_errmsg(db));
    // Waits up to two seconds for a lock held by another process before a statement fails as busy.
    sqlite3_busy_timeout(db, 2000);
    int result = SQLITE_OK;
    // The first read of the file: a file that is not SQLite's fails here.
    const std::string mode = Single(db, "PRAGMA journal_mode=WAL", result);
    if (result != SQLITE_ROW) {
        return failed(std::string("cannot be read as a database: ") + sqlite3_errmsg(db));
    }
    if (mode != "wal") return failed("cannot be put in WAL mode (journal mode " + mode + ")");
    // SQLite falls back to read-only when the system denies writing, and opening still succeeds.
    // Without this check the first save would be the one to fail.
    if (sqlite3_db_readonly(db, "main") == 1) return failed("is read-only");
    // Gives the single row "ok" for a sound file; otherwise the first problem found goes into the
    // message.
    const std::string check = Single(db, "PRAGMA quick_check", result);
    if (result != SQLITE_ROW || check != "ok") {
        return failed("is damaged (" + (check.empty() ? std::string(sqlite3_errmsg(db)) : check) +
                      "): move it away to start with nothing kept");
    }
    // A process killed after a commit has it in the log: NORMAL loses
    // nothing then, only on a power cut.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    const std::string version = Single(db, "PRAGMA user_version", result);
    // An unreadable version becomes -1, which is neither new nor current, so the file is refused
    // and not given tables.
    const int found = version.empty() ? -1 : std::stoi(version);
    // SQLite reports 0 for a database whose version was never set, which is how a new file is
    // recognised.
    if (found == 0) {
        char* message = nullptr;
        const std::string schema = std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;";
        if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string why = message != nullptr ? message : sqlite3_errmsg(db);
            sqlite3_free(message);
            return failed("cannot be written: " + why);
        }
    } else if (found != kSchemaVersion) {
        return failed("has version " + version + " of the layout, not " +
                      std::to_string(kSchemaVersion));
    }
    return std::unique_ptr<StateStore>(new StateStore(db));
}

StateStore::~StateStore() { sqlite3_close(db_); }

std::string StateStore::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

bool StateStore::Run(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Called with mutex_ held. The message is taken before the rollback, which would replace it with
// its own outcome. After a failed BEGIN there is nothing to roll back, and the result of that is
// ignored.
bool StateStore::Fail(const std::string& what) {
    error_ = what + ": " + sqlite3_errmsg(db_);
    Run("ROLLBACK");
    return false;
}

// Returns false, with kept untouched, when no row can be read for the camera. Otherwise kept is
// cleared first, so what the row lacks stays unset.
bool StateStore::Load(const std::string& camera, KeptCamera& kept) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement row(db_,
                  "SELECT pan, tilt, speed_pan, speed_tilt, aux13, aux14, aux15 FROM camera "
                  "WHERE name = ?");
    row.Bind(1, camera);
    if (row.Step() != SQLITE_ROW) return false;
    kept = {};
    // Pan and tilt count only as a pair, and so do the two speeds below. A row made by SavePresets
    // alone has neither.
    if (!row.IsNull(0) && !row.IsNull(1)) kept.position = Position{row.Real(0), row.Real(1)};
    if (!row.IsNull(2) && !row.IsNull(3)) {
        kept.speed = Speed{static_cast<uint8_t>(row.Int(2)), static_cast<uint8_t>(row.Int(3))};
    }
    for (int aux = 13; aux <= 15; ++aux) {
        // Aux 13 to 15 sit in columns 4 to 6, hence the 9. A NULL leaves the number out of the
        // map, which keeps "not known" apart from "off".
        if (!row.IsNull(aux - 9)) kept.aux[aux] = row.Int(aux - 9) != 0;
    }
    kept.presets =
        Presets(db_, "SELECT number, name FROM preset WHERE camera = ? ORDER BY number", camera);
    kept.filePresets = Presets(
        db_, "SELECT number, name FROM file_preset WHERE camera = ? ORDER BY number", camera);
    return true;
}

// Replaces both preset sets of the camera in one transaction. After a failure the file still holds
// the old sets, never one new and one old.
bool StateStore::SavePresets(const std::string& camera, const std::map<int, std::string>& presets,
                             const std::map<int, std::string>& filePresets) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Run("BEGIN IMMEDIATE")) return Fail("cannot begin a write");
    // Load looks for the camera row first and gives up without it, so presets saved before any
    // position need this row. An existing row keeps its values.
    Statement row(db_, "INSERT INTO camera(name) VALUES (?) ON CONFLICT(name) DO NOTHING");
    if (!row.Bind(1, camera).Done()) return Fail("cannot keep camera " + camera);
    for (const char* table : {"preset", "file_preset"}) {
        // The table name is joined into the SQL because SQLite takes parameters for values only.
        // Clearing first also removes presets that are no longer in the map.
        const std::string clear = std::string("DELETE FROM ") + table + " WHERE camera = ?";
        Statement drop(db_, clear.c_str());
        if (!drop.Bind(1, camera).Done()) return Fail("cannot keep the presets of " + camera);
        const std::string insert =
            std::string("INSERT INTO ") + table + "(camera, number, name) VALUES (?, ?, ?)";
        Statement add(db_, insert.c_str());
        // Picks the map by the table's first letter: "preset" takes presets, "file_preset" takes
        // filePresets.
        for (const auto& [number, name] : table[0] == 'p' ? presets : filePresets) {
            if (!add.Bind(1, camera).Bind(2, number).Bind(3, name).Done()) {
                return Fail("cannot keep the presets of " + camera);
            }
        }
    }
    if (!Run("COMMIT")) return Fail("cannot commit the presets of " + camera);
    return true;
}

// Inserts the camera's row or overwrites all its values at once; the presets live in other tables
// and are not touched.
bool StateStore::SaveCamera(const std::string& camera, const Position& position, const Speed& speed,
                            const std::map<int, bool>& aux) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement row(db_,
                  "INSERT INTO camera(name, pan, tilt, speed_pan, speed_tilt, aux13, aux14, aux15) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(name) DO UPDATE SET "
                  "pan = excluded.pan, tilt = excluded.tilt, speed_pan = excluded.speed_pan, "
                  "speed_tilt = excluded.speed_tilt, aux13 = excluded.aux13, "
                  "aux14 = excluded.aux14, aux15 = excluded.aux15");
    row.Bind(1, camera).Bind(2, position.pan).Bind(3, position.tilt);
    row.Bind(4, static_cast<int>(speed.pan)).Bind(5, static_cast<int>(speed.tilt));
    for (int number = 13; number <= 15; ++number) {
        const auto found = aux.find(number);
        if (found == aux.end()) {
            // Aux 13 to 15 go to places 6 to 8. A number missing from the map is stored as NULL,
            // even if an earlier save had a state for it, and Load then leaves it out.
            row.BindNull(number - 7);
        } else {
            row.Bind(number - 7, found->second ? 1 : 0);
        }
    }
    // One statement: its own transaction.
    if (!row.Done()) {
        // Sets the error directly instead of through Fail, as there is no open transaction to roll
        // back.
        error_ = "cannot keep camera " + camera + ": " + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

}  // namespace gateway
