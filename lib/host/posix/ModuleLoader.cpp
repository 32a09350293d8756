/*
 * Loads modules through dlopen and finds the program's own folder through /proc, so it relies on
 * Linux.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "host/LoadedModule.h"
#include "host/ModuleLoader.h"

namespace host {

namespace loader {

void* Open(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved symbol fail here, with a message, rather than at its first
    // call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "cannot load " + path;
    }
    return handle;
}

void* Symbol(void* handle, const char* name) { return dlsym(handle, name); }

void Close(void* handle) { dlclose(handle); }

}  // namespace loader

std::string ExecutableDir() {
    char path[PATH_MAX];
    // readlink writes no terminating null, so the string below is built from the length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "./";
    std::string dir(path, static_cast<size_t>(length));
    // Keeps the slash: "/opt/q/tool" gives "/opt/q/".
    return dir.substr(0, dir.rfind('/') + 1);
}

const char* ModuleFileName() { return "Quorvale.so"; }

}  // namespace host
