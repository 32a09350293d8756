// The preset tour as a host sees it: codes 161 and 162, GetParam(2), Release.
// Waits are event-based; the few time bounds are loose on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/ModuleFixture.h"
#include "support/TourList.h"
#include "support/WaitUntil.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// drv_ is built after the base class and destroyed before it, so a tour still running at the end
// of a test is released while send_ and folder_ exist.
class Tour : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        drv_->SetAddress(3, 1, 0);
    }
    // The list is this function's own copy and dies on return while the tour runs on, so the
    // module must have copied it by then.
    int32_t Start(std::vector<uint8_t> list) { return Start(*drv_, list); }
    static int32_t Start(PtzDriver& drv, std::vector<uint8_t>& list) {
        // A list is a count byte followed by four bytes for each step: preset, two of speed, and
        // the dwell in seconds. The length passed is 0 and tours start all the same, so the count
        // is what matters.
        return drv.Control(CMD_START_TOUR, list.data(), 0);
    }
    int32_t Stop() { return drv_->Control(CMD_STOP_TOUR, nullptr, 0); }
    std::vector<int> Presets() const { return PresetsSent(send_.Frames(), drv_.get()); }

    DriverPtr drv_ = CreateDriver(41);
};

TEST_F(Tour, StepsAreGotoPresetFramesOnAThreadThatStopEnds) {
    EXPECT_EQ(TourThreadOf(*drv_), nullptr);
    ASSERT_EQ(Start(TourList({{5, 0x4E4E, 1}})), RESULT_DONE);
    EXPECT_NE(TourThreadOf(*drv_), nullptr);
    ASSERT_TRUE(send_.WaitFor(1, kPatience));
    const SentFrame frame = send_.Frames()[0];
    // Byte 4 (07) is the go to preset and byte 5 the preset number. The step's speed is not in the
    // frame; it changes the driver's own speed for later movements.
    EXPECT_EQ(Hex(frame.bytes), "A0 01 01 00 07 05 FF FF FF AF F4");
    EXPECT_EQ(frame.driver, drv_.get());
    EXPECT_EQ(frame.portId, 3);
    EXPECT_EQ(frame.value, 100);
    EXPECT_EQ(Stop(), RESULT_DONE);
    EXPECT_EQ(TourThreadOf(*drv_), nullptr);
    EXPECT_EQ(send_.Count(), 1u);
}

TEST_F(Tour, FirstFrameFollowsTheStartDelay) {
    const auto before = Clock::now();
    ASSERT_EQ(Start(TourList({{2, 0x4E4E, 1}})), RESULT_DONE);
    ASSERT_TRUE(send_.WaitFor(1, kPatience));
    const auto delay = send_.Frames()[0].at - before;
    // 41 ms exactly is the benchmark's business; here only its presence.
    EXPECT_GE(delay, 35ms);
    EXPECT_LT(delay, 2s);
}

TEST_F(Tour, StopWithinTheStartDelaySendsNothing) {
    int timelyStops = 0;
    // Up to 20 tries, ended early by three timely stops. With dwell 0, a thread that missed the
    // stop would go on sending, which makes a miss easy to see.
    for (int attempt = 0; attempt < 20 && timelyStops < 3; ++attempt) {
        const auto before = Clock::now();
        ASSERT_EQ(Start(TourList({{2, 0x4E4E, 0}})), RESULT_DONE);
        // A stop that came late on a stalled machine proves nothing: skip it.
        const bool timely = Clock::now() - before < 20ms;
        EXPECT_EQ(Stop(), RESULT_DONE);
        EXPECT_EQ(TourThreadOf(*drv_), nullptr);
        if (timely) {
            ++timelyStops;
            EXPECT_EQ(send_.Count(), 0u);
        }
        // A late stop may have let frames through; they must not count against the next try.
        send_.Clear();
    }
    EXPECT_GT(timelyStops, 0) << "the machine never let a stop come within 20 ms";
}

