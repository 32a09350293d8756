// Hosts that end a tour, or the whole driver, from inside their own send on
// the tour thread (a port that has just closed, say), and hosts that start
// and stop tours from several threads at once. The sanitizer builds are the
// sharper half of these tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "support/ModuleFixture.h"
#include "support/TourList.h"
#include "support/WaitUntil.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Well below the stop's 1 s grace, which a wait for oneself would run into.
constexpr auto kPrompt = 500ms;

// What the send does to its driver when the tour's first step reaches it.
enum class InSend { Stop, StopTwice, Release, StopThenRelease, StopThenStart, StartThenStop };

const char* NameOf(InSend action) {
    switch (action) {
    case InSend::Stop:
        return "Stop";
    case InSend::StopTwice:
        return "StopTwice";
    case InSend::Release:
        return "Release";
    case InSend::StopThenRelease:
        return "StopThenRelease";
    case InSend::StopThenStart:
        return "StopThenStart";
    case InSend::StartThenStop:
        return "StartThenStop";
    }
    return "?";
}

void PrintTo(InSend action, std::ostream* out) { *out << NameOf(action); }

bool Releases(InSend action) {
    return action == InSend::Release || action == InSend::StopThenRelease;
}

// One line for the whole program: tests in one process run one at a time.
struct ReenteringLine {
    static inline InSend action = InSend::Stop;
    static inline std::atomic<int> frames{0};
    static inline std::atomic<bool> done{false};  // the send's own driver calls returned
    static inline std::atomic<int32_t> startResult{-1};
    static inline Clock::duration took{};

    static void Reset(InSend next) {
        action = next;
        frames = 0;
        done = false;
        startResult = -1;
    }

    static int32_t PTZ_CALL Send(void* driver, int32_t, const uint8_t*, int32_t, int32_t) {
        if (frames++ > 0) return 0;
        auto* drv = static_cast<PtzDriver*>(driver);
        auto list = TourList({{9, 0x4E4E, 0}});
        const auto before = Clock::now();
        switch (action) {
        case InSend::Stop:
            drv->Control(CMD_STOP_TOUR, nullptr, 0);
            break;
        case InSend::StopTwice:
            drv->Control(CMD_STOP_TOUR, nullptr, 0);
            drv->Control(CMD_STOP_TOUR, nullptr, 0);
            break;
        case InSend::Release:
            drv->Release();
            break;
        case InSend::StopThenRelease:
            drv->Control(CMD_STOP_TOUR, nullptr, 0);
            drv->Release();
            break;
        case InSend::StopThenStart:
            drv->Control(CMD_STOP_TOUR, nullptr, 0);
            startResult = drv->Control(CMD_START_TOUR, list.data(), 0);
            break;
        case InSend::StartThenStop:
            startResult = drv->Control(CMD_START_TOUR, list.data(), 0);
            drv->Control(CMD_STOP_TOUR, nullptr, 0);
            break;
        }
        took = Clock::now() - before;
        done = true;
        return 0;
    }
};

class TourEndedInItsOwnSend : public ModuleTest, public ::testing::WithParamInterface<InSend> {};

TEST_P(TourEndedInItsOwnSend, NeitherWaitsForItselfNorUsesWhatIsFreed) {
    const InSend action = GetParam();
    ReenteringLine::Reset(action);
    PtzDriver* drv = CreateDriver(61, &ReenteringLine::Send).release();
    ASSERT_NE(drv, nullptr);
    // Dwell 0: had the stop not taken, steps would follow at once.
    auto list = TourList({{4, 0x4E4E, 0}});
    ASSERT_EQ(drv->Control(CMD_START_TOUR, list.data(), 0), RESULT_DONE);
    ASSERT_TRUE(WaitUntil([] { return ReenteringLine::done.load(); }));
    EXPECT_LT(ReenteringLine::took, kPrompt) << "the tour thread waited for itself";

    if (action == InSend::StopThenStart) {
        // The stop came first on that thread and wins; nothing is lost.
        EXPECT_EQ(ReenteringLine::startResult.load(), RESULT_TOUR_START_FAILED);
    } else if (action == InSend::StartThenStop) {
        EXPECT_EQ(ReenteringLine::startResult.load(), RESULT_DONE);
    }
    if (!Releases(action)) {
        EXPECT_EQ(TourThreadOf(*drv), nullptr) << "the host sees the tour ended";
    }
    // Time for a step that should not come, and for the thread to finish a
    // release it owes (the leak checker tells if it does not).
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ReenteringLine::frames.load(), 1);
    if (Releases(action)) return;

    // The driver goes on as before: it tours again, and its Release is prompt.
    ReenteringLine::Reset(InSend::Stop);
    ASSERT_EQ(drv->Control(CMD_START_TOUR, list.data(), 0), RESULT_DONE);
    ASSERT_TRUE(WaitUntil([] { return ReenteringLine::done.load(); }));
    const auto before = Clock::now();
    drv->Release();
    EXPECT_LT(Clock::now() - before, kPrompt);
}

INSTANTIATE_TEST_SUITE_P(Calls, TourEndedInItsOwnSend,
                         ::testing::Values(InSend::Stop, InSend::StopTwice, InSend::Release,
                                           InSend::StopThenRelease, InSend::StopThenStart,
                                           InSend::StartThenStop),
                         [](const auto& param) { return std::string(NameOf(param.param)); });

// Codes 161 and 162 for one driver from several host threads at once, then
// Release once they are all done: the one order a host may rely on.
class TourFromSeveralThreads : public ModuleTest {};

TEST_F(TourFromSeveralThreads, StartAndStopAtOnceThenRelease) {
    send_.SetDelay(1ms);
    DriverPtr drv = CreateDriver(62);
    std::atomic<int> starts{0};
    auto host = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < 12; ++i) {
            if (random() % 2 == 0) {
                auto list = TourList({{static_cast<uint8_t>(random() % 256), 0x4E4E, 0}});
                if (drv->Control(CMD_START_TOUR, list.data(), 0) == RESULT_DONE) ++starts;
            } else {
                EXPECT_EQ(drv->Control(CMD_STOP_TOUR, nullptr, 0), RESULT_DONE);
            }
        }
    };
    std::vector<std::thread> hosts;
    for (unsigned t = 0; t < 4; ++t) hosts.emplace_back(host, 5u + t);
    for (auto& thread : hosts) thread.join();
    EXPECT_GT(starts.load(), 0);

    EXPECT_EQ(drv->Control(CMD_STOP_TOUR, nullptr, 0), RESULT_DONE);
    EXPECT_EQ(TourThreadOf(*drv), nullptr);
    const size_t sent = send_.Count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(send_.Count(), sent) << "no step after the last stop";
}

}  // namespace
}  // namespace testing_support
