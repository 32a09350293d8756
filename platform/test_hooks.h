// Hooks that tests linking the driver core use to reach failure paths.
#ifndef QUORVALE_PLATFORM_TEST_HOOKS_H
#define QUORVALE_PLATFORM_TEST_HOOKS_H

namespace platform {

// The next `count` StartThread calls fail as if the system had no thread left.
void FailNextThreadStarts(int count);

}  // namespace platform

#endif
