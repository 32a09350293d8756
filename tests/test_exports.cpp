// The five exports, called as a host calls them.
#include <gtest/gtest.h>

#include <cstring>

#include "support/ModuleFixture.h"

namespace testing_support {
namespace {

class Exports : public ModuleTest {};

TEST_F(Exports, DefaultComParamFillsEveryByte) {
    ComParam record;
    // 0xA5 occurs nowhere in the expected bytes, so a byte the call leaves unset fails the
    // comparison.
    std::memset(&record, 0xA5, sizeof record);
    EXPECT_EQ(Module().GetDefaultComParam(&record), &record);
    const uint8_t expected[16] = {0x80, 0x25, 0, 0, 0x4E, 8, 1, 0, 1, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&record, expected, sizeof expected), 0);
    EXPECT_EQ(Module().GetDefaultComParam(nullptr), nullptr);
}

TEST_F(Exports, FixedAnswers) {
    EXPECT_EQ(Module().GetConnectType(), 1);
    EXPECT_EQ(Module().GetUsertypeParam(0, 0, 0, 0), 0);
    EXPECT_EQ(Module().GetUsertypeParam(-1, 7, INT32_MIN, INT32_MAX), 0);
}

TEST_F(Exports, DrvInfoSkipsNullArgumentsAndZeroesTheIntegers) {
    EXPECT_EQ(Module().GetDrvInfo(nullptr, nullptr, nullptr), 1);
    int32_t a = 5, b = 6;
    // One argument is given at a time, so each integer is shown to be written without the others
    // being present.
    EXPECT_EQ(Module().GetDrvInfo(nullptr, &a, nullptr), 1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(Module().GetDrvInfo(nullptr, nullptr, &b), 1);
    EXPECT_EQ(b, 0);
    char text[128];
    // A non-zero fill means that a terminator found later was written by the call.
    std::memset(text, 0x7F, sizeof text);
    EXPECT_EQ(Module().GetDrvInfo(text, nullptr, nullptr), 1);
    const size_t length = strnlen(text, sizeof text);
    EXPECT_LT(length, sizeof text) << "zero-terminated within 128 bytes";
    // Only the first eight characters are compared, because the bytes of the whole text depend on
    // the locale.
    EXPECT_EQ(std::strncmp(text, "KR-3170V", 8), 0);
}

TEST_F(Exports, FactoryWritesTheDriverAndToleratesNullOut) {
    // Starts as a non-null value that is no driver, so the comparison with drv shows that the
    // factory wrote it.
    void* out = reinterpret_cast<void*>(1);
    void* drv = Module().FactroyCXDrv(&out, 42, RecordingSend::Proc(), 0);
    ASSERT_NE(drv, nullptr);
    EXPECT_EQ(out, drv);
    void* second = Module().FactroyCXDrv(nullptr, 42, RecordingSend::Proc(), 123);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, drv) << "one object per call, even for the same key";
    // These are raw pointers that no DriverPtr owns, so the test releases both itself.
    static_cast<PtzDriver*>(drv)->Release();
    static_cast<PtzDriver*>(second)->Release();
}

TEST_F(Exports, ModuleInstanceIsTheSameForEveryDriver) {
    DriverPtr a = CreateDriver(1);
    DriverPtr b = CreateDriver(2);
    EXPECT_NE(a->GetModuleInstance(), nullptr);
    EXPECT_EQ(a->GetModuleInstance(), b->GetModuleInstance());
}

}  // namespace
}  // namespace testing_support
