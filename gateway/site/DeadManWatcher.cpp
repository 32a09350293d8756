/*
 * Runs one thread that alternates between a scan for overdue moves and a report of the cameras
 * noted meanwhile, then sleeps until the time the scan returned. Other threads add ids or set a
 * flag under the mutex and wake it. Both callbacks run with the mutex released, so a scan may
 * itself call Changed, and the report of the same pass picks that up.
 */
#include "gateway/site/DeadManWatcher.h"

namespace gateway {

DeadManWatcher::~DeadManWatcher() { Stop(); }

void DeadManWatcher::Start(Scan scan, Report report) {
    scan_ = std::move(scan);
    report_ = std::move(report);
    thread_ = std::thread([this] { Run(); });
}

void DeadManWatcher::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DeadManWatcher::Changed(uint64_t camera) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.insert(camera);
    }
    wake_.notify_all();
}

void DeadManWatcher::Settled(uint64_t camera) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settled_.insert(camera);
    }
    wake_.notify_all();
}

void DeadManWatcher::Renewed(Clock::time_point deadline) {
    // While the thread is awake next_ is max(), so a real deadline gets past this test and forces
    // another scan.
    if (deadline >= next_.load()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rescan_ = true;
    }
    wake_.notify_all();
}

void DeadManWatcher::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        rescan_ = false;
        lock.unlock();
        const Clock::time_point next = scan_(Clock::now());
        lock.lock();
        std::set<uint64_t> changed;
        changed.swap(changed_);
        std::set<uint64_t> settled;
        settled.swap(settled_);
        lock.unlock();
        report_(settled, changed);
        lock.lock();
        // A notify sent while the callbacks ran found nobody waiting, so work noted then must
        // start another pass instead of a sleep.
        if (!changed_.empty() || !settled_.empty() || rescan_ || stop_) continue;
        next_ = next;
        if (next == Clock::time_point::max()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, next);
        }
        next_ = Clock::time_point::max();
    }
}

}  // namespace gateway
