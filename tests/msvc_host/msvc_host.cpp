// A host built for Microsoft's C++ ABI (clang's *-pc-windows-msvc targets)
// that ends drivers with delete, as such hosts do: position 10 of the table,
// with flags 1, thiscall on x86. No C runtime: kernel32 and the module only.
//
//   msvc_host stack | memory | tour      (exit 0 on success)
#include "quorvale_ptz.h"

// --- The few kernel32 services the host needs ------------------------------

namespace win {

using Handle = void*;
using Dword = unsigned long;
using Bool = int;

struct ProcessMemoryCounters {
    Dword cb;
    Dword pageFaultCount;
    size_t peakWorkingSetSize;
    size_t workingSetSize;
    size_t quotaPeakPagedPoolUsage;
    size_t quotaPagedPoolUsage;
    size_t quotaPeakNonPagedPoolUsage;
    size_t quotaNonPagedPoolUsage;
    size_t pagefileUsage;
    size_t peakPagefileUsage;
};

constexpr Dword kStdOutput = static_cast<Dword>(-11);
constexpr Dword kWaitObject0 = 0;
constexpr Dword kSameAccess = 2;

extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) Handle __stdcall GetStdHandle(Dword which);
__declspec(dllimport) Bool __stdcall WriteFile(Handle file, const void* data, Dword size,
                                               Dword* written, void* overlapped);
__declspec(dllimport) const char* __stdcall GetCommandLineA();
__declspec(dllimport) void __stdcall Sleep(Dword ms);
__declspec(dllimport) Handle __stdcall GetCurrentProcess();
__declspec(dllimport) Bool
    __stdcall K32GetProcessMemoryInfo(Handle process, ProcessMemoryCounters* counters, Dword size);
__declspec(dllimport) Bool
    __stdcall DuplicateHandle(Handle fromProcess, Handle from, Handle toProcess, Handle* to,
                              Dword access, Bool inherit, Dword options);
__declspec(dllimport) Dword __stdcall WaitForSingleObject(Handle handle, Dword ms);
__declspec(dllimport) Bool __stdcall CloseHandle(Handle handle);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);
}

}  // namespace win

