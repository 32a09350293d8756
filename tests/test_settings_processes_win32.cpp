// Several host processes storing speeds into one settings file at once: the
// system's profile writer keeps a per-process copy of the file, so without the
// module's own cross-process lock one writer's entries overwrite another's.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ModuleFixture.h"

namespace testing_support {
namespace {

constexpr int kWriters = 4;
constexpr int kStoresPerWriter = 30;

uint64_t KeyOf(int writer, int store) { return 1000u * (writer + 1) + store; }
uint16_t SpeedOf(int writer, int store) {
    return static_cast<uint16_t>(((writer + 1) << 8) | (store + 1));
}

// A child: one driver per key, each storing its own speed.
int RunWriter(int writer) {
    if (!Module().ok()) return 2;
    for (int store = 0; store < kStoresPerWriter; ++store) {
        DriverPtr drv = CreateDriver(KeyOf(writer, store));
        if (!drv) return 3;
        const uint16_t speed = SpeedOf(writer, store);
        uint8_t bytes[2] = {static_cast<uint8_t>(speed & 0xFF), static_cast<uint8_t>(speed >> 8)};
        if (drv->Control(CMD_SET_SPEED, bytes, 2) != 0) return 4;
    }
    return 0;
}

class SettingsAcrossProcesses : public ModuleTest {};

TEST_F(SettingsAcrossProcesses, NoStoreOfAnyWriterIsLost) {
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
    std::vector<PROCESS_INFORMATION> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        std::string command = "\"" + std::string(self) + "\" --writer " + std::to_string(writer);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &child))
            << "error " << GetLastError();
        children.push_back(child);
    }
    for (PROCESS_INFORMATION& child : children) {
        EXPECT_EQ(WaitForSingleObject(child.hProcess, 120000), WAIT_OBJECT_0);
        DWORD exitCode = 1;
        GetExitCodeProcess(child.hProcess, &exitCode);
        EXPECT_EQ(exitCode, 0u);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }

    int lost = 0;
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int store = 0; store < kStoresPerWriter; ++store) {
            DriverPtr drv = CreateDriver(KeyOf(writer, store));
            ASSERT_TRUE(drv);
            if (testing_support::SpeedOf(*drv) != SpeedOf(writer, store)) ++lost;
        }
    }
    EXPECT_EQ(lost, 0) << "of " << kWriters * kStoresPerWriter << " stores\n"
                       << folder_.ReadSettings();
}

}  // namespace
}  // namespace testing_support

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--writer") == 0) {
        return testing_support::RunWriter(std::atoi(argv[2]));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
