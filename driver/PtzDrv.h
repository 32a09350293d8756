// The driver object: one per camera. Its table of operations is the host's
// PtzDriver interface; the rest is the frame encoder's, the speed setting's
// and the preset tour's state.
#ifndef QUORVALE_PTZDRV_H
#define QUORVALE_PTZDRV_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ControlFrame.h"
#include "platform/platform.h"
#include "quorvale_ptz.h"

namespace ptz {

inline constexpr uint16_t kDefaultSpeedWord = 0x4E4E;  // pan 78, tilt 78
inline constexpr int32_t kTourEmpty = 2;
inline constexpr int32_t kTourStartFailed = 3;

// One step of a tour, byte for byte as the host passes it.
#pragma pack(push, 1)
struct TourEntry {
    uint8_t preset;
    uint8_t stepSpeed[2];  // little-endian speed word
    uint8_t dwellSeconds;
};
#pragma pack(pop)
static_assert(sizeof(TourEntry) == 4);

struct TourRun;  // what the driver and its tour thread share; PresetTour.cpp

// Settings file: the camera's speed word by deviceKey.
uint16_t LoadSpeedSetting(uint64_t deviceKey);
void StoreSpeedSetting(uint64_t deviceKey, uint16_t speedWord);

class PtzDrv : public PtzDriver {
public:
    // Null when out of memory; never throws.
    static PtzDrv* Create(uint64_t deviceKey, SendDataProc sendProc, int32_t spare);

    void Release() override;
    void Reserved1() override;
    void* GetModuleInstance() override;
    int32_t SetAddress(int32_t portId, int32_t deviceAddress, int32_t unused) override;
    int32_t Reserved4(int32_t, int32_t) override;
    int32_t Reserved5(int32_t, int32_t) override;
    int32_t Reserved6(int32_t, int32_t) override;
    int32_t Control(int32_t code, void* param, int32_t paramLength) override;
    void* GetParam(int32_t type, int32_t unused) override;

    PtzDrv(const PtzDrv&) = delete;
    PtzDrv& operator=(const PtzDrv&) = delete;

protected:
    // Frees extraBuffer only: a running tour is ended by Release alone.
    ~PtzDrv() override;

private:
    PtzDrv() = default;
    void Init(uint64_t key, SendDataProc proc, int32_t spare);

    int32_t SendCommand(const CommandSpec& command, const void* param);
    void SendFrame(int32_t code, const ControlFrame& frame);
    int32_t SetSpeed(const void* param, int32_t paramLength);
    int32_t StartTour(const void* tourList);
    void StopTour();
    static uint32_t TourThreadProc(void* arg);

    int32_t extraA = 0;
    uint64_t deviceKey = 0;
    int16_t extraB = 1;
    int16_t extraC = 0;
    int32_t extraD = 0;
    int32_t extraE = 1;
    void* extraBuffer = nullptr;
    // Shared with the tour thread without a lock: whole-value reads only.
    std::atomic<uint32_t> addressWord{0};  // portId << 16 | deviceAddress
    std::atomic<int32_t> lastCommand{CMD_STOP};
    std::atomic<uint16_t> speedWord{kDefaultSpeedWord};  // low byte pan
    // Guarded by tourLock while a tour thread exists.
    TourEntry* tourEntries = nullptr;
    int32_t tourCount = 0;
    std::atomic<platform::Thread*> tourThread{nullptr};  // read by the host
    platform::Event* tourStopEvent = nullptr;
    platform::Lock* tourLock = nullptr;
    SendDataProc sendProc = nullptr;

    TourRun* tourRun = nullptr;
    // Makes StartTour, StopTour and Release safe against each other; never
    // taken by the tour thread, so never held across one of its sends.
    std::mutex tourGuard;
};

// The host reads these fields through GetParam as plain values.
static_assert(sizeof(std::atomic<uint16_t>) == sizeof(uint16_t) &&
              std::atomic<uint16_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<platform::Thread*>) == sizeof(void*) &&
              std::atomic<platform::Thread*>::is_always_lock_free);

}  // namespace ptz

#endif  // QUORVALE_PTZDRV_H
