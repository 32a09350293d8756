// Host threads firing random codes at a few drivers while their tours run.
// Meant for the thread sanitizer as much as for the frames it checks.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "support/ModuleFixture.h"
#include "support/TourList.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Speed words whose pan values differ from each other, and so do their tilt
// values: a frame with pan from one word and tilt from another matches none.
constexpr std::array<uint16_t, 7> kSpeedWords = {
    0x4E4E,  // the default, 78/78
    250 << 8 | 0, 200 << 8 | 50, 150 << 8 | 100, 100 << 8 | 150, 50 << 8 | 200, 0 << 8 | 250,
};

uint8_t Scaled(unsigned hostSpeed) { return static_cast<uint8_t>(hostSpeed * 63 / 100); }

bool FromOneSpeedWord(uint8_t pan, uint8_t tilt) {
    for (uint16_t word : kSpeedWords) {
        if (Scaled(word & 0xFF) == pan && Scaled(word >> 8) == tilt) return true;
    }
    return false;
}

std::atomic<long> gFrames{0};
std::atomic<long> gTourFrames{0};
std::atomic<long> gBadFrames{0};
thread_local bool tHostThread = false;  // frames sent on no host thread are the tours'

int32_t PTZ_CALL CheckingSend(void*, int32_t, const uint8_t* frame, int32_t length, int32_t value) {
    ++gFrames;
    unsigned sum = 0;
    for (int i = 1; i <= 8; ++i) sum += frame[i];
    const bool shaped = length == 11 && value == 100 && frame[0] == 0xA0 && frame[2] == 0x01 &&
                        frame[9] == 0xAF && ((sum + frame[10]) & 0xFF) == 0xFF;
    const bool motion = frame[7] == 0x44;
    if (!shaped || (motion && !FromOneSpeedWord(frame[5], frame[6]))) ++gBadFrames;
    if (!tHostThread) ++gTourFrames;
    return 0;
}

TEST(TourStress, RandomCodesFromSeveralThreadsWhileToursRun) {
    ASSERT_TRUE(Module().ok()) << Module().error();
    WorkFolder folder;
    constexpr int kDrivers = 3;
    constexpr int kHostThreads = 4;
    std::vector<DriverPtr> drivers;
    for (int i = 0; i < kDrivers; ++i) {
        drivers.push_back(CreateDriver(static_cast<uint64_t>(900 + i), &CheckingSend));
        drivers.back()->SetAddress(i, i + 1, 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    std::atomic<long> tourStarts{0};

    auto host = [&](unsigned seed) {
        tHostThread = true;
        std::mt19937 random(seed);
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        while (std::chrono::steady_clock::now() < deadline) {
            PtzDriver& drv = *drivers[pick(kDrivers)];
            const int roll = pick(100);
            if (roll < 50) {
                drv.Control(1 + pick(15), nullptr, 0);  // moves and bit commands
            } else if (roll < 62) {
                drv.Control(CMD_STOP, nullptr, 0);
            } else if (roll < 66) {
                const uint16_t word = kSpeedWords[pick(kSpeedWords.size())];
                uint8_t speed[] = {static_cast<uint8_t>(word & 0xFF),
                                   static_cast<uint8_t>(word >> 8)};
                drv.Control(CMD_SET_SPEED, speed, 2);
            } else if (roll < 78) {
                std::vector<TourStep> steps;
                for (int n = 1 + pick(3); n > 0; --n) {
                    steps.push_back({static_cast<uint8_t>(pick(256)),
                                     kSpeedWords[pick(kSpeedWords.size())],
                                     static_cast<uint8_t>(pick(8) == 0 ? 1 : 0)});
                }
                auto list = TourList(steps);
                if (drv.Control(CMD_START_TOUR, list.data(), 0) == RESULT_DONE) ++tourStarts;
            } else if (roll < 80) {
                drv.Control(CMD_STOP_TOUR, nullptr, 0);
            } else {
                uint8_t preset = static_cast<uint8_t>(pick(256));
                drv.Control(pick(2) == 0 ? CMD_GOTO_PRESET : CMD_SET_PRESET, &preset, 1);
            }
            // Read where a host reads it; the value must be one some writer stored.
            const uint16_t seen =
                std::atomic_ref<uint16_t>(*static_cast<uint16_t*>(drv.GetParam(PARAM_SPEED, 0)))
                    .load();
            if (!FromOneSpeedWord(Scaled(seen & 0xFF), Scaled(seen >> 8))) ++gBadFrames;
        }
    };
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) hosts.emplace_back(host, 17u + static_cast<unsigned>(t));
    for (auto& thread : hosts) thread.join();
    drivers.clear();  // Release, some of them with tours still running

    EXPECT_EQ(gBadFrames.load(), 0);
    EXPECT_GT(tourStarts.load(), 0);
    EXPECT_GT(gTourFrames.load(), 0);
    EXPECT_GT(gFrames.load(), gTourFrames.load());
}

}  // namespace
}  // namespace testing_support
