// The wire format and the command table: the one home of both. The driver
// encodes with them; the camera simulator decodes with them.
#ifndef QUORVALE_CONTROL_FRAME_H
#define QUORVALE_CONTROL_FRAME_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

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

// What later commands make of a code once it was the last one sent.
enum class Follow : uint8_t {
    None,
    Stop,   // a stop (code 16) ends it
    Speed,  // a stop ends it, and a speed change (code 160) sends it again
};

// The direction bits of command2 in a motion frame.
inline constexpr uint8_t kPanRight = 0x02;
inline constexpr uint8_t kPanLeft = 0x04;
inline constexpr uint8_t kTiltUp = 0x08;
inline constexpr uint8_t kTiltDown = 0x10;
// The zoom bits of command2: the lens towards tele ("zoom in") or wide.
inline constexpr uint8_t kZoomTele = 0x20;
inline constexpr uint8_t kZoomWide = 0x40;

struct CommandSpec {
    int32_t code;
    const char* name;   // the CMD_ constant
    const char* words;  // what the camera does, for people
    FrameKind kind;
    uint8_t command1;
    uint8_t command2;
    uint8_t switchNumber;  // Switch only
    uint8_t switchState;   // Switch only
    Follow follow;
};

// Codes that send a frame, in code order. 21 and 22 are deliberately absent.
// Code 9 repeats the frame of code 3 and records itself; decoding a frame
// finds the first matching row, so the wire never shows 9.
inline constexpr CommandSpec kCommandTable[] = {
    {1, "CMD_UP", "tilt up", FrameKind::Motion, 0x00, kTiltUp, 0, 0, Follow::Speed},
    {2, "CMD_DOWN", "tilt down", FrameKind::Motion, 0x00, kTiltDown, 0, 0, Follow::Speed},
    {3, "CMD_LEFT", "pan left", FrameKind::Motion, 0x00, kPanLeft, 0, 0, Follow::Speed},
    {4, "CMD_RIGHT", "pan right", FrameKind::Motion, 0x00, kPanRight, 0, 0, Follow::Speed},
    {5, "CMD_UP_LEFT", "up and left", FrameKind::Motion, 0x00, kTiltUp | kPanLeft, 0, 0,
     Follow::Speed},
    {6, "CMD_UP_RIGHT", "up and right", FrameKind::Motion, 0x00, kTiltUp | kPanRight, 0, 0,
     Follow::Speed},
    {7, "CMD_DOWN_LEFT", "down and left", FrameKind::Motion, 0x00, kTiltDown | kPanLeft, 0, 0,
     Follow::Speed},
    {8, "CMD_DOWN_RIGHT", "down and right", FrameKind::Motion, 0x00, kTiltDown | kPanRight, 0, 0,
     Follow::Speed},
    {9, "CMD_LEFT_ALT", "pan left", FrameKind::Motion, 0x00, kPanLeft, 0, 0, Follow::Stop},
    {10, "CMD_C1_BIT4", "command1 bit 4", FrameKind::Motion, 0x10, 0x00, 0, 0, Follow::Stop},
    {11, "CMD_C1_BIT3", "command1 bit 3", FrameKind::Motion, 0x08, 0x00, 0, 0, Follow::Stop},
    {12, "CMD_C1_BIT0", "command1 bit 0", FrameKind::Motion, 0x01, 0x00, 0, 0, Follow::Stop},
    {13, "CMD_C1_BIT1", "command1 bit 1", FrameKind::Motion, 0x02, 0x00, 0, 0, Follow::Stop},
    {14, "CMD_C2_BIT6", "zoom out", FrameKind::Motion, 0x00, kZoomWide, 0, 0, Follow::Stop},
    {15, "CMD_C2_BIT5", "zoom in", FrameKind::Motion, 0x00, kZoomTele, 0, 0, Follow::Stop},
    {16, "CMD_STOP", "stop", FrameKind::Motion, 0x00, 0x00, 0, 0, Follow::None},
    {17, "CMD_AUX13_ON", "aux 13 on", FrameKind::Switch, 0x80, 0x01, 0x0D, 0x01, Follow::None},
    {18, "CMD_AUX13_OFF", "aux 13 off", FrameKind::Switch, 0x80, 0x01, 0x0D, 0x00, Follow::None},
    {19, "CMD_AUX15_ON", "aux 15 on", FrameKind::Switch, 0x80, 0x01, 0x0F, 0x01, Follow::None},
    {20, "CMD_AUX15_OFF", "aux 15 off", FrameKind::Switch, 0x80, 0x01, 0x0F, 0x00, Follow::None},
    {23, "CMD_AUX14_ON", "aux 14 on", FrameKind::Switch, 0x80, 0x01, 0x0E, 0x01, Follow::None},
    {24, "CMD_AUX14_OFF", "aux 14 off", FrameKind::Switch, 0x80, 0x01, 0x0E, 0x00, Follow::None},
    {25, "CMD_GOTO_PRESET", "go to preset", FrameKind::Preset, 0x00, 0x07, 0, 0, Follow::None},
    {26, "CMD_SET_PRESET", "store preset", FrameKind::Preset, 0x00, 0x03, 0, 0, Follow::None},
};