TEST_F(Tour, EmptyOrMissingListIsRefusedAndChangesNothing) {
    // The count is 0 though a whole step follows, so a length of 5 does not make the list valid.
    // Preset 9 must not turn up in the tour below.
    uint8_t empty[] = {0, 9, 0x4E, 0x4E, 1};
    EXPECT_EQ(drv_->Control(CMD_START_TOUR, empty, sizeof empty), RESULT_EMPTY_TOUR);
    EXPECT_EQ(drv_->Control(CMD_START_TOUR, nullptr, 5), RESULT_EMPTY_TOUR);
    EXPECT_EQ(TourThreadOf(*drv_), nullptr);
    EXPECT_EQ(send_.Count(), 0u);

    send_.SetDelay(2ms);
    ASSERT_EQ(Start(TourList({{7, 0x4E4E, 0}})), RESULT_DONE);
    ASSERT_TRUE(send_.WaitFor(3, kPatience));
    void* const thread = TourThreadOf(*drv_);
    EXPECT_EQ(drv_->Control(CMD_START_TOUR, empty, sizeof empty), RESULT_EMPTY_TOUR);
    EXPECT_EQ(drv_->Control(CMD_START_TOUR, nullptr, 0), RESULT_EMPTY_TOUR);
    EXPECT_EQ(TourThreadOf(*drv_), thread);
    // WaitFor counts the frames already recorded too, so asking for three more than now proves
    // steps after the refusals.
    ASSERT_TRUE(send_.WaitFor(send_.Count() + 3, kPatience)) << "the tour goes on";
    EXPECT_EQ(Stop(), RESULT_DONE);
    const auto presets = Presets();
    EXPECT_TRUE(std::all_of(presets.begin(), presets.end(), [](int p) { return p == 7; }));
}

TEST_F(Tour, OneEntryRepeatsOncePerDwell) {
    ASSERT_EQ(Start(TourList({{9, 0x4E4E, 1}})), RESULT_DONE);
    ASSERT_TRUE(send_.WaitFor(2, kPatience));
    EXPECT_EQ(Stop(), RESULT_DONE);
    const auto frames = send_.Frames();
    EXPECT_EQ(frames[0].bytes, frames[1].bytes);
    EXPECT_EQ(frames[0].bytes[5], 9);
    EXPECT_GE(frames[1].at - frames[0].at, 950ms);
}

TEST_F(Tour, DwellZeroStepsAtOnceAndStillStops) {
    send_.SetDelay(1ms);
    ASSERT_EQ(Start(TourList({{1, 0x4E4E, 0}, {2, 0x4E4E, 0}})), RESULT_DONE);
    ASSERT_TRUE(send_.WaitFor(20, kPatience));
    EXPECT_EQ(Stop(), RESULT_DONE);
    EXPECT_EQ(TourThreadOf(*drv_), nullptr);
    const size_t sent = send_.Count();
    // A step takes little more than the 1 ms send delay, so a thread still alive would add many
    // frames during this sleep.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(send_.Count(), sent);
    const auto presets = Presets();
    for (size_t i = 0; i < presets.size(); ++i) EXPECT_EQ(presets[i], i % 2 == 0 ? 1 : 2);
}

TEST_F(Tour, FullListIsCopiedBeforeControlReturnsAndWrapsAfterItsLastEntry) {
    std::vector<TourStep> steps;
    for (int i = 0; i < 255; ++i) {
        // 255 is the most that the count byte can hold. The last step gets preset 255 instead of
        // 254, which sets it apart from a plain continuation of the index.
        steps.push_back({static_cast<uint8_t>(i == 254 ? 255 : i), 0x4E4E, 0});
    }
    auto list = TourList(steps);
    send_.SetDelay(1ms);
    ASSERT_EQ(Start(*drv_, list), RESULT_DONE);
    // A tour that read the host's block instead of a copy would now send preset 238 (0xEE) at each
    // step.
    std::fill(list.begin(), list.end(), uint8_t{0xEE});  // the host reuses its block at once
    ASSERT_TRUE(send_.WaitFor(258, 30s));
    EXPECT_EQ(Stop(), RESULT_DONE);
    const auto presets = Presets();
    ASSERT_GE(presets.size(), 258u);
    for (int i = 0; i < 254; ++i) ASSERT_EQ(presets[i], i) << "step " << i;
    EXPECT_EQ(presets[254], 255) << "the last of the 1020 bytes";
    EXPECT_EQ(presets[255], 0);
    EXPECT_EQ(presets[256], 1);
    EXPECT_EQ(presets[257], 2);
}

