#include "PtzDrv.h"

namespace ptz {

int32_t PtzDrv::SetSpeed(const void* param, int32_t paramLength) {
    if (param == nullptr) return 1;
    const auto* bytes = static_cast<const uint8_t*>(param);
    const auto value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    speedWord.store(value);
    StoreSpeedSetting(deviceKey, value);
    // A movement in progress picks up the new speed at once. Through the
    // table, as a host would call it.
    const int32_t last = lastCommand.load();
    if (last >= CMD_UP && last <= CMD_DOWN_RIGHT) {
        PtzDriver* self = this;
        self->Control(last, const_cast<void*>(param), paramLength);
    }
    return 0;
}

}  // namespace ptz
