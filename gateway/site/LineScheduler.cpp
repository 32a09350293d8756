/*
 * Carries command frames from calling threads to a link that may fail and come back. Enqueue
 * either writes a frame itself or queues it for the writer thread in Run; both paths go through
 * Send, where writing_ keeps writes one at a time while the mutex is released. Once started, the
 * line changes state on the writer thread alone: GoDown empties the queues, Reopen retries until
 * the link opens, and a caller whose write failed hands the error over in writeError_. The links
 * at the end either swallow the bytes or wrap a byte link with a reader thread that reports its
 * end.
 */
#include "gateway/site/LineScheduler.h"

#include <algorithm>
#include <tuple>

#include "gateway/Log.h"

#include "bytelink/Rfc2217.h"

namespace gateway {
namespace {

// A frame that does not decode counts as no motion, so it neither replaces queued frames nor is
// replaced by later ones.
bool IsMotion(const ptz::ControlFrame& frame) {
    const ptz::CommandSpec* command = ptz::DecodeCommand(frame);
    return command != nullptr && command->kind == ptz::FrameKind::Motion;
}

bool IsStop(const ptz::ControlFrame& frame) {
    const ptz::CommandSpec* command = ptz::DecodeCommand(frame);
    return command != nullptr && command->code == CMD_STOP;
}

// A camera's share never drops below what one call may queue (a tour's
// stop, a stop, a speed and a move), or a short queue would refuse every
// move on a line of many cameras.
constexpr size_t kLeastShare = 4;

constexpr Clock::duration kFirstBackOff = std::chrono::milliseconds(100);
constexpr Clock::duration kLastBackOff = std::chrono::seconds(5);
// A line that stays down is logged once, then every this many failed
// attempts, as ser2net does: a dead device never floods the journal.
constexpr uint64_t kLoggedAttempts = 64;

}  // namespace

const char* LineStateName(LineState state) {
    switch (state) {
    case LineState::Up:
        return "up";
    case LineState::Down:
        return "down";
    case LineState::Reconnecting:
        return "reconnecting";
    }
    return "down";
}

// Until SetCameras is called, one camera may fill the whole queue.
LineScheduler::LineScheduler(std::string name, ::bytelink::SerialSettings settings,
                             size_t queueLimit, std::unique_ptr<LineLink> link, Events events)
    : name_(std::move(name)),
      settings_(settings),
      limit_(queueLimit),
      frameTime_(::bytelink::WireTime(settings, ptz::kFrameSize)),
      link_(std::move(link)),
      events_(std::move(events)),
      share_(queueLimit) {}

LineScheduler::~LineScheduler() { Stop(std::chrono::seconds(0)); }

void LineScheduler::Start() {
    std::string error;
    const bool open = link_->Open(error);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.state = open ? LineState::Up : LineState::Reconnecting;
        if (!open) {
            ++stats_.errors;
            stats_.lastError = error;
        }
    }
    if (!open) Log(LogLevel::Warn, "line \"%s\" down: %s", name_.c_str(), error.c_str());
    if (!open && events_.error) events_.error(error);
    // The callback only raises a flag, since it runs on a thread of the link; the writer then asks
    // Alive itself.
    link_->OnGone([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        checkLink_ = true;
        wake_.notify_all();
    });
    writer_ = std::thread([this] { Run(); });
}

void LineScheduler::Stop(Clock::duration grace) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // True when Start was never called or an earlier Stop has joined the writer, so the
        // destructor may follow an explicit Stop.
        if (!writer_.joinable()) return;
        stopping_ = true;
        stopBy_ = Clock::now() + grace;
    }
    wake_.notify_all();
    writer_.join();
    {
        // A caller's write may still be under way.
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !writing_; });
    }
    // The callback captures this, and a reader thread may outlive the scheduler, so it is taken
    // back before the link closes. It must happen without mutex_ held: OnGone waits for a running
    // call, and that call takes mutex_.
    link_->OnGone(nullptr);
    link_->Close();
}

LineScheduler::Admission LineScheduler::Admit(size_t frames) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stats_.state != LineState::Up || stopping_) return Admission::Down;
    if (depth_ + frames > limit_) return Admission::Full;
    return Admission::Ok;
}