// The tour last visited index 3 of 5 entries (and dwells there 1 s) when the
// new list comes: the next step is index 4 if the new list has one, else 0.
TEST_F(Tour, NewListWhileRunningKeepsTheIndexTheThreadAndTheDwell) {
    struct Case {
        int newCount;
        int expectedIndex;
    };
    // The next index is 3 + 1 = 4. Lists of 10 and 5 have it; lists of 4 and 3 do not and go on at
    // 0.
    const Case cases[] = {{10, 4}, {5, 4}, {4, 0}, {3, 0}};
    std::vector<DriverPtr> drivers;
    for (const Case& c : cases) {
        drivers.push_back(CreateDriver(static_cast<uint64_t>(500 + c.newCount)));
    }
    // Steps 0 to 2 have no dwell, so the fourth frame comes soon and opens a window of 1 s in
    // which the new list has to arrive.
    auto oldList = TourList({{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 1}, {4, 1, 0}});
    for (auto& drv : drivers) ASSERT_EQ(Start(*drv, oldList), RESULT_DONE);

    std::vector<void*> threads;
    std::vector<Clock::time_point> installedAt;
    for (size_t i = 0; i < drivers.size(); ++i) {
        ASSERT_TRUE(
            WaitUntil([&] { return PresetsSent(send_.Frames(), drivers[i].get()).size() >= 4; }));
        threads.push_back(TourThreadOf(*drivers[i]));
        std::vector<TourStep> steps;
        for (int k = 0; k < cases[i].newCount; ++k) {
            // Presets from 100 up tell the new list from the old one: 104 means index 4, 100 means
            // index 0. The dwell of 1 s holds back a sixth frame until the stop.
            steps.push_back({static_cast<uint8_t>(100 + k), 2, 1});
        }
        auto newList = TourList(steps);
        EXPECT_EQ(Start(*drivers[i], newList), RESULT_DONE);
        installedAt.push_back(Clock::now());
    }
    for (size_t i = 0; i < drivers.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "new list of " << cases[i].newCount);
        ASSERT_TRUE(
            WaitUntil([&] { return PresetsSent(send_.Frames(), drivers[i].get()).size() >= 5; }));
        EXPECT_EQ(TourThreadOf(*drivers[i]), threads[i]);
        drivers[i]->Control(CMD_STOP_TOUR, nullptr, 0);
        std::vector<SentFrame> mine;
        for (const SentFrame& frame : send_.Frames()) {
            if (frame.driver == drivers[i].get()) mine.push_back(frame);
        }
        ASSERT_EQ(mine.size(), 5u);
        // Near the end of the 1 s dwell the old list's index 4 may have gone out first, and then
        // the fifth frame says nothing about the new list.
        if (installedAt[i] - mine[3].at > 800ms) {
            std::printf("new list of %d came too late to tell; not checked\n", cases[i].newCount);
            continue;
        }
        EXPECT_EQ(mine[3].bytes[5], 3);
        EXPECT_EQ(mine[4].bytes[5], 100 + cases[i].expectedIndex);
        EXPECT_GE(mine[4].at - mine[3].at, 950ms) << "the dwell at index 3 ran out";
    }
}

