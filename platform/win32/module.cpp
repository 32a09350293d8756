#include <windows.h>

#include "platform/platform.h"

namespace platform {
namespace {

// Written once by the loader's attach call, before any export can run.
HINSTANCE gModuleHandle = nullptr;

}  // namespace

void RecordModuleHandle(void* instance) { gModuleHandle = static_cast<HINSTANCE>(instance); }

void* ModuleHandle() { return gModuleHandle; }

int LoadDescription(unsigned id, char* text, int capacity) {
    if (text == nullptr || capacity <= 0) return 0;
    // The resource loader picks the thread's UI language and converts the
    // text to the ANSI code page.
    return LoadStringA(gModuleHandle, id, text, capacity);
}

}  // namespace platform