// The answer holds only for the moment it is given. Enqueue tests the state and the line's limit
// again, but the camera's share is tested here alone.
LineScheduler::Admission LineScheduler::Admit(size_t camera, size_t frames) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stats_.state != LineState::Up || stopping_) return Admission::Down;
    if (depth_ + frames > limit_) return Admission::Full;
    for (const CameraQueue& queue : queues_) {
        if (queue.camera == camera && queue.frames.size() + frames > share_) return Admission::Full;
    }
    return Admission::Ok;
}

void LineScheduler::ReportFull(const std::string& camera) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is cleared when the queue runs empty or the line goes down, so the next burst
        // is logged again.
        if (fullReported_) return;
        fullReported_ = true;
    }
    Log(LogLevel::Warn, "line \"%s\" is full: calls for camera \"%s\" get 503 until it drains",
        name_.c_str(), camera.c_str());
}

void LineScheduler::SetCameras(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With a limit of 64, 4 cameras get 16 each; 32 cameras would get 2 and are raised to 4. A
    // limit of 3 gives 3, as a share never exceeds the limit. A count of 0 is taken as 1 to avoid
    // dividing by zero.
    share_ = std::max(limit_ / std::max<size_t>(count, 1), std::min(kLeastShare, limit_));
}

// Queues are kept when empty, because lastTurn must survive for the next choice. Adding one may
// move the others, so a reference from here does not outlast a later call or a release of the
// lock.
LineScheduler::CameraQueue& LineScheduler::QueueOf(size_t camera) {
    for (CameraQueue& queue : queues_) {
        if (queue.camera == camera) return queue;
    }
    queues_.push_back({camera, {}});
    return queues_.back();
}

LineScheduler::CameraQueue& LineScheduler::NextToServe() {
    // A camera's place in line: a stop at its head first, then the oldest
    // turn, then the oldest frame (cameras that never had a turn).
    auto place = [](const CameraQueue& queue) {
        const Queued& head = queue.frames.front();
        // False sorts before true, hence the negated stop. If A had its turn at 10 s and B at 12
        // s, A goes first, unless B's head is a stop. Only the head counts: a stop behind another
        // frame of its camera waits for that frame, which keeps each camera's order.
        return std::make_tuple(!head.stop, queue.lastTurn, head.queued);
    };
    CameraQueue* next = nullptr;
    for (CameraQueue& queue : queues_) {
        if (!queue.frames.empty() && (next == nullptr || place(queue) < place(*next))) {
            next = &queue;
        }
    }
    return *next;
}

bool LineScheduler::Enqueue(size_t camera, const ptz::ControlFrame& frame) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // During the restoring event the state is still Reconnecting, so only frames queued by
        // that event, on the writer thread, get in.
        const bool open = (stats_.state == LineState::Up && !stopping_) ||
                          (restoring_ && std::this_thread::get_id() == writer_.get_id());
        // A stop replaces its camera's queued motion, so past the limit the
        // queue still holds at most one frame per camera.
        if (!open || (depth_ >= limit_ && !IsStop(frame))) {
            ++stats_.framesRefused;
            return false;
        }
        // Nothing waits and the slot has passed: nothing can be overtaken.
        if (!writing_ && depth_ == 0 && stats_.state == LineState::Up && !stopping_ &&
            !restoring_ && writeError_.empty() && Clock::now() >= nextSlot_ && link_->Alive()) {
            SentFrame sent;
            sent.camera = camera;
            sent.frame = frame;
            sent.queued = Clock::now();
            // A direct write counts as a turn; otherwise this camera would look longer unserved
            // than it is and go ahead of the others.
            QueueOf(camera).lastTurn = sent.queued;
            ++stats_.framesQueued;
            std::string error;
            if (!Send(lock, sent, error)) {
                // The caller may hold locks that taking the line down needs:
                // the writer does it.
                ++stats_.framesDropped;
                writeError_ = error;
            }
            // Only when someone waits for this write (under the lock: Stop
            // may end the scheduler as soon as it sees it done).
            if (depth_ != 0 || stopping_ || !writeError_.empty()) wake_.notify_all();
            // True even when the write failed: the frame was taken in and is counted as dropped.
            return true;
        }
        CameraQueue& queue = QueueOf(camera);
        if (IsMotion(frame)) {
            const size_t before = queue.frames.size();
            // Frames that are not motion stay, in order. A queue of a move and a preset command
            // that is not motion, given a new move, becomes the command and the new move: one
            // superseded, and depth_ ends where it began.
            queue.frames.erase(
                std::remove_if(queue.frames.begin(), queue.frames.end(),
                               [](const Queued& queued) { return IsMotion(queued.frame); }),
                queue.frames.end());
            const size_t dropped = before - queue.frames.size();
            stats_.framesSuperseded += dropped;
            depth_ -= dropped;
        }
        queue.frames.push_back({frame, Clock::now(), IsStop(frame)});
        ++depth_;
        ++stats_.framesQueued;
    }
    // Stop waits on wake_ only after the writer has ended, so one wake-up is enough to reach the
    // writer.
    wake_.notify_one();
    return true;
}

