// What ptzd keeps across a restart, in one SQLite file in WAL mode: per
// camera (by name) its preset names, the file's names they came from, the
// last position the camera model estimated, where the model has each
// stored preset, the operator's speed, the aux switches and the named tours. Every save is
// one transaction, so a process killed at any instant leaves the file as
// it was before the save or after it. One ptzd holds the file at a time: a
// lock on FILE.lock beside it says which.
#ifndef QUORVALE_GATEWAY_STATE_STORE_H
#define QUORVALE_GATEWAY_STATE_STORE_H

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/WriteTrouble.h"
#include "gateway/site/CameraService.h"

struct sqlite3;

namespace gateway {

struct KeptCamera {
    std::map<int, std::string> presets;      // number to name; "" for an unnamed stored one
    std::map<int, std::string> filePresets;  // the file's names when last applied
    std::optional<Position> position;
    std::map<int, Position> presetPositions;  // the model's, by preset number
    std::optional<Speed> speed;
    std::map<int, bool> aux;  // by ptz::kAuxSwitches
    KeptTours tours;
};

// The names a camera's clients gave stay; those the file changed (between
// the names it gave before and those it gives now) follow the file.
void FollowFile(std::map<int, std::string>& names, const std::map<int, std::string>& before,
                const std::map<int, std::string>& after);

class StateStore {
public:
    // Opens the file, made when missing (its folder must be there) and
    // brought to the present layout when of an earlier one; null
    // with error set when it cannot be opened for writing, is no database,
    // is damaged, or another process holds it: never an empty state in
    // place of a kept one.
    static std::unique_ptr<StateStore> Open(const std::string& path, std::string& error);
    // What Open would refuse, without making, locking or changing the file
    // (--check, beside a running ptzd).
    static bool Check(const std::string& path, std::string& error);
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // False when nothing is kept for the camera.
    bool Load(const std::string& camera, KeptCamera& kept);
    // Every camera something is kept for.
    std::vector<std::string> Cameras();
    // False (and error() says why) when the write failed; what was there
    // stays. A run of failures is logged once.
    bool SavePresets(const std::string& camera, const std::map<int, std::string>& presets,
                     const std::map<int, std::string>& filePresets);
    bool SaveCamera(const std::string& camera, const Position& position, const Speed& speed,
                    const std::map<int, bool>& aux);
    // Every preset position the camera has, in place of those kept.
    bool SavePresetPositions(const std::string& camera, const std::map<int, Position>& positions);
    // One tour in place of the one of that name, if any; or none of it.
    bool SaveTour(const std::string& camera, const std::string& tour,
                  const std::vector<TourStep>& steps);
    bool ForgetTour(const std::string& camera, const std::string& tour);
    std::string error() const;

private:
    StateStore(sqlite3* db, int lock, const std::string& path);
    bool Run(const char* sql);
    bool Fail(const std::string& what);
    bool Kept();

    mutable std::mutex mutex_;
    sqlite3* db_;
    const int lock_;  // the descriptor whose lock is held while this lives
    std::string error_;
    WriteTrouble trouble_;
};

}  // namespace gateway

#endif
