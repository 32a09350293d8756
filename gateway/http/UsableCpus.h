// How many CPUs ptzd may keep busy: those of its affinity mask (taskset,
// systemd's CPUAffinity=, a container's cpuset), fewer where a cgroup CPU
// quota allows less time than that.
#ifndef QUORVALE_GATEWAY_USABLE_CPUS_H
#define QUORVALE_GATEWAY_USABLE_CPUS_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// A cgroup v2 cpu.max ("QUOTA PERIOD" in microseconds, or "max PERIOD"):
// the CPUs' worth of time it allows; nullopt for no quota or for text that
// is not one.
std::optional<double> ParseCpuMax(std::string_view text);

// The tightest quota of the cgroup `group` (its path as /proc/self/cgroup
// names it) and of the groups above it, in the hierarchy mounted at `root`.
std::optional<double> CgroupCpuQuota(const std::filesystem::path& root, const std::string& group);

// The CPUs this process may use, rounded up from a quota: at least 1.
int UsableCpus();

}  // namespace gateway

#endif
