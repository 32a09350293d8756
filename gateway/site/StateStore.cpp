/*
 * Keeps each camera's position, speeds, aux states, presets and tours in an SQLite file, so they
 * can be read back after a restart. Open takes a lock file first, then checks the database, brings
 * its layout up to date and only then makes the store, which owns the connection and the lock
 * until it is destroyed. One mutex serialises the store's use of its connection. A save of several
 * statements runs as one transaction, and a failure goes through Fail, which rolls back and
 * records the reason. Presets and tours are checked again when they are read.
 */
#include "gateway/site/StateStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "gateway/Log.h"
#include "gateway/TextCheck.h"

namespace gateway {
namespace {

// Raising this needs a further entry in kLayoutChanges, or the static_assert below stops the
// build.
constexpr int kSchemaVersion = 3;

// Layout 1, then each later layout's change from the one before: a file of
// an earlier layout is brought up to date when it opens.
constexpr const char* kFirstLayout = R"(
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
// Entry 0 leads from layout 1 to 2, entry 1 from 2 to 3. Each script sets user_version itself,
// within the same transaction as its tables, so the number and the tables change together or not
// at all.
constexpr const char* kLayoutChanges[] = {
    // 2: where the camera model has each stored preset (255 is the home).
    R"(
CREATE TABLE preset_position(
    camera TEXT NOT NULL, number INTEGER NOT NULL, pan REAL NOT NULL, tilt REAL NOT NULL,
    PRIMARY KEY (camera, number));
PRAGMA user_version = 2;
)",
    // 3: the named tours, a row per step.
    R"(
CREATE TABLE tour(
    camera TEXT NOT NULL, name TEXT NOT NULL, place INTEGER NOT NULL,
    preset INTEGER NOT NULL, pan INTEGER NOT NULL, tilt INTEGER NOT NULL, dwell INTEGER NOT NULL,
    PRIMARY KEY (camera, name, place));
PRAGMA user_version = 3;
)",
};
static_assert(std::size(kLayoutChanges) == kSchemaVersion - 1);

