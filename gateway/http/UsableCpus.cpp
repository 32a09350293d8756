/*
 * Works out a CPU count from the process's affinity mask and the cgroup v2 quotas above it.
 * UsableCpus starts from the mask, finds the process's own group, takes the smallest quota between
 * that group and the root of the hierarchy, and lowers the count if the quota is smaller. A quota
 * that cannot be read or parsed counts as none.
 */
#include "gateway/http/UsableCpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace gateway {
namespace {

// The whole text must be a decimal number that fits 64 bits: "", "-1" and "100k" give nullopt.
std::optional<uint64_t> Number(std::string_view text) {
    uint64_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> FileText(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

int AffinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // More CPUs than a cpu_set_t holds: the machine's count will do.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return static_cast<int>(std::thread::hardware_concurrency());
    }
    return CPU_COUNT(&set);
}

// The cgroup v2 path of this process: "0::/PATH" in /proc/self/cgroup.
std::optional<std::string> OwnGroup() {
    std::ifstream file("/proc/self/cgroup");
    for (std::string line; std::getline(file, line);) {
        // "0::/user.slice" gives "/user.slice".
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> ParseCpuMax(std::string_view text) {
    std::istringstream fields{std::string(text)};
    std::string quota;
    std::string period;
    std::string extra;
    // A third field makes the text invalid, just as a missing second one does.
    if (!(fields >> quota >> period) || (fields >> extra) || quota == "max") return std::nullopt;
    const std::optional<uint64_t> us = Number(quota);
    const std::optional<uint64_t> per = Number(period);
    if (!us || !per || *us == 0 || *per == 0) return std::nullopt;
    // "150000 100000" gives 1.5.
    return static_cast<double>(*us) / static_cast<double>(*per);
}

std::optional<double> CgroupCpuQuota(const std::filesystem::path& root, const std::string& group) {
    std::optional<double> tightest;
    // The leading slash has to go: appending an absolute path to root would replace root.
    std::filesystem::path below = std::filesystem::path(group).relative_path();
    for (;;) {
        if (std::optional<std::string> text = FileText(root / below / "cpu.max")) {
            if (std::optional<double> quota = ParseCpuMax(*text)) {
                tightest = std::min(tightest.value_or(*quota), *quota);
            }
        }
        // Tested after reading, so the root's own file counts too: "/a/b" reads a/b, then a, then
        // the root.
        if (below.empty()) return tightest;
        below = below.parent_path();
    }
}

int UsableCpus() {
    int cpus = AffinityCpus();
    if (std::optional<std::string> group = OwnGroup()) {
        if (std::optional<double> quota = CgroupCpuQuota("/sys/fs/cgroup", *group)) {
            // Rounded up, a quota of 1.5 allows 2 CPUs; it can lower the mask's count but not
            // raise it.
            cpus = std::min(cpus, static_cast<int>(std::ceil(*quota)));
        }
    }
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(cpus, 1);
}

}  // namespace gateway
