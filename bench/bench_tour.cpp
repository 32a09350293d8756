// Preset tour timing and scale, measured through the module as a host loads
// it. Prints medians and 99th percentiles next to the goals; asserts nothing.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/ProcessFigures.h"
#include "host/LoadedModule.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds gSlots: main clamps the tour count to 1 to 1,000, and slots run from 0 to count - 1, so
// TimingSend can index by portId without a check.
constexpr int kMaxDrivers = 1000;
// DwellPrecision reads stamps 0 to 4, so this must stay at 5 or more.
constexpr int kKeptStamps = 8;

// Frames are told apart by portId, which is the driver's slot.
struct Slot {
    std::atomic<int> frames{0};
    std::array<std::atomic<int64_t>, kKeptStamps> at{};  // steady ns of the first frames
};
Slot gSlots[kMaxDrivers];

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The stamp is stored before the count, so a thread that sees n + 1 frames in WaitFrames finds
// at[n] filled. Count and index come from a plain load and store, not fetch_add, which holds only
// while one thread at a time sends for a slot. After eight frames the count goes on but the stamps
// stay.
int32_t PTZ_CALL TimingSend(void*, int32_t portId, const uint8_t*, int32_t, int32_t) {
    Slot& slot = gSlots[portId];
    const int n = slot.frames.load(std::memory_order_relaxed);
    if (n < kKeptStamps) slot.at[n].store(NowNs());
    slot.frames.store(n + 1);
    return 0;
}

// Call it only while nothing sends on the slot: a frame arriving between the two steps would be
// counted with its stamp wiped to 0.
void ResetSlot(int index) {
    gSlots[index].frames = 0;
    for (auto& stamp : gSlots[index].at) stamp = 0;
}

// Lets unique_ptr end a driver through its own Release instead of delete, so clearing a vector or
// resetting a pointer is enough.
struct Release {
    void operator()(PtzDriver* drv) const { drv->Release(); }
};
using DriverPtr = std::unique_ptr<PtzDriver, Release>;

// Points at a local of main, set before the first benchmark runs. Each benchmark drops its drivers
// before it returns, so none outlives the module.
host::LoadedModule* gModule = nullptr;

// The slot goes in as the first part of the address and comes back as portId in TimingSend. The
// key differs per slot too.
DriverPtr MakeDriver(int slot) {
    auto* drv = static_cast<PtzDriver*>(
        gModule->FactroyCXDrv(nullptr, 7000 + static_cast<uint64_t>(slot), TimingSend, 0));
    drv->SetAddress(slot, 1, 0);
    return DriverPtr(drv);
}

// The last byte is the dwell. Callers that want just one frame pass 255, the most a byte holds, so
// the next step falls long after their measurement. The result is Control's own; ManyTours counts
// 0 as started.
int32_t StartTour(PtzDriver& drv, uint8_t dwellSeconds) {
    uint8_t list[] = {1, 5, 0x4E, 0x4E, dwellSeconds};
    return drv.Control(161, list, sizeof list);
}

// Polling every 200 us does not blur the figures, since TimingSend takes the times itself. The
// count is tested before the deadline, so frames that have already arrived give true even when
// time is up.
bool WaitFrames(int slot, int n, Clock::duration timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (gSlots[slot].frames.load() < n) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Rounds to the nearest index, where bench::Percentile rounds down: for 100 samples the median
// index is 0.5 * 99 = 49.5, so 50 here and 49 there. No samples give 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    return values[std::min(index, values.size() - 1)];
}

void Report(const char* what, const std::vector<double>& ms, const char* goal) {
    std::printf("%-44s n=%4zu  median %8.3f ms  p99 %8.3f ms  max %8.3f ms  (%s)\n", what,
                ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
                ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), goal);
}

// From code 161 to the first frame, against the fixed 41 ms start delay.
void StartDelay() {
    std::vector<double> errors;
    DriverPtr drv = MakeDriver(0);
    for (int run = 0; run < 100; ++run) {
        // Without the reset, WaitFrames would return at once on the previous run's frame and at[0]
        // would be stale.
        ResetSlot(0);
        const int64_t before = NowNs();
        StartTour(*drv, 255);
        // The error is signed: a frame 42.5 ms after the call gives 1.5, an early one a negative
        // value. A run that times out adds no sample and shows as a smaller n.
        if (WaitFrames(0, 1)) errors.push_back(Ms(gSlots[0].at[0] - before) - 41.0);
        drv->Control(162, nullptr, 0);
    }
    Report("start delay error vs 41 ms", errors, "goal p99 < 2 ms");
}

// Intervals between the steps of one-second dwells, on 50 drivers at once.
void DwellPrecision() {
    constexpr int kDrivers = 50;
    std::vector<DriverPtr> drivers;
    for (int i = 0; i < kDrivers; ++i) {
        ResetSlot(i);
        drivers.push_back(MakeDriver(i));
        StartTour(*drivers.back(), 1);
        std::this_thread::sleep_for(7ms);  // spread the steps over the second
    }
    // Five frames bound four intervals, so 50 drivers give 200 samples. The start delay cancels
    // out because only neighbouring stamps are subtracted.
    for (int i = 0; i < kDrivers; ++i) WaitFrames(i, 5);
    drivers.clear();
    std::vector<double> errors;
    for (int i = 0; i < kDrivers; ++i) {
        for (int k = 1; k < 5; ++k) {
            errors.push_back(Ms(gSlots[i].at[k] - gSlots[i].at[k - 1]) - 1000.0);
        }
    }
    Report("dwell error vs 1000 ms (50 drivers)", errors, "goal p99 < 2 ms");
}

