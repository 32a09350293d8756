// Reads and stores settings-file entries through the platform's own profile
// functions, the way the driver does, so that the file one build writes can be
// read by another:
//   settings_probe write KEY VALUE   one store into .\ini\PTZ.ini
//   settings_probe read KEY...       each key's value, read with the driver's
//                                    default, one unsigned 32-bit number a line
// Before it acts it prints kStartedLine, so a caller can tell a store that
// failed from a program that never ran. A failed store names the system's
// error on standard error. Exit code 0, 1 when a store failed, 2 on a bad
// command line.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
// The header maps WriteProfileString to the win.ini writer.
#undef WriteProfileString
#endif

#include "platform/platform.h"

namespace {

constexpr const char* kSection = "Quorvale";
constexpr const char* kPath = ".\\ini\\PTZ.ini";
constexpr int32_t kDefault = 20046;
constexpr const char* kStartedLine = "settings_probe started";

int Usage() {
    std::fputs("usage: settings_probe write KEY VALUE | settings_probe read KEY...\n", stderr);
    return 2;
}

// So that a failure which sets no error shows as error 0, not an older one.
void ClearSystemError() {
#ifdef _WIN32
    SetLastError(0);
#else
    errno = 0;
#endif
}

// The error the failed profile write left behind, in the system's own terms.
void ReportStoreFailure() {
#ifdef _WIN32
    const DWORD error = GetLastError();
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof text, nullptr);
    text[std::strcspn(text, "\r\n")] = '\0';
    std::fprintf(stderr, "settings_probe: WritePrivateProfileStringA failed: error %lu (%s)\n",
                 static_cast<unsigned long>(error), text);
#else
    const int error = errno;
    std::fprintf(stderr, "settings_probe: the store failed: errno %d (%s)\n", error,
                 std::strerror(error));
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::puts(kStartedLine);
    if (std::fflush(stdout) != 0) return 1;
    if (argc >= 2 && std::strcmp(argv[1], "write") == 0) {
        if (argc != 4) return Usage();
        ClearSystemError();
        if (platform::WriteProfileString(kSection, argv[2], argv[3], kPath)) return 0;
        ReportStoreFailure();
        return 1;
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
