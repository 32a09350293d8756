// The settings file as a host with many cameras meets it: creating a driver
// for each camera of a large file, one code 160 (a store) on it, and
// configuring cameras one after another (create, then store). Prints
// medians; with --against PROGRAM it runs the same workloads through another
// build (the win64 DLL under Wine) and prints our figures as ratios to its.
//   settings_bench [--quick] [--against "wine path/settings_bench.exe"]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/Stats.h"
#include "host/LoadedModule.h"

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

host::LoadedModule* gModule = nullptr;
constexpr uint64_t kFirstKey = 1000000000000ull;

int32_t PTZ_CALL IgnoreSend(void*, int32_t, const uint8_t*, int32_t, int32_t) { return 0; }

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void WriteCameraFile(size_t cameras) {
    std::string text = "[Quorvale]\r\n";
    for (size_t key = 0; key < cameras; ++key) {
        text += std::to_string(kFirstKey + key) + "=" + std::to_string(key % 65536) + "\r\n";
    }
    std::ofstream("ini/PTZ.ini", std::ios::binary | std::ios::trunc) << text;
    // A host meets a file written long before; one written this instant is
    // checked again for a few milliseconds (time stamps move in ticks).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

PtzDriver* Create(uint64_t key) {
    void* out = nullptr;
    return static_cast<PtzDriver*>(gModule->FactroyCXDrv(&out, key, IgnoreSend, 0));
}

void SetSpeed(PtzDriver* drv, int i) {
    uint8_t speed[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    drv->Control(CMD_SET_SPEED, speed, 2);
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds to create (and release) one driver for every camera.
double CreateAll(size_t cameras) {
    const auto start = Clock::now();
    for (size_t key = 0; key < cameras; ++key) {
        PtzDriver* drv = Create(kFirstKey + key);
        if (drv == nullptr ||
            *static_cast<uint16_t*>(drv->GetParam(PARAM_SPEED, 0)) != key % 65536) {
            std::fprintf(stderr, "camera %zu read wrongly\n", key);
            std::exit(1);
        }
        drv->Release();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

#ifndef _WIN32
// What the disk alone asks for a crash-safe replace of the same bytes: write a
// temp file, flush it, rename it over, flush the folder. No parsing at all.
double DurableReplaceMs() {
    std::ifstream in("ini/PTZ.ini", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto start = Clock::now();
    const int folder = open("ini", O_RDONLY | O_DIRECTORY);
    const int temp = open("ini/.floor.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const bool ok = write(temp, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    fsync(temp) == 0 && rename("ini/.floor.tmp", "ini/floor.ini") == 0 &&
                    fsync(folder) == 0;
    close(temp);
    close(folder);
    if (!ok) std::exit(1);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
#endif

// Configuring cameras of a file of `cameras` one after another: create the
// driver, set its speed, release it. Each creation follows a store. A
// sample of the cameras when there are many: each step costs one store.
void Configure(size_t cameras, size_t sample, std::map<std::string, double>& results) {
    std::vector<double> creations, steps;
    creations.reserve(sample);
    steps.reserve(sample);
    const size_t stride = cameras / sample;
    for (size_t i = 0; i < sample; ++i) {
        const auto start = Clock::now();
        PtzDriver* drv = Create(kFirstKey + i * stride);
        creations.push_back(MsSince(start) * 1000);
        SetSpeed(drv, static_cast<int>(i));
        drv->Release();
        steps.push_back(MsSince(start));
    }
    const std::string n = std::to_string(cameras);
    results["configure_" + n + "_create_us"] = Median(creations);
    results["configure_" + n + "_step_ms"] = Median(steps);
    results["configure_" + n + "_total_s"] = Median(steps) * static_cast<double>(cameras) / 1000;
}

// One store on a file of `cameras`, and the disk's own floor for the same
// bytes, taken in turns so that both meet the same load.
void Store(size_t cameras, int rounds, std::map<std::string, double>& results) {
    PtzDriver* drv = Create(kFirstKey + cameras / 2);
    std::vector<double> stores, floor;
    stores.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        SetSpeed(drv, i);
        stores.push_back(MsSince(start));
#ifndef _WIN32
        floor.push_back(DurableReplaceMs());
#endif
    }
    drv->Release();
    const std::string n = std::to_string(cameras);
    results["store_" + n + "_ms"] = Median(stores);
    results["store_" + n + "_p99_ms"] = bench::Percentile(stores, 0.99);
    if (!floor.empty()) results["floor_" + n + "_ms"] = Median(floor);
}

std::map<std::string, double> Run(bool quick) {
    std::map<std::string, double> results;
    const int rounds = quick ? 3 : 7;
    for (size_t cameras : {size_t{1000}, size_t{10000}}) {
        WriteCameraFile(cameras);
        std::vector<double> samples;
        samples.reserve(rounds);
        for (int round = 0; round < rounds; ++round) samples.push_back(CreateAll(cameras));
        results["create_" + std::to_string(cameras) + "_ms"] = Median(samples);
    }
    // Each store rewrites the file and flushes it.
    const int storeRounds = quick ? 30 : 200;
    Store(10000, storeRounds, results);
    const size_t sample = quick ? 50 : 300;
    Configure(1000, std::min<size_t>(1000, sample), results);
    Configure(10000, sample, results);
    for (size_t cameras : {size_t{50000}, size_t{100000}}) {
        WriteCameraFile(cameras);
        CreateAll(1);  // the host has read the file once
        Configure(cameras, sample / 3, results);
    }
    Store(100000, storeRounds / 4, results);
    return results;
}

std::map<std::string, double> RunOther(const std::string& command) {
    std::map<std::string, double> results;
    FILE* pipe = popen((command + " --quick --machine").c_str(), "r");
    if (pipe == nullptr) return results;
    // Lines of "name value", as --machine prints them.
    char line[160];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char* end = nullptr;
        char* space = std::strchr(line, ' ');
        if (space == nullptr) continue;
        const double value = std::strtod(space + 1, &end);
        if (end != space + 1) results[std::string(line, space)] = value;
    }
    pclose(pipe);
    return results;
}

double Get(const std::map<std::string, double>& r, const std::string& name) {
    const auto found = r.find(name);
    return found == r.end() ? 0 : found->second;
}

void Print(const char* who, const std::map<std::string, double>& r) {
    std::printf("%s\n", who);
    std::printf("  create 1,000 drivers (1,000-camera file):   %9.2f ms  (%.2f us each)\n",
                Get(r, "create_1000_ms"), Get(r, "create_1000_ms"));
    std::printf("  create 10,000 drivers (10,000-camera file): %9.2f ms  (%.2f us each)\n",
                Get(r, "create_10000_ms"), Get(r, "create_10000_ms") / 10);
    std::printf("  growth 1,000 -> 10,000 per driver:          %9.2fx  (1.00 = linear)\n",
                Get(r, "create_10000_ms") / Get(r, "create_1000_ms") / 10);
    for (const char* n : {"10000", "100000"}) {
        const std::string s = n;
        std::printf("  one store, %6s-camera file:   %9.3f ms median, %.3f ms p99", n,
                    Get(r, "store_" + s + "_ms"), Get(r, "store_" + s + "_p99_ms"));
        const double floor = Get(r, "floor_" + s + "_ms");
        if (floor > 0) {
            std::printf("; the disk alone %.3f ms; ratio %.2f", floor,
                        Get(r, "store_" + s + "_ms") / floor);
        }
        std::printf("\n");
    }
    std::printf("  configure N cameras (create, set speed, release; median of a sample):\n");
    for (const char* n : {"1000", "10000", "50000", "100000"}) {
        const std::string s = n;
        std::printf(
            "    N = %6s: creation after a store %9.2f us, one camera %7.3f ms,"
            " all N %8.1f s\n",
            n, Get(r, "configure_" + s + "_create_us"), Get(r, "configure_" + s + "_step_ms"),
            Get(r, "configure_" + s + "_total_s"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, machine = false;
    std::string against;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") quick = true;
        if (arg == "--machine") machine = true;
        if (arg == "--against" && i + 1 < argc) against = argv[++i];
    }
    host::LoadedModule module(host::ExecutableDir() + host::ModuleFileName());
    if (!module.ok()) {
        std::fprintf(stderr, "%s\n", module.error().c_str());
        return 1;
    }
    gModule = &module;

    const fs::path previous = fs::current_path();
    const fs::path work = fs::temp_directory_path() / "ptz-settings-bench";
    fs::remove_all(work);
    fs::create_directories(work / "ini");
    fs::current_path(work);
    const auto ours = Run(quick);
    fs::current_path(previous);
    fs::remove_all(work);

    if (machine) {
        for (const auto& [name, value] : ours) std::printf("%s %.6f\n", name.c_str(), value);
        return 0;
    }
    Print("this build", ours);
    std::printf("  (the disk alone: write, flush, rename, flush the folder, same bytes)\n");
    if (against.empty()) return 0;
    const auto theirs = RunOther(against);
    if (theirs.empty()) {
        std::fprintf(stderr, "no figures from: %s\n", against.c_str());
        return 1;
    }
    Print("against", theirs);
    std::printf("ratios, this build / against (below 1 = faster)\n");
    for (const auto& [name, value] : ours) {
        if (Get(theirs, name) > 0)
            std::printf("  %-28s %8.4f\n", name.c_str(), value / theirs.at(name));
    }
    return 0;
}
