// The settings file as a host with many cameras meets it: creating a driver
// for each camera of a large file, and one code 160 (a store) on it. Prints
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

#include "LoadedModule.h"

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
double floorMs = 0;  // not measured where it stays 0

int32_t PTZ_CALL IgnoreSend(void*, int32_t, const uint8_t*, int32_t, int32_t) { return 0; }

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double Percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

void WriteCameraFile(size_t cameras) {
    std::string text = "[Quorvale]\r\n";
    for (size_t key = 0; key < cameras; ++key) {
        text += std::to_string(1000000000000ull + key) + "=" + std::to_string(key % 65536) + "\r\n";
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

// Milliseconds to create (and release) one driver for every camera.
double CreateAll(size_t cameras) {
    const auto start = Clock::now();
    for (size_t key = 0; key < cameras; ++key) {
        PtzDriver* drv = Create(1000000000000ull + key);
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
    // The file is 10,000 cameras now; each store rewrites it and flushes it.
    PtzDriver* drv = Create(1000000000000ull + 5000);
    const int storeRounds = quick ? 50 : 300;
    std::vector<double> stores;
    stores.reserve(storeRounds);
    for (int i = 0; i < storeRounds; ++i) {
        uint8_t speed[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        const auto start = Clock::now();
        drv->Control(CMD_SET_SPEED, speed, 2);
        stores.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    drv->Release();
    results["store_10000_ms"] = Median(stores);
    results["store_10000_p99_ms"] = Percentile(stores, 0.99);
#ifndef _WIN32
    std::vector<double> floor;
    floor.reserve(storeRounds);
    for (int i = 0; i < storeRounds; ++i) floor.push_back(DurableReplaceMs());
    floorMs = Median(floor);
#endif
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

void Print(const char* who, const std::map<std::string, double>& r) {
    std::printf("%s\n", who);
    std::printf("  create 1,000 drivers (1,000-camera file):   %9.2f ms  (%.2f us each)\n",
                r.at("create_1000_ms"), r.at("create_1000_ms"));
    std::printf("  create 10,000 drivers (10,000-camera file): %9.2f ms  (%.2f us each)\n",
                r.at("create_10000_ms"), r.at("create_10000_ms") / 10);
    std::printf("  growth 1,000 -> 10,000 per driver:          %9.2fx  (1.00 = linear)\n",
                r.at("create_10000_ms") / r.at("create_1000_ms") / 10);
    std::printf("  one store on the 10,000-camera file:        %9.3f ms  median, %.3f ms p99\n",
                r.at("store_10000_ms"), r.at("store_10000_p99_ms"));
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
    if (floorMs > 0) {
        std::printf("  the disk alone (write, flush, rename, flush folder): %.3f ms median\n",
                    floorMs);
    }
    if (against.empty()) return 0;
    const auto theirs = RunOther(against);
    if (theirs.size() != ours.size()) {
        std::fprintf(stderr, "no figures from: %s\n", against.c_str());
        return 1;
    }
    Print("against", theirs);
    std::printf("ratios, this build / against (below 1 = faster)\n");
    for (const auto& [name, value] : ours)
        std::printf("  %-22s %8.4f\n", name.c_str(), value / theirs.at(name));
    return 0;
}
