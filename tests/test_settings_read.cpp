// Every settings file of the read table that the module itself can meet: the
// driver's speed after creation is what the platform's profile read gives.
#include <gtest/gtest.h>

#include <charconv>

#include "support/EscapedText.h"
#include "support/ModuleFixture.h"
#include "support/VectorTable.h"

extern const char kIniReadTable[];

namespace testing_support {
namespace {

enum Column { kCase, kFile, kSection, kKey, kDefault, kPath, kExpected };

// The module asks only with its own section, default and path, and with keys
// in canonical decimal; other rows belong to the reader's own tests.
bool ModuleCanAsk(const Row& row, uint64_t& deviceKey) {
    if (row[kSection] != "Quorvale" || row[kDefault] != "20046" || !row[kPath].empty())
        return false;
    const std::string& key = row[kKey];
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), deviceKey);
    return error == std::errc() && end == key.data() + key.size() &&
           std::to_string(deviceKey) == key;
}

TEST(SettingsRead, DriverStartsWithWhatThePlatformReads) {
    ASSERT_TRUE(Module().ok()) << Module().error();
    size_t checked = 0;
    for (const Row& row : ParseTable(kIniReadTable)) {
        ASSERT_EQ(row.size(), 7u);
        uint64_t deviceKey = 0;
        if (!ModuleCanAsk(row, deviceKey)) continue;
        SCOPED_TRACE(row[kCase]);
        const WorkFolder folder(row[kFile] != "<NODIR>");
        if (row[kFile] != "<ABSENT>" && row[kFile] != "<NODIR>") {
            folder.WriteSettings(Unescape(row[kFile]));
        }
        const DriverPtr drv = CreateDriver(deviceKey);
        ASSERT_TRUE(drv);
        EXPECT_EQ(SpeedOf(*drv), std::stoul(row[kExpected]) & 0xFFFF);
        ++checked;
    }
    // A table that silently lost its module rows would prove nothing.
    EXPECT_GE(checked, 80u);
}

}  // namespace
}  // namespace testing_support
