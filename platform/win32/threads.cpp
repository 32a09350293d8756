#include <windows.h>
// The header maps CreateEvent to CreateEventA; ours is the platform one.
#undef CreateEvent

#include <atomic>
#include <new>

#include "platform/platform.h"
#include "platform/test_hooks.h"

// Event, Thread and Lock stay incomplete: their pointers are the system's own
// handles, so the thread handle a host reads through GetParam is a real one.
namespace platform {
namespace {

HANDLE HandleOf(Event* event) { return reinterpret_cast<HANDLE>(event); }
HANDLE HandleOf(Thread* thread) { return reinterpret_cast<HANDLE>(thread); }
CRITICAL_SECTION* SectionOf(Lock* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock); }

WaitResult ResultOf(DWORD waited) {
    if (waited == WAIT_OBJECT_0) return WaitResult::Signalled;
    if (waited == WAIT_TIMEOUT) return WaitResult::TimedOut;
    return WaitResult::Failed;
}

// ThreadProc is cdecl, the system calls stdcall on x86: start through here.
struct ThreadStart {
    ThreadProc proc;
    void* arg;
};

DWORD WINAPI Trampoline(LPVOID param) {
    const ThreadStart start = *static_cast<ThreadStart*>(param);
    delete static_cast<ThreadStart*>(param);
    return start.proc(start.arg);
}

}  // namespace

Event* CreateEvent() {
    return reinterpret_cast<Event*>(CreateEventA(nullptr, TRUE, FALSE, nullptr));
}

void SetEvent(Event* event) { ::SetEvent(HandleOf(event)); }

WaitResult WaitEvent(Event* event, uint32_t timeoutMs) {
    if (event == nullptr) return WaitResult::Failed;
    return ResultOf(WaitForSingleObject(HandleOf(event), timeoutMs));
}

void CloseEvent(Event* event) {
    if (event != nullptr) CloseHandle(HandleOf(event));
}

Thread* StartThread(ThreadProc proc, void* arg, uint32_t stackBytes) {
    if (ThreadStartFails()) return nullptr;
    auto* start = new (std::nothrow) ThreadStart{proc, arg};
    if (start == nullptr) return nullptr;
    // Without the flag the size would be the committed part, and the
    // reservation the host executable's default (1 or 2 MiB).
    HANDLE thread = CreateThread(nullptr, stackBytes, Trampoline, start,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        delete start;
        return nullptr;
    }
    return reinterpret_cast<Thread*>(thread);
}

WaitResult JoinThread(Thread* thread, uint32_t timeoutMs) {
    if (thread == nullptr) return WaitResult::Failed;
    HANDLE handle = HandleOf(thread);
    return ResultOf(WaitForMultipleObjects(1, &handle, FALSE, timeoutMs));
}

void AbandonThread(Thread* thread) {
    if (thread != nullptr) TerminateThread(HandleOf(thread), 0xFFFFFFFF);
}

void CloseThread(Thread* thread) {
    if (thread != nullptr) CloseHandle(HandleOf(thread));
}

namespace {

// A system slot, not thread_local: MinGW's thread_local is emulated and
// allocates on each thread's first touch. Taken while the module loads,
// given back when it unloads.
class ThreadTagSlot {
public:
    ThreadTagSlot() : index_(TlsAlloc()) {}
    ~ThreadTagSlot() {
        if (index_ != TLS_OUT_OF_INDEXES) TlsFree(index_);
    }
    ThreadTagSlot(const ThreadTagSlot&) = delete;
    ThreadTagSlot& operator=(const ThreadTagSlot&) = delete;

    void* Get() const {
        if (index_ == TLS_OUT_OF_INDEXES) return nullptr;
        // TlsGetValue clears the last error; the host's stays as it was.
        const DWORD lastError = GetLastError();
        void* tag = TlsGetValue(index_);
        SetLastError(lastError);
        return tag;
    }
    void Set(void* tag) const {
        if (index_ != TLS_OUT_OF_INDEXES) TlsSetValue(index_, tag);
    }

private:
    DWORD index_;
};

const ThreadTagSlot gThreadTag;

}  // namespace

void* CurrentThreadTag() { return gThreadTag.Get(); }
void SetCurrentThreadTag(void* tag) { gThreadTag.Set(tag); }

Lock* CreateLock() {
    auto* section = new (std::nothrow) CRITICAL_SECTION;
    if (section == nullptr) return nullptr;
    InitializeCriticalSection(section);
    return reinterpret_cast<Lock*>(section);
}

void EnterLock(Lock* lock) { EnterCriticalSection(SectionOf(lock)); }
void LeaveLock(Lock* lock) { LeaveCriticalSection(SectionOf(lock)); }

void DestroyLock(Lock* lock) {
    if (lock == nullptr) return;
    DeleteCriticalSection(SectionOf(lock));
    delete SectionOf(lock);
}

void SleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace platform