// One prepared statement, finalised when it goes.
class Statement {
public:
    // A statement that cannot be prepared leaves statement_ null; Step then answers SQLITE_ERROR,
    // so callers see the failure there and need not ask ok() first.
    Statement(sqlite3* db, const char* sql) {
        sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the text may go before the statement
    // runs. Places count from 1, the columns read below from 0.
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
    // For statements that return no rows. The reset makes the statement ready to be bound and run
    // again, which the insert loops rely on.
    bool Done() {
        const int result = Step();
        sqlite3_reset(statement_);
        return result == SQLITE_DONE;
    }
    // This and the readers below are valid only after Step has returned SQLITE_ROW, and until the
    // next Step or reset.
    bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    int Int(int column) const { return sqlite3_column_int(statement_, column); }
    double Real(int column) const { return sqlite3_column_double(statement_, column); }
    std::string Text(int column) const {
        // The text is fetched before its size, because sqlite3_column_bytes then counts the bytes
        // of that same UTF-8 form. NULL reads as an empty string.
        const auto* text = sqlite3_column_text(statement_, column);
        return text == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// The first column of the first row. An empty string may be a value or a failure, so result has to
// be looked at to tell them apart.
std::string Single(sqlite3* db, const char* sql, int& result) {
    Statement statement(db, sql);
    result = statement.Step();
    return result == SQLITE_ROW ? statement.Text(0) : std::string();
}

// The layout brought from version `found` up to kSchemaVersion in one
// transaction; the error, or "" when done.
std::string Upgrade(sqlite3* db, int found) {
    std::string script = "BEGIN IMMEDIATE;";
    if (found == 0) script += kFirstLayout;
    // A new file (0) gets the first layout and then entries 0 and 1; a file at version 2 gets
    // entry 1 alone.
    for (int version = std::max(found, 1); version < kSchemaVersion; ++version) {
        script += kLayoutChanges[version - 1];
    }
    script += "COMMIT;";
    char* message = nullptr;
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
    // Copied before the message is freed and before the ROLLBACK, which would replace the
    // connection's own error text.
    std::string why = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    // sqlite3_exec stops at the first statement that fails, so the COMMIT was not reached or did
    // not succeed; the file goes back to its earlier layout.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return why;
}

// A row no client could have given (a file written by hand or by an older
// ptzd) is left out with a word, never taken: the camera starts without it.
std::map<int, std::string> Presets(sqlite3* db, const char* sql, const std::string& camera) {
    // The query must take the camera as its one parameter and give number, then name.
    std::map<int, std::string> presets;
    Statement statement(db, sql);
    statement.Bind(1, camera);
    while (statement.Step() == SQLITE_ROW) {
        const int number = statement.Int(0);
        std::string name = statement.Text(1);
        std::optional<std::string> problem = NameProblem(name);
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

// The same care as for presets, a tour at a time: one bad step, or a gap
// in the places, leaves the whole tour out.
KeptTours Tours(sqlite3* db, const std::string& camera) {
    // An empty optional marks a tour already found bad: its remaining rows are passed over instead
    // of starting it afresh.
    std::map<std::string, std::optional<std::vector<TourStep>>> read;
    Statement statement(db,
                        "SELECT name, place, preset, pan, tilt, dwell FROM tour WHERE camera = ? "
                        "ORDER BY name, place");
    statement.Bind(1, camera);
    const auto byte = [](int value, int least) { return value >= least && value <= 255; };
    while (statement.Step() == SQLITE_ROW) {
        auto& steps = read.try_emplace(statement.Text(0), std::vector<TourStep>{}).first->second;
        if (!steps) continue;
        // The place must equal the count of steps read so far, which works because the rows come
        // in order of place. With places 0, 1 and 3, the third row meets a count of 2 and the tour
        // is dropped. Preset and dwell start at 1, pan and tilt at 0.
        const bool fits = statement.Int(1) == static_cast<int>(steps->size()) &&
                          steps->size() < kMaxTourSteps && byte(statement.Int(2), 1) &&
                          byte(statement.Int(3), 0) && byte(statement.Int(4), 0) &&
                          byte(statement.Int(5), 1);
        if (!fits) {
            steps.reset();
            continue;
        }
        steps->push_back(
            {static_cast<uint8_t>(statement.Int(2)), static_cast<uint8_t>(statement.Int(3)),
             static_cast<uint8_t>(statement.Int(4)), static_cast<uint8_t>(statement.Int(5))});
    }
    KeptTours tours;
    for (auto& [name, steps] : read) {
        std::optional<std::string> problem = TourNameProblem(name);
        if (!steps) problem = "has a step out of range or out of place";
        // The map runs in name order, so the first kMaxTours good names are kept; tours skipped
        // for another reason do not count towards the limit.
        if (!problem && tours.size() == kMaxTours) problem = "is one more than a camera keeps";
        if (problem) {
            Log(LogLevel::Warn, "state file: camera %s: a tour skipped: the tour %s",
                camera.c_str(), problem->c_str());
            continue;
        }
        tours[name] = std::move(*steps);
    }
    return tours;
}

}  // namespace

// Applies to names only what changed between before and after, so changes made to names by other
// means survive unless the file changed the same number.
void FollowFile(std::map<int, std::string>& names, const std::map<int, std::string>& before,
                const std::map<int, std::string>& after) {
    for (const auto& [number, name] : before) {
        const auto now = names.find(number);
        // A number gone from the file is erased only while it still has the file's old name: with
        // 1 "gate" removed, names loses 1 if it says "gate" but keeps it if it says "yard".
        if (!after.contains(number) && now != names.end() && now->second == name) names.erase(now);
    }
    for (const auto& [number, name] : after) {
        const auto was = before.find(number);
        // Only new or renamed entries are written. A number the file left as it was stays
        // untouched, even if names has since renamed or dropped it.
        if (was == before.end() || was->second != name) names[number] = name;
    }
}

namespace {

// "" when the file's folder is there to hold it.
std::string FolderMissing(const std::string& path) {
    const std::filesystem::path file(path);
    std::error_code ignored;
    // A bare file name has no parent path and means the working directory.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    if (std::filesystem::is_directory(folder, ignored)) return {};
    return "cannot be made: its folder " + folder.string() + " does not exist";
}

// The lock on PATH.lock, held while its descriptor is open; -1 and why
// not. flock, not SQLite's exclusive mode: the audit trail's connection
// in this process shares the file.
int LockBeside(const std::string& path, std::string& why) {
    const std::string lockPath = path + ".lock";
    // A flock belongs to the open file, so a program started from this process would hold on to it
    // through an inherited descriptor; O_CLOEXEC closes it at exec.
    const int descriptor = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        why = "cannot be locked (" + lockPath + ": " + std::strerror(errno) + ")";
        return -1;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since pread and close may overwrite errno.
        const int failure = errno;
        char holder[24] = {};
        const ssize_t length = ::pread(descriptor, holder, sizeof holder - 1, 0);
        ::close(descriptor);
        std::string process(holder, length > 0 ? static_cast<size_t>(length) : 0);
        // Strips the newline written after the process number. If nothing but newlines was read,
        // npos + 1 wraps to 0 and the whole string is cleared, so the message names no process.
        process.erase(process.find_last_not_of('\n') + 1);
        why = failure != EWOULDBLOCK
                  ? "cannot be locked (" + lockPath + ": " + std::strerror(failure) + ")"
                  : "is in use by another ptzd" +
                        (process.empty() ? std::string() : " (process " + process + ")") +
                        ": two on one file would overwrite each other's changes";
        return -1;
    }
    // Only for the message above: the lock holds without it (a full disk).
    const std::string process = std::to_string(::getpid()) + "\n";
    // Done only once the lock is held, so a process that is turned away leaves the holder's number
    // in place. Emptying the file first keeps the digits of a longer old number from trailing a
    // shorter new one.
    if (::ftruncate(descriptor, 0) == 0) {
        const ssize_t written = ::pwrite(descriptor, process.data(), process.size(), 0);
        static_cast<void>(written);
    }
    return descriptor;
}

// What every open asks of a file SQLite reads: writable, whole, a layout
// this program knows (0: none yet). "" when it passes.
std::string Unfit(sqlite3* db, int& version) {
    if (sqlite3_db_readonly(db, "main") == 1) return "is read-only";
    int result = SQLITE_OK;
    // A sound file gives the single row "ok"; otherwise the first row describes the first problem
    // and is quoted in the error.
    const std::string check = Single(db, "PRAGMA quick_check", result);
    if (result != SQLITE_ROW || check != "ok") {
        return "is damaged (" + (check.empty() ? std::string(sqlite3_errmsg(db)) : check) +
               "): move it away to start with nothing kept";
    }
    const std::string text = Single(db, "PRAGMA user_version", result);
    // No answer counts as -1 and is refused like a layout from a later program, which this one
    // could not write correctly.
    version = text.empty() ? -1 : std::stoi(text);
    if (version < 0 || version > kSchemaVersion) {
        return "has version " + text + " of the layout, not " + std::to_string(kSchemaVersion) +
               " or an earlier one";
    }
    return {};
}

}  // namespace

std::unique_ptr<StateStore> StateStore::Open(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    int lock = -1;
    // Gives back whatever was taken so far: closing a null database does nothing, and the lock is
    // closed only if it was obtained. The reason is already a copied string, so it outlives the
    // connection it came from.
    auto failed = [&](const std::string& why) {
        error = "the state file " + path + " " + why;
        sqlite3_close(db);
        if (lock >= 0) ::close(lock);
        return nullptr;
    };
    if (std::string why = FolderMissing(path); !why.empty()) return failed(why);
    std::string why;
    // Taken before the database is opened, so two processes cannot both check and upgrade the same
    // file.
    lock = LockBeside(path, why);
    if (lock < 0) return failed(why);
    const int opened =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands back a connection even when opening fails; it supplies the message and
    // still has to be closed, which failed does.
    if (opened != SQLITE_OK) return failed(std::string("cannot be opened: ") + sqlite3_errmsg(db));
    // Another connection may be writing; a statement then waits up to 2 seconds before it fails as
    // busy.
    sqlite3_busy_timeout(db, 2000);
    int result = SQLITE_OK;
    // The first read of the file: a file that is not SQLite's fails here.
    const std::string mode = Single(db, "PRAGMA journal_mode=WAL", result);
    if (result != SQLITE_ROW) {
        return failed(std::string("cannot be read as a database: ") + sqlite3_errmsg(db));
    }
    if (mode != "wal") return failed("cannot be put in WAL mode (journal mode " + mode + ")");
    int version = 0;
    if (std::string unfit = Unfit(db, version); !unfit.empty()) return failed(unfit);
    // A process killed after a commit has it in the log: NORMAL loses
    // nothing then, only on a power cut.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // The first write of the layout comes after every check, so a file that is refused keeps the
    // layout it had.
    if (version < kSchemaVersion) {
        const std::string unwritten = Upgrade(db, version);
        if (!unwritten.empty()) return failed("cannot be written: " + unwritten);
    }
    return std::unique_ptr<StateStore>(new StateStore(db, lock, path));
}

// Goes through the checks of Open that need no change to the layout: it takes no lock, does not
// create the file and does not upgrade it. An empty error means the file passed.
bool StateStore::Check(const std::string& path, std::string& error) {
    error.clear();
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        error = FolderMissing(path);
        const std::filesystem::path file(path);
        const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
        if (error.empty() && ::access(folder.c_str(), W_OK) != 0) {
            error = "cannot be made in " + folder + ": " + std::strerror(errno);
        }
    } else {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            error = std::string("cannot be opened: ") + sqlite3_errmsg(db);
        } else {
            int result = SQLITE_OK;
            // Opening does not read the file yet; this query does, so a file that is not a
            // database shows up here.
            Single(db, "PRAGMA schema_version", result);
            int version = 0;
            error = result != SQLITE_ROW
                        ? std::string("cannot be read as a database: ") + sqlite3_errmsg(db)
                        : Unfit(db, version);
        }
        sqlite3_close(db);
    }
    if (!error.empty()) error = "the state file " + path + " " + error;
    return error.empty();
}

StateStore::StateStore(sqlite3* db, int lock, const std::string& path)
    : db_(db),
      lock_(lock),
      trouble_("the state file " + path, "changes it cannot keep are answered 507") {}

StateStore::~StateStore() {
    // The connection is closed before the lock, so the next process cannot get the lock while this
    // one still has the database open.
    sqlite3_close(db_);
    ::close(lock_);
}

std::string StateStore::error() const {
    // The text is copied under the lock because Fail may be writing it on another thread. It stays
    // after a later success, as Kept does not clear it.
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

bool StateStore::Run(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Callers hold mutex_, since error_ and the connection are used here. The reason is read before
// the ROLLBACK can replace it. Outside a transaction, as after SaveCamera, the ROLLBACK merely
// fails and its result is ignored. The return is false so that a save can end with it directly.
bool StateStore::Fail(const std::string& what) {
    const std::string why = sqlite3_errmsg(db_);
    error_ = what + ": " + why;
    Run("ROLLBACK");
    trouble_.Failed(why);
    return false;
}

bool StateStore::Kept() {
    trouble_.Succeeded();
    return true;
}

bool StateStore::Load(const std::string& camera, KeptCamera& kept) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement row(db_,
                  "SELECT pan, tilt, speed_pan, speed_tilt, aux13, aux14, aux15 FROM camera "
                  "WHERE name = ?");
    row.Bind(1, camera);
    // Without a row in camera nothing else is looked up, which is why the saves of presets,
    // positions and tours first make sure that row exists.
    if (row.Step() != SQLITE_ROW) return false;
    kept = {};
    // A row made by saving presets alone holds just the name, so its other columns are NULL and
    // position, speed and aux stay unset.
    if (!row.IsNull(0) && !row.IsNull(1)) kept.position = Position{row.Real(0), row.Real(1)};
    if (!row.IsNull(2) && !row.IsNull(3)) {
        kept.speed = Speed{static_cast<uint8_t>(row.Int(2)), static_cast<uint8_t>(row.Int(3))};
    }
    for (int aux = 13; aux <= 15; ++aux) {
        // Aux 13 to 15 are columns 4 to 6 of the query, hence the 9; a NULL leaves the aux out of
        // the map rather than off.
        if (!row.IsNull(aux - 9)) kept.aux[aux] = row.Int(aux - 9) != 0;
    }
    kept.presets =
        Presets(db_, "SELECT number, name FROM preset WHERE camera = ? ORDER BY number", camera);
    kept.filePresets = Presets(
        db_, "SELECT number, name FROM file_preset WHERE camera = ? ORDER BY number", camera);
    Statement positions(db_, "SELECT number, pan, tilt FROM preset_position WHERE camera = ?");
    positions.Bind(1, camera);
    while (positions.Step() == SQLITE_ROW) {
        kept.presetPositions[positions.Int(0)] = Position{positions.Real(1), positions.Real(2)};
    }
    kept.tours = Tours(db_, camera);
    return true;
}

std::vector<std::string> StateStore::Cameras() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> cameras;
    // UNION removes duplicates, so a camera found in several tables is listed once.
    Statement rows(db_,
                   "SELECT name FROM camera UNION SELECT camera FROM preset UNION "
                   "SELECT camera FROM file_preset UNION SELECT camera FROM tour ORDER BY 1");
    while (rows.Step() == SQLITE_ROW) cameras.push_back(rows.Text(0));
    return cameras;
}

bool StateStore::SavePresets(const std::string& camera, const std::map<int, std::string>& presets,
                             const std::map<int, std::string>& filePresets) {
    std::lock_guard<std::mutex> lock(mutex_);
    // IMMEDIATE takes the write lock at once, so a wait for another writer happens here and not
    // halfway through the changes.
    if (!Run("BEGIN IMMEDIATE")) return Fail("cannot begin a write");
    // DO NOTHING leaves an existing row's position, speeds and aux states as they are.
    Statement row(db_, "INSERT INTO camera(name) VALUES (?) ON CONFLICT(name) DO NOTHING");
    if (!row.Bind(1, camera).Done()) return Fail("cannot keep camera " + camera);
    for (const char* table : {"preset", "file_preset"}) {
        // A table name cannot be bound as a parameter, so it is joined in; it comes from the two
        // literals above.
        const std::string clear = std::string("DELETE FROM ") + table + " WHERE camera = ?";
        Statement drop(db_, clear.c_str());
        if (!drop.Bind(1, camera).Done()) return Fail("cannot keep the presets of " + camera);
        const std::string insert =
            std::string("INSERT INTO ") + table + "(camera, number, name) VALUES (?, ?, ?)";
        Statement add(db_, insert.c_str());
        // The first letter tells the tables apart: "preset" takes presets, "file_preset" takes
        // filePresets. Both sets are replaced whole in one transaction, so a reader sees the old
        // pair or the new one.
        for (const auto& [number, name] : table[0] == 'p' ? presets : filePresets) {
            if (!add.Bind(1, camera).Bind(2, number).Bind(3, name).Done()) {
                return Fail("cannot keep the presets of " + camera);
            }
        }
    }
    if (!Run("COMMIT")) return Fail("cannot commit the presets of " + camera);
    return Kept();
}

bool StateStore::SavePresetPositions(const std::string& camera,
                                     const std::map<int, Position>& positions) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Run("BEGIN IMMEDIATE")) return Fail("cannot begin a write");
    Statement row(db_, "INSERT INTO camera(name) VALUES (?) ON CONFLICT(name) DO NOTHING");
    if (!row.Bind(1, camera).Done()) return Fail("cannot keep camera " + camera);
    // The map given is the whole new set: a preset missing from it loses its stored position, and
    // an empty map clears them all.
    Statement drop(db_, "DELETE FROM preset_position WHERE camera = ?");
    if (!drop.Bind(1, camera).Done()) return Fail("cannot keep the preset positions of " + camera);
    Statement add(db_,
                  "INSERT INTO preset_position(camera, number, pan, tilt) VALUES (?, ?, ?, ?)");
    for (const auto& [number, at] : positions) {
        if (!add.Bind(1, camera).Bind(2, number).Bind(3, at.pan).Bind(4, at.tilt).Done()) {
            return Fail("cannot keep the preset positions of " + camera);
        }
    }
    if (!Run("COMMIT")) return Fail("cannot commit the preset positions of " + camera);
    return true;
}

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
            // Aux 13 to 15 go to places 6 to 8, hence the 7. An aux missing from the map
            // overwrites any earlier value with NULL, which Load reads back as not set.
            row.BindNull(number - 7);
        } else {
            row.Bind(number - 7, found->second ? 1 : 0);
        }
    }
    // One statement: its own transaction.
    if (!row.Done()) return Fail("cannot keep camera " + camera);
    return Kept();
}

