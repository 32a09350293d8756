// Placeholder settings-file layer; replaced by the full reader and writer.
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace platform {

uint32_t ReadProfileInt(const char*, const char*, int32_t defaultValue, const char*) {
    return static_cast<uint32_t>(defaultValue);
}

bool WriteProfileString(const char*, const char*, const char*, const char*) { return false; }

}  // namespace platform
