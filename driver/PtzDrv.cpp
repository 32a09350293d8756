#include "PtzDrv.h"

#include <new>

#include "PresetTour.h"

namespace ptz {

PtzDrv* PtzDrv::Create(uint64_t deviceKey, SendDataProc sendProc, int32_t spare) {
    auto* drv = new (std::nothrow) PtzDrv();
    if (drv == nullptr) return nullptr;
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

void PtzDrv::Release() {
    {
        std::lock_guard<std::mutex> guard(tourGuard);
        StopTour();
    }
    delete this;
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
        return &tourThread;
    default:
        return nullptr;
    }
}

int32_t PtzDrv::Control(int32_t code, void* param, int32_t paramLength) {
    switch (code) {
    case CMD_SET_SPEED:
        return SetSpeed(param, paramLength);
    case CMD_START_TOUR: {
        std::lock_guard<std::mutex> guard(tourGuard);
        return StartTour(param);
    }
    case CMD_STOP_TOUR: {
        std::lock_guard<std::mutex> guard(tourGuard);
        StopTour();
        return 0;
    }
    default:
        break;
    }
    const CommandSpec* command = FindCommand(code);
    if (command == nullptr) return 1;
    return SendCommand(*command, param);
}

int32_t PtzDrv::SendCommand(const CommandSpec& command, const void* param) {
    // A stop ends a movement or one of the bit commands, and only once.
    if (command.code == CMD_STOP) {
        const int32_t last = lastCommand.load();
        if (last < CMD_UP || last > CMD_C2_BIT5) return 0;
    }
    uint8_t preset = 0;
    if (command.kind == FrameKind::Preset) {
        if (param == nullptr) return 1;
        preset = *static_cast<const uint8_t*>(param);
    }
    const auto address = static_cast<uint8_t>(addressWord.load() & 0xFF);
    // One load of speedWord, so pan and tilt always come from one value.
    SendFrame(command.code, EncodeFrame(command, address, speedWord.load(), preset));
    return 0;
}

void PtzDrv::SendFrame(int32_t code, const ControlFrame& frame) {
    // Everything the send needs is read before the tour thread marks itself
    // in-send: from then on StopTour may give up on it and free the driver.
    const auto portId = static_cast<int32_t>(addressWord.load() >> 16);
    const SendDataProc proc = sendProc;
    PtzDriver* const self = this;
    TourRun* run = TourRun::Current();
    if (run != nullptr) run->BeginSend();
    proc(self, portId, frame.data(), kFrameSize, kSendValue);
    // A tour thread given up on while inside the host's send must not touch
    // the driver again: it may be gone by now.
    if (run != nullptr && !run->EndSend()) return;
    lastCommand.store(code);
}

}  // namespace ptz
