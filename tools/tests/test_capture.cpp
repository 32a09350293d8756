// Hex text and the capture format: what ptzsim reads back, and what it refuses.
#include <gtest/gtest.h>

#include "camera/Capture.h"

namespace camera {
namespace {

using Bytes = std::vector<uint8_t>;

// Commas, spaces, tabs and a carriage return separate words. A lone digit is a byte by itself, a
// longer word is read in pairs, and one 0x may stand before several bytes. A line without words
// succeeds with no bytes.
TEST(HexLine, AcceptsEveryWayPeopleWriteHexBytes) {
    const struct {
        const char* line;
        Bytes bytes;
    } cases[] = {
        {"A0 01 ff", {0xA0, 0x01, 0xFF}},
        {"A001FF", {0xA0, 0x01, 0xFF}},
        {"0xA0,0x01, 0XFF", {0xA0, 0x01, 0xFF}},
        {"a0,1\t5\r", {0xA0, 0x01, 0x05}},
        {"0xA001", {0xA0, 0x01}},
        {"", {}},
        {" , ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Bytes bytes;
        std::string bad;
        int badCount = 0;
        EXPECT_TRUE(ParseHexLine(c.line, bytes, bad, badCount));
        EXPECT_EQ(bytes, c.bytes);
    }
}

// "A01" fails for its odd number of digits and "0x" for having none. In the text handed back,
// control and non-ASCII bytes become escapes so that they cannot act on a terminal, and a long
// word is cut to 24 characters plus dots.
TEST(HexLine, NamesTheFirstBadWordPrintablyAndKeepsTheGoodOnes) {
    const struct {
        std::string line;
        std::string bad;
        int badCount;
        Bytes kept;
    } cases[] = {
        {"A0 zz 01", "zz", 1, {0xA0, 0x01}},
        {"A01 0x", "A01", 2, {}},
        {"left stop", "left", 2, {}},
        {std::string("A0 \x01\xfe\x1b[K"), "\\x01\\xFE\\x1B[K", 1, {0xA0}},
        {std::string(40, 'q'), std::string(24, 'q') + "...", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Bytes bytes;
        std::string bad;
        int badCount = 0;
        EXPECT_FALSE(ParseHexLine(c.line, bytes, bad, badCount));
        EXPECT_EQ(bad, c.bad);
        EXPECT_EQ(badCount, c.badCount);
        EXPECT_EQ(bytes, c.kept);
    }
}

TEST(Capture, ALineWrittenReadsBackToTheSameTimeAndBytes) {
    const Bytes frame = {0xA0, 0x01, 0x01, 0x00, 0x04, 0x31, 0x31, 0x44, 0xFF, 0xAF, 0x54};
    const std::string line = FormatCaptureLine(12.25, frame.data(), frame.size());
    // Six decimals and the newline are part of the format. The newline goes back into
    // ParseCaptureLine here, so the parser has to accept it.
    EXPECT_EQ(line, "12.250000 A0 01 01 00 04 31 31 44 FF AF 54\n");
    double seconds = 0;
    Bytes bytes;
    ASSERT_EQ(ParseCaptureLine(line, seconds, bytes), CaptureLine::Bytes);
    EXPECT_DOUBLE_EQ(seconds, 12.25);
    EXPECT_EQ(bytes, frame);
}

// A replay must put the camera model at the very times the live run used.
TEST(Capture, LiveTimesKeptAsCaptureSecondsReadBackExactly) {
    const uint8_t byte = 0xA0;
    double t = 0.0;
    // Growing by 1.37 a step takes t from about 0.1 ms to nearly eight minutes, covering many
    // magnitudes and fractions.
    for (int step = 0; step < 45; ++step) {
        t = t * 1.37 + 0.0001234567;
        const double kept = CaptureSeconds(t);
        EXPECT_NEAR(kept, t, 0.5e-6);
        double seconds = -1;
        Bytes bytes;
        ASSERT_EQ(ParseCaptureLine(FormatCaptureLine(kept, &byte, 1), seconds, bytes),
                  CaptureLine::Bytes);
        // Compared exactly, not nearly: rounding once must give a number that survives being
        // written and parsed.
        EXPECT_EQ(seconds, kept) << t;
    }
}

TEST(Capture, CommentsAndBlanksAreSkippedAndDamageIsRefused) {
    double seconds = 0;
    Bytes bytes;
    for (const char* blank : {"", "  ", "# ptzsim capture", "  # note"})
        EXPECT_EQ(ParseCaptureLine(blank, seconds, bytes), CaptureLine::Blank) << blank;
    // The time must be a plain decimal without sign or exponent, and at least one valid byte must
    // follow it.
    for (const char* bad : {"A0 01", "-1 A0", "1e3 A0", "0.5", "0.5 zz", "0.5x A0", "t A0"})
        EXPECT_EQ(ParseCaptureLine(bad, seconds, bytes), CaptureLine::Bad) << bad;
}

}  // namespace
}  // namespace camera
