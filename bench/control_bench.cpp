// The cost of one Control(CMD_LEFT) with a send function that does nothing,
// through the loaded module (as a host calls it) and linked in directly, set
// against a hand-written encoder of the same frame and against the wire time
// of the frame it builds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "driver/PtzDrv.h"
#include "host/LoadedModule.h"

namespace {

// 11 bytes of 10 bits each (start, 8 data, stop) at 9600 bit/s.
constexpr double kWireSeconds = 11.0 * 10.0 / 9600.0;

int32_t PTZ_CALL NoOpSend(void*, int32_t, const uint8_t* frame, int32_t, int32_t) {
    benchmark::DoNotOptimize(frame[ptz::kFrameChecksum]);
    return 0;
}

void MoveLeft(benchmark::State& state, PtzDriver* drv) {
    drv->SetAddress(1, 1, 0);
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(drv->Control(CMD_LEFT, nullptr, 0));
    }
}

void BM_ControlLoadedModule(benchmark::State& state) {
    static host::LoadedModule module(host::ExecutableDir() + host::ModuleFileName());
    if (!module.ok()) {
        state.SkipWithError(module.error().c_str());
        return;
    }
    auto* drv = static_cast<PtzDriver*>(module.FactroyCXDrv(nullptr, 7, NoOpSend, 0));
    if (drv == nullptr) {
        state.SkipWithError("FactroyCXDrv gave no driver");
        return;
    }
    MoveLeft(state, drv);
    drv->Release();
}

// The description as a host asks for it, in the locale the run was started
// in: after the first call, the converted text comes from the cache.
void BM_GetDrvInfoLoadedModule(benchmark::State& state) {
    static host::LoadedModule module(host::ExecutableDir() + host::ModuleFileName());
    if (!module.ok()) {
        state.SkipWithError(module.error().c_str());
        return;
    }
    char text[128];
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(module.GetDrvInfo(text, nullptr, nullptr));
        benchmark::DoNotOptimize(text);
    }
}

void BM_ControlLinkedIn(benchmark::State& state) {
    PtzDriver* drv = ptz::PtzDrv::Create(7, NoOpSend, 0);
    if (drv == nullptr) {
        state.SkipWithError("PtzDrv::Create gave no driver");
        return;
    }
    MoveLeft(state, drv);
    drv->Release();
}

// What a host could write by hand for CMD_LEFT alone: the same frame, the
// same send, no table, no tour, no atomics. The yardstick for our ratio.
struct ReferenceCamera {
    SendDataProc send;
    void* driver;
    int32_t portId;
    uint8_t address;
    uint8_t pan;
    uint8_t tilt;
};

// The checksum comes from the values, not from the bytes read back.
[[gnu::noinline]] int32_t ReferenceLeft(const ReferenceCamera& camera) {
    const auto pan = static_cast<uint8_t>(camera.pan * 63 / 100);
    const auto tilt = static_cast<uint8_t>(camera.tilt * 63 / 100);
    const unsigned sum = camera.address + 0x01 + 0x04 + pan + tilt + 0x44 + 0xFF;
    const uint8_t frame[11] = {
        0xA0,
        camera.address,
        0x01,
        0x00,
        0x04,
        pan,
        tilt,
        0x44,
        0xFF,
        0xAF,
        static_cast<uint8_t>(0xFF - (sum & 0xFF)),
    };
    return camera.send(camera.driver, camera.portId, frame, 11, 100);
}

void BM_ReferenceEncoder(benchmark::State& state) {
    ReferenceCamera camera{NoOpSend, &camera, 1, 1, 78, 78};
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(camera);
        benchmark::DoNotOptimize(ReferenceLeft(camera));
    }
}

// The frame alone, without dispatch or send: the floor under both.
void BM_EncodeFrameOnly(benchmark::State& state) {
    const ptz::FrameTemplate& left = ptz::kFrameTemplates[ptz::CommandRow(CMD_LEFT)];
    uint16_t speed = ptz::kDefaultSpeedWord;
    ptz::ControlFrame frame;
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(speed);
        ptz::EncodeFrameInto(frame, left, 1, speed, 0);
        benchmark::DoNotOptimize(frame);
    }
}

// Medians over repetitions are what docs/performance.md quotes.
BENCHMARK(BM_ControlLoadedModule)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ControlLinkedIn)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_EncodeFrameOnly)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReferenceEncoder)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetDrvInfoLoadedModule)->Repetitions(9)->ReportAggregatesOnly(true);

// The console table, then each median beside the frame's wire time.
class WireRatioReporter : public benchmark::ConsoleReporter {
public:
    WireRatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            // Processor time: on a shared machine wall time also counts the
            // other work that preempts the loop.
            const double seconds =
                run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            medians_.emplace_back(run.run_name.function_name, seconds);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\nMedian processor time beside one frame's wire time, %.3f ms at 9600 bit/s:\n",
            kWireSeconds * 1e3);
        for (const auto& [name, seconds] : medians_) {
            if (!BuildsAFrame(name)) continue;
            std::printf("  %-24s %8.1f ns   wire time / call = %.0f\n", name.c_str(), seconds * 1e9,
                        kWireSeconds / seconds);
        }
        const double reference = MedianOf("BM_ReferenceEncoder");
        if (reference > 0) {
            std::printf("\nMedians against the hand-written reference encoder (%.1f ns):\n",
                        reference * 1e9);
            for (const auto& [name, seconds] : medians_) {
                if (name == "BM_ReferenceEncoder" || !BuildsAFrame(name)) continue;
                std::printf("  %-24s %8.2f x\n", name.c_str(), seconds / reference);
            }
        }
    }

private:
    static bool BuildsAFrame(const std::string& name) {
        return name.find("GetDrvInfo") == std::string::npos;
    }

    double MedianOf(const std::string& name) const {
        for (const auto& [run, seconds] : medians_) {
            if (run == name) return seconds;
        }
        return 0;
    }

    std::vector<std::pair<std::string, double>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    char wire[64];
    std::snprintf(wire, sizeof wire, "%.3f ms (11 bytes x 10 bits at 9600 bit/s)",
                  kWireSeconds * 1e3);
    benchmark::AddCustomContext("frame wire time", wire);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    WireRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
