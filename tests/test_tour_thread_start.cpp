// A tour whose thread cannot be started. Links the driver core, whose POSIX
// platform lets a test make the next thread starts fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/test_hooks.h"
#include "quorvale_ptz.h"
#include "support/TourList.h"
#include "support/WaitUntil.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

std::atomic<int> gSends{0};
std::atomic<int> gLastPreset{-1};

int32_t PTZ_CALL CountSend(void*, int32_t, const uint8_t* frame, int32_t, int32_t) {
    gLastPreset = frame[5];
    ++gSends;
    return 0;
}

class FailedTourStart : public ::testing::Test {
protected:
    void SetUp() override {
        gSends = 0;
        drv_ = static_cast<PtzDriver*>(FactroyCXDrv(nullptr, 12, CountSend, 0));
        ASSERT_NE(drv_, nullptr);
        platform::FailNextThreadStarts(1);
        auto list = TourList({{4, 0x1234, 0}, {5, 0x1234, 0}});
        ASSERT_EQ(drv_->Control(CMD_START_TOUR, list.data(), 0), RESULT_TOUR_START_FAILED);
    }
    void TearDown() override { platform::FailNextThreadStarts(0); }
    void* Thread() { return *static_cast<void**>(drv_->GetParam(PARAM_TOUR_THREAD, 0)); }

    PtzDriver* drv_ = nullptr;
};

// The kept list is freed by 162 or by Release; the leak checker of the
// address-sanitizer build tells if it is not.
TEST_F(FailedTourStart, LeavesNoThreadSendsNothingAndStopsCleanly) {
    EXPECT_EQ(Thread(), nullptr);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gSends.load(), 0);
    EXPECT_EQ(drv_->Control(CMD_STOP_TOUR, nullptr, 0), RESULT_DONE);
    EXPECT_EQ(gSends.load(), 0);
    drv_->Release();
}

TEST_F(FailedTourStart, ReleaseFreesTheKeptList) { drv_->Release(); }

TEST_F(FailedTourStart, TheNextStartReplacesTheListAndRuns) {
    auto list = TourList({{9, 0x4E4E, 1}});
    ASSERT_EQ(drv_->Control(CMD_START_TOUR, list.data(), 0), RESULT_DONE);
    EXPECT_NE(Thread(), nullptr);
    WaitUntil([] { return gSends.load() != 0; });
    EXPECT_EQ(drv_->Control(CMD_STOP_TOUR, nullptr, 0), RESULT_DONE);
    EXPECT_EQ(gSends.load(), 1);
    EXPECT_EQ(gLastPreset.load(), 9);
    drv_->Release();
}

}  // namespace
}  // namespace testing_support
