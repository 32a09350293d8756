#include <windows.h>
// The header maps WriteProfileString to the win.ini writer; ours is the
// platform one.
#undef WriteProfileString

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/CopyNames.h"
#include "platform/LockWaits.h"
#include "platform/platform.h"
#include "platform/win32/SettingsLock.h"

namespace platform {
namespace win32 {
namespace {

std::string FullPath(const char* path) {
    if (path == nullptr) return {};
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path, MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::string(full, length);
}

// The full path, upper-cased because the file system ignores case, is
// hashed: a mutex name allows no backslash and only MAX_PATH characters.
std::string MutexNameOf(const std::string& full) {
    if (full.empty()) return {};
    const int length = static_cast<int>(full.size());
    const int wideLength = MultiByteToWideChar(CP_ACP, 0, full.data(), length, nullptr, 0);
    if (wideLength <= 0) return {};
    std::vector<wchar_t> wide(static_cast<size_t>(wideLength));
    MultiByteToWideChar(CP_ACP, 0, full.data(), length, wide.data(), wideLength);
    CharUpperBuffW(wide.data(), static_cast<DWORD>(wideLength));

    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (wchar_t unit : wide) hash = (hash ^ static_cast<uint16_t>(unit)) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "Local\\Quorvale.PTZ.ini.%016llx",
                  static_cast<unsigned long long>(hash));
    return name;
}

}  // namespace
}  // namespace win32

