// What a driver and its tour thread share. The thread may outlive the
// driver when StopTour gives up on it inside the host's send; the run is
// freed by whichever of the two lets go last.
#ifndef QUORVALE_PRESET_TOUR_H
#define QUORVALE_PRESET_TOUR_H

#include <atomic>

#include "platform/platform.h"

namespace ptz {

class PtzDrv;

struct TourRun {
    explicit TourRun(PtzDrv* drv) : driver(drv) {}

    // The run of the calling tour thread; null on every other thread.
    static TourRun* Current();

    // Around the host's send on the tour thread. EndSend is false when the
    // thread was given up on meanwhile: it must leave the driver alone.
    void BeginSend();
    bool EndSend();
    bool GivenUp() const;

    // From StopTour once the grace period is over: waits until the thread is
    // inside a send and marks it given up on (true), or until it ends (false).
    bool GiveUp(platform::Thread* thread);

    void Unref();

    PtzDrv* const driver;

private:
    enum Phase : int { kInDriver, kInSend, kGivenUp };
    std::atomic<int> phase{kInDriver};
    std::atomic<int> owners{2};  // the driver and the thread
    friend class PtzDrv;
};

}  // namespace ptz

#endif  // QUORVALE_PRESET_TOUR_H
