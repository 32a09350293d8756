// Tour lists as a host builds them for code 161, and what tours send.
#ifndef QUORVALE_TOUR_LIST_H
#define QUORVALE_TOUR_LIST_H

#include <cstdint>
#include <vector>

#include "support/RecordingSend.h"

namespace testing_support {

struct TourStep {
    uint8_t preset;
    uint16_t speed;  // low byte pan, high byte tilt
    uint8_t dwellSeconds;
};

// Count byte, then 4 bytes a step: preset, speed little-endian, dwell.
inline std::vector<uint8_t> TourList(const std::vector<TourStep>& steps) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(steps.size())};
    for (const TourStep& step : steps) {
        bytes.push_back(step.preset);
        bytes.push_back(static_cast<uint8_t>(step.speed & 0xFF));
        bytes.push_back(static_cast<uint8_t>(step.speed >> 8));
        bytes.push_back(step.dwellSeconds);
    }
    return bytes;
}

inline bool IsGotoPreset(const SentFrame& frame) {
    return frame.bytes.size() == 11 && frame.bytes[3] == 0x00 && frame.bytes[4] == 0x07;
}

// The presets of the goto-preset frames that driver sent, in order.
inline std::vector<int> PresetsSent(const std::vector<SentFrame>& frames, const void* driver) {
    std::vector<int> presets;
    for (const SentFrame& frame : frames) {
        if (frame.driver == driver && IsGotoPreset(frame)) presets.push_back(frame.bytes[5]);
    }
    return presets;
}

}  // namespace testing_support

#endif
