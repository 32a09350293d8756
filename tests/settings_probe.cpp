// Reads and stores settings-file entries through the platform's own profile
// functions, the way the driver does, so that the file one build writes can be
// read by another:
//   settings_probe write KEY VALUE   one store into .\ini\PTZ.ini
//   settings_probe read KEY...       each key's value, read with the driver's
//                                    default, one unsigned 32-bit number a line
// Exit code 0, 1 when a store failed, 2 on a bad command line.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr const char* kSection = "Quorvale";
constexpr const char* kPath = ".\\ini\\PTZ.ini";
constexpr int32_t kDefault = 20046;

int Usage() {
    std::fputs("usage: settings_probe write KEY VALUE | settings_probe read KEY...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "write") == 0) {
        if (argc != 4) return Usage();
        return platform::WriteProfileString(kSection, argv[2], argv[3], kPath) ? 0 : 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "read") == 0) {
        for (int i = 2; i < argc; ++i) {
            const uint32_t value = platform::ReadProfileInt(kSection, argv[i], kDefault, kPath);
            std::printf("%lu\n", static_cast<unsigned long>(value));
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return Usage();
}
