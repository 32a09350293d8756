#include "gateway/daemon/Signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace gateway {
namespace {

// Those whose default action ends the process and that another process (or
// the terminal) sends.
constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                           SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};

int gSignals = -1;     // the signalfd of the caught signals
int gStopSignal = 0;   // the first that stops, kept once it came
bool gReload = false;  // a SIGHUP not yet taken

sigset_t Caught() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : kEnding) sigaddset(&set, number);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&set, number);
    return set;
}

}  // namespace

// Blocked in every thread and read from a descriptor: no handler runs, so
// none can be lost to a thread (a sanitizer's, a library's) that would
// not run it, and the main loop reads them as it reads a socket.
bool CatchSignals(std::string& error) {
    const sigset_t caught = Caught();
    if (gSignals < 0) {
        if (pthread_sigmask(SIG_BLOCK, &caught, nullptr) != 0) {
            error = "cannot block the signals ptzd stops on";
            return false;
        }
        gSignals = signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK);
        if (gSignals < 0) {
            error = std::string("cannot read signals from a descriptor: ") + std::strerror(errno);
            return false;
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    return true;
}

int SignalWakeDescriptor() { return gSignals; }

SignalRequest TakeSignal(int& signal) {
    signalfd_siginfo info{};
    while (read(gSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int number = static_cast<int>(info.ssi_signo);
        if (number == SIGHUP) {
            gReload = true;
        } else if (gStopSignal == 0) {
            gStopSignal = number;
        }
    }
    signal = gStopSignal;
    if (signal != 0) return SignalRequest::Stop;
    if (std::exchange(gReload, false)) return SignalRequest::Reload;
    return SignalRequest::None;
}

std::string SignalName(int signal) {
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    }
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

}  // namespace gateway
