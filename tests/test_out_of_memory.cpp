// The factory and the tour start when the allocator has nothing to give.
// Links the driver core directly, so this program's allocator is the
// driver's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "quorvale_ptz.h"

namespace {
std::atomic<bool> gAllocatorEmpty{false};
// While the allocator is empty, this many more allocations still succeed.
std::atomic<int> gAllowance{0};

bool Refuse() { return gAllocatorEmpty && gAllowance.fetch_sub(1) <= 0; }

// Blocks from operator new not yet deleted: what a failed factory must not leave.
std::atomic<long> gLive{0};
void* Take(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++gLive;
    return block;
}
void Give(void* block) {
    if (block != nullptr) --gLive;
    std::free(block);
}

int32_t PTZ_CALL CountSend(void*, int32_t, const uint8_t*, int32_t, int32_t);
std::atomic<int> gSends{0};
int32_t PTZ_CALL CountSend(void*, int32_t, const uint8_t*, int32_t, int32_t) {
    ++gSends;
    return 0;
}

struct EmptyAllocator {
    explicit EmptyAllocator(int allowance = 0) {
        gAllowance = allowance;
        gAllocatorEmpty = true;
    }
    ~EmptyAllocator() { gAllocatorEmpty = false; }
};
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (Refuse()) return nullptr;
    return Take(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (Refuse()) return nullptr;
    return Take(size);
}
void operator delete(void* block) noexcept { Give(block); }
void operator delete(void* block, std::size_t) noexcept { Give(block); }
void operator delete[](void* block) noexcept { Give(block); }
void operator delete[](void* block, std::size_t) noexcept { Give(block); }
// Plain new fails too, so a driver that used it would throw here.
void* operator new(std::size_t size) {
    if (Refuse()) throw std::bad_alloc();
    if (void* block = Take(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (Refuse()) throw std::bad_alloc();
    if (void* block = Take(size)) return block;
    throw std::bad_alloc();
}

TEST(OutOfMemory, FactoryWritesAndReturnsNull) {
    void* out = &out;
    void* drv = nullptr;
    {
        EmptyAllocator empty;
        drv = FactroyCXDrv(&out, 7, CountSend, 0);
    }
    EXPECT_EQ(drv, nullptr);
    EXPECT_EQ(out, nullptr);
}

// The allocator runs dry part way through the factory: each time the result
// is either null, with all it took given back, or a whole driver.
TEST(OutOfMemory, FactoryRunningDryPartWayGivesNullOrAWholeDriver) {
    int made = 0;
    for (int allowance = 0; allowance < 8; ++allowance) {
        void* drv = nullptr;
        const long before = gLive.load();
        {
            EmptyAllocator empty(allowance);
            drv = FactroyCXDrv(nullptr, 7, CountSend, 0);
        }
        if (drv == nullptr) {
            EXPECT_EQ(gLive.load(), before) << allowance;
            continue;
        }
        ++made;
        auto* driver = static_cast<PtzDriver*>(drv);
        uint8_t list[] = {1, 5, 0x4E, 0x4E, 0};
        EXPECT_EQ(driver->Control(CMD_START_TOUR, list, sizeof list), RESULT_DONE) << allowance;
        EXPECT_EQ(driver->Control(CMD_STOP_TOUR, nullptr, 0), RESULT_DONE) << allowance;
        gSends = 0;
        EXPECT_EQ(driver->Control(CMD_LEFT, nullptr, 0), RESULT_DONE) << allowance;
        EXPECT_EQ(gSends.load(), 1) << allowance;
        driver->Release();
    }
    EXPECT_GT(made, 0);
}

TEST(OutOfMemory, TourStartFailsCleanlyAndTheDriverStaysUsable) {
    auto* drv = static_cast<PtzDriver*>(FactroyCXDrv(nullptr, 7, CountSend, 0));
    ASSERT_NE(drv, nullptr);
    uint8_t list[] = {1, 5, 0x4E, 0x4E, 0};
    {
        EmptyAllocator empty;
        EXPECT_EQ(drv->Control(CMD_START_TOUR, list, sizeof list), RESULT_TOUR_START_FAILED);
    }
    EXPECT_EQ(*static_cast<void**>(drv->GetParam(PARAM_TOUR_THREAD, 0)), nullptr);
    EXPECT_EQ(drv->Control(CMD_STOP_TOUR, nullptr, 0), RESULT_DONE);
    gSends = 0;
    EXPECT_EQ(drv->Control(CMD_LEFT, nullptr, 0), RESULT_DONE);
    EXPECT_EQ(gSends.load(), 1);
    drv->Release();
}
