// The Windows loader's entry routine. Loading never fails on the module's own
// account, and unloading releases nothing.
#include <windows.h>

#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) platform::RecordModuleHandle(instance);
    return TRUE;
}
