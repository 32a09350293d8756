// Code 160: the speed word, its entry in the settings file, and the re-issue
// of a movement in progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ModuleFixture.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// The word holds pan in its low byte and tilt in its high byte: pan 25 (0x19) and tilt 50 (0x32)
// give 0x3219, which the file shows as 12825.
int32_t SetSpeed(PtzDriver& drv, uint8_t pan, uint8_t tilt) {
    uint8_t bytes[2] = {pan, tilt};
    return drv.Control(CMD_SET_SPEED, bytes, 2);
}

// The entries of the [Quorvale] section of a file the module wrote.
std::map<std::string, std::string> EntriesOf(const std::string& file) {
    // Lines of other sections are passed over. Inside the section each line needs an '=' and a key
    // not seen before, so a blank line there or a key stored twice fails the calling test.
    std::map<std::string, std::string> entries;
    std::istringstream lines(file);
    std::string line;
    bool inSection = false;
    while (std::getline(lines, line)) {
        // getline cuts at '\n' and leaves the '\r' of a CRLF ending, which would keep the header
        // from matching and stick to the values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inSection = line == "[Quorvale]";
        } else if (inSection) {
            const size_t equals = line.find('=');
            EXPECT_NE(equals, std::string::npos) << line;
            // Without an '=', equals is npos and npos + 1 wraps to 0, so key and value both become
            // the whole line: the test fails, but substr does not throw.
            EXPECT_TRUE(entries.emplace(line.substr(0, equals), line.substr(equals + 1)).second)
                << "key twice: " << line;
        }
    }
    return entries;
}

class SpeedSetting : public ModuleTest {};

