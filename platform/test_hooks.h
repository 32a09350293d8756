// Hooks that tests linking the driver core use to reach failure paths. Only
// the test build of the core (ptz_core_hooks, PTZ_TEST_HOOKS) has them; in
// the module's core each one is a constant that compiles away.
#ifndef QUORVALE_PLATFORM_TEST_HOOKS_H
#define QUORVALE_PLATFORM_TEST_HOOKS_H

namespace platform {

#if PTZ_TEST_HOOKS
// The next `count` StartThread calls fail as if the system had no thread left.
void FailNextThreadStarts(int count);
// Asked by StartThread: true when this start is one of those.
bool ThreadStartFails();
// A stop's pause and a tour's start delay become zero while set: the fuzz
// targets start and stop tours thousands of times a second.
void SkipTourWaits(bool skip);
bool TourWaitsSkipped();
#else
constexpr bool ThreadStartFails() { return false; }
constexpr bool TourWaitsSkipped() { return false; }
#endif

}  // namespace platform

#endif