LineStats LineScheduler::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    LineStats stats = stats_;
    stats.queueDepth = depth_;
    return stats;
}

// Called and left with the lock held, but released around the log and the events, whose handlers
// may call back into the scheduler. State and queues are settled before that, so a handler sees
// the line as down.
void LineScheduler::GoDown(std::unique_lock<std::mutex>& lock, const std::string& reason) {
    // Nothing stale waits for the line to come back.
    stats_.framesDropped += depth_;
    for (CameraQueue& queue : queues_) queue.frames.clear();
    depth_ = 0;
    fullReported_ = false;
    const std::string error = "line \"" + name_ + "\": " + reason;
    ++stats_.errors;
    stats_.lastError = error;
    stats_.state = LineState::Reconnecting;
    lock.unlock();
    Log(LogLevel::Warn, "line \"%s\" lost: %s", name_.c_str(), reason.c_str());
    if (events_.error) events_.error(error);
    if (events_.stateChanged) events_.stateChanged();
    lock.lock();
}

// Returns true with the line up, or false only when stopping. The lock is released while the link
// closes and opens, so Stats and refusals do not wait for a slow connect.
bool LineScheduler::Reopen(std::unique_lock<std::mutex>& lock) {
    Clock::duration backOff = kFirstBackOff;
    const Clock::time_point down = Clock::now();
    uint64_t attempts = 0;
    while (!stopping_) {
        wake_.wait_for(lock, backOff, [this] { return stopping_; });
        if (stopping_) return false;
        lock.unlock();
        link_->Close();
        std::string error;
        const bool open = link_->Open(error);
        lock.lock();
        ++attempts;
        if (open) {
            ++stats_.reconnects;
            // What /api/lines shows is the line as it is now.
            stats_.lastError.clear();
            // The state turns Up only after the event, so the frames it queues are in place before
            // any other caller's frame is accepted.
            restoring_ = true;
            lock.unlock();
            if (events_.restoring) events_.restoring();
            lock.lock();
            restoring_ = false;
            stats_.state = LineState::Up;
            lock.unlock();
            const double seconds = std::chrono::duration<double>(Clock::now() - down).count();
            Log(LogLevel::Info, "line \"%s\" back after %.1f s and %llu attempts", name_.c_str(),
                seconds, static_cast<unsigned long long>(attempts));
            if (events_.stateChanged) events_.stateChanged();
            lock.lock();
            return true;
        }
        ++stats_.errors;
        stats_.lastError = error;
        if (attempts % kLoggedAttempts == 0) {
            lock.unlock();
            Log(LogLevel::Warn, "line \"%s\" still down after %llu attempts: %s", name_.c_str(),
                static_cast<unsigned long long>(attempts), error.c_str());
            lock.lock();
        }
        // The waits run 100, 200, 400, 800, 1600 and 3200 ms, then stay at 5 s.
        backOff = std::min(backOff * 2, kLastBackOff);
    }
    return false;
}

