// The signals that would end ptzd, caught from the start: blocked in every
// thread and read from a descriptor by the main loop, which then stops
// every camera before the process ends (or reloads, for SIGHUP).
#ifndef QUORVALE_GATEWAY_SIGNALS_H
#define QUORVALE_GATEWAY_SIGNALS_H

#include <string>

namespace gateway {

enum class SignalRequest { None, Reload, Stop };

// Catches every signal whose default ends the process, except the faults a
// program raises on itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS, SIGABRT); SIGPIPE is ignored, so a closed socket or pipe is an
// error where it is written. Call before any thread starts, as threads
// inherit the blocked signals. False with error set when it cannot.
bool CatchSignals(std::string& error);

// Readable once a caught signal has come.
int SignalWakeDescriptor();

// What came since the last call, the descriptor emptied: Stop wins over Reload.
// signal: the stopping signal's number.
SignalRequest TakeSignal(int& signal);

// As the log and the docs name a signal: "SIGTERM", "SIGRTMIN+3".
std::string SignalName(int signal);

}  // namespace gateway

#endif
