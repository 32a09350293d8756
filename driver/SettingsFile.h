// The settings file: each camera's speed word by deviceKey.
#ifndef QUORVALE_SETTINGS_FILE_H
#define QUORVALE_SETTINGS_FILE_H

#include <cstdint>

namespace ptz {

inline constexpr uint16_t kDefaultSpeedWord = 0x4E4E;  // pan 78, tilt 78

uint16_t LoadSpeedSetting(uint64_t deviceKey);
void StoreSpeedSetting(uint64_t deviceKey, uint16_t speedWord);

}  // namespace ptz

#endif  // QUORVALE_SETTINGS_FILE_H