// Needs the lock held and no other write under way. A failed write leaves the slot and the sent
// counters alone and raises no sent event.
bool LineScheduler::Send(std::unique_lock<std::mutex>& lock, SentFrame& sent, std::string& error) {
    writing_ = true;
    lock.unlock();
    const bool written = link_->Write(sent.frame.data(), sent.frame.size(), error);
    sent.sent = Clock::now();
    lock.lock();
    if (written) {
        // The slot counts from the end of the write: with a frame time of 30 ms, a write done at
        // 100 ms holds the next frame until 130 ms.
        nextSlot_ = sent.sent + frameTime_;
        ++stats_.framesSent;
        stats_.bytesSent += sent.frame.size();
        stats_.busy += frameTime_;
        // Still writing_: the next frame's event cannot come first.
        lock.unlock();
        if (events_.sent) events_.sent(sent);
        lock.lock();
    }
    writing_ = false;
    return written;
}

void LineScheduler::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stats_.state != LineState::Up) {
            if (!Reopen(lock)) return;
            continue;
        }
        // Asleep while idle: the link says when its far end may have gone.
        wake_.wait(lock, [this] {
            return !writing_ && (stopping_ || checkLink_ || !writeError_.empty() || depth_ != 0);
        });
        if (!writeError_.empty()) {
            const std::string error = std::move(writeError_);
            // A moved-from string may still hold text, and both the wait above and Enqueue test
            // this one for empty.
            writeError_.clear();
            GoDown(lock, error);
            continue;
        }
        if (checkLink_) {
            checkLink_ = false;
            // The flag is only a hint. A late notice from the reader of a link already replaced
            // finds the current one alive and changes nothing.
            if (!link_->Alive()) {
                GoDown(lock, "the far end closed the connection");
                continue;
            }
        }
        // With no grace stopBy_ has already passed, so frames still queued stay unsent.
        if (stopping_ && (depth_ == 0 || Clock::now() >= stopBy_)) return;
        if (depth_ == 0) continue;
        // Gaps between frames: the wire time of the one before.
        if (Clock::now() < nextSlot_) {
            // New frames do not cut this wait short, and callers cannot write directly meanwhile,
            // since depth_ is not 0.
            wake_.wait_until(lock, nextSlot_,
                             [this] { return stopping_ && Clock::now() >= stopBy_; });
            if (stopping_ && Clock::now() >= stopBy_) return;
        }
        if (!link_->Alive()) {
            GoDown(lock, "the far end closed the connection");
            continue;
        }
        // Chosen only after the wait, so a stop that arrived during it can still go first.
        CameraQueue& queue = NextToServe();
        queue.lastTurn = Clock::now();
        SentFrame sent;
        sent.camera = queue.camera;
        // The frame is copied out and popped before Send, which releases the lock: another caller
        // may then add a queue and leave this reference dangling.
        sent.frame = queue.frames.front().frame;
        sent.queued = queue.frames.front().queued;
        queue.frames.pop_front();
        --depth_;
        if (depth_ == 0) fullReported_ = false;  // the burst is over
        std::string error;
        if (!Send(lock, sent, error)) GoDown(lock, error);
    }
}

namespace {

// Opening and writing always succeed and Alive keeps its default answer, so a line on this link
// stays up. Frames are still spaced, because the scheduler does that.
class SimulatedLink : public LineLink {
public:
    bool Open(std::string& /*error*/) override { return true; }
    bool Write(const uint8_t* /*data*/, size_t /*size*/, std::string& /*error*/) override {
        return true;
    }
    void Close() override {}
};

// A lib/bytelink link with a reader that notices when the far end goes.
class ByteLinkAdapter final : public LineLink {
public:
    using Opener = std::function<std::unique_ptr<::bytelink::ByteLink>(std::string&)>;
    // The opener is kept and called on each Open, so a reconnect builds a fresh link from the same
    // parameters.
    explicit ByteLinkAdapter(Opener opener) : opener_(std::move(opener)) {}
    ~ByteLinkAdapter() override { Drop(); }
    ByteLinkAdapter(const ByteLinkAdapter&) = delete;
    ByteLinkAdapter& operator=(const ByteLinkAdapter&) = delete;
    ByteLinkAdapter(ByteLinkAdapter&&) = delete;
    ByteLinkAdapter& operator=(ByteLinkAdapter&&) = delete;

