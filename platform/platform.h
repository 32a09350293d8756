// What the driver needs of the operating system. platform/win32 calls the
// real Win32 services; platform/posix stands in for them with our own.
// Logic files include only this header, never a system one.
#ifndef QUORVALE_PLATFORM_H
#define QUORVALE_PLATFORM_H

#include <cstdint>

namespace platform {

// --- Module ---------------------------------------------------------------

// Called by the module's entry routine when it is loaded, with the instance
// handle the system gives; platforms that find the handle otherwise ignore it.
void RecordModuleHandle(void* instance);

// The handle the module recorded when it was loaded; never null once loaded.
void* ModuleHandle();

// Loads description string `id` in the calling thread's language, converted
// to its narrow code page, into text (capacity bytes, zero-terminated).
// Returns the number of bytes written before the terminator.
int LoadDescription(unsigned id, char* text, int capacity);

// --- Settings file ----------------------------------------------------------

// Profile-integer read with the semantics of GetPrivateProfileIntA. path is
// spelt the Windows way (".\\ini\\PTZ.ini"), relative to the current folder.
uint32_t ReadProfileInt(const char* section, const char* key, int32_t defaultValue,
                        const char* path);

// Profile-string write with the semantics of WritePrivateProfileStringA:
// replaces or adds one entry, leaves everything else. false when nothing
// could be written (a missing folder included, which is never created).
bool WriteProfileString(const char* section, const char* key, const char* value, const char* path);

// --- Threads, events, locks --------------------------------------------------

enum class WaitResult { Signalled, TimedOut, Failed };

struct Event;  // manual reset, stays set once set
Event* CreateEvent();
void SetEvent(Event* event);
WaitResult WaitEvent(Event* event, uint32_t timeoutMs);
void CloseEvent(Event* event);

struct Thread;
using ThreadProc = uint32_t (*)(void* arg);
// Starts proc(arg) at once on a stack of stackBytes (reserved; pages are
// committed as they are touched), or of the system's minimum if that is
// larger; null when no thread could be created.
Thread* StartThread(ThreadProc proc, void* arg, uint32_t stackBytes);
// Waits for the thread to end; TimedOut when it still runs after timeoutMs.
WaitResult JoinThread(Thread* thread, uint32_t timeoutMs);
// Gives up on a thread that did not end: ends it by force where the platform
// can, otherwise lets it run out on its own while the module stays loaded.
void AbandonThread(Thread* thread);
// Releases the handle of a thread that ended or was abandoned.
void CloseThread(Thread* thread);

// One pointer per thread, null until set, on threads the module did not
// start too. Neither call allocates or calls into the loader, so a thread
// that must not allocate (a tour thread) may use them from its first line.
void* CurrentThreadTag();
void SetCurrentThreadTag(void* tag);

struct Lock;  // never entered twice by one thread
Lock* CreateLock();
void EnterLock(Lock* lock);
void LeaveLock(Lock* lock);
void DestroyLock(Lock* lock);

void SleepMs(uint32_t ms);

}  // namespace platform

#endif  // QUORVALE_PLATFORM_H
