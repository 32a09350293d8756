// Figures the benchmarks draw from their samples.
#ifndef QUORVALE_BENCH_STATS_H
#define QUORVALE_BENCH_STATS_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// The sample at this fraction (0 to 1) of the sorted samples, rounded down;
// samples must not be empty.
inline double Percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

}  // namespace bench

#endif
