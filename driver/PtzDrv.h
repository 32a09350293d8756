// The driver object: one per camera. Its table of operations is the host's
// PtzDriver interface; the rest is the frame encoder's and the speed
// setting's state, and the preset tour.
#ifndef QUORVALE_PTZDRV_H
#define QUORVALE_PTZDRV_H

#include <atomic>
#include <cstdint>

#include "driver/ControlFrame.h"
#include "driver/PresetTour.h"
#include "driver/SettingsFile.h"
#include "quorvale_ptz.h"

namespace ptz {

class PtzDrv final : public PtzDriver {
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
#if PTZ_DELETE_DRIVER_ENTRY
    void* DeleteDriver(uint32_t flags) override;
#endif

    PtzDrv(const PtzDrv&) = delete;
    PtzDrv& operator=(const PtzDrv&) = delete;

private:
    PtzDrv() = default;
    // Frees extraBuffer; a running tour is ended by End first.
#if PTZ_DELETE_DRIVER_ENTRY
    ~PtzDrv();
#else
    ~PtzDrv() override;
#endif
    void Init(uint64_t key, SendDataProc proc, int32_t spare);
    // Release and DeleteDriver: ends the tour, then destroys the driver, and
    // frees its memory unless told not to.
    void End(bool freeMemory);

    // Codes without a frame of their own: speed, tours, and the unknown.
    [[gnu::noinline]] int32_t ControlOther(int32_t code, void* param, int32_t paramLength);
    // Kept out of line: the common case, no tour, stays short.
    [[gnu::noinline]] void SendWhileTouring(int32_t code, int32_t portId,
                                            const ControlFrame& frame);
    int32_t SetSpeed(const void* param, int32_t paramLength);

    // Nothing reads the extra fields (extraA to extraBuffer, deviceKey
    // aside): they keep the object's layout, which a host may have come to
    // rely on, and extraBuffer its free.
    [[maybe_unused]] int32_t extraA = 0;
    uint64_t deviceKey = 0;
    [[maybe_unused]] int16_t extraB = 1;
    [[maybe_unused]] int16_t extraC = 0;
    [[maybe_unused]] int32_t extraD = 0;
    [[maybe_unused]] int32_t extraE = 1;
    void* extraBuffer = nullptr;
    // Shared with the tour thread without a lock: whole-value reads only.
    std::atomic<uint32_t> addressWord{0};  // portId << 16 | deviceAddress
    std::atomic<int32_t> lastCommand{CMD_STOP};
    std::atomic<uint16_t> speedWord{kDefaultSpeedWord};  // low byte pan
    SendDataProc sendProc = nullptr;
    PresetTour tour{*this, speedWord};
};

// The host reads the speed word through GetParam as a plain value.
static_assert(sizeof(std::atomic<uint16_t>) == sizeof(uint16_t) &&
              std::atomic<uint16_t>::is_always_lock_free);

}  // namespace ptz

#endif  // QUORVALE_PTZDRV_H
