#include "gateway/daemon/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace gateway {
namespace {

std::atomic<int> gStopSignal{0};
std::atomic<bool> gReload{false};
int gWake[2] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "set from a signal handler");

extern "C" void OnSignal(int number) {
    const int saved = errno;
    if (number == SIGHUP) {
        gReload.store(true);
    } else {
        int none = 0;
        gStopSignal.compare_exchange_strong(none, number);
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(gWake[1], &byte, 1);
    errno = saved;
}

// Those whose default action ends the process and that another process (or
// the terminal) sends.
constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                           SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};

}  // namespace

bool CatchSignals(std::string& error) {
    if (gWake[0] < 0 && pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot make the signal pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kEnding) sigaction(number, &action, nullptr);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaction(number, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    return true;
}

int SignalWakeDescriptor() { return gWake[0]; }

SignalRequest TakeSignal(int& signal) {
    char bytes[64];
    while (read(gWake[0], bytes, sizeof bytes) > 0) {
    }
    signal = gStopSignal.load();
    if (signal != 0) return SignalRequest::Stop;
    if (gReload.exchange(false)) return SignalRequest::Reload;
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