namespace {

// Another process may hold the file for a moment (an indexer, a backup, a
// virus scanner; under Wine a process that has just exited).
constexpr DWORD kBusyRetryMs = 250;
constexpr DWORD kBusyPauseMs = 10;

// Threads of this process take turns here, so the bounded wait on the named
// mutex is spent on other processes only.
SRWLOCK gInProcess = SRWLOCK_INIT;
LockWaits gFileLockWaits;  // in the turn of gInProcess

class InProcessTurn {
public:
    InProcessTurn() { AcquireSRWLockExclusive(&gInProcess); }
    ~InProcessTurn() { ReleaseSRWLockExclusive(&gInProcess); }
    InProcessTurn(const InProcessTurn&) = delete;
    InProcessTurn& operator=(const InProcessTurn&) = delete;
};

// The system's profile functions cache a file per process and lose entries
// when two processes write one file at once, so every read and write of ours
// holds a mutex named after the file. Taken in the process's turn, with the
// ticket taken before the call queued for it.
class SettingsFileLock {
public:
    SettingsFileLock(const std::string& full, uint64_t ticket) {
        const std::string name = win32::MutexNameOf(full);
        if (name.empty()) return;
        const uint32_t waitMs = gFileLockWaits.WaitMs(name, ticket);
        if (waitMs == LockWaits::kGiveUp) return;
        mutex_ = CreateMutexA(nullptr, FALSE, name.c_str());
        if (mutex_ == nullptr) return;
        const DWORD waited = WaitForSingleObject(mutex_, waitMs);
        // An abandoned mutex is ours now; its owner died mid-store, and the
        // file it left is whole (the store replaces it in one step).
        held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
        if (held_ || waited == WAIT_TIMEOUT) gFileLockWaits.Waited(name, waitMs, held_);
    }
    ~SettingsFileLock() {
        if (held_) ReleaseMutex(mutex_);
        if (mutex_ != nullptr) CloseHandle(mutex_);
    }
    SettingsFileLock(const SettingsFileLock&) = delete;
    SettingsFileLock& operator=(const SettingsFileLock&) = delete;
    bool held() const { return held_; }

private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};

bool IsBusy(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// Runs attempt until it succeeds, fails for a reason other than a busy file,
// or the file stayed busy for kBusyRetryMs.
template <class Attempt>
bool RetryWhileBusy(Attempt attempt) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (attempt()) return true;
        if (!IsBusy(GetLastError()) || GetTickCount64() - start >= kBusyRetryMs) return false;
        Sleep(kBusyPauseMs);
    }
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (ok()) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// The folder of the full path, with its separator, and the file's name.
bool SplitPath(const std::string& full, std::string& folder, std::string& name) {
    const size_t slash = full.find_last_of("\\/");
    if (slash == std::string::npos || slash + 1 == full.size()) return false;
    folder = full.substr(0, slash + 1);
    name = full.substr(slash + 1);
    return true;
}

// Copies a killed store left: no other store runs while we hold the lock,
// so every copy beside the file is one. Anything else of any name stays.
void RemoveLeftCopies(const std::string& folder, const std::string& name) {
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((folder + "." + name + ".*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            IsCopyNameOf(found.cFileName, name)) {
            DeleteFileA((folder + found.cFileName).c_str());
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

// A new file under a name no one else has: nothing that occupies one name
// (a folder, a file held open) stops the store.
HANDLE CreateCopy(const std::string& folder, const std::string& name, std::string& copy) {
    const uint64_t seed = uint64_t{GetCurrentProcessId()} << 32 ^ GetTickCount64();
    for (int attempt = 0; attempt < 8; ++attempt) {
        copy = folder + CopyNameOf(name, NextCopyNumber(seed));
        HANDLE file = CreateFileA(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE ||
            (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
             error != ERROR_ACCESS_DENIED)) {
            if (file == INVALID_HANDLE_VALUE) copy.clear();  // not ours to delete
            return file;
        }
    }
    copy.clear();
    return INVALID_HANDLE_VALUE;
}

// The file's bytes (none when there is no file) into a copy of a fresh
// name, whose path lands in copyPath.
bool CopyBeside(const char* path, const std::string& folder, const std::string& name,
                std::string& copyPath) {
    std::vector<char> bytes;
    {
        HANDLE opened = INVALID_HANDLE_VALUE;
        RetryWhileBusy([&] {
            opened = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            return opened != INVALID_HANDLE_VALUE;
        });
        const DWORD error = GetLastError();
        Handle file(opened);
        if (!file.ok() && error != ERROR_FILE_NOT_FOUND) return false;
        LARGE_INTEGER size{};
        if (file.ok() && (!GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7FFFFFFF))
            return false;
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        if (!bytes.empty() &&
            (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
             got != bytes.size())) {
            return false;
        }
    }
    Handle copy(CreateCopy(folder, name, copyPath));
    DWORD put = 0;
    return copy.ok() &&
           (bytes.empty() ||
            (WriteFile(copy.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
             put == bytes.size()));
}

bool FlushToDisk(const char* path) {
    Handle file(CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.ok() && FlushFileBuffers(file.get()) != FALSE;
}

// The platform's own writer changes a copy beside the file, which then
// replaces the file in one step: a store killed at any instant leaves the old
// file or the new one, never a truncated one. path is the full path, so the
// copy lands beside the file the lock is named after.
bool StoreEntry(const char* path, const char* section, const char* key, const char* value) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;  // the platform's writer refuses these too
    }
    std::string folder, name, temp;
    if (!SplitPath(path, folder, name)) return false;
    RemoveLeftCopies(folder, name);
    bool stored = CopyBeside(path, folder, name, temp) &&
                  WritePrivateProfileStringA(section, key, value, temp.c_str()) != FALSE &&
                  FlushToDisk(temp.c_str());
    stored = stored && RetryWhileBusy([&] {
                 return MoveFileExA(temp.c_str(), path,
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
             });
    if (!stored && !temp.empty()) DeleteFileA(temp.c_str());
    return stored;
}

}  // namespace

namespace win32 {

std::string SettingsMutexName(const char* path) { return MutexNameOf(FullPath(path)); }

}  // namespace win32

uint32_t ReadProfileInt(const char* section, const char* key, int32_t defaultValue,
                        const char* path) {
    try {
        const uint64_t ticket = gFileLockWaits.Ticket();
        InProcessTurn turn;
        // A read that waited in vain goes ahead: the file it finds is whole.
        SettingsFileLock lock(win32::FullPath(path), ticket);
        return GetPrivateProfileIntA(section, key, defaultValue, path);
    } catch (const std::bad_alloc&) {
        // Out of memory reads as a missing file, never as an exception.
        return static_cast<uint32_t>(defaultValue);
    }
}

bool WriteProfileString(const char* section, const char* key, const char* value, const char* path) {
    if (section == nullptr || key == nullptr || value == nullptr || path == nullptr) return false;
    try {
        const uint64_t ticket = gFileLockWaits.Ticket();
        InProcessTurn turn;
        // Resolved once: a change of the current folder meanwhile cannot part
        // the lock from the file it guards.
        const std::string full = win32::FullPath(path);
        SettingsFileLock lock(full, ticket);
        // Never unguarded: another writer would overwrite this store or lose its own.
        if (!lock.held()) return false;
        return StoreEntry(full.c_str(), section, key, value);
    } catch (const std::bad_alloc&) {
        return false;  // nothing stored; the old file stays whole
    }
}

}  // namespace platform