namespace detail {

constexpr int32_t HighestFrameCode() {
    int32_t highest = 0;
    for (const CommandSpec& row : kCommandTable) highest = row.code > highest ? row.code : highest;
    return highest;
}

inline constexpr int32_t kHighestFrameCode = HighestFrameCode();
static_assert(kHighestFrameCode == 26);

// Row of each code up to kHighestFrameCode, -1 for codes without a frame;
// derived from kCommandTable so that the table stays the one source.
constexpr std::array<int8_t, kHighestFrameCode + 1> MakeCommandIndex() {
    std::array<int8_t, kHighestFrameCode + 1> index{};
    for (auto& row : index) row = -1;
    for (size_t row = 0; row < std::size(kCommandTable); ++row) {
        index[static_cast<size_t>(kCommandTable[row].code)] = static_cast<int8_t>(row);
    }
    return index;
}

inline constexpr auto kCommandIndex = MakeCommandIndex();

}  // namespace detail

// The row of kCommandTable for a code that sends a frame, or -1.
constexpr int CommandRow(int32_t code) {
    if (static_cast<uint32_t>(code) > static_cast<uint32_t>(detail::kHighestFrameCode)) return -1;
    return detail::kCommandIndex[static_cast<size_t>(code)];
}

// The row for a code that sends a frame, or null.
constexpr const CommandSpec* FindCommand(int32_t code) {
    const int row = CommandRow(code);
    return row < 0 ? nullptr : &kCommandTable[row];
}

// The follow column of a code's row; None for a code without one.
constexpr Follow FollowOf(int32_t code) {
    const int row = CommandRow(code);
    return row < 0 ? Follow::None : kCommandTable[row].follow;
}

// Whether a stop after `lastCode` sends its frame: only after a movement or
// a bit command, and only once.
constexpr bool StopEnds(int32_t lastCode) { return FollowOf(lastCode) != Follow::None; }

// Whether a speed change sends `lastCode` again, at the new speed.
constexpr bool SpeedChangeReissues(int32_t lastCode) { return FollowOf(lastCode) == Follow::Speed; }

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

// What of a row's frame is the same on every call: bytes 0 to 7 with the
// address and the per-call data left zero, and the sum of those among bytes
// 1 to 8. Derived from the row, once.
struct FrameTemplate {
    uint64_t head;
    uint8_t sum;
    FrameKind kind;
};

constexpr FrameTemplate MakeFrameTemplate(const CommandSpec& command) {
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint8_t data3 = 0xFF;
    if (command.kind == FrameKind::Motion) data3 = 0x44;
    if (command.kind == FrameKind::Switch) {
        data1 = command.switchNumber;
        data2 = command.switchState;
    }
    if (command.kind == FrameKind::Preset) data2 = 0xFF;
    const uint8_t bytes[8] = {kStartByte,       0,     kFixedByte, command.command1,
                              command.command2, data1, data2,      data3};
    uint64_t head = 0;
    unsigned sum = 0xFF;  // data4
    for (int i = kFrameStart; i < kFrameData4; ++i) {
        head |= uint64_t{bytes[i]} << (8 * i);
        if (i >= kFrameAddress) sum += bytes[i];
    }
    return {head, static_cast<uint8_t>(sum), command.kind};
}