bool StateStore::SaveTour(const std::string& camera, const std::string& tour,
                          const std::vector<TourStep>& steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Run("BEGIN IMMEDIATE")) return Fail("cannot begin a write");
    Statement row(db_, "INSERT INTO camera(name) VALUES (?) ON CONFLICT(name) DO NOTHING");
    if (!row.Bind(1, camera).Done()) return Fail("cannot keep camera " + camera);
    // The old steps go first, so a shorter tour leaves none of them behind. With no steps given,
    // the tour is simply gone after the commit.
    Statement drop(db_, "DELETE FROM tour WHERE camera = ? AND name = ?");
    if (!drop.Bind(1, camera).Bind(2, tour).Done()) return Fail("cannot keep a tour of " + camera);
    Statement add(db_,
                  "INSERT INTO tour(camera, name, place, preset, pan, tilt, dwell) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (size_t place = 0; place < steps.size(); ++place) {
        const TourStep& step = steps[place];
        // Places are written from 0 without gaps, the order Tours insists on when it reads them
        // back.
        add.Bind(1, camera).Bind(2, tour).Bind(3, static_cast<int>(place));
        add.Bind(4, static_cast<int>(step.preset)).Bind(5, static_cast<int>(step.pan));
        add.Bind(6, static_cast<int>(step.tilt)).Bind(7, static_cast<int>(step.dwell));
        if (!add.Done()) return Fail("cannot keep a tour of " + camera);
    }
    if (!Run("COMMIT")) return Fail("cannot commit a tour of " + camera);
    return Kept();
}

bool StateStore::ForgetTour(const std::string& camera, const std::string& tour) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Deleting a tour that does not exist also ends in SQLITE_DONE, so it counts as a success.
    Statement drop(db_, "DELETE FROM tour WHERE camera = ? AND name = ?");
    // One statement: its own transaction.
    if (!drop.Bind(1, camera).Bind(2, tour).Done())
        return Fail("cannot forget a tour of " + camera);
    return Kept();
}

}  // namespace gateway
