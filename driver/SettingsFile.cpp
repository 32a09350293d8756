#include "driver/SettingsFile.h"

#include <charconv>

#include "platform/platform.h"

namespace ptz {
namespace {

// The module's only persistent store: one entry per camera.
constexpr const char* kSettingsPath = ".\\ini\\PTZ.ini";
constexpr const char* kSettingsSection = "Quorvale";

// Unsigned decimal, no sign, no leading zeros: 20 digits and a zero at most.
struct DecimalText {
    char text[21] = {};
    explicit DecimalText(uint64_t value) {
        auto result = std::to_chars(text, text + sizeof text - 1, value);
        *result.ptr = '\0';
    }
};

}  // namespace

uint16_t LoadSpeedSetting(uint64_t deviceKey) {
    const DecimalText key(deviceKey);
    const uint32_t stored =
        platform::ReadProfileInt(kSettingsSection, key.text, kDefaultSpeedWord, kSettingsPath);
    return static_cast<uint16_t>(stored & 0xFFFF);
}

void StoreSpeedSetting(uint64_t deviceKey, uint16_t speedWord) {
    const DecimalText key(deviceKey);
    const DecimalText value(speedWord);
    // A failed store goes unreported: the new speed holds in memory anyway.
    (void)platform::WriteProfileString(kSettingsSection, key.text, value.text, kSettingsPath);
}

}  // namespace ptz
