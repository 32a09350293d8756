// The driver object: its table, its address, its parameters and the stop rule.
#include <gtest/gtest.h>

#include "support/ModuleFixture.h"

namespace testing_support {
namespace {

class Driver : public ModuleTest {
protected:
    DriverPtr drv_ = CreateDriver(9);
    // Sends code and returns the hex of what went out, "" for nothing.
    std::string Sent(int32_t code, void* param = nullptr) {
        // Clearing first makes frames[0] the frame of this call, not one left by an earlier call.
        send_.Clear();
        EXPECT_EQ(drv_->Control(code, param, 0), RESULT_DONE) << "code " << code;
        const auto frames = send_.Frames();
        EXPECT_LE(frames.size(), 1u);
        return frames.empty() ? "" : Hex(frames[0].bytes);
    }
};

TEST_F(Driver, StartsWithDefaultSpeedAndNoTour) {
    EXPECT_EQ(SpeedOf(*drv_), 0x4E4E);
    // GetParam gives the address of the thread slot, not the thread, so the slot must exist while
    // its content is null.
    auto* thread = static_cast<void**>(drv_->GetParam(PARAM_TOUR_THREAD, 0));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(*thread, nullptr);
    EXPECT_EQ(drv_->GetParam(PARAM_SPEED, 1), drv_->GetParam(PARAM_SPEED, 2));
    for (int32_t type : {0, 3, -1, 255}) EXPECT_EQ(drv_->GetParam(type, 0), nullptr);
}

TEST_F(Driver, ReservedOperationsAnswerFixedValues) {
    drv_->Reserved1();
    EXPECT_EQ(drv_->Reserved4(1, 2), 1);
    EXPECT_EQ(drv_->Reserved5(-1, INT32_MAX), 1);
    EXPECT_EQ(drv_->Reserved6(3, 4), 0);
    EXPECT_EQ(Sent(CMD_LEFT), "A0 00 01 00 04 31 31 44 FF AF 55") << "nothing else changed";
}

TEST_F(Driver, BeforeSetAddressFramesGoToPortZeroAddressZero) {
    EXPECT_EQ(Sent(CMD_UP), "A0 00 01 00 08 31 31 44 FF AF 51");
    EXPECT_EQ(send_.Frames()[0].portId, 0);
}

TEST_F(Driver, SetAddressKeepsTheLow16BitsOfEach) {
    struct Case {
        int32_t port, address, expectedPort;
        uint8_t expectedAddressByte;
    };
    const Case cases[] = {
        {1, 300, 1, 44},                // 300 = 0x12C: only its low byte reaches frames
        {0x12345, 0x10001, 0x2345, 1},  // upper bits dropped
        {-1, 0x100, 0xFFFF, 0},         // port 65535, address 256
        {65535, 255, 65535, 255},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drv_->SetAddress(c.port, c.address, 7), 0);
        send_.Clear();
        // The expected address byte doubles as the preset number, which this test does not check.
        // Control takes a non-const pointer, hence the cast.
        drv_->Control(CMD_SET_PRESET, const_cast<uint8_t*>(&c.expectedAddressByte), 1);
        ASSERT_EQ(send_.Count(), 1u);
        const auto frame = send_.Frames()[0];
        EXPECT_EQ(frame.portId, c.expectedPort);
        EXPECT_EQ(frame.bytes[1], c.expectedAddressByte);
    }
}

// A stop sends a frame only while the last command is one that needs stopping, and then becomes
// the last command itself, so a second stop sends nothing. A fresh driver starts as if just
// stopped.
TEST_F(Driver, StopFollowsOnlyAMovementOrBitCommandAndOnlyOnce) {
    drv_->SetAddress(0, 1, 0);
    uint8_t preset = 5;
    EXPECT_EQ(Sent(CMD_STOP), "") << "fresh driver: last command is stop";
    EXPECT_EQ(Sent(CMD_LEFT), "A0 01 01 00 04 31 31 44 FF AF 54");
    EXPECT_EQ(Sent(CMD_STOP), "A0 01 01 00 00 31 31 44 FF AF 58");
    EXPECT_EQ(Sent(CMD_STOP), "") << "second stop in a row";
    EXPECT_EQ(Sent(CMD_LEFT_ALT), "A0 01 01 00 04 31 31 44 FF AF 54");
    EXPECT_EQ(Sent(CMD_STOP), "A0 01 01 00 00 31 31 44 FF AF 58");
    // Relies on the codes from CMD_C1_BIT4 to CMD_C2_BIT5 being consecutive, each of them sending
    // a frame that a stop must follow.
    for (int32_t bitCode = CMD_C1_BIT4; bitCode <= CMD_C2_BIT5; ++bitCode) {
        EXPECT_NE(Sent(bitCode), "");
        EXPECT_EQ(Sent(CMD_STOP), "A0 01 01 00 00 31 31 44 FF AF 58") << "after " << bitCode;
    }
    // The movement sent before each of these would earn a stop frame. An empty stop therefore
    // shows that the aux or preset command took its place as the last command.
    for (int32_t other : {CMD_AUX13_ON, CMD_AUX14_OFF, CMD_GOTO_PRESET, CMD_SET_PRESET}) {
        EXPECT_NE(Sent(CMD_RIGHT), "");
        EXPECT_NE(Sent(other, &preset), "");
        EXPECT_EQ(Sent(CMD_STOP), "") << "after " << other;
    }
}

TEST_F(Driver, UnhandledCodesLeaveTheLastCommandAlone) {
    drv_->SetAddress(0, 1, 0);
    EXPECT_NE(Sent(CMD_DOWN), "");
    for (int32_t code : {0, 21, 22, 27, 159, 163, -1}) {
        send_.Clear();
        EXPECT_EQ(drv_->Control(code, nullptr, 0), RESULT_NOT_HANDLED);
        EXPECT_EQ(send_.Count(), 0u);
    }
    // This stop frame is the proof: had one of the codes above been noted as the last command, the
    // stop after CMD_DOWN would send nothing.
    EXPECT_EQ(Sent(CMD_STOP), "A0 01 01 00 00 31 31 44 FF AF 58");
}

TEST_F(Driver, PresetWithoutParameterIsRefused) {
    drv_->SetAddress(0, 1, 0);
    EXPECT_NE(Sent(CMD_UP), "");
    for (int32_t code : {CMD_GOTO_PRESET, CMD_SET_PRESET}) {
        send_.Clear();
        // The length says 1 but the pointer is null, so the refusal must come from the pointer.
        EXPECT_EQ(drv_->Control(code, nullptr, 1), RESULT_NOT_HANDLED);
        EXPECT_EQ(send_.Count(), 0u);
    }
    EXPECT_EQ(Sent(CMD_STOP), "A0 01 01 00 00 31 31 44 FF AF 58") << "last command unchanged";
}

TEST_F(Driver, PresetReadsOnlyTheFirstByteOfALongerValue) {
    drv_->SetAddress(0, 1, 0);
    uint32_t value = 0xFFFFFF05;  // little-endian: 05 first
    // Byte 5 is the preset. The checksum follows from it: 01+01+00+07+05+FF+FF+FF = 0x30B, and FF
    // - 0B = F4.
    EXPECT_EQ(Sent(CMD_GOTO_PRESET, &value), "A0 01 01 00 07 05 FF FF FF AF F4");
}

}  // namespace
}  // namespace testing_support