// Code 162 from call to return while the thread waits in a long dwell.
void StopLatency() {
    constexpr int kDrivers = 200;
    std::vector<DriverPtr> drivers;
    for (int i = 0; i < kDrivers; ++i) {
        ResetSlot(i);
        drivers.push_back(MakeDriver(i));
        StartTour(*drivers.back(), 255);
    }
    for (int i = 0; i < kDrivers; ++i) WaitFrames(i, 1);
    // The first frame is counted inside the send function, so the tour's thread still needs a
    // moment to return from it and settle into the dwell.
    std::this_thread::sleep_for(20ms);
    std::vector<double> took;
    for (auto& drv : drivers) {
        const auto before = Clock::now();
        drv->Control(162, nullptr, 0);
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    Report("stop latency in a dwell (incl. 10 ms pause)", took, "goal p99 < 12 ms");
}

// Many tours at once: their idle cost, their memory, and ending them.
void ManyTours(int count, int stopThreads) {
    std::vector<DriverPtr> drivers;
    drivers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        ResetSlot(i);
        drivers.push_back(MakeDriver(i));
    }
    // Taken with the drivers already made, so the later difference shows what the tours add, not
    // what the drivers cost.
    const long long residentBefore = bench::ResidentBytes();
    const long long spaceBefore = bench::AddressSpaceBytes();
    std::vector<bool> started(static_cast<size_t>(count));
    int touring = 0;
    for (int i = 0; i < count; ++i) {
        started[i] = StartTour(*drivers[i], 255) == 0;
        touring += started[i] ? 1 : 0;
    }
    for (int i = 0; i < count; ++i) {
        // Drivers whose start was refused are skipped; each would otherwise hold the run for the
        // full ten-second timeout.
        if (started[i] && !WaitFrames(i, 1)) std::printf("driver %d sent no frame\n", i);
    }
    const long long residentAfter = bench::ResidentBytes();
    const long long spaceAfter = bench::AddressSpaceBytes();

    // Begins after the waits for first frames, which keeps the cost of starting out of the idle
    // figure. 0.03 s of processor time over 3 s of wall time prints as 1%.
    const double cpuBefore = bench::CpuSeconds();
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(3s);
    const double cpu = bench::CpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();

    const auto stopBefore = Clock::now();
    std::vector<std::thread> stoppers;
    stoppers.reserve(static_cast<size_t>(stopThreads));
    for (int t = 0; t < stopThreads; ++t) {
        stoppers.emplace_back([&, t] {
            // Each thread takes every stopThreads-th driver, so no two touch the same pointer:
            // with 16 threads, thread 0 releases 0, 16, up to 992.
            for (int i = t; i < count; i += stopThreads) drivers[i].reset();
        });
    }
    for (auto& thread : stoppers) thread.join();
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopBefore).count();

    // main runs this with 1 and then 16 threads; the start, CPU and memory figures are printed for
    // the first alone.
    if (stopThreads == 1) {
        std::printf("%d tours: %d started\n", count, touring);
        // Turns bytes into KiB per touring driver: 102,400,000 bytes over 1,000 tours is 100 KiB.
        // Zero when none started avoids a division by zero.
        const double perDriver = touring > 0 ? 1.0 / 1024.0 / touring : 0;
        std::printf("%d tours dwelling: CPU %.4f%% of one core (goal < 1%%)\n", count,
                    100.0 * cpu / wall);
        std::printf("%d tours: resident memory %.1f KiB per touring driver\n", count,
                    static_cast<double>(residentAfter - residentBefore) * perDriver);
        std::printf("%d tours: address space %.1f KiB per touring driver (goal <= 256 KiB)\n",
                    count, static_cast<double>(spaceAfter - spaceBefore) * perDriver);
    }
    std::printf("%d tours: Release of all from %2d host thread(s): %.3f s\n", count, stopThreads,
                stopSeconds);
}

}  // namespace

// "bench_tour scale [N]" runs the many tours alone, N of them (1,000 unless
// told; a 32-bit process under Wine runs out of address space before that).
int main(int argc, char** argv) {
    host::LoadedModule module(host::ExecutableDir() + host::ModuleFileName());
    if (!module.ok()) {
        std::fprintf(stderr, "%s\n", module.error().c_str());
        return 1;
    }
    gModule = &module;
    if (argc > 1 && std::strcmp(argv[1], "scale") == 0) {
        // Text that is no number reads as 0 and is clamped to 1; 5000 becomes 1000, the size of
        // gSlots.
        const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : kMaxDrivers;
        ManyTours(static_cast<int>(std::clamp<long>(count, 1, kMaxDrivers)), 1);
        return 0;
    }
    StartDelay();
    DwellPrecision();
    StopLatency();
    ManyTours(kMaxDrivers, 1);
    ManyTours(kMaxDrivers, 16);
    return 0;
}