TEST_F(SpeedSetting, StoresTheWordAsDecimalTextInANewFile) {
    struct Case {
        uint8_t pan, tilt;
        uint16_t word;
        const char* text;
    };
    const Case cases[] = {{25, 50, 0x3219, "12825"}, {0, 0, 0, "0"}, {255, 255, 0xFFFF, "65535"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const WorkFolder folder;
        DriverPtr drv = CreateDriver(9);
        EXPECT_EQ(SetSpeed(*drv, c.pan, c.tilt), 0);
        EXPECT_EQ(SpeedOf(*drv), c.word);
        EXPECT_EQ(folder.ReadSettings(), std::string("[Quorvale]\r\n9=") + c.text + "\r\n");
        EXPECT_EQ(SpeedOf(*CreateDriver(9)), c.word);
    }
}

TEST_F(SpeedSetting, ReissuesTheLastMovementWithTheNewSpeed) {
    DriverPtr drv = CreateDriver(9);
    drv->SetAddress(0, 1, 0);
    ASSERT_EQ(drv->Control(CMD_UP, nullptr, 0), RESULT_DONE);
    send_.Clear();
    EXPECT_EQ(SetSpeed(*drv, 25, 50), 0);
    ASSERT_EQ(send_.Count(), 1u);
    // Byte 4 is the movement, 08 for up. Bytes 5 and 6 are pan and tilt times 63 / 100 in whole
    // numbers: 25 gives 15 (0F) and 50 gives 31 (1F).
    EXPECT_EQ(Hex(send_.Frames()[0].bytes), "A0 01 01 00 08 0F 1F 44 FF AF 84");
    send_.Clear();
    EXPECT_EQ(SetSpeed(*drv, 25, 50), 0) << "the same value again";
    EXPECT_EQ(send_.Count(), 1u) << "last command still 1";
}

// What the command sent before code 160 does to it: the movements 1 to 8 are
// sent again, anything else that sent a frame ends the re-issue.
TEST_F(SpeedSetting, ReissueFollowsOnlyMovementsOneToEight) {
    uint8_t preset = 3;
    std::vector<int32_t> codes;
    for (int32_t code = CMD_UP; code <= CMD_AUX15_OFF; ++code) codes.push_back(code);
    for (int32_t code = CMD_AUX14_ON; code <= CMD_SET_PRESET; ++code) codes.push_back(code);
    for (int32_t code : codes) {
        SCOPED_TRACE("code " + std::to_string(code));
        // The turns share one settings file, so from the second turn on the driver already starts
        // at 12825. The re-issue does not depend on the speed having changed.
        DriverPtr drv = CreateDriver(9);
        drv->SetAddress(0, 1, 0);
        ASSERT_EQ(drv->Control(CMD_RIGHT, nullptr, 0), RESULT_DONE);  // so a stop sends a frame
        ASSERT_EQ(drv->Control(code, &preset, 1), RESULT_DONE);
        send_.Clear();
        EXPECT_EQ(SetSpeed(*drv, 25, 50), 0);
        // These codes have replaced the CMD_RIGHT sent before them, so that movement must not come
        // back either.
        if (code > CMD_DOWN_RIGHT) {
            EXPECT_EQ(send_.Count(), 0u);
            continue;
        }
        ASSERT_EQ(send_.Count(), 1u);
        const std::string reissued = Hex(send_.Frames()[0].bytes);
        send_.Clear();
        ASSERT_EQ(drv->Control(code, nullptr, 0), RESULT_DONE);
        EXPECT_EQ(reissued, Hex(send_.Frames().at(0).bytes));
        // Each byte prints as two digits and a space, so byte 5 starts at character 5 * 3 = 15,
        // and five characters cover pan and tilt.
        EXPECT_EQ(reissued.substr(15, 5), "0F 1F") << "pan 25 and tilt 50 scaled";
    }
}

TEST_F(SpeedSetting, CommandsThatSendNothingKeepTheReissue) {
    const int32_t noFrame[] = {CMD_STOP_TOUR, 99, 0, -1, CMD_SET_SPEED};
    for (int32_t code : noFrame) {
        SCOPED_TRACE("code " + std::to_string(code));
        DriverPtr drv = CreateDriver(9);
        ASSERT_EQ(drv->Control(CMD_LEFT, nullptr, 0), RESULT_DONE);
        uint8_t speed[2] = {1, 2};
        // When the code is CMD_SET_SPEED, this call stores pan 1 and tilt 2 (word 513) and itself
        // re-issues the left movement; the Clear below drops that frame.
        drv->Control(code, speed, 2);
        send_.Clear();
        EXPECT_EQ(SetSpeed(*drv, 25, 50), 0);
        ASSERT_EQ(send_.Count(), 1u);
        EXPECT_EQ(send_.Frames()[0].bytes[4], 0x04) << "left again";
    }
}

TEST_F(SpeedSetting, FreshDriverStoresAndSendsNothing) {
    DriverPtr drv = CreateDriver(9);
    EXPECT_EQ(SetSpeed(*drv, 25, 50), 0);
    EXPECT_EQ(send_.Count(), 0u);
    EXPECT_EQ(folder_.ReadSettings(), "[Quorvale]\r\n9=12825\r\n");
}

TEST_F(SpeedSetting, NullParameterChangesNothing) {
    DriverPtr drv = CreateDriver(9);
    ASSERT_EQ(drv->Control(CMD_UP, nullptr, 0), RESULT_DONE);
    send_.Clear();
    // The length promises two bytes, but the null pointer decides: speed, file and line stay
    // untouched. 0x4E4E is 20046, the speed of a driver whose key has no entry.
    EXPECT_EQ(drv->Control(CMD_SET_SPEED, nullptr, 2), RESULT_NOT_HANDLED);
    EXPECT_EQ(SpeedOf(*drv), 0x4E4E);
    EXPECT_EQ(send_.Count(), 0u);
    EXPECT_FALSE(fs::exists(folder_.SettingsPath()));
}

TEST_F(SpeedSetting, KeysAtTheEdgesOfSixtyFourBits) {
    struct Case {
        uint64_t key;
        const char* text;
        uint8_t pan;
    };
    // Cut to 32 bits the middle key would become 5, and taken as signed the last would print as
    // -1. With tilt 0 the word equals pan, so the entries are 1, 2 and 3.
    const Case cases[] = {{0, "0", 1},
                          {(uint64_t{1} << 32) + 5, "4294967301", 2},
                          {UINT64_MAX, "18446744073709551615", 3}};
    std::string expected = "[Quorvale]\r\n";
    for (const Case& c : cases) {
        EXPECT_EQ(SetSpeed(*CreateDriver(c.key), c.pan, 0), 0);
        expected += std::string(c.text) + "=" + std::to_string(c.pan) + "\r\n";
    }
    EXPECT_EQ(folder_.ReadSettings(), expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SpeedOf(*CreateDriver(c.key)), c.pan);
        // UINT64_MAX + 1 wraps to 0, whose entry holds 1. The other neighbours, 1 and 4294967302,
        // have no entry and give the default.
        EXPECT_EQ(SpeedOf(*CreateDriver(c.key + 1)), c.key == UINT64_MAX ? 1 : 0x4E4E)
            << "a neighbouring key has its own entry";
    }
}

TEST_F(SpeedSetting, MissingFolderKeepsTheSpeedInMemoryOnly) {
    // While it exists this folder takes the place of the fixture's, and false leaves out its "ini"
    // folder. The module does not create one, and the call still returns 0.
    const WorkFolder noIni(false);
    DriverPtr drv = CreateDriver(9);
    ASSERT_EQ(drv->Control(CMD_DOWN, nullptr, 0), RESULT_DONE);
    send_.Clear();
    EXPECT_EQ(SetSpeed(*drv, 25, 50), 0);
    EXPECT_EQ(SpeedOf(*drv), 0x3219);
    EXPECT_EQ(send_.Count(), 1u) << "the movement is re-issued all the same";
    EXPECT_TRUE(fs::is_empty(noIni.path())) << "no folder, no file";
    EXPECT_EQ(SpeedOf(*CreateDriver(9)), 0x4E4E);
}

