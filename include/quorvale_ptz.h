// Host interface of the Quorvale PTZ driver module (Quorvale.dll / Quorvale.so).
//
// A host loads the module, looks up the five exports below by name and talks
// to each camera through the PtzDriver interface that FactroyCXDrv hands out.
// The driver never opens a serial port: every frame reaches the host through
// its SendDataProc.
//
// Control's results are the small integers RESULT_* below. Nothing is
// thrown across this boundary.
#ifndef QUORVALE_PTZ_H
#define QUORVALE_PTZ_H

#include <cstddef>
#include <cstdint>

// The C default calling convention on every target: cdecl on 32-bit Windows.
#if defined(_WIN32) && !defined(_WIN64)
#define PTZ_CALL __cdecl
#else
#define PTZ_CALL
#endif

// Default serial-line parameters, 16 bytes, little-endian, no gaps.
#pragma pack(push, 1)
struct ComParam {
    uint32_t baudRate;  // 9600
    char parity;        // 'N'
    uint8_t dataBits;   // 8
    uint8_t stopBits;   // 1
    uint8_t optionA;    // 0
    uint16_t optionB;   // 1
    uint16_t optionC;   // 0xFFFF
    uint32_t optionD;   // 0
};
#pragma pack(pop)
static_assert(sizeof(ComParam) == 16, "ComParam is 16 bytes on the wire");
static_assert(offsetof(ComParam, parity) == 4 && offsetof(ComParam, dataBits) == 5 &&
                  offsetof(ComParam, stopBits) == 6 && offsetof(ComParam, optionA) == 7 &&
                  offsetof(ComParam, optionB) == 8 && offsetof(ComParam, optionC) == 10 &&
                  offsetof(ComParam, optionD) == 12,
              "ComParam field offsets are fixed");

// Command codes of PtzDriver::Control.
enum : int32_t {
    CMD_UP = 1,
    CMD_DOWN = 2,
    CMD_LEFT = 3,
    CMD_RIGHT = 4,
    CMD_UP_LEFT = 5,
    CMD_UP_RIGHT = 6,
    CMD_DOWN_LEFT = 7,
    CMD_DOWN_RIGHT = 8,
    CMD_LEFT_ALT = 9,
    CMD_C1_BIT4 = 10,
    CMD_C1_BIT3 = 11,
    CMD_C1_BIT0 = 12,
    CMD_C1_BIT1 = 13,
    CMD_C2_BIT6 = 14,
    CMD_C2_BIT5 = 15,
    CMD_STOP = 16,
    CMD_AUX13_ON = 17,
    CMD_AUX13_OFF = 18,
    CMD_AUX15_ON = 19,
    CMD_AUX15_OFF = 20,
    CMD_AUX14_ON = 23,
    CMD_AUX14_OFF = 24,
    CMD_GOTO_PRESET = 25,  // param: at least one byte, the preset number
    CMD_SET_PRESET = 26,   // param: at least one byte, the preset number
    CMD_SET_SPEED = 160,   // param: two bytes, pan speed then tilt speed
    CMD_START_TOUR = 161,  // param: a tour list (count byte, then 4-byte entries)
    CMD_STOP_TOUR = 162,
};

// Results of PtzDriver::Control.
enum : int32_t {
    RESULT_DONE = 0,
    RESULT_NOT_HANDLED = 1,        // unknown code, or a code that needs a param without one
    RESULT_EMPTY_TOUR = 2,         // code 161 with no list or a count of 0; nothing changed
    RESULT_TOUR_START_FAILED = 3,  // code 161: the tour thread could not be started
};

// Types of PtzDriver::GetParam.
enum : int32_t {
    PARAM_SPEED = 1,        // address of the live uint16_t speed word (low byte pan)
    PARAM_TOUR_THREAD = 2,  // address of the live tour thread handle, null when idle
};

// The frame every command sends is this long.
enum : int32_t { PTZ_FRAME_LENGTH = 11 };

// The host's send function: writes one frame to the camera's line. frame is
// valid only during the call. driver is the sending PtzDriver, length is 11
// and value is always 100. The result is ignored. It may be entered for one
// driver from a host thread and the driver's tour thread at once.
using SendDataProc = int32_t(PTZ_CALL*)(void* driver, int32_t portId, const uint8_t* frame,
                                        int32_t length, int32_t value);

