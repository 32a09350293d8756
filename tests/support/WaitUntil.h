// Polling for what the code under test makes true on a thread of its own.
#ifndef QUORVALE_TEST_WAIT_UNTIL_H
#define QUORVALE_TEST_WAIT_UNTIL_H

#include <chrono>
#include <thread>

namespace testing_support {

// How long an expected event may take on a loaded machine.
constexpr std::chrono::seconds kPatience{5};

// Polls until pred holds; false on time-out.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::steady_clock::duration timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testing_support

#endif