    bool Open(std::string& error) override {
        std::unique_ptr<::bytelink::ByteLink> link = opener_(error);
        if (!link) return false;
        auto shared = std::shared_ptr<::bytelink::ByteLink>(std::move(link));
        // Each link gets its own flag, so an old reader that ends late cannot mark the new link as
        // gone.
        auto alive = std::make_shared<std::atomic<bool>>(true);
        std::shared_ptr<GoneCall> gone = gone_;
        std::lock_guard<std::mutex> lock(mutex_);
        link_ = shared;
        alive_ = alive;
        // The reader holds its own references: a blocked read cannot be
        // called off, so it is left to end with its link.
        std::thread([shared, alive, gone] {
            uint8_t buffer[256];
            // Incoming bytes are discarded; reading serves only to notice the end, when Read
            // returns 0 or less.
            while (shared->Read(buffer, sizeof buffer) > 0) {
            }
            // Set before the call, so that Alive already answers false when the scheduler asks.
            alive->store(false);
            std::lock_guard<std::mutex> hold(gone->mutex);
            if (gone->call) gone->call();
        }).detach();
        return true;
    }
    bool Write(const uint8_t* data, size_t size, std::string& error) override {
        std::shared_ptr<::bytelink::ByteLink> link;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Writing through a copy lets the mutex go first: a slow write does not hold up Alive,
            // and a Close meanwhile cannot destroy the link under it.
            link = link_;
        }
        if (!link) {
            error = "not open";
            return false;
        }
        if (!link->Write(data, size)) {
            error = link->Error();
            return false;
        }
        return true;
    }
    bool Alive() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return alive_ && alive_->load();
    }
    void OnGone(const std::function<void()>& gone) override {
        // The reader makes its call under this same mutex, so taking it waits for a call under
        // way; after this returns the old function is no longer running.
        std::lock_guard<std::mutex> lock(gone_->mutex);
        gone_->call = gone;
    }
    void Close() override { Drop(); }

private:
    // Shared with the readers, which may outlive the link.
    struct GoneCall {
        std::mutex mutex;
        std::function<void()> call;
    };

    // Gives up this object's references only. A reader or a write under way keeps the link until
    // it is done with it.
    void Drop() {
        std::lock_guard<std::mutex> lock(mutex_);
        link_.reset();
        alive_.reset();
    }

    Opener opener_;
    std::mutex mutex_;
    std::shared_ptr<::bytelink::ByteLink> link_;
    std::shared_ptr<std::atomic<bool>> alive_;
    // Made once and shared by every reader, so the function set through OnGone stays in force
    // across reconnects.
    std::shared_ptr<GoneCall> gone_ = std::make_shared<GoneCall>();
};

}  // namespace

std::unique_ptr<LineLink> MakeSimulatedLink() { return std::make_unique<SimulatedLink>(); }

std::unique_ptr<LineLink> MakeSerialLink(std::string device, ::bytelink::SerialSettings settings) {
    return std::make_unique<ByteLinkAdapter>(
        [device = std::move(device), settings](std::string& error) {
            return ::bytelink::OpenSerial(device, settings, error);
        });
}

std::unique_ptr<LineLink> MakeTcpLink(std::string host, uint16_t port) {
    return std::make_unique<ByteLinkAdapter>([host = std::move(host), port](std::string& error) {
        return ::bytelink::ConnectTcp(host, port, error);
    });
}

}  // namespace gateway

namespace gateway {

// Opens in two stages, and a failure of either comes back as a null link, which Open reports as
// false. The TCP link is handed over to the RFC 2217 layer, which the adapter then reads and
// writes.
std::unique_ptr<LineLink> MakeRfc2217Link(std::string host, uint16_t port,
                                          ::bytelink::SerialSettings settings) {
    return std::make_unique<ByteLinkAdapter>(
        [host = std::move(host), port, settings](std::string& error) {
            std::unique_ptr<::bytelink::ByteLink> link = ::bytelink::ConnectTcp(host, port, error);
            if (!link) return link;
            return ::bytelink::OpenRfc2217(std::move(link), settings, error);
        });
}

}  // namespace gateway
