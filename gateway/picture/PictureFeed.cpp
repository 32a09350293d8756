#include "gateway/picture/PictureFeed.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace gateway::picture {

const char* FeedStateName(FeedState state) {
    switch (state) {
    case FeedState::Idle:
        return "idle";
    case FeedState::Live:
        return "live";
    case FeedState::Failing:
        return "failing";
    }
    return "idle";
}

PictureFeed::PictureFeed(Source source, FeedTiming timing, Episode episode)
    : source_(std::move(source)), timing_(timing), episode_(std::move(episode)) {}

PictureFeed::~PictureFeed() = default;

void PictureFeed::Stop() {
    std::lock_guard<std::mutex> calling(calling_);
    std::map<uint64_t, Viewer> viewers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        viewers.swap(viewers_);
    }
    wake_.notify_all();
    for (const auto& [id, viewer] : viewers) viewer(nullptr);
}

bool PictureFeed::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threadRunning_;
}

uint64_t PictureFeed::Watch(Viewer viewer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return 0;
    const uint64_t id = next_++;
    viewers_.emplace(id, std::move(viewer));
    if (threadRunning_) {
        wake_.notify_all();
        return id;
    }
    try {
        std::thread([self = shared_from_this()] { self->Run(); }).detach();
        threadRunning_ = true;
    } catch (const std::system_error&) {
        // Out of threads: this viewer gets none, and ptzd goes on.
        viewers_.erase(id);
        return 0;
    }
    return id;
}

void PictureFeed::Unwatch(uint64_t id) {
    std::lock_guard<std::mutex> calling(calling_);
    std::lock_guard<std::mutex> lock(mutex_);
    viewers_.erase(id);
}

Picture PictureFeed::Latest(std::chrono::steady_clock::duration maxAge) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!latest_ || std::chrono::steady_clock::now() - latestAt_ > maxAge) return nullptr;
    return latest_;
}

FeedStatus PictureFeed::Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void PictureFeed::Publish(const Picture& picture) {
    std::lock_guard<std::mutex> calling(calling_);
    std::vector<Viewer> viewers;
    bool back = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_ = picture;
        latestAt_ = std::chrono::steady_clock::now();
        back = status_.state == FeedState::Failing;
        status_.state = FeedState::Live;
        status_.error.clear();
        retry_ = std::chrono::milliseconds(0);
        for (const auto& [id, viewer] : viewers_) viewers.push_back(viewer);
    }
    // Told outside the lock: whoever is told may take locks of its own.
    if (back && episode_) episode_({});
    // Outside mutex_, so a viewer may ask for the latest picture.
    for (const Viewer& viewer : viewers) viewer(picture);
}

void PictureFeed::Failed(const std::string& error) {
    bool began = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        began = status_.state != FeedState::Failing;
        status_.state = FeedState::Failing;
        status_.error = error;
        retry_ =
            retry_.count() == 0 ? timing_.firstRetry : std::min(retry_ * 2, timing_.longestRetry);
    }
    if (began && episode_) episode_(error);
}

void PictureFeed::Run() {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(timing_.fps, 0.01)));
    auto lastViewer = std::chrono::steady_clock::now();
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        Fetched fetched = source_();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++status_.fetches;
        }
        if (fetched.ok()) {
            Publish(std::make_shared<const std::string>(std::move(fetched.jpeg)));
        } else {
            Failed(fetched.error);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        const auto next = started + std::max<std::chrono::steady_clock::duration>(interval, retry_);
        wake_.wait_until(lock, next, [this] { return stopping_; });
        if (!viewers_.empty()) lastViewer = std::chrono::steady_clock::now();
        // Nobody watches: wait a while for someone, then end.
        while (!stopping_ && viewers_.empty()) {
            if (wake_.wait_until(lock, lastViewer + timing_.linger,
                                 [this] { return stopping_ || !viewers_.empty(); }))
                break;
            if (viewers_.empty()) {
                threadRunning_ = false;
                if (status_.state == FeedState::Live) status_.state = FeedState::Idle;
                return;
            }
        }
        if (stopping_) {
            threadRunning_ = false;
            return;
        }
    }
}

}  // namespace gateway::picture