// Position 10, the table's last, differs by platform:
// - Windows: Microsoft's C++ ABI, the one hosts there are built with. One
//   entry, the deleting destructor: void* (uint32_t flags), thiscall on x86
//   (the callee pops flags). It ends a running tour as Release does, destroys
//   the driver, frees it when bit 0 of flags is set, and returns its address.
//   Compilers of that ABI (_MSC_VER) get it from the virtual destructor; for
//   GCC-style ones (MinGW) it is declared as what it is, DeleteDriver.
// - Linux: the Itanium C++ ABI's two destructor entries (positions 10, 11).
#if defined(_WIN32) && !defined(_MSC_VER)
#define PTZ_DELETE_DRIVER_ENTRY 1
#else
#define PTZ_DELETE_DRIVER_ENTRY 0
#endif

// One camera. The table order is the contract: hosts call by position.
// End a driver with Release() on every platform. (A Windows host built by
// Microsoft's compiler that uses delete instead is served by position 10.)
//
// Codes 161 and 162 may come for one driver from any threads at once, the
// host's send on the tour thread included. Release (or delete) is different:
// no other call for that driver may overlap it or follow it, on any thread.
class PtzDriver {
public:
    // Stops a running tour, then destroys the driver. Called from inside
    // the host's send on the driver's own tour thread, it returns at once
    // and the driver is destroyed as soon as that send returns.
    virtual void Release() = 0;
    virtual void Reserved1() = 0;
    // The module's own handle; the same for every driver.
    virtual void* GetModuleInstance() = 0;
    // Only the low 16 bits of each argument count. Result 0.
    virtual int32_t SetAddress(int32_t portId, int32_t deviceAddress, int32_t unused) = 0;
    virtual int32_t Reserved4(int32_t, int32_t) = 0;  // 1
    virtual int32_t Reserved5(int32_t, int32_t) = 0;  // 1
    virtual int32_t Reserved6(int32_t, int32_t) = 0;  // 0
    // Runs one command code; param may be null for codes that take none.
    // paramLength is never examined.
    virtual int32_t Control(int32_t code, void* param, int32_t paramLength) = 0;
    // PARAM_SPEED or PARAM_TOUR_THREAD; null for any other type. The
    // addresses stay valid until Release().
    virtual void* GetParam(int32_t type, int32_t unused) = 0;

#if PTZ_DELETE_DRIVER_ENTRY
    // Position 10, as Microsoft's compiler calls it for delete (flags 1).
    virtual void* DeleteDriver(uint32_t flags) = 0;

protected:
    ~PtzDriver() = default;
#else
protected:
    virtual ~PtzDriver() = default;
#endif
};

extern "C" {
// Ordinal 1. Creates a driver for the camera deviceKey, its speed loaded
// from the settings file. Writes the result (null when out of memory) to
// *outDriver when outDriver is not null, and returns it.
void* PTZ_CALL FactroyCXDrv(void** outDriver, uint64_t deviceKey, SendDataProc sendProc,
                            int32_t spare);
// Ordinal 2. text: null or at least 128 bytes, receives the description in
// the caller's language. infoA, infoB: null or receive 0. Result 1.
int32_t PTZ_CALL GetDrvInfo(char* text, int32_t* infoA, int32_t* infoB);
// Ordinal 3. Result 1, the serial connection type.
int32_t PTZ_CALL GetConnectType(void);
// Ordinal 4. Fills record with 9600 8N1 and returns it; null gives null.
ComParam* PTZ_CALL GetDefaultComParam(ComParam* record);
// Ordinal 5. Result 0.
int32_t PTZ_CALL GetUsertypeParam(int32_t, int32_t, int32_t, int32_t);
}

// Export signatures, for hosts that look them up at run time.
using FactroyCXDrvProc = decltype(&FactroyCXDrv);
using GetDrvInfoProc = decltype(&GetDrvInfo);
using GetConnectTypeProc = decltype(&GetConnectType);
using GetDefaultComParamProc = decltype(&GetDefaultComParam);
using GetUsertypeParamProc = decltype(&GetUsertypeParam);

#endif  // QUORVALE_PTZ_H
