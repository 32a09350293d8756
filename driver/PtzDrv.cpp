#include "driver/PtzDrv.h"

#include <new>

namespace ptz {

PtzDrv* PtzDrv::Create(uint64_t deviceKey, SendDataProc sendProc, int32_t spare) {
    auto* drv = new (std::nothrow) PtzDrv();
    if (drv == nullptr) return nullptr;
    if (!drv->tour.ok()) {
        delete drv;
        return nullptr;
    }
    drv->Init(deviceKey, sendProc, spare);
    return drv;
}

void PtzDrv::Init(uint64_t key, SendDataProc proc, int32_t /*spare*/) {
    speedWord.store(LoadSpeedSetting(key));
    deviceKey = key;
    sendProc = proc;
}

PtzDrv::~PtzDrv() {
    ::operator delete(extraBuffer, std::nothrow);
    extraBuffer = nullptr;
}

void PtzDrv::Release() { End(true); }

#if PTZ_DELETE_DRIVER_ENTRY
void* PtzDrv::DeleteDriver(uint32_t flags) {
    void* const self = this;
    End((flags & 1) != 0);
    return self;
}
#endif

void PtzDrv::End(bool freeMemory) {
    // From inside the host's send on the tour thread the driver is still in
    // use below: that thread finishes the release once the send returns.
    if (tour.DeferRelease()) return;
    tour.Stop();
    if (freeMemory) {
        delete this;
    } else {
        this->~PtzDrv();
    }
}

void PtzDrv::Reserved1() {}

void* PtzDrv::GetModuleInstance() { return platform::ModuleHandle(); }

int32_t PtzDrv::SetAddress(int32_t portId, int32_t deviceAddress, int32_t /*unused*/) {
    addressWord.store((static_cast<uint32_t>(portId) & 0xFFFF) << 16 |
                      (static_cast<uint32_t>(deviceAddress) & 0xFFFF));
    return 0;
}

int32_t PtzDrv::Reserved4(int32_t, int32_t) { return 1; }
int32_t PtzDrv::Reserved5(int32_t, int32_t) { return 1; }
int32_t PtzDrv::Reserved6(int32_t, int32_t) { return 0; }

void* PtzDrv::GetParam(int32_t type, int32_t /*unused*/) {
    switch (type) {
    case PARAM_SPEED:
        return &speedWord;
    case PARAM_TOUR_THREAD:
        return &tour.ThreadHandle();
    default:
        return nullptr;
    }
}

int32_t PtzDrv::Control(int32_t code, void* param, int32_t paramLength) {
    // Frame codes first: they are the calls a host makes many times a second.
    const int row = CommandRow(code);
    if (row < 0) return ControlOther(code, param, paramLength);
    const FrameTemplate& shape = kFrameTemplates[row];
    // A stop ends a movement or one of the bit commands, and only once.
    if (code == CMD_STOP && !StopEnds(lastCommand.load(std::memory_order_acquire))) {
        return RESULT_DONE;
    }
    uint8_t preset = 0;
    if (shape.kind == FrameKind::Preset) {
        if (param == nullptr) return RESULT_NOT_HANDLED;
        preset = *static_cast<const uint8_t*>(param);
    }
    // One load of each, so the frame's address and port, and its pan and
    // tilt, always come from one value.
    const uint32_t address = addressWord.load(std::memory_order_relaxed);
    alignas(8) ControlFrame frame;
    EncodeFrameInto(frame, shape, static_cast<uint8_t>(address & 0xFF),
                    speedWord.load(std::memory_order_relaxed), preset);
    const auto portId = static_cast<int32_t>(address >> 16);
    if (tour.MayBeTouring()) {
        SendWhileTouring(code, portId, frame);
        return RESULT_DONE;
    }
    sendProc(this, portId, frame.data(), kFrameSize, kSendValue);
    lastCommand.store(code, std::memory_order_release);
    return RESULT_DONE;
}

int32_t PtzDrv::ControlOther(int32_t code, void* param, int32_t paramLength) {
    switch (code) {
    case CMD_SET_SPEED:
        return SetSpeed(param, paramLength);
    case CMD_START_TOUR:
        return tour.Start(param);
    case CMD_STOP_TOUR:
        tour.Stop();
        return RESULT_DONE;
    default:
        return RESULT_NOT_HANDLED;
    }
}

void PtzDrv::SendWhileTouring(int32_t code, int32_t portId, const ControlFrame& frame) {
    // Everything the send needs is read before the tour thread marks itself
    // in-send: from then on a stop may give up on it and free the driver.
    const SendDataProc proc = sendProc;
    PtzDriver* const self = this;
    TourRun* run = PresetTour::EnterSend();
    proc(self, portId, frame.data(), kFrameSize, kSendValue);
    if (!PresetTour::LeaveSend(run)) return;
    lastCommand.store(code, std::memory_order_release);
}

int32_t PtzDrv::SetSpeed(const void* param, int32_t paramLength) {
    if (param == nullptr) return RESULT_NOT_HANDLED;
    const auto* bytes = static_cast<const uint8_t*>(param);
    const auto value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    speedWord.store(value);
    StoreSpeedSetting(deviceKey, value);
    // A movement in progress picks up the new speed at once. Through the
    // table, as a host would call it.
    const int32_t last = lastCommand.load();
    if (SpeedChangeReissues(last)) {
        PtzDriver* self = this;
        self->Control(last, const_cast<void*>(param), paramLength);
    }
    return RESULT_DONE;
}

}  // namespace ptz
