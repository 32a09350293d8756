/*
 * Loads modules through the Win32 loader and derives the program's folder from its file name.
 */
#include <windows.h>

#include "host/LoadedModule.h"
#include "host/ModuleLoader.h"

namespace host {

namespace loader {

void* Open(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    }
    return reinterpret_cast<void*>(module);
}

void* Symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void Close(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace loader

std::string ExecutableDir() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, length);
    // Cuts after the last separator of either kind: "C:\q\tool.exe" gives "C:\q\". With no
    // separator, as when the call failed and length is 0, npos + 1 wraps to 0 and the result is
    // empty.
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

const char* ModuleFileName() { return "Quorvale.dll"; }

}  // namespace host
