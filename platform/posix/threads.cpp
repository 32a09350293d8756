#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "platform/test_hooks.h"

namespace platform {
namespace {

// timeoutMs from now on the given clock, as the pthread waits take it.
timespec DeadlineAfter(clockid_t clock, uint32_t timeoutMs) {
    timespec deadline{};
    clock_gettime(clock, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

}  // namespace

// Straight on pthreads: they report a failure by value, where the standard
// library's mutex would throw it through the host.
struct Event {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed{};
    bool set = false;
};

Event* CreateEvent() {
    auto* event = new (std::nothrow) Event();
    if (event == nullptr) return nullptr;
    // The monotonic clock: a change of the wall clock neither cuts nor
    // stretches a dwell.
    pthread_condattr_t attributes;
    bool made = pthread_condattr_init(&attributes) == 0;
    if (made) {
        made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
               pthread_cond_init(&event->changed, &attributes) == 0;
        pthread_condattr_destroy(&attributes);
    }
    if (!made) {
        delete event;
        return nullptr;
    }
    return event;
}

void SetEvent(Event* event) {
    pthread_mutex_lock(&event->mutex);
    event->set = true;
    pthread_cond_broadcast(&event->changed);
    pthread_mutex_unlock(&event->mutex);
}

WaitResult WaitEvent(Event* event, uint32_t timeoutMs) {
    if (event == nullptr) return WaitResult::Failed;
    const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, timeoutMs);
    pthread_mutex_lock(&event->mutex);
    int rc = 0;
    while (!event->set && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&event->changed, &event->mutex, &deadline);
        if (rc != 0 && rc != ETIMEDOUT) break;
    }
    const bool set = event->set;
    pthread_mutex_unlock(&event->mutex);
    if (set) return WaitResult::Signalled;
    return rc == ETIMEDOUT ? WaitResult::TimedOut : WaitResult::Failed;
}

void CloseEvent(Event* event) {
    if (event == nullptr) return;
    pthread_cond_destroy(&event->changed);
    pthread_mutex_destroy(&event->mutex);
    delete event;
}

struct Thread {
    pthread_t id{};
    ThreadProc proc = nullptr;
    void* arg = nullptr;
    bool joined = false;
    bool detached = false;
};

namespace {

void* Trampoline(void* arg) {
    auto* thread = static_cast<Thread*>(arg);
    thread->proc(thread->arg);
    return nullptr;
}

}  // namespace

Thread* StartThread(ThreadProc proc, void* arg, uint32_t stackBytes) {
    if (ThreadStartFails()) return nullptr;
    auto* thread = new (std::nothrow) Thread();
    if (thread == nullptr) return nullptr;
    thread->proc = proc;
    thread->arg = arg;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete thread;
        return nullptr;
    }
    const size_t wanted = std::max<size_t>(stackBytes, PTHREAD_STACK_MIN);
    int rc = pthread_attr_setstacksize(&attributes, wanted);
    if (rc == 0) rc = pthread_create(&thread->id, &attributes, Trampoline, thread);
    // The C library carves the static thread-local block of every loaded
    // module out of the stack; where that leaves too little, the system's
    // own default size still starts the thread.
    if (rc == EINVAL) rc = pthread_create(&thread->id, nullptr, Trampoline, thread);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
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
    const timespec deadline = DeadlineAfter(CLOCK_REALTIME, timeoutMs);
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

namespace {

// Initial-exec: the slot lies in the static block every thread gets at its
// start, so touching it neither allocates (a loaded module's thread-local
// storage otherwise comes from malloc on first touch, and with it a malloc
// arena per thread) nor calls __tls_get_addr.
[[gnu::tls_model("initial-exec")]] thread_local void* tThreadTag = nullptr;

}  // namespace

void* CurrentThreadTag() { return tThreadTag; }
void SetCurrentThreadTag(void* tag) { tThreadTag = tag; }

struct Lock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

Lock* CreateLock() { return new (std::nothrow) Lock(); }
void EnterLock(Lock* lock) { pthread_mutex_lock(&lock->mutex); }
void LeaveLock(Lock* lock) { pthread_mutex_unlock(&lock->mutex); }

void DestroyLock(Lock* lock) {
    if (lock == nullptr) return;
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
