// How clients name the commands that move a camera and switch its aux
// outputs: the direction words ("up-left", "zoom-in"), each with the signs
// of its pan, tilt and zoom, and the aux switch numbers, mapped
// to command codes. The module sends one code per frame, so no word both
// turns the head and zooms.
// One table for every front end (ptzctl, the gateway's API, ONVIF); the
// module itself never reads it. Also the longest move one request may ask
// for, which the gateway's dead-man timeout and ONVIF's timed moves share.
#ifndef QUORVALE_COMMAND_WORDS_H
#define QUORVALE_COMMAND_WORDS_H

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "driver/ControlFrame.h"
#include "quorvale_ptz.h"

namespace ptz {

struct DirectionWord {
    const char* word;
    int32_t code;
    int pan;   // -1 left, 0, +1 right
    int tilt;  // -1 down, 0, +1 up
    int zoom;  // -1 out (wide), 0, +1 in (tele)
};

inline constexpr DirectionWord kDirectionWords[] = {
    {"up", CMD_UP, 0, +1, 0},
    {"down", CMD_DOWN, 0, -1, 0},
    {"left", CMD_LEFT, -1, 0, 0},
    {"right", CMD_RIGHT, +1, 0, 0},
    {"up-left", CMD_UP_LEFT, -1, +1, 0},
    {"up-right", CMD_UP_RIGHT, +1, +1, 0},
    {"down-left", CMD_DOWN_LEFT, -1, -1, 0},
    {"down-right", CMD_DOWN_RIGHT, +1, -1, 0},
    {"zoom-in", CMD_C2_BIT5, 0, 0, +1},
    {"zoom-out", CMD_C2_BIT6, 0, 0, -1},
};

// The row for a word, or null.
constexpr const DirectionWord* FindDirection(std::string_view word) {
    for (const DirectionWord& row : kDirectionWords) {
        if (word == row.word) return &row;
    }
    return nullptr;
}

// The row for these signs (each -1, 0 or +1), or null when no axis moves or
// one frame cannot carry them (a zoom with a pan or tilt).
constexpr const DirectionWord* DirectionOf(int pan, int tilt, int zoom = 0) {
    for (const DirectionWord& row : kDirectionWords) {
        if (row.pan == pan && row.tilt == tilt && row.zoom == zoom) return &row;
    }
    return nullptr;
}

// The command1 bits (codes 10 to 13) drive lens and camera functions that
// differ from dome to dome; they get words only where a site names them.
inline constexpr int32_t kFunctionCodes[] = {CMD_C1_BIT4, CMD_C1_BIT3, CMD_C1_BIT0, CMD_C1_BIT1};

// Its place in kFunctionCodes, or -1 for a code no site may name.
constexpr int FunctionIndex(int32_t code) {
    for (size_t i = 0; i < std::size(kFunctionCodes); ++i) {
        if (kFunctionCodes[i] == code) return static_cast<int>(i);
    }
    return -1;
}

struct AuxSwitch {
    int number;
    int32_t on;
    int32_t off;
};

inline constexpr AuxSwitch kAuxSwitches[] = {
    {13, CMD_AUX13_ON, CMD_AUX13_OFF},
    {14, CMD_AUX14_ON, CMD_AUX14_OFF},
    {15, CMD_AUX15_ON, CMD_AUX15_OFF},
};

// The code that turns switch `number` on or off, or -1 for no such switch.
constexpr int32_t AuxCode(int number, bool on) {
    for (const AuxSwitch& row : kAuxSwitches) {
        if (row.number == number) return on ? row.on : row.off;
    }
    return -1;
}

// The switch numbers as a message lists them: "13, 14 or 15".
inline std::string AuxSwitchNumbers() {
    std::string text;
    for (size_t i = 0; i < std::size(kAuxSwitches); ++i) {
        if (i > 0) text += i + 1 == std::size(kAuxSwitches) ? " or " : ", ";
        text += std::to_string(kAuxSwitches[i].number);
    }
    return text;
}

// The longest a move runs on one request: the gateway's dead-man timeout
// and an ONVIF timed move are both at most this.
inline constexpr int32_t kMaxMoveMs = 60000;

namespace detail {

// Rows by index rather than pointer: GCC's undefined-behaviour sanitizer
// makes a pointer's test against null no constant expression.

// Each word's signs are the direction bits its code's frame carries.
constexpr bool MatchesFrame(const DirectionWord& row) {
    const int index = CommandRow(row.code);
    if (index < 0 || kCommandTable[index].kind != FrameKind::Motion) return false;
    const uint8_t bits = kCommandTable[index].command2;
    const int pan = (bits & kPanRight) != 0 ? +1 : (bits & kPanLeft) != 0 ? -1 : 0;
    const int tilt = (bits & kTiltUp) != 0 ? +1 : (bits & kTiltDown) != 0 ? -1 : 0;
    const int zoom = (bits & kZoomTele) != 0 ? +1 : (bits & kZoomWide) != 0 ? -1 : 0;
    return pan == row.pan && tilt == row.tilt && zoom == row.zoom;
}

constexpr bool IsSwitchFrame(int32_t code, int number, uint8_t state) {
    const int index = CommandRow(code);
    return index >= 0 && kCommandTable[index].kind == FrameKind::Switch &&
           kCommandTable[index].switchNumber == number && kCommandTable[index].switchState == state;
}

// Each switch's codes are its own on and off frames.
constexpr bool MatchesFrames(const AuxSwitch& row) {
    return IsSwitchFrame(row.on, row.number, 1) && IsSwitchFrame(row.off, row.number, 0);
}

}  // namespace detail

static_assert(std::ranges::all_of(kDirectionWords, detail::MatchesFrame));
static_assert(std::ranges::all_of(kAuxSwitches, detail::MatchesFrames));
static_assert(std::size(kDirectionWords) == 10 && DirectionOf(0, 0) == nullptr);
static_assert(DirectionOf(1, 0, 1) == nullptr);

}  // namespace ptz

#endif  // QUORVALE_COMMAND_WORDS_H
