/*
 * Builds a picture feed for each camera that has a picture and exchanges the set at each
 * Configure. A feed pulls from a source closure, which either asks an encoder over the network or
 * draws the scene from the camera's present state. The text a feed was made from decides whether a
 * reload carries the same feed object over or replaces it. The mutex guards the map of feeds,
 * while the slow work of making feeds and waiting for them is done outside it.
 */
#include "gateway/site/Pictures.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "gateway/Log.h"
#include "picture/Scene.h"

namespace gateway {
namespace {

constexpr auto kFetchTimeout = std::chrono::milliseconds(5000);
constexpr int kDrawnWidth = 640;

// A file that cannot be opened leaves the stream failed, so ok is false; an empty file is ok with
// empty text.
std::string ReadFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    ok = static_cast<bool>(in) || in.eof();
    return text.str();
}

picture::Fetched Drawn(CameraService& cameras, const std::string& name) {
    // Read at each fetch, so the drawing follows the camera as it moves and zooms.
    CameraState state;
    if (!cameras.State(name, state).ok()) return {{}, "the camera is not configured"};
    const ::picture::View view{state.position.pan, state.position.tilt,
                               camera::HorizontalFov(state.info.lens, state.position.zoom),
                               state.info.lens.aspect};
    try {
        return {::picture::EncodeJpeg(::picture::DrawScene(view, kDrawnWidth), 80), {}};
    } catch (const std::exception& failure) {
        return {{}, failure.what()};
    }
}

// An encoder's source, its credentials read now; a file that cannot be
// read fails every fetch, so the episode is told and shown.
picture::PictureFeed::Source EncoderSource(const CameraConfig& camera) {
    std::string error;
    auto address = picture::ParseSourceAddress(camera.snapshotUri, error);
    if (address && !camera.snapshotCredentials.empty()) {
        bool read = false;
        const std::string text = ReadFile(camera.snapshotCredentials, read);
        if (!read || !picture::ParseCredentials(text, address->user, address->password)) {
            error = "the snapshot credentials file cannot be read as user:password";
            address.reset();
        }
    }
    if (!address) {
        return [error] { return picture::Fetched{{}, error}; };
    }
    // Shared, so that copies of the closure below use one client.
    auto client = std::make_shared<picture::EncoderClient>(*address, camera.snapshotCa);
    return [client] { return client->Fetch(kFetchTimeout); };
}

}  // namespace

Pictures::Pictures(CameraService& cameras, Told told) : cameras_(cameras), told_(std::move(told)) {}

// The feeds' threads call the cameras: all gone before the cameras are.
Pictures::~Pictures() {
    // Taken out under the lock and stopped outside it, so the wait below does not hold up a call
    // that needs the mutex.
    std::map<std::string, Entry> feeds;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        feeds.swap(feeds_);
    }
    // All are told to stop before the first is waited for, so their last fetches run out side by
    // side.
    for (auto& [name, entry] : feeds) entry.feed->Stop();
    // One deadline for all the feeds together, 10 seconds, not one for each.
    const auto deadline = std::chrono::steady_clock::now() + kFetchTimeout * 2;
    for (auto& [name, entry] : feeds) {
        while (entry.feed->Running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

std::shared_ptr<picture::PictureFeed> Pictures::MakeFeed(const CameraConfig& camera, bool drawn,
                                                         double fps) {
    picture::FeedTiming timing;
    timing.fps = fps;
    // Nothing of this object: a feed may outlive it by a fetch.
    picture::PictureFeed::Source source =
        drawn ? picture::PictureFeed::Source(
                    [&cameras = cameras_, name = camera.name] { return Drawn(cameras, name); })
              : EncoderSource(camera);
    auto episode = [told = told_, name = camera.name](const std::string& error) {
        if (error.empty()) {
            Log(LogLevel::Info, "camera %s: its picture is back", name.c_str());
        } else {
            Log(LogLevel::Warn, "camera %s: no picture: %s", name.c_str(), error.c_str());
        }
        if (told) told(name, error);
    };
    return std::make_shared<picture::PictureFeed>(std::move(source), timing, std::move(episode));
}

void Pictures::Configure(const Config& config) {
    std::map<std::string, Entry> next;
    for (const LineConfig& line : config.lines) {
        for (const CameraConfig& camera : line.cameras) {
            // A snapshot address wins even on a simulated line; a camera without one on another
            // line gets no feed, and Feed returns null for it.
            const bool drawn = camera.snapshotUri.empty() && line.kind == LineKind::Simulated;
            if (camera.snapshotUri.empty() && !drawn) continue;
            bool read = false;
            std::ostringstream basis;
            // The content of the credentials file goes in, not its path, so a new password in the
            // same file makes a new feed at the next reload. A drawn camera without credentials or
            // CA at 10 pictures a second gives "drawn", two empty lines and 10.
            basis << (drawn ? "drawn" : camera.snapshotUri) << '\n'
                  << (camera.snapshotCredentials.empty()
                          ? std::string()
                          : ReadFile(camera.snapshotCredentials, read))
                  << '\n'
                  << camera.snapshotCa << '\n'
                  << config.server.pictureFps;
            Entry entry{basis.str(), nullptr};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const auto kept = feeds_.find(camera.name);
                if (kept != feeds_.end() && kept->second.basis == entry.basis) {
                    entry.feed = kept->second.feed;
                }
            }
            if (!entry.feed) entry.feed = MakeFeed(camera, drawn, config.server.pictureFps);
            next.emplace(camera.name, std::move(entry));
        }
    }
    // A feed made anew ends the old one's streams: their viewers ask again.
    std::lock_guard<std::mutex> lock(mutex_);
    // A feed carried over is the same object in both maps and runs on; one that was dropped or
    // replaced is stopped before the map lets go of it.
    for (auto& [name, entry] : feeds_) {
        const auto kept = next.find(name);
        if (kept == next.end() || kept->second.feed != entry.feed) entry.feed->Stop();
    }
    feeds_ = std::move(next);
}

std::shared_ptr<picture::PictureFeed> Pictures::Feed(const std::string& camera) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = feeds_.find(camera);
    // The caller shares ownership, so the feed object outlasts a Configure that drops it from the
    // map.
    return found == feeds_.end() ? nullptr : found->second.feed;
}

}  // namespace gateway