namespace detail {

constexpr auto MakeFrameTemplates() {
    std::array<FrameTemplate, std::size(kCommandTable)> templates{};
    for (size_t row = 0; row < templates.size(); ++row) {
        templates[row] = MakeFrameTemplate(kCommandTable[row]);
    }
    return templates;
}

}  // namespace detail

// Row for row beside kCommandTable.
inline constexpr auto kFrameTemplates = detail::MakeFrameTemplates();

// Builds the frame in place. Bytes 0 to 7 and the checksum are computed in
// registers and land with three stores that the send's reads can forward
// from; building byte by byte and reading back wider stalls on every call.
// speedWord: low byte pan, high byte tilt. preset: Preset rows only.
constexpr void EncodeFrameInto(ControlFrame& frame, const FrameTemplate& shape, uint8_t address,
                               uint16_t speedWord, uint8_t preset) {
    uint64_t head = shape.head | uint64_t{address} << (8 * kFrameAddress);
    unsigned sum = shape.sum + address;
    if (shape.kind == FrameKind::Motion) {
        const uint8_t pan = ScaleSpeed(static_cast<uint8_t>(speedWord & 0xFF));
        const uint8_t tilt = ScaleSpeed(static_cast<uint8_t>(speedWord >> 8));
        head |= uint64_t{pan} << (8 * kFrameData1) | uint64_t{tilt} << (8 * kFrameData2);
        sum += pan + tilt;
    } else if (shape.kind == FrameKind::Preset) {
        head |= uint64_t{preset} << (8 * kFrameData1);
        sum += preset;
    }
    constexpr uint16_t kTail = 0xFF | kEndByte << 8;  // data4, end
    if (std::is_constant_evaluated()) {
        for (int i = kFrameStart; i < kFrameData4; ++i) {
            frame[i] = static_cast<uint8_t>(head >> (8 * i));
        }
        frame[kFrameData4] = kTail & 0xFF;
        frame[kFrameEnd] = kTail >> 8;
    } else {
        static_assert(std::endian::native == std::endian::little, "head is stored as it is");
        std::memcpy(&frame[kFrameStart], &head, sizeof head);
        std::memcpy(&frame[kFrameData4], &kTail, sizeof kTail);
    }
    frame[kFrameChecksum] = static_cast<uint8_t>(0xFF - (sum & 0xFF));
}

constexpr ControlFrame EncodeFrame(const CommandSpec& command, uint8_t address, uint16_t speedWord,
                                   uint8_t preset) {
    ControlFrame frame{};
    EncodeFrameInto(frame, MakeFrameTemplate(command), address, speedWord, preset);
    return frame;
}

// What is wrong with a frame's shape, in the order a reader meets it.
enum class FrameFault : uint8_t { None, StartByte, EndByte, Checksum, FixedByte };

// Frame shape alone: start, end, checksum and fixed bytes.
constexpr FrameFault CheckFrame(const ControlFrame& frame) {
    if (frame[kFrameStart] != kStartByte) return FrameFault::StartByte;
    if (frame[kFrameEnd] != kEndByte) return FrameFault::EndByte;
    if (frame[kFrameChecksum] != FrameChecksum(frame)) return FrameFault::Checksum;
    if (frame[kFrameFixed] != kFixedByte) return FrameFault::FixedByte;
    return FrameFault::None;
}

constexpr bool IsWellFormed(const ControlFrame& frame) {
    return CheckFrame(frame) == FrameFault::None;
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
static_assert(FrameChecksum(EncodeFrame(*FindCommand(25), 0xFE, 0, 0xFD)) ==
              EncodeFrame(*FindCommand(25), 0xFE, 0, 0xFD)[kFrameChecksum]);
static_assert(FindCommand(21) == nullptr && FindCommand(27) == nullptr &&
              FindCommand(-1) == nullptr && FindCommand(24)->code == 24);
static_assert(StopEnds(15) && !StopEnds(16) && !StopEnds(25) && !StopEnds(-1) &&
              SpeedChangeReissues(8) && !SpeedChangeReissues(9));
static_assert(ScaleSpeed(255) == 160 && ScaleSpeed(100) == 63 && ScaleSpeed(78) == 49);

}  // namespace ptz

#endif  // QUORVALE_CONTROL_FRAME_H
