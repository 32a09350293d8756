// The thread behind the dead-man timers: it wakes at the nearest deadline,
// or as soon as a camera changes, and hands each pass's work back to the
// gateway, which alone knows its cameras.
#ifndef QUORVALE_GATEWAY_DEAD_MAN_WATCHER_H
#define QUORVALE_GATEWAY_DEAD_MAN_WATCHER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "gateway/site/LineScheduler.h"

namespace gateway {

class DeadManWatcher {
public:
    // Stops the moves past their deadline at `now`; returns when to look
    // again (time_point::max(): when a camera changes or a move renews).
    using Scan = std::function<Clock::time_point(Clock::time_point now)>;
    // Keeps where the settled cameras rest and tells the changed ones'
    // watchers; both are ids the gateway gave.
    using Report =
        std::function<void(const std::set<uint64_t>& settled, const std::set<uint64_t>& changed)>;

    DeadManWatcher() = default;
    ~DeadManWatcher();
    DeadManWatcher(const DeadManWatcher&) = delete;
    DeadManWatcher& operator=(const DeadManWatcher&) = delete;

    void Start(Scan scan, Report report);
    // Ends the thread after its pass; the work left is not done.
    void Stop();

    // The camera's state changed: reported on the next pass.
    void Changed(uint64_t camera);
    // The camera comes to rest: where, is kept on the next pass.
    void Settled(uint64_t camera);
    // A move renewed to this deadline; wakes the thread only when it is
    // nearer than the thread's own wake, as later ones it finds then.
    // Cheap when not: renewals from every I/O thread come here.
    void Renewed(Clock::time_point deadline);

private:
    void Run();

    Scan scan_;
    Report report_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::set<uint64_t> changed_;
    std::set<uint64_t> settled_;
    bool rescan_ = false;
    bool stop_ = false;
    // When the thread wakes next; max() while it is awake, when any
    // renewal may come after its look at that camera.
    std::atomic<Clock::time_point> next_{Clock::time_point::max()};
    std::thread thread_;
};

}  // namespace gateway

#endif