TEST_F(SpeedSetting, ReadOnlyFileIsLeftAsItWas) {
    const std::string before = "[Quorvale]\r\n9=1\r\n";
    folder_.WriteSettings(before);
    const fs::path file = folder_.SettingsPath();
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Opening for append writes nothing, so the probe leaves the content alone. If it succeeds,
    // the permission bits do not bind this user and the store would go through.
    const bool userBypassesReadOnly = std::ofstream(file, std::ios::app).is_open();
    if (userBypassesReadOnly) {
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        GTEST_SKIP() << "this user may write read-only files (root)";
    }
    DriverPtr drv = CreateDriver(9);
    EXPECT_EQ(SetSpeed(*drv, 25, 50), 0);
    // The call returned 0 although nothing was stored, so a host cannot tell from the result; the
    // new speed lives in this driver alone.
    EXPECT_EQ(SpeedOf(*drv), 0x3219);
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(folder_.ReadSettings(), before);
    EXPECT_EQ(SpeedOf(*CreateDriver(9)), 1);
}

// Whatever occupies a name beside the file (here a folder at the name the
// copy of a store once had), the store lands, and leaves only the file.
TEST_F(SpeedSetting, AFolderBesideTheFileStopsNoStore) {
    const fs::path occupied = folder_.path() / "ini" / ".PTZ.ini.tmp";
    fs::create_directory(occupied);
    for (const uint8_t pan : {uint8_t{25}, uint8_t{26}}) {
        SCOPED_TRACE(int{pan});
        DriverPtr drv = CreateDriver(9);
        EXPECT_EQ(SetSpeed(*drv, pan, 50), 0);
        EXPECT_EQ(EntriesOf(folder_.ReadSettings())["9"], std::to_string(50 << 8 | pan));
        EXPECT_EQ(SpeedOf(*CreateDriver(9)), 50 << 8 | pan);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path() / "ini"))
        names.push_back(entry.path().filename().string());
    // directory_iterator promises no order. Sorted, '.' comes before 'P'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".PTZ.ini.tmp", "PTZ.ini"}));
    EXPECT_TRUE(fs::is_directory(occupied));
}

TEST_F(SpeedSetting, OnlyDriversCreatedAfterAChangeSeeIt) {
    DriverPtr earlier = CreateDriver(9);
    DriverPtr storing = CreateDriver(9);
    ASSERT_EQ(SetSpeed(*storing, 25, 50), 0);
    EXPECT_EQ(SpeedOf(*earlier), 0x4E4E);
    EXPECT_EQ(SpeedOf(*CreateDriver(9)), 0x3219);

    // Someone else rewrites the file in place: same size, and the same time
    // stamp (as two writes within one clock tick get). Still seen.
    const auto stamp = fs::file_time_type::clock::now() + std::chrono::hours(1);
    folder_.WriteSettings("[Quorvale]\r\n9=11111\r\n");
    fs::last_write_time(folder_.SettingsPath(), stamp);
    EXPECT_EQ(SpeedOf(*CreateDriver(9)), 11111);
    // Both texts have five digits, so size and time stamp match those of the last read; a reader
    // that relied on them to notice a change would still answer 11111.
    folder_.WriteSettings("[Quorvale]\r\n9=22222\r\n");
    fs::last_write_time(folder_.SettingsPath(), stamp);
    EXPECT_EQ(SpeedOf(*CreateDriver(9)), 22222);
    EXPECT_EQ(SpeedOf(*storing), 0x3219);
}

TEST_F(SpeedSetting, StoresFromManyThreadsAllSurvive) {
    constexpr int kThreads = 8, kKeysPerThread = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kKeysPerThread; ++i) {
                // i stays below 1000, so no two threads share a key: thread 3 at turn 7 uses key
                // 3007 and stores 3 << 8 | 7 = 775. Drivers are not shared either, so the threads
                // meet at the file.
                const uint64_t key =
                    uint64_t{1000} * static_cast<uint64_t>(t) + static_cast<uint64_t>(i);
                DriverPtr drv = CreateDriver(key);
                uint8_t bytes[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(t)};
                drv->Control(CMD_SET_SPEED, bytes, 2);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    const auto entries = EntriesOf(folder_.ReadSettings());
    // If one store wrote back a file it had read before another store finished, that other entry
    // would be lost and the count would fall below 8 * 40 = 320.
    EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kKeysPerThread));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kKeysPerThread; ++i) {
            const std::string key = std::to_string(1000 * t + i);
            const auto found = entries.find(key);
            ASSERT_NE(found, entries.end()) << "lost " << key;
            EXPECT_EQ(found->second, std::to_string(t << 8 | i)) << key;
        }
    }
}

}  // namespace
}  // namespace testing_support
