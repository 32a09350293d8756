#include "gateway/daemon/Notify.h"

#include <systemd/sd-daemon.h>

#include <ctime>
#include <string>

namespace gateway {

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyReloading() {
    // systemd matches the reload to its start by the monotonic clock.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    const std::string message = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros);
    sd_notify(0, message.c_str());
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace gateway
