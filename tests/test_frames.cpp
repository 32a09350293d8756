// Every frame-producing code, at several speeds and addresses, against the
// frame vector table.
#include <gtest/gtest.h>

#include "support/ModuleFixture.h"
#include "support/VectorTable.h"

extern const char kFrameVectors[];

namespace testing_support {
namespace {

class FrameVectors : public ModuleTest {};

TEST_F(FrameVectors, EachCodeSendsItsFrameOnAFreshDriver) {
    const auto rows = ParseTable(kFrameVectors);
    // An empty or cut-off table would let the loop pass without checking anything.
    ASSERT_GT(rows.size(), 100u);
    for (const Row& row : rows) {
        // The fields are the code, the speed in hex, the address, the preset in hex and the
        // expected frame; "-" stands for no preset or no frame.
        ASSERT_EQ(row.size(), 5u);
        const int32_t code = std::stoi(row[0]);
        const auto speed = static_cast<uint16_t>(std::stoul(row[1], nullptr, 16));
        const int32_t address = std::stoi(row[2]);
        SCOPED_TRACE("code " + row[0] + " speed " + row[1] + " address " + row[2]);

        // A new driver for each row keeps the last command of one row from deciding what a stop
        // does in the next.
        DriverPtr drv = CreateDriver(1);
        ASSERT_TRUE(drv);
        const uint8_t speedBytes[2] = {static_cast<uint8_t>(speed & 0xFF),
                                       static_cast<uint8_t>(speed >> 8)};
        ASSERT_EQ(drv->Control(CMD_SET_SPEED, const_cast<uint8_t*>(speedBytes), 2), RESULT_DONE);
        ASSERT_EQ(drv->SetAddress(7, address, 0), 0);
        send_.Clear();

        uint8_t preset = row[3] == "-" ? 0 : static_cast<uint8_t>(std::stoul(row[3], nullptr, 16));
        const int32_t result = drv->Control(code, row[3] == "-" ? nullptr : &preset, 1);

        const auto frames = send_.Frames();
        if (row[4] == "-") {
            EXPECT_EQ(frames.size(), 0u);
            // A stop on a fresh driver counts as handled although it sends nothing; other rows
            // without a frame must be refused.
            EXPECT_EQ(result, code == CMD_STOP ? 0 : 1);
            continue;
        }
        EXPECT_EQ(result, 0);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(Hex(frames[0].bytes), row[4]);
        EXPECT_EQ(frames[0].driver, drv.get());
        EXPECT_EQ(frames[0].portId, 7);
        EXPECT_EQ(frames[0].value, 100);
        // Bytes 1 to 8 and the checksum in byte 10 add up to FF in the low byte. For A0 00 01 00
        // 04 31 31 44 FF AF 55 the sum is 0x1AA, and AA + 55 = FF.
        unsigned sum = 0;
        for (int i = 1; i <= 8; ++i) sum += frames[0].bytes[i];
        EXPECT_EQ((sum + frames[0].bytes[10]) & 0xFF, 0xFFu) << "checksum";
    }
}

}  // namespace
}  // namespace testing_support
