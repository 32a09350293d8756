// One line of cameras: a queue per camera, served by a writer thread that
// puts whole frames on the link, one at a time, spaced by the frame's wire
// time at the line's speed. A stop goes first, then the camera whose last
// turn is longest ago: a camera that has been quiet waits for the frame on
// the wire and no more, however busy the others are. A frame for an idle
// line whose slot has passed goes out from the caller's thread: waking the
// writer would cost more than the write.
#ifndef QUORVALE_GATEWAY_LINE_SCHEDULER_H
#define QUORVALE_GATEWAY_LINE_SCHEDULER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bytelink/ByteLink.h"
#include "driver/ControlFrame.h"

namespace gateway {

using Clock = std::chrono::steady_clock;

// What a line writes to: a serial device, a device server, or the built-in
// camera model.
class LineLink {
public:
    virtual ~LineLink() = default;
    virtual bool Open(std::string& error) = 0;
    // Writes all of it; false when the link failed.
    virtual bool Write(const uint8_t* data, size_t size, std::string& error) = 0;
    // False once the far end has gone (a reader saw the end).
    virtual bool Alive() { return true; }
    // Called whenever Alive() may have turned false, from any thread, until
    // it is set again (an empty function ends the calls; once it returns,
    // none is running). Links that never fail need not call it.
    virtual void OnGone(const std::function<void()>& /*gone*/) {}
    virtual void Close() = 0;
};

enum class LineState { Up, Down, Reconnecting };
const char* LineStateName(LineState state);

struct LineStats {
    LineState state = LineState::Down;
    uint64_t framesQueued = 0;  // taken in; each is later sent, superseded or dropped
    uint64_t framesSent = 0;
    uint64_t bytesSent = 0;
    uint64_t framesSuperseded = 0;
    uint64_t framesRefused = 0;  // arrived while down or full
    uint64_t framesDropped = 0;  // queued when the line went down
    size_t queueDepth = 0;
    uint64_t errors = 0;
    uint64_t reconnects = 0;
    std::string lastError;
    Clock::duration busy{};  // total wire time of the frames sent
};

// A line as its watchers see it: its name and its counters.
struct LineView {
    std::string name;
    LineStats stats;
};

struct SentFrame {
    size_t camera = 0;  // the gateway's camera index
    ptz::ControlFrame frame{};
    Clock::time_point queued;
    Clock::time_point sent;
};

class LineScheduler {
public:
    struct Events {
        // After the write, on the writer thread or the thread that queued
        // the frame; one at a time, in the order written.
        std::function<void(const SentFrame&)> sent;
        std::function<void()> stateChanged;
        std::function<void(const std::string&)> error;
        // On the writer thread, after a reconnect and before the line takes
        // other frames: a chance to queue the stops that come first.
        std::function<void()> restoring;
    };

    LineScheduler(std::string name, ::bytelink::SerialSettings settings, size_t queueLimit,
                  std::unique_ptr<LineLink> link, Events events);
    ~LineScheduler();
    LineScheduler(const LineScheduler&) = delete;
    LineScheduler& operator=(const LineScheduler&) = delete;

    // Opens the link (a failure leaves the line reconnecting) and starts
    // the writer.
    void Start();
    // Ends the writer once the frames queued before it are on the wire, or
    // after the grace time at most.
    void Stop(Clock::duration grace);

    enum class Admission { Ok, Down, Full };
    // Whether `frames` more frames would be taken now.
    Admission Admit(size_t frames) const;
    // The same for one camera, which may hold its share of the limit at
    // most: a flood of calls to one camera is refused there alone.
    Admission Admit(size_t camera, size_t frames) const;
    // Logs that the line turned calls away for want of room, once until
    // its queue has drained.
    void ReportFull(const std::string& camera) const;
    // The cameras on the line, whose number sets each one's share.
    void SetCameras(size_t count);
    // Queues one frame; a movement or stop frame drops the camera's queued
    // ones. False (and counted) when the line is not up or is full. On an
    // idle line past its slot the frame is written before this returns.
    bool Enqueue(size_t camera, const ptz::ControlFrame& frame);

    LineStats Stats() const;
    const std::string& name() const { return name_; }
    const ::bytelink::SerialSettings& settings() const { return settings_; }
    Clock::duration frameTime() const { return frameTime_; }

private:
    struct Queued {
        ptz::ControlFrame frame{};
        Clock::time_point queued;
        bool stop = false;
    };
    struct CameraQueue {
        size_t camera;
        std::deque<Queued> frames;
        Clock::time_point lastTurn{};  // when its last frame was taken for the wire
    };

    void Run();
    // Writes `sent` with the lock released; false when the link failed.
    bool Send(std::unique_lock<std::mutex>& lock, SentFrame& sent, std::string& error);
    bool Reopen(std::unique_lock<std::mutex>& lock);
    void GoDown(std::unique_lock<std::mutex>& lock, const std::string& reason);
    CameraQueue& QueueOf(size_t camera);
    // The queue whose head goes out next; depth_ must not be 0.
    CameraQueue& NextToServe();

    const std::string name_;
    const ::bytelink::SerialSettings settings_;
    const size_t limit_;
    const Clock::duration frameTime_;
    std::unique_ptr<LineLink> link_;
    Events events_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<CameraQueue> queues_;  // one per camera seen
    size_t depth_ = 0;
    size_t share_;
    bool stopping_ = false;
    bool restoring_ = false;
    bool writing_ = false;               // a frame is on its way out, from either thread
    bool checkLink_ = false;             // the link said its far end may have gone
    mutable bool fullReported_ = false;  // this burst's refusals are logged
    std::string writeError_;  // a write from a caller failed: the writer takes the line down
    Clock::time_point nextSlot_;
    Clock::time_point stopBy_;
    LineStats stats_;
    std::thread writer_;
};

// The built-in camera model's end of a simulated line: it takes every byte.
std::unique_ptr<LineLink> MakeSimulatedLink();
// A serial device or a TCP device server, through lib/bytelink.
std::unique_ptr<LineLink> MakeSerialLink(std::string device, ::bytelink::SerialSettings settings);
std::unique_ptr<LineLink> MakeTcpLink(std::string host, uint16_t port);
// A device server in RFC 2217 mode: the settings go to its port on each connect.
std::unique_ptr<LineLink> MakeRfc2217Link(std::string host, uint16_t port,
                                          ::bytelink::SerialSettings settings);

}  // namespace gateway

#endif
