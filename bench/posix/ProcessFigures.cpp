/*
 * Answers the benchmarks' questions from getrusage for processor time and from /proc/self/statm
 * for memory, converting its page counts to bytes.
 */
#include "bench/ProcessFigures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace bench {
namespace {

// /proc/self/statm: total program size, then resident, in pages.
long long StatmField(int index) {
    std::ifstream statm("/proc/self/statm");
    long long value = 0;
    // Reads and overwrites value until the wanted field is the last one read: index 1 takes two
    // numbers.
    for (int i = 0; i <= index; ++i) statm >> value;
    return value * sysconf(_SC_PAGESIZE);
}

}  // namespace

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long long ResidentBytes() { return StatmField(1); }

long long AddressSpaceBytes() { return StatmField(0); }

}  // namespace bench