namespace {

// --- Output -----------------------------------------------------------------

size_t Length(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

void Print(const char* text) {
    win::Dword written = 0;
    win::WriteFile(win::GetStdHandle(win::kStdOutput), text, static_cast<win::Dword>(Length(text)),
                   &written, nullptr);
}

// intptr_t: no 64-bit division on x86, which would need the C runtime.
void PrintNumber(intptr_t value) {
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\0';
    uintptr_t magnitude =
        value < 0 ? 0 - static_cast<uintptr_t>(value) : static_cast<uintptr_t>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    Print(p);
}

int gFailures = 0;

void Check(bool ok, const char* what) {
    Print(ok ? "ok    " : "FAIL  ");
    Print(what);
    Print("\n");
    if (!ok) ++gFailures;
}

// --- The module, as a host sees it -------------------------------------------

// Such a host's own view of the published class: the same table, with the
// destructor public so that delete compiles. delete through it calls
// position 10 with flags 1.
class HostDriver : public PtzDriver {
public:
    ~HostDriver() override = default;
    HostDriver(const HostDriver&) = delete;
    HostDriver& operator=(const HostDriver&) = delete;
};

FactroyCXDrvProc gCreate = nullptr;

bool LoadModule() {
    void* module = win::LoadLibraryA("Quorvale.dll");
    if (module == nullptr) return false;
    gCreate = reinterpret_cast<FactroyCXDrvProc>(win::GetProcAddress(module, "FactroyCXDrv"));
    return gCreate != nullptr;
}

long gFramesSent = 0;

int32_t PTZ_CALL CountFrame(void*, int32_t, const uint8_t*, int32_t, int32_t) {
    __atomic_add_fetch(&gFramesSent, 1, __ATOMIC_SEQ_CST);
    return 0;
}

long FramesSent() { return __atomic_load_n(&gFramesSent, __ATOMIC_SEQ_CST); }

HostDriver* NewDriver(uint64_t deviceKey) {
    return static_cast<HostDriver*>(gCreate(nullptr, deviceKey, CountFrame, 0));
}

// --- Cases ----------------------------------------------------------------------

using DeletingDestructor = void* (*)(PtzDriver* self, unsigned flags);

DeletingDestructor Position10(PtzDriver* drv) {
    return (*reinterpret_cast<DeletingDestructor* const*>(drv))[9];
}

// Calls position 10 with flags 1 exactly as the compiler's delete does;
// *stackDelta is the stack pointer after the call less the one before.
void* CallPosition10(PtzDriver* drv, long* stackDelta) {
    DeletingDestructor slot = Position10(drv);
#if defined(_M_IX86)
    void* result = nullptr;
    long delta = 0;
    // thiscall: this in ecx, flags on the stack, popped by the callee. The
    // stack is put back by hand, so a callee that does not pop shows here
    // instead of corrupting this frame.
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %[flags]\n\t"
        "movl %[self], %%ecx\n\t"
        "calll *%[slot]\n\t"
        "movl %%esp, %%edx\n\t"
        "subl %%esi, %%edx\n\t"
        "movl %%esi, %%esp"
        : "=a"(result), "=d"(delta)
        : [flags] "r"(1u), [self] "r"(drv), [slot] "r"(slot)
        : "ecx", "esi", "memory", "cc");
    *stackDelta = delta;
    return result;
#else
    // x64: rcx is this, edx the flags; the caller owns the stack, so there
    // is nothing to measure.
    *stackDelta = 0;
    return slot(drv, 1);
#endif
}

#if defined(_M_IX86)
constexpr bool kCalleePops = true;
#else
constexpr bool kCalleePops = false;
#endif

void StackCase() {
    HostDriver* drv = NewDriver(1);
    Check(drv != nullptr, "the module creates a driver");
    if (drv == nullptr) return;
    drv->SetAddress(1, 1, 0);
    long delta = -1;
    void* result = CallPosition10(drv, &delta);
    if (kCalleePops) {
        Print("stack pointer after less before: ");
        PrintNumber(delta);
        Print(" bytes\n");
        Check(delta == 0, "position 10 pops its argument: the stack pointer is as it was");
    }
    Check(result == drv, "position 10 returns the driver's address");
}

size_t CommittedBytes(size_t* workingSet) {
    win::ProcessMemoryCounters counters{};
    counters.cb = sizeof counters;
    win::K32GetProcessMemoryInfo(win::GetCurrentProcess(), &counters, sizeof counters);
    *workingSet = counters.workingSetSize;
    return counters.pagefileUsage;
}

void MemoryCase() {
    constexpr int kCycles = 100000;
    // Warm-up first, so the heap's own growth is not counted.
    for (int i = 0; i < 1000; ++i) delete NewDriver(static_cast<uint64_t>(i));
    size_t workingBefore = 0;
    size_t workingAfter = 0;
    const size_t before = CommittedBytes(&workingBefore);
    bool created = true;
    for (int i = 0; i < kCycles; ++i) {
        HostDriver* drv = NewDriver(static_cast<uint64_t>(i));
        if (drv == nullptr) {
            created = false;
            break;
        }
        delete drv;
    }
    const size_t after = CommittedBytes(&workingAfter);
    Check(created, "100000 drivers created");
    Print("PagefileUsage (commit) before, after 100000 create-and-delete cycles: ");
    PrintNumber(static_cast<intptr_t>(before));
    Print(", ");
    PrintNumber(static_cast<intptr_t>(after));
    Print("\nWorkingSetSize before, after: ");
    PrintNumber(static_cast<intptr_t>(workingBefore));
    Print(", ");
    PrintNumber(static_cast<intptr_t>(workingAfter));
    Print("\n");
    // 100000 drivers left allocated would take several MiB; allow the
    // heap's and the system's own noise.
    const intptr_t growth = static_cast<intptr_t>(after) - static_cast<intptr_t>(before);
    Check(before != 0 && growth < 1024 * 1024, "memory stays flat (under 1 MiB of growth)");
}

void TourCase() {
    HostDriver* drv = NewDriver(3);
    Check(drv != nullptr, "the module creates a driver");
    if (drv == nullptr) return;
    drv->SetAddress(1, 1, 0);
    // Two steps without dwell: the tour thread sends all the time.
    uint8_t tour[] = {2, 5, 0x4E, 0x4E, 0, 6, 0x4E, 0x4E, 0};
    Check(drv->Control(CMD_START_TOUR, tour, sizeof tour) == 0, "the tour starts");
    win::Handle thread = *static_cast<win::Handle*>(drv->GetParam(PARAM_TOUR_THREAD, 0));
    win::Handle watched = nullptr;
    win::DuplicateHandle(win::GetCurrentProcess(), thread, win::GetCurrentProcess(), &watched, 0, 0,
                         win::kSameAccess);
    for (int waited = 0; FramesSent() < 3 && waited < 5000; ++waited) win::Sleep(1);
    Check(FramesSent() >= 3, "the tour sends frames");

    delete drv;
    const long atDelete = FramesSent();
    Check(watched != nullptr && win::WaitForSingleObject(watched, 0) == win::kWaitObject0,
          "the tour thread has ended when delete returns");
    win::Sleep(300);
    Print("frames at delete, 300 ms later: ");
    PrintNumber(atDelete);
    Print(", ");
    PrintNumber(FramesSent());
    Print("\n");
    Check(FramesSent() == atDelete, "no frame after delete");
    if (watched != nullptr) win::CloseHandle(watched);
}

bool Equal(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

// The case is the command line's last word; trailing blanks are allowed.
bool Asked(const char* command, const char* name) {
    char word[16] = {};
    size_t n = Length(command);
    while (n > 0 && command[n - 1] == ' ') --n;
    size_t start = n;
    while (start > 0 && command[start - 1] != ' ' && command[start - 1] != '"') --start;
    if (n - start >= sizeof word) return false;
    for (size_t i = start; i < n; ++i) word[i - start] = command[i];
    return Equal(word, name);
}

}  // namespace

extern "C" void __cdecl HostMain() {
    const char* command = win::GetCommandLineA();
    if (!LoadModule()) {
        Print("FAIL  Quorvale.dll or its FactroyCXDrv not found\n");
        win::ExitProcess(2);
    }
    if (Asked(command, "stack")) {
        StackCase();
    } else if (Asked(command, "memory")) {
        MemoryCase();
    } else if (Asked(command, "tour")) {
        TourCase();
    } else {
        Print("usage: msvc_host stack | memory | tour\n");
        win::ExitProcess(2);
    }
    win::ExitProcess(gFailures == 0 ? 0 : 1);
}
