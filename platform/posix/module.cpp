#include <dlfcn.h>

#include "platform/platform.h"

namespace platform {
namespace {

// The module's load address stands for the instance handle Windows gives.
void* FindOwnHandle() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&FindOwnHandle), &info) == 0) return nullptr;
    return info.dli_fbase;
}

void* const gModuleHandle = FindOwnHandle();

}  // namespace

// No entry routine calls this on POSIX: the load address is found above.
void RecordModuleHandle(void*) {}

void* ModuleHandle() { return gModuleHandle; }

// Code of ours may still run on a thread that was given up on: keep the module
// mapped for the rest of the process, whatever the host unloads.
void PinModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&FindOwnHandle), &info) == 0 || info.dli_fname == nullptr) {
        return;
    }
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace platform
