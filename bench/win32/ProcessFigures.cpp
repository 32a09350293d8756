/*
 * Measures the calling process through Win32: CPU time used, working set, and address space in
 * use, each queried afresh on every call.
 */
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include "bench/ProcessFigures.h"

namespace bench {

double CpuSeconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](FILETIME t) {
        // Joins the two 32-bit halves: high 1, low 0 is 4294967296 ticks, about 429.5 seconds.
        const auto ticks =
            (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        return static_cast<double>(ticks) / 1e7;  // 100 ns ticks
    };
    // Sums over all threads, so it can outrun wall time.
    return seconds(kernel) + seconds(user);
}

long long ResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long long>(counters.WorkingSetSize);
}

long long AddressSpaceBytes() {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    long long used = 0;
    auto* at = static_cast<char*>(system.lpMinimumApplicationAddress);
    MEMORY_BASIC_INFORMATION region{};
    while (at < system.lpMaximumApplicationAddress &&
           VirtualQuery(at, &region, sizeof region) == sizeof region) {
        // Reserved regions count as well as committed ones, so this can far exceed ResidentBytes.
        if (region.State != MEM_FREE) used += static_cast<long long>(region.RegionSize);
        at = static_cast<char*>(region.BaseAddress) + region.RegionSize;
    }
    return used;
}

}  // namespace bench
