// The wire format and the command table: the one home of both. The driver
// encodes with them; the camera simulator decodes with them.
#ifndef QUORVALE_CONTROL_FRAME_H
#define QUORVALE_CONTROL_FRAME_H

#include <array>
#include <cstdint>

namespace ptz {

// Byte offsets inside the 11-byte frame.
enum FrameOffset : int {
    kFrameStart = 0,
    kFrameAddress = 1,
    kFrameFixed = 2,
    kFrameCommand1 = 3,
    kFrameCommand2 = 4,
    kFrameData1 = 5,
    kFrameData2 = 6,
    kFrameData3 = 7,
    kFrameData4 = 8,
    kFrameEnd = 9,
    kFrameChecksum = 10,
    kFrameSize = 11,
};

inline constexpr uint8_t kStartByte = 0xA0;
inline constexpr uint8_t kFixedByte = 0x01;
inline constexpr uint8_t kEndByte = 0xAF;
inline constexpr int32_t kSendValue = 100;  // the fifth argument of every send

using ControlFrame = std::array<uint8_t, kFrameSize>;

// What data1 and data2 carry.
enum class FrameKind : uint8_t {
    Motion,  // scaled pan and tilt speed; data3 0x44
    Switch,  // switch number and state; data3 0xFF
    Preset,  // preset number, then 0xFF; data3 0xFF
};

struct CommandSpec {
    int32_t code;
    const char* name;   // the CMD_ constant
    const char* words;  // what the camera does, for people
    FrameKind kind;
    uint8_t command1;
    uint8_t command2;
    uint8_t switchNumber;  // Switch only
    uint8_t switchState;   // Switch only
};

// Codes that send a frame, in code order. 21 and 22 are deliberately absent.
// Code 9 repeats the frame of code 3 and records itself; decoding a frame
// finds the first matching row, so the wire never shows 9.
inline constexpr CommandSpec kCommandTable[] = {
    {1, "CMD_UP", "tilt up", FrameKind::Motion, 0x00, 0x08, 0, 0},
    {2, "CMD_DOWN", "tilt down", FrameKind::Motion, 0x00, 0x10, 0, 0},
    {3, "CMD_LEFT", "pan left", FrameKind::Motion, 0x00, 0x04, 0, 0},
    {4, "CMD_RIGHT", "pan right", FrameKind::Motion, 0x00, 0x02, 0, 0},
    {5, "CMD_UP_LEFT", "up and left", FrameKind::Motion, 0x00, 0x0C, 0, 0},
    {6, "CMD_UP_RIGHT", "up and right", FrameKind::Motion, 0x00, 0x0A, 0, 0},
    {7, "CMD_DOWN_LEFT", "down and left", FrameKind::Motion, 0x00, 0x14, 0, 0},
    {8, "CMD_DOWN_RIGHT", "down and right", FrameKind::Motion, 0x00, 0x12, 0, 0},
    {9, "CMD_LEFT_ALT", "pan left", FrameKind::Motion, 0x00, 0x04, 0, 0},
    {10, "CMD_C1_BIT4", "command1 bit 4", FrameKind::Motion, 0x10, 0x00, 0, 0},
    {11, "CMD_C1_BIT3", "command1 bit 3", FrameKind::Motion, 0x08, 0x00, 0, 0},
    {12, "CMD_C1_BIT0", "command1 bit 0", FrameKind::Motion, 0x01, 0x00, 0, 0},
    {13, "CMD_C1_BIT1", "command1 bit 1", FrameKind::Motion, 0x02, 0x00, 0, 0},
    {14, "CMD_C2_BIT6", "command2 bit 6", FrameKind::Motion, 0x00, 0x40, 0, 0},
    {15, "CMD_C2_BIT5", "command2 bit 5", FrameKind::Motion, 0x00, 0x20, 0, 0},
    {16, "CMD_STOP", "stop", FrameKind::Motion, 0x00, 0x00, 0, 0},
    {17, "CMD_AUX13_ON", "aux 13 on", FrameKind::Switch, 0x80, 0x01, 0x0D, 0x01},
    {18, "CMD_AUX13_OFF", "aux 13 off", FrameKind::Switch, 0x80, 0x01, 0x0D, 0x00},
    {19, "CMD_AUX15_ON", "aux 15 on", FrameKind::Switch, 0x80, 0x01, 0x0F, 0x01},
    {20, "CMD_AUX15_OFF", "aux 15 off", FrameKind::Switch, 0x80, 0x01, 0x0F, 0x00},
    {23, "CMD_AUX14_ON", "aux 14 on", FrameKind::Switch, 0x80, 0x01, 0x0E, 0x01},
    {24, "CMD_AUX14_OFF", "aux 14 off", FrameKind::Switch, 0x80, 0x01, 0x0E, 0x00},
    {25, "CMD_GOTO_PRESET", "go to preset", FrameKind::Preset, 0x00, 0x07, 0, 0},
    {26, "CMD_SET_PRESET", "store preset", FrameKind::Preset, 0x00, 0x03, 0, 0},
};

// The row for a code that sends a frame, or null.
constexpr const CommandSpec* FindCommand(int32_t code) {
    for (const CommandSpec& command : kCommandTable) {
        if (command.code == code) return &command;
    }
    return nullptr;
}

// Host speed (0-255) to frame byte: 63/100 rounded down, never clamped, so
// 100 gives 63 and 255 gives 160.
constexpr uint8_t ScaleSpeed(uint8_t hostSpeed) {
    return static_cast<uint8_t>(hostSpeed * 63 / 100);
}

// Makes bytes 1 to 8 and the checksum add up to 0xFF.
constexpr uint8_t FrameChecksum(const ControlFrame& frame) {
    unsigned sum = 0;
    for (int i = kFrameAddress; i <= kFrameData4; ++i) sum += frame[i];
    return static_cast<uint8_t>(0xFF - (sum & 0xFF));
}

// speedWord: low byte pan, high byte tilt. preset: Preset rows only.
constexpr ControlFrame EncodeFrame(const CommandSpec& command, uint8_t address, uint16_t speedWord,
                                   uint8_t preset) {
    ControlFrame frame{};
    frame[kFrameStart] = kStartByte;
    frame[kFrameAddress] = address;
    frame[kFrameFixed] = kFixedByte;
    frame[kFrameCommand1] = command.command1;
    frame[kFrameCommand2] = command.command2;
    switch (command.kind) {
    case FrameKind::Motion:
        frame[kFrameData1] = ScaleSpeed(static_cast<uint8_t>(speedWord & 0xFF));
        frame[kFrameData2] = ScaleSpeed(static_cast<uint8_t>(speedWord >> 8));
        frame[kFrameData3] = 0x44;
        break;
    case FrameKind::Switch:
        frame[kFrameData1] = command.switchNumber;
        frame[kFrameData2] = command.switchState;
        frame[kFrameData3] = 0xFF;
        break;
    case FrameKind::Preset:
        frame[kFrameData1] = preset;
        frame[kFrameData2] = 0xFF;
        frame[kFrameData3] = 0xFF;
        break;
    }
    frame[kFrameData4] = 0xFF;
    frame[kFrameEnd] = kEndByte;
    frame[kFrameChecksum] = FrameChecksum(frame);
    return frame;
}

// Frame shape alone: start, fixed, end and checksum bytes.
constexpr bool IsWellFormed(const ControlFrame& frame) {
    return frame[kFrameStart] == kStartByte && frame[kFrameEnd] == kEndByte &&
           frame[kFrameChecksum] == FrameChecksum(frame);
}

// The first row whose frame has these command bytes and data, or null.
constexpr const CommandSpec* DecodeCommand(const ControlFrame& frame) {
    for (const CommandSpec& command : kCommandTable) {
        if (command.command1 != frame[kFrameCommand1] ||
            command.command2 != frame[kFrameCommand2]) {
            continue;
        }
        const bool match = command.kind == FrameKind::Motion ? frame[kFrameData3] == 0x44
                           : command.kind == FrameKind::Switch
                               ? frame[kFrameData1] == command.switchNumber &&
                                     frame[kFrameData2] == command.switchState
                               : frame[kFrameData3] == 0xFF;
        if (match) return &command;
    }
    return nullptr;
}

static_assert(EncodeFrame(*FindCommand(3), 1, 0x4E4E, 0)[kFrameChecksum] == 0x54);
static_assert(ScaleSpeed(255) == 160 && ScaleSpeed(100) == 63 && ScaleSpeed(78) == 49);

}  // namespace ptz

#endif  // QUORVALE_CONTROL_FRAME_H
