// The cost of one Control(CMD_LEFT) with a send function that does nothing,
// through the loaded module (as a host calls it) and linked in directly, set
// against the wire time of the frame it builds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "LoadedModule.h"
#include "driver/PtzDrv.h"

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

void BM_ControlLinkedIn(benchmark::State& state) {
    PtzDriver* drv = ptz::PtzDrv::Create(7, NoOpSend, 0);
    if (drv == nullptr) {
        state.SkipWithError("PtzDrv::Create gave no driver");
        return;
    }
    MoveLeft(state, drv);
    drv->Release();
}

// The frame alone, without dispatch or send: the floor under both.
void BM_EncodeFrameOnly(benchmark::State& state) {
    const ptz::CommandSpec& left = *ptz::FindCommand(CMD_LEFT);
    uint16_t speed = ptz::kDefaultSpeedWord;
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(speed);
        benchmark::DoNotOptimize(ptz::EncodeFrame(left, 1, speed, 0));
    }
}

// Medians over repetitions are what docs/performance.md quotes.
BENCHMARK(BM_ControlLoadedModule)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ControlLinkedIn)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_EncodeFrameOnly)->Repetitions(9)->ReportAggregatesOnly(true);

// The console table, then each median beside the frame's wire time.
class WireRatioReporter : public benchmark::ConsoleReporter {
public:
    WireRatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            medians_.emplace_back(run.run_name.function_name, seconds);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nMedians beside one frame's wire time, %.3f ms at 9600 bit/s:\n",
                    kWireSeconds * 1e3);
        for (const auto& [name, seconds] : medians_) {
            std::printf("  %-24s %8.1f ns   wire time / call = %.0f\n", name.c_str(), seconds * 1e9,
                        kWireSeconds / seconds);
        }
    }

private:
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
