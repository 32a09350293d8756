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

int32_t PTZ_CALL CountSend(void*, int32_t, const uint8_t*, int32_t, int32_t);
std::atomic<int> gSends{0};
int32_t PTZ_CALL CountSend(void*, int32_t, const uint8_t*, int32_t, int32_t) {
    ++gSends;
    return 0;
}

struct EmptyAllocator {
    EmptyAllocator() { gAllocatorEmpty = true; }
    ~EmptyAllocator() { gAllocatorEmpty = false; }
};
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (gAllocatorEmpty) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (gAllocatorEmpty) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
// Plain new fails too, so a driver that used it would throw here.
void* operator new(std::size_t size) {
    if (gAllocatorEmpty) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (gAllocatorEmpty) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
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

TEST(OutOfMemory, TourStartFailsCleanlyAndTheDriverStaysUsable) {
    auto* drv = static_cast<PtzDriver*>(FactroyCXDrv(nullptr, 7, CountSend, 0));
    ASSERT_NE(drv, nullptr);
    uint8_t list[] = {1, 5, 0x4E, 0x4E, 0};
    {
        EmptyAllocator empty;
        EXPECT_EQ(drv->Control(CMD_START_TOUR, list, sizeof list), 3);
    }
    EXPECT_EQ(*static_cast<void**>(drv->GetParam(PARAM_TOUR_THREAD, 0)), nullptr);
    EXPECT_EQ(drv->Control(CMD_STOP_TOUR, nullptr, 0), 0);
    gSends = 0;
    EXPECT_EQ(drv->Control(CMD_LEFT, nullptr, 0), 0);
    EXPECT_EQ(gSends.load(), 1);
    drv->Release();
}
