#include <windows.h>
// The header maps WriteProfileString to the win.ini writer; ours is the
// platform one.
#undef WriteProfileString

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

// Long enough for any sane holder, short enough that a hung process cannot
// stall a host thread for good: past it the module goes ahead unguarded.
constexpr DWORD kFileLockWaitMs = 5000;

// The system's profile functions cache a file per process and lose entries
// when two processes write one file at once, so every read and write of ours
// holds a mutex named after the file. Its full path, upper-cased because the
// file system ignores case, is hashed: a mutex name allows no backslash and
// only MAX_PATH characters.
class SettingsFileLock {
public:
    explicit SettingsFileLock(const char* path) : mutex_(OpenFor(path)) {
        if (mutex_ == nullptr) return;
        const DWORD waited = WaitForSingleObject(mutex_, kFileLockWaitMs);
        // An abandoned mutex is ours now; its owner died mid-write.
        held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~SettingsFileLock() {
        if (held_) ReleaseMutex(mutex_);
        if (mutex_ != nullptr) CloseHandle(mutex_);
    }
    SettingsFileLock(const SettingsFileLock&) = delete;
    SettingsFileLock& operator=(const SettingsFileLock&) = delete;

private:
    static HANDLE OpenFor(const char* path) {
        char full[MAX_PATH];
        const DWORD length = GetFullPathNameA(path, MAX_PATH, full, nullptr);
        if (length == 0 || length >= MAX_PATH) return nullptr;
        const int wideLength =
            MultiByteToWideChar(CP_ACP, 0, full, static_cast<int>(length), nullptr, 0);
        if (wideLength <= 0) return nullptr;
        std::vector<wchar_t> wide(static_cast<size_t>(wideLength));
        MultiByteToWideChar(CP_ACP, 0, full, static_cast<int>(length), wide.data(), wideLength);
        CharUpperBuffW(wide.data(), static_cast<DWORD>(wideLength));

        uint64_t hash = 14695981039346656037ull;  // FNV-1a
        for (wchar_t unit : wide) {
            hash = (hash ^ static_cast<uint16_t>(unit)) * 1099511628211ull;
        }
        char name[64];
        std::snprintf(name, sizeof name, "Local\\Quorvale.PTZ.ini.%016llx",
                      static_cast<unsigned long long>(hash));
        return CreateMutexA(nullptr, FALSE, name);
    }

    HANDLE mutex_;
    bool held_ = false;
};

}  // namespace

uint32_t ReadProfileInt(const char* section, const char* key, int32_t defaultValue,
                        const char* path) {
    SettingsFileLock lock(path);
    return GetPrivateProfileIntA(section, key, defaultValue, path);
}

bool WriteProfileString(const char* section, const char* key, const char* value, const char* path) {
    SettingsFileLock lock(path);
    return WritePrivateProfileStringA(section, key, value, path) != FALSE;
}

}  // namespace platform
