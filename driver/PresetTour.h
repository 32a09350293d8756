// One driver's preset tour: its list, its thread, and what the two share.
// The tour reaches its driver only through the host's table of operations
// and the speed word it is given, as a host would.
#ifndef QUORVALE_PRESET_TOUR_H
#define QUORVALE_PRESET_TOUR_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "quorvale_ptz.h"

namespace ptz {

// One step of a tour, byte for byte as the host passes it.
#pragma pack(push, 1)
struct TourEntry {
    uint8_t preset;
    uint8_t stepSpeed[2];  // little-endian speed word
    uint8_t dwellSeconds;
};
#pragma pack(pop)
static_assert(sizeof(TourEntry) == 4);

class TourRun;  // one tour thread's life; it may outlive the tour

class PresetTour {
public:
    PresetTour(PtzDriver& driver, std::atomic<uint16_t>& speedWord);
    ~PresetTour();
    PresetTour(const PresetTour&) = delete;
    PresetTour& operator=(const PresetTour&) = delete;
    // False when the locks could not be made: such a tour must not be used.
    bool ok() const { return guard_ != nullptr && listLock_ != nullptr; }

    // Code 161: RESULT_DONE, RESULT_EMPTY_TOUR or RESULT_TOUR_START_FAILED.
    int32_t Start(const void* tourList);
    // Code 162, and the first step of Release. From inside the host's send
    // on the tour's own thread it only signals: the thread ends once the
    // send returns.
    void Stop();
    // Release from inside the host's send on the tour's own thread: true
    // when the stop is signalled and the thread will call Release again
    // once the send has returned. Such a release must not finish now.
    bool DeferRelease();

    // The live handle that GetParam(PARAM_TOUR_THREAD) hands out.
    std::atomic<platform::Thread*>& ThreadHandle() { return threadHandle_; }

    // False when no tour thread can be the caller: set before the thread
    // starts, cleared once it is gone, so the thread always sees it; others
    // read it as a hint. The thread-local marker costs a call in a loaded
    // module, so only then is it looked at.
    bool MayBeTouring() const;
    // Around the host's send when MayBeTouring. LeaveSend is false when the
    // caller is a tour thread that was given up on meanwhile: it must leave
    // the driver alone, which may be gone by now.
    static TourRun* EnterSend();
    static bool LeaveSend(TourRun* run);

private:
    static uint32_t ThreadProc(void* arg);
    TourRun* OwnRunInSend() const;
    void StopFromInside(TourRun* own);
    static TourEntry* CopyList(const uint8_t* tourList);  // null when out of memory
    void ReplaceList(TourEntry* entries, int32_t count);
    void EndRun();  // guard_ held
    void FreeList();

    PtzDriver& driver_;
    std::atomic<uint16_t>& speedWord_;
    // Start, Stop and Release against each other. Never taken on the tour
    // thread inside a send, where a stopper may hold it waiting for that
    // thread.
    platform::Lock* guard_;
    std::atomic<TourRun*> run_{nullptr};  // changed under guard_
    std::atomic<platform::Thread*> threadHandle_{nullptr};
    // Held for a swap of the list or the copy of one entry, never across a
    // send or a wait.
    platform::Lock* listLock_;
    TourEntry* entries_ = nullptr;
    int32_t count_ = 0;
};

// The host reads the handle through GetParam as a plain value.
static_assert(sizeof(std::atomic<platform::Thread*>) == sizeof(void*) &&
              std::atomic<platform::Thread*>::is_always_lock_free);

}  // namespace ptz

#endif  // QUORVALE_PRESET_TOUR_H
