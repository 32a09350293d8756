#include "driver/PresetTour.h"

#include <cstring>
#include <new>

#include "platform/test_hooks.h"

namespace ptz {
namespace {

// The C runtime's rand(): one state per thread, 1 in every new thread, never
// seeded. So every tour's first draw, and its start delay, is 41.
uint32_t NextRandom(uint32_t& state) {
    state = state * 214013u + 2531011u;
    return (state >> 16) & 0x7FFF;
}

constexpr uint32_t kStopPauseMs = 10;
constexpr uint32_t kStopGraceMs = 1000;
// The thread's own frames take a few hundred bytes; the rest is for the
// host's send function, which runs on it.
constexpr uint32_t kTourStackBytes = 64 * 1024;

// The run of the calling tour thread; null on every other thread. The
// platform's thread tag, not thread_local: a loaded module's thread-local
// storage is allocated on a thread's first touch, and the tour thread must
// not allocate (each thread that does gets a malloc arena of its own).
TourRun* CurrentRun() { return static_cast<TourRun*>(platform::CurrentThreadTag()); }

// The platform's lock, held for a scope. It reports no failure: the module
// must never throw one through the host, as a standard mutex may.
class Held {
public:
    explicit Held(platform::Lock* lock) : lock_(lock) { platform::EnterLock(lock_); }
    ~Held() { platform::LeaveLock(lock_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    platform::Lock* lock_;
};

}  // namespace

// What a tour and its thread share. The thread may outlive the tour (when a
// stop gives up on it inside the host's send, or when the thread itself
// finishes a release), so the run is freed by whichever lets go last.
class TourRun {
public:
    TourRun(PresetTour* owner, platform::Event* stop) : tour(owner), stopEvent(stop) {}
    ~TourRun() { platform::CloseEvent(stopEvent); }
    TourRun(const TourRun&) = delete;
    TourRun& operator=(const TourRun&) = delete;

    void BeginSend() { phase.store(kInSend); }
    bool EndSend() {
        int expected = kInSend;
        return phase.compare_exchange_strong(expected, kInDriver);
    }
    bool InSend() const { return phase.load() == kInSend; }
    bool GivenUp() const { return phase.load() == kGivenUp; }

    // Once the grace period is over: waits until the thread is inside a send
    // and marks it given up on (true), or until it ends (false). Outside a
    // send the thread only runs short driver code before its next wait,
    // which now returns at once; so this ends soon either way.
    bool GiveUp() {
        for (;;) {
            int expected = kInSend;
            if (phase.compare_exchange_strong(expected, kGivenUp)) return true;
            if (platform::JoinThread(thread.load(), 1) != platform::WaitResult::TimedOut) {
                return false;
            }
        }
    }

    void RequestStop() {
        stopRequested.store(true);
        platform::SetEvent(stopEvent);
    }

    void Unref() {
        if (owners.fetch_sub(1) == 1) delete this;
    }

