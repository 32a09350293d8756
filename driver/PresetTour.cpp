#include "PresetTour.h"

#include <cstring>
#include <new>

#include "PtzDrv.h"

namespace ptz {
namespace {

thread_local TourRun* tCurrentRun = nullptr;

// The C runtime's rand(): one state per thread, 1 in every new thread, never
// seeded. So every tour's first draw, and its start delay, is 41.
thread_local uint32_t tRandomState = 1;

uint32_t NextRandom() {
    tRandomState = tRandomState * 214013u + 2531011u;
    return (tRandomState >> 16) & 0x7FFF;
}

constexpr uint32_t kStopPauseMs = 10;
constexpr uint32_t kStopGraceMs = 1000;

}  // namespace

TourRun* TourRun::Current() { return tCurrentRun; }

void TourRun::BeginSend() { phase.store(kInSend); }

bool TourRun::EndSend() {
    int expected = kInSend;
    return phase.compare_exchange_strong(expected, kInDriver);
}

bool TourRun::GivenUp() const { return phase.load() == kGivenUp; }

bool TourRun::GiveUp(platform::Thread* thread) {
    // Outside a send the thread only runs short driver code before its next
    // wait, which now returns at once; so this loop ends soon either way.
    for (;;) {
        int expected = kInSend;
        if (phase.compare_exchange_strong(expected, kGivenUp)) return true;
        if (platform::JoinThread(thread, 1) != platform::WaitResult::TimedOut) return false;
    }
}

void TourRun::Unref() {
    if (owners.fetch_sub(1) == 1) delete this;
}

int32_t PtzDrv::StartTour(const void* tourList) {
    if (tourList == nullptr) return kTourEmpty;
    const auto* bytes = static_cast<const uint8_t*>(tourList);
    const int32_t count = bytes[0];
    if (count == 0) return kTourEmpty;

    auto* copy = new (std::nothrow) TourEntry[count];
    if (copy == nullptr) return kTourStartFailed;
    std::memcpy(copy, bytes + 1, sizeof(TourEntry) * count);

    TourEntry* previous = nullptr;
    if (tourLock != nullptr) {
        platform::EnterLock(tourLock);
        previous = tourEntries;
        tourEntries = copy;
        tourCount = count;
        platform::LeaveLock(tourLock);
    } else {
        previous = tourEntries;
        tourEntries = copy;
        tourCount = count;
    }
    delete[] previous;

    // A running thread takes its next step from the new list.
    if (tourThread.load() != nullptr) return 0;

    tourStopEvent = platform::CreateEvent();
    tourLock = platform::CreateLock();
    auto* run = new (std::nothrow) TourRun(this);
    platform::Thread* thread = nullptr;
    if (tourStopEvent != nullptr && tourLock != nullptr && run != nullptr) {
        thread = platform::StartThread(TourThreadProc, run);
    }
    if (thread == nullptr) {
        // The list stays stored; the next start or stop deals with it.
        if (tourStopEvent != nullptr) platform::CloseEvent(tourStopEvent);
        if (tourLock != nullptr) platform::DestroyLock(tourLock);
        delete run;
        tourStopEvent = nullptr;
        tourLock = nullptr;
        return kTourStartFailed;
    }
    tourRun = run;
    tourThread.store(thread);
    return 0;
}

void PtzDrv::StopTour() {
    if (platform::Thread* thread = tourThread.load()) {
        platform::SetEvent(tourStopEvent);
        platform::SleepMs(kStopPauseMs);
        if (platform::JoinThread(thread, kStopGraceMs) == platform::WaitResult::TimedOut &&
            tourRun->GiveUp(thread)) {
            platform::AbandonThread(thread);
        }
        platform::CloseThread(thread);
        platform::CloseEvent(tourStopEvent);
        tourThread.store(nullptr);
        tourStopEvent = nullptr;
        // The thread never holds the lock inside a send, so it is free here.
        platform::DestroyLock(tourLock);
        tourLock = nullptr;
        tourRun->Unref();
        tourRun = nullptr;
    }
    delete[] tourEntries;
    tourEntries = nullptr;
}

uint32_t PtzDrv::TourThreadProc(void* arg) {
    auto* run = static_cast<TourRun*>(arg);
    tCurrentRun = run;
    PtzDrv* drv = run->driver;
    PtzDriver* table = drv;

    const uint32_t startDelayMs = NextRandom() % 64;
    if (platform::WaitEvent(drv->tourStopEvent, startDelayMs) == platform::WaitResult::TimedOut) {
        int32_t index = -1;
        for (;;) {
            ++index;
            platform::EnterLock(drv->tourLock);
            if (index >= drv->tourCount) index = 0;
            const TourEntry step = drv->tourEntries[index];
            drv->speedWord.store(static_cast<uint16_t>(step.stepSpeed[0] | step.stepSpeed[1] << 8));
            platform::LeaveLock(drv->tourLock);

            uint32_t preset = step.preset;
            const uint32_t dwellMs = step.dwellSeconds * 1000u;
            table->Control(CMD_GOTO_PRESET, &preset, sizeof preset);
            if (run->GivenUp()) break;  // the driver may be gone
            if (platform::WaitEvent(drv->tourStopEvent, dwellMs) !=
                platform::WaitResult::TimedOut) {
                break;
            }
        }
    }
    tCurrentRun = nullptr;
    run->Unref();
    return 0;
}

}  // namespace ptz
