// One camera's pictures for every viewer: while anyone watches, a thread of
// the feed's own takes at most fps pictures a second from the source and
// hands the same bytes to each viewer, so twenty viewers cost the encoder
// what one does. A source that fails is retried with a growing pause and
// told of once per episode.
#ifndef QUORVALE_GATEWAY_PICTURE_PICTURE_FEED_H
#define QUORVALE_GATEWAY_PICTURE_PICTURE_FEED_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/picture/EncoderClient.h"

namespace gateway::picture {

using Picture = std::shared_ptr<const std::string>;  // JPEG bytes, shared by every viewer

enum class FeedState { Idle, Live, Failing };
const char* FeedStateName(FeedState state);  // "idle", "live", "failing"

struct FeedStatus {
    FeedState state = FeedState::Idle;
    std::string error;  // while failing
    uint64_t fetches = 0;
};

struct FeedTiming {
    double fps = 5.0;
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{30000};
    // How long the thread waits for a new viewer once the last has gone.
    std::chrono::milliseconds linger{2000};
};

// Made with std::make_shared: its thread holds it while it runs, so the
// last viewer may let go of it from any thread, the feed's own included.
class PictureFeed : public std::enable_shared_from_this<PictureFeed> {
public:
    using Source = std::function<Fetched()>;  // blocking, called from the feed's thread
    // Called on the feed's thread: it must hand the picture on, never wait,
    // and not Unwatch itself. Null once the feed has stopped: no picture
    // comes after it.
    using Viewer = std::function<void(const Picture& picture)>;
    // Told when the source starts failing (with why) and when it is back (empty).
    using Episode = std::function<void(const std::string& error)>;

    PictureFeed(Source source, FeedTiming timing, Episode episode = {});
    ~PictureFeed();
    PictureFeed(const PictureFeed&) = delete;
    PictureFeed& operator=(const PictureFeed&) = delete;

    // A viewer gets every picture from now until Unwatch, which returns
    // once no call of it is under way; 0 when no thread could be had for
    // the feed, or it was stopped.
    uint64_t Watch(Viewer viewer);
    void Unwatch(uint64_t id);
    // Ends the thread soon, whoever still watches (the gateway stopping);
    // Running tells when it has, a fetch under way being finished first.
    void Stop();
    bool Running() const;

    // The newest picture, if it is younger than maxAge.
    Picture Latest(std::chrono::steady_clock::duration maxAge) const;
    FeedStatus Status() const;

private:
    void Run();
    void Publish(const Picture& picture);
    void Failed(const std::string& error);

    const Source source_;
    const FeedTiming timing_;
    const Episode episode_;
    mutable std::mutex mutex_;
    std::mutex calling_;  // held while viewers are called; taken before mutex_
    std::condition_variable wake_;
    std::map<uint64_t, Viewer> viewers_;
    uint64_t next_ = 1;
    bool stopping_ = false;
    bool threadRunning_ = false;
    Picture latest_;
    std::chrono::steady_clock::time_point latestAt_;
    FeedStatus status_;
    std::chrono::milliseconds retry_{0};
};

}  // namespace gateway::picture

#endif