TEST_F(Tour, StopWhileAFrameIsBeingSentLetsItCompleteAndSendsNoMore) {
    send_.Block();
    ASSERT_EQ(Start(TourList({{3, 0x4E4E, 0}})), RESULT_DONE);
    ASSERT_TRUE(send_.WaitInSend(kPatience));
    std::atomic<bool> stopped{false};
    // Stop blocks until the send returns, and the test's own thread has to unblock that send, so
    // the stop needs a second thread.
    std::thread stopper([&] {
        EXPECT_EQ(Stop(), RESULT_DONE);
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    // This must not be an ASSERT: returning here would destroy a thread that is not yet joined,
    // which terminates the whole test program.
    EXPECT_FALSE(stopped.load()) << "the stop waits for the send in hand";
    send_.Unblock();
    stopper.join();
    EXPECT_EQ(send_.Count(), 1u) << "dwell 0, yet no step after the stop";
    EXPECT_EQ(TourThreadOf(*drv_), nullptr);
}

TEST_F(Tour, StopTwiceOrWithoutATourIsHarmlessAndTheDriverCanTourAgain) {
    EXPECT_EQ(Stop(), RESULT_DONE);
    ASSERT_EQ(Start(TourList({{6, 0x4E4E, 1}})), RESULT_DONE);
    ASSERT_TRUE(send_.WaitFor(1, kPatience));
    EXPECT_EQ(Stop(), RESULT_DONE);
    EXPECT_EQ(Stop(), RESULT_DONE);
    EXPECT_EQ(TourThreadOf(*drv_), nullptr);
    EXPECT_EQ(send_.Count(), 1u);

    ASSERT_EQ(Start(TourList({{8, 0x4E4E, 1}})), RESULT_DONE);
    ASSERT_TRUE(send_.WaitFor(2, kPatience));
    EXPECT_EQ(Stop(), RESULT_DONE);
    EXPECT_EQ(Presets(), (std::vector<int>{6, 8}));
}

TEST_F(Tour, ReleaseEndsTheTourAndNoFrameFollows) {
    send_.SetDelay(1ms);
    for (size_t framesFirst : {0u, 5u}) {  // within the start delay, and stepping
        DriverPtr drv = CreateDriver(77);
        auto list = TourList({{1, 0x4E4E, 0}});
        ASSERT_EQ(Start(*drv, list), RESULT_DONE);
        // Zero frames are there at once, so the first turn releases the driver inside the start
        // delay.
        ASSERT_TRUE(send_.WaitFor(framesFirst, kPatience));
        const void* const gone = drv.get();
        drv.reset();
        const size_t sent = PresetsSent(send_.Frames(), gone).size();
        // 50 ms is longer than the 41 ms start delay, so a thread that outlived the first turn's
        // release would have sent by now.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(PresetsSent(send_.Frames(), gone).size(), sent);
        // A later driver may get the same address, and old frames would then pass for its own.
        send_.Clear();
    }
}

// A serial line that never returns until the test lets it; it holds no lock,
// so a thread ended by force inside it leaves nothing behind.
struct HungLine {
    // The state is static because the callback is a plain function without a context of its own.
    // It outlives a test, so a test sets both values before use.
    static inline std::atomic<bool> hold{true};
    static inline std::atomic<int> entered{0};
    static int32_t PTZ_CALL Send(void*, int32_t, const uint8_t*, int32_t, int32_t) {
        // Counting before the wait lets the test see that the tour thread is inside the send.
        ++entered;
        while (hold.load()) std::this_thread::sleep_for(1ms);
        return 0;
    }
};

TEST_F(Tour, ReleaseGivesUpOnASendThatHangs) {
    HungLine::hold = true;
    HungLine::entered = 0;
    DriverPtr drv = CreateDriver(88, &HungLine::Send);
    auto list = TourList({{1, 0x4E4E, 0}});
    ASSERT_EQ(Start(*drv, list), RESULT_DONE);
    ASSERT_TRUE(WaitUntil([] { return HungLine::entered.load() == 1; }));
    const auto before = Clock::now();
    drv.reset();
    const auto took = Clock::now() - before;
    EXPECT_GE(took, 1s) << "the 10 ms pause and the 1000 ms wait come first";
    EXPECT_LT(took, 3s);
    // The line comes back; the thread left behind must neither send nor crash.
    HungLine::hold = false;
    std::this_thread::sleep_for(200ms);
    // With dwell 0, a thread that went on stepping would have entered Send a second time within
    // the 200 ms.
    EXPECT_EQ(HungLine::entered.load(), 1);
}

TEST_F(Tour, StepsSetTheSpeedWithoutStoringItAndLeaveLastCommandAtGoto) {
    uint8_t hostSpeed[] = {10, 20};  // word 5130
    // No movement came before, so this sends nothing: the CMD_LEFT below is frame 1 and the tour's
    // first step is frame 2.
    ASSERT_EQ(drv_->Control(CMD_SET_SPEED, hostSpeed, 2), RESULT_DONE);
    ASSERT_EQ(drv_->Control(CMD_LEFT, nullptr, 0), RESULT_DONE);
    ASSERT_EQ(Start(TourList({{4, 0x3344, 1}})), RESULT_DONE);  // pan 0x44, tilt 0x33
    ASSERT_TRUE(send_.WaitFor(2, kPatience));
    EXPECT_EQ(SpeedOf(*drv_), 0x3344);
    // lastCommand becomes 25 just after the step's send returns.
    std::this_thread::sleep_for(500ms);
    // The 500 ms lie within the 1 s dwell, so no further step is due yet. The last command is a go
    // to preset, not a movement, which leaves CMD_STOP nothing to stop.
    ASSERT_EQ(drv_->Control(CMD_STOP, nullptr, 0), RESULT_DONE);
    EXPECT_EQ(send_.Count(), 2u) << "a stop after a step sends nothing";
    EXPECT_EQ(Stop(), RESULT_DONE);

    EXPECT_EQ(SpeedOf(*drv_), 0x3344);
    ASSERT_EQ(drv_->Control(CMD_UP, nullptr, 0), RESULT_DONE);
    const auto frames = send_.Frames();
    ASSERT_EQ(frames.size(), 3u);
    // 0x44 is 68 and gives 68 * 63 / 100 = 42; 0x33 is 51 and gives 32. Had the host's speed come
    // back after the tour, 10 and 20 would give 6 and 12.
    EXPECT_EQ(frames[2].bytes[5], 0x44 * 63 / 100);
    EXPECT_EQ(frames[2].bytes[6], 0x33 * 63 / 100);
    EXPECT_EQ(SpeedOf(*CreateDriver(41)), 5130) << "the settings file keeps code 160's speed";
}

}  // namespace
}  // namespace testing_support
