// The description a host receives in one locale. CTest runs this program once
// per locale, naming in PTZ_DESCRIPTION_ROW the row of descriptions.tsv whose
// bytes that locale must give on this platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/ModuleFixture.h"
#include "support/VectorTable.h"

extern const char kDescriptions[];

namespace testing_support {
namespace {

constexpr size_t kHostBuffer = 128;

std::vector<uint8_t> RowBytes(const std::string& wanted) {
    for (const Row& row : ParseTable(kDescriptions)) {
        if (row.size() == 2 && row[0] == wanted) return ParseHex(row[1]);
    }
    ADD_FAILURE() << "descriptions.tsv has no row " << wanted;
    return {};
}

std::vector<uint8_t> ExpectedBytes() {
    const char* wanted = std::getenv("PTZ_DESCRIPTION_ROW");
    if (wanted == nullptr) {
        ADD_FAILURE() << "PTZ_DESCRIPTION_ROW names no row of descriptions.tsv";
        return {};
    }
    return RowBytes(wanted);
}

// What GetDrvInfo leaves in a host's 128-byte buffer, up to the terminator;
// a guard area behind it catches a write past the 128 bytes.
std::vector<uint8_t> LoadedText() {
    uint8_t buffer[kHostBuffer + 16];
    std::memset(buffer, 0x7F, sizeof buffer);
    EXPECT_EQ(Module().GetDrvInfo(reinterpret_cast<char*>(buffer), nullptr, nullptr), 1);
    for (size_t i = kHostBuffer; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], 0x7F) << "byte " << i << " lies past the host's buffer";
    }
    const size_t length = strnlen(reinterpret_cast<char*>(buffer), kHostBuffer);
    EXPECT_LT(length, kHostBuffer) << "no terminator within the host's buffer";
    return {buffer, buffer + length};
}

class Description : public ModuleTest {};

TEST_F(Description, GivesTheBytesOfThisLocale) {
    const std::vector<uint8_t> expected = ExpectedBytes();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Hex(LoadedText()), Hex(expected));
}

TEST_F(Description, AnotherThreadGetsTheSameText) {
    const std::vector<uint8_t> expected = ExpectedBytes();
    ASSERT_FALSE(expected.empty());
    std::vector<uint8_t> fromThread;
    std::thread([&fromThread] { fromThread = LoadedText(); }).join();
    EXPECT_EQ(Hex(fromThread), Hex(expected));
}

// The converted text is kept per locale: a host that changes its locale
// between calls gets the new one's text, and the old one's again after.
TEST_F(Description, FollowsALocaleChangeBetweenCalls) {
#ifdef _WIN32
    GTEST_SKIP() << "the resource loader follows the thread's language, not the environment";
#else
    const std::string before = std::getenv("LC_ALL") != nullptr ? std::getenv("LC_ALL") : "";
    for (const char* locale : {"zh_CN.GBK", "C", "zh_TW.BIG5", "zh_CN.GBK", "C"}) {
        ASSERT_EQ(setenv("LC_ALL", locale, 1), 0);
        EXPECT_EQ(Hex(LoadedText()), Hex(RowBytes(locale))) << locale;
    }
    setenv("LC_ALL", before.c_str(), 1);
#endif
}

}  // namespace
}  // namespace testing_support
