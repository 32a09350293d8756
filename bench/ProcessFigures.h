// What the benchmarks read about their own process, per platform.
#ifndef QUORVALE_BENCH_PROCESS_FIGURES_H
#define QUORVALE_BENCH_PROCESS_FIGURES_H

namespace bench {

// User and system time of the whole process so far.
double CpuSeconds();
// Pages in memory now.
long long ResidentBytes();
// Address space reserved or committed now, mapped files included: what a
// 32-bit process runs out of first.
long long AddressSpaceBytes();

}  // namespace bench

#endif
