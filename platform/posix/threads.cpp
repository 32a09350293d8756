#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "posix.h"

namespace platform {

struct Event {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
};

Event* CreateEvent() { return new (std::nothrow) Event(); }

void SetEvent(Event* event) {
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        event->set = true;
    }
    event->changed.notify_all();
}

WaitResult WaitEvent(Event* event, uint32_t timeoutMs) {
    if (event == nullptr) return WaitResult::Failed;
    std::unique_lock<std::mutex> lock(event->mutex);
    // steady_clock: a change of the wall clock neither cuts nor stretches a dwell.
    const bool set = event->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                             [event] { return event->set; });
    return set ? WaitResult::Signalled : WaitResult::TimedOut;
}

void CloseEvent(Event* event) { delete event; }

struct Thread {
    pthread_t id{};
    ThreadProc proc = nullptr;
    void* arg = nullptr;
    bool joined = false;
    bool detached = false;
};

namespace {

std::atomic<int> gFailThreadStarts{0};

void* Trampoline(void* arg) {
    auto* thread = static_cast<Thread*>(arg);
    thread->proc(thread->arg);
    return nullptr;
}

}  // namespace

void FailNextThreadStarts(int count) { gFailThreadStarts.store(count); }

Thread* StartThread(ThreadProc proc, void* arg) {
    int failures = gFailThreadStarts.load();
    while (failures > 0 && !gFailThreadStarts.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures > 0) return nullptr;
    auto* thread = new (std::nothrow) Thread();
    if (thread == nullptr) return nullptr;
    thread->proc = proc;
    thread->arg = arg;
    if (pthread_create(&thread->id, nullptr, Trampoline, thread) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

WaitResult JoinThread(Thread* thread, uint32_t timeoutMs) {
    if (thread == nullptr || thread->detached) return WaitResult::Failed;
    if (thread->joined) return WaitResult::Signalled;
    // pthread_clockjoin_np would follow the monotonic clock, but the thread
    // sanitizer does not see it as a join; a wall-clock change during the
    // grace period stretches or cuts it.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const int rc = pthread_timedjoin_np(thread->id, nullptr, &deadline);
    if (rc == 0) {
        thread->joined = true;
        return WaitResult::Signalled;
    }
    return rc == ETIMEDOUT ? WaitResult::TimedOut : WaitResult::Failed;
}

void AbandonThread(Thread* thread) {
    // No forced end here: the thread runs out of the host's send on its own
    // and leaves the driver alone; its code must stay mapped until then.
    PinModule();
    if (!thread->joined && !thread->detached) {
        pthread_detach(thread->id);
        thread->detached = true;
    }
}

void CloseThread(Thread* thread) {
    if (thread == nullptr) return;
    if (!thread->joined && !thread->detached) pthread_detach(thread->id);
    // The trampoline reads proc and arg only before the thread proc runs.
    delete thread;
}

struct Lock {
    std::mutex mutex;
};

Lock* CreateLock() { return new (std::nothrow) Lock(); }
void EnterLock(Lock* lock) { lock->mutex.lock(); }
void LeaveLock(Lock* lock) { lock->mutex.unlock(); }
void DestroyLock(Lock* lock) { delete lock; }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