    PresetTour* const tour;  // compared only once the run may outlive it
    platform::Event* const stopEvent;
    std::atomic<platform::Thread*> thread{nullptr};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> releaseOwed{false};  // the thread calls Release after its send
    bool detached = false;                 // the thread closes its own handle; its own field

private:
    enum Phase : int { kInDriver, kInSend, kGivenUp };
    std::atomic<int> phase{kInDriver};
    std::atomic<int> owners{2};  // the tour and the thread
};

namespace {

// Driver code that the tour thread runs from inside the host's send. Marked
// out of the send meanwhile, so that a stop giving up on that send waits
// for it to finish instead of ending the thread by force in the middle.
// Empty when the thread was given up on already: the driver may be gone.
class OutOfSend {
public:
    explicit OutOfSend(TourRun* run) : run_(run), held_(run->EndSend()) {}
    ~OutOfSend() {
        if (held_) run_->BeginSend();
    }
    OutOfSend(const OutOfSend&) = delete;
    OutOfSend& operator=(const OutOfSend&) = delete;
    explicit operator bool() const { return held_; }

private:
    TourRun* run_;
    bool held_;
};

}  // namespace

PresetTour::PresetTour(PtzDriver& driver, std::atomic<uint16_t>& speedWord)
    : driver_(driver),
      speedWord_(speedWord),
      guard_(platform::CreateLock()),
      listLock_(platform::CreateLock()) {}

PresetTour::~PresetTour() {
    // Not always stopped by End: a Linux host's delete runs the destructor
    // entries of the table directly.
    if (ok()) Stop();
    platform::DestroyLock(listLock_);
    platform::DestroyLock(guard_);
}

TourRun* PresetTour::EnterSend() {
    TourRun* run = CurrentRun();
    if (run != nullptr) run->BeginSend();
    return run;
}

bool PresetTour::MayBeTouring() const { return run_.load(std::memory_order_relaxed) != nullptr; }

bool PresetTour::LeaveSend(TourRun* run) { return run == nullptr || run->EndSend(); }

TourRun* PresetTour::OwnRunInSend() const {
    TourRun* run = CurrentRun();
    return run != nullptr && run->tour == this && run->InSend() ? run : nullptr;
}

void PresetTour::ReplaceList(TourEntry* entries, int32_t count) {
    TourEntry* previous = nullptr;
    {
        const Held lock(listLock_);
        previous = entries_;
        entries_ = entries;
        count_ = count;
    }
    delete[] previous;
}

void PresetTour::FreeList() { ReplaceList(nullptr, 0); }

TourEntry* PresetTour::CopyList(const uint8_t* tourList) {
    const int32_t count = tourList[0];
    auto* copy = new (std::nothrow) TourEntry[count];
    if (copy != nullptr) std::memcpy(copy, tourList + 1, sizeof(TourEntry) * count);
    return copy;
}

int32_t PresetTour::Start(const void* tourList) {
    if (tourList == nullptr) return RESULT_EMPTY_TOUR;
    const auto* bytes = static_cast<const uint8_t*>(tourList);
    const int32_t count = bytes[0];
    if (count == 0) return RESULT_EMPTY_TOUR;

    // On the tour's own thread the guard may be held by a stop that waits
    // for this very thread: only the list changes, under its own lock.
    if (TourRun* own = OwnRunInSend()) {
        const OutOfSend outside(own);
        if (!outside || own->stopRequested.load()) return RESULT_TOUR_START_FAILED;
        TourEntry* copy = CopyList(bytes);
        if (copy == nullptr) return RESULT_TOUR_START_FAILED;
        ReplaceList(copy, count);
        return RESULT_DONE;
    }

    TourEntry* copy = CopyList(bytes);
    if (copy == nullptr) return RESULT_TOUR_START_FAILED;
    const Held guard(guard_);
    ReplaceList(copy, count);
    // A running thread takes its next step from the new list.
    TourRun* const current = run_.load();
    if (current != nullptr && !current->stopRequested.load()) return RESULT_DONE;
    // A thread told to stop from inside its own send is ending: reap it
    // first, keeping the new list.
    if (current != nullptr) EndRun();

    platform::Event* stop = platform::CreateEvent();
    auto* run = stop != nullptr ? new (std::nothrow) TourRun(this, stop) : nullptr;
    if (run == nullptr) {
        if (stop != nullptr) platform::CloseEvent(stop);
        return RESULT_TOUR_START_FAILED;
    }
    // Before the thread starts, so that its every send sees it.
    run_.store(run);
    platform::Thread* thread = platform::StartThread(ThreadProc, run, kTourStackBytes);
    if (thread == nullptr) {
        // The list stays stored; the next start or stop deals with it.
        run_.store(nullptr);
        delete run;
        return RESULT_TOUR_START_FAILED;
    }
    run->thread.store(thread);
    threadHandle_.store(thread);
    return RESULT_DONE;
}

void PresetTour::Stop() {
    if (TourRun* own = OwnRunInSend()) {
        const OutOfSend outside(own);
        if (outside) StopFromInside(own);
        return;
    }
    const Held guard(guard_);
    if (run_.load() != nullptr) EndRun();
    FreeList();
}

bool PresetTour::DeferRelease() {
    TourRun* own = OwnRunInSend();
    if (own == nullptr) return false;
    const OutOfSend outside(own);
    // Given up on meanwhile: the stop is over, and this release is whole.
    if (!outside) return false;
    own->releaseOwed.store(true);
    StopFromInside(own);
    return true;
}

void PresetTour::StopFromInside(TourRun* own) {
    own->RequestStop();
    // The host sees no tour from now on, unless a newer one took its place.
    platform::Thread* mine = own->thread.load();
    threadHandle_.compare_exchange_strong(mine, nullptr);
}

void PresetTour::EndRun() {
    TourRun* run = run_.load();
    platform::Thread* thread = run->thread.load();
    run->RequestStop();
    if (run == CurrentRun()) {
        // The tour thread itself, finishing a release once its send has
        // returned: it must not wait for itself, and closes its own handle.
        run->detached = true;
    } else {
        if (!platform::TourWaitsSkipped()) platform::SleepMs(kStopPauseMs);
        if (platform::JoinThread(thread, kStopGraceMs) == platform::WaitResult::TimedOut &&
            run->GiveUp()) {
            platform::AbandonThread(thread);
        }
        platform::CloseThread(thread);
    }
    threadHandle_.store(nullptr);
    run_.store(nullptr);
    run->Unref();
}

uint32_t PresetTour::ThreadProc(void* arg) {
    auto* run = static_cast<TourRun*>(arg);
    platform::SetCurrentThreadTag(run);
    PresetTour* tour = run->tour;
    PtzDriver& table = tour->driver_;

    uint32_t randomState = 1;
    const uint32_t drawnDelayMs = NextRandom(randomState) % 64;
    const uint32_t startDelayMs = platform::TourWaitsSkipped() ? 0 : drawnDelayMs;
    if (platform::WaitEvent(run->stopEvent, startDelayMs) == platform::WaitResult::TimedOut) {
        int32_t index = -1;
        for (;;) {
            ++index;
            TourEntry step{};
            {
                const Held lock(tour->listLock_);
                if (index >= tour->count_) index = 0;
                step = tour->entries_[index];
                tour->speedWord_.store(
                    static_cast<uint16_t>(step.stepSpeed[0] | step.stepSpeed[1] << 8));
            }
            uint32_t preset = step.preset;
            const uint32_t dwellMs = step.dwellSeconds * 1000u;
            table.Control(CMD_GOTO_PRESET, &preset, sizeof preset);
            if (run->GivenUp()) break;  // the driver may be gone
            if (run->releaseOwed.load()) {
                table.Release();  // the driver and the tour are gone after this
                break;
            }
            if (platform::WaitEvent(run->stopEvent, dwellMs) != platform::WaitResult::TimedOut) {
                break;
            }
        }
    }
    platform::SetCurrentThreadTag(nullptr);
    if (run->detached) platform::CloseThread(run->thread.load());
    run->Unref();
    return 0;
}

}  // namespace ptz
