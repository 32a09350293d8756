// The module's whole outside face: five functions found by name.
#include "driver/PtzDrv.h"
#include "quorvale_ptz.h"
#include "resources/StringIds.h"

namespace {
constexpr int kDescriptionCapacity = 128;  // bytes the host's buffer holds
}

extern "C" {

// The host looks this up by its exact spelling, so the name must stay as it is. The driver is
// handed over twice, as the result and through outDriver, which may be null.
void* PTZ_CALL FactroyCXDrv(void** outDriver, uint64_t deviceKey, SendDataProc sendProc,
                            int32_t spare) {
    PtzDriver* drv = ptz::PtzDrv::Create(deviceKey, sendProc, spare);
    if (outDriver != nullptr) *outDriver = drv;
    return drv;
}

// Each pointer may be null and is then skipped. No size is passed, so a text buffer must hold the
// full 128 bytes.
int32_t PTZ_CALL GetDrvInfo(char* text, int32_t* infoA, int32_t* infoB) {
    if (text != nullptr) {
        platform::LoadDescription(IDS_DESCRIPTION, text, kDescriptionCapacity);
    }
    if (infoA != nullptr) *infoA = 0;
    if (infoB != nullptr) *infoB = 0;
    return 1;
}

int32_t PTZ_CALL GetConnectType(void) { return 1; }

// Fills the caller's own record and returns it, allocating nothing.
ComParam* PTZ_CALL GetDefaultComParam(ComParam* record) {
    if (record == nullptr) return nullptr;
    record->baudRate = 9600;
    record->parity = 'N';
    record->dataBits = 8;
    record->stopBits = 1;
    record->optionA = 0;
    record->optionB = 1;
    record->optionC = 0xFFFF;
    record->optionD = 0;
    return record;
}

int32_t PTZ_CALL GetUsertypeParam(int32_t, int32_t, int32_t, int32_t) { return 0; }

}  // extern "C"
