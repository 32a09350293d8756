// The name the Windows settings store shares with other processes: the mutex
// every reader and writer of one file holds. Empty when the path cannot be
// resolved.
#ifndef QUORVALE_PLATFORM_WIN32_SETTINGS_LOCK_H
#define QUORVALE_PLATFORM_WIN32_SETTINGS_LOCK_H

#include <string>

namespace platform::win32 {

std::string SettingsMutexName(const char* path);

}  // namespace platform::win32

#endif
