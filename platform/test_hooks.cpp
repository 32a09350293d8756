/*
 * Keeps test requests in process-wide atomics, so threads share them without a lock.
 */
#include "platform/test_hooks.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<int> gFailThreadStarts{0};
std::atomic<bool> gSkipTourWaits{false};
}  // namespace

void FailNextThreadStarts(int count) { gFailThreadStarts.store(count); }

bool ThreadStartFails() {
    int failures = gFailThreadStarts.load();
    // A failed exchange reloads failures, so with 1 left, two racing callers get one true and one
    // false.
    while (failures > 0 && !gFailThreadStarts.compare_exchange_weak(failures, failures - 1)) {
    }
    return failures > 0;
}

void SkipTourWaits(bool skip) { gSkipTourWaits.store(skip); }

bool TourWaitsSkipped() { return gSkipTourWaits.load(std::memory_order_relaxed); }

}  // namespace platform
