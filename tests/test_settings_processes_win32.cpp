// Several host processes storing speeds into one settings file at once: the
// system's profile writer keeps a per-process copy of the file, so without the
// module's own cross-process lock one writer's entries overwrite another's.
// Then stores killed halfway, a file held by another process, and a lock that
// is never given back.
#include <windows.h>
// The header maps WriteProfileString to the win.ini writer.
#undef WriteProfileString

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/SettingsLock.h"
#include "support/ModuleFixture.h"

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
        if (drv->Control(CMD_SET_SPEED, bytes, 2) != RESULT_DONE) return 4;
    }
    return 0;
}

constexpr const char* kSettingsPath = ".\\ini\\PTZ.ini";

PROCESS_INFORMATION StartSelf(const std::string& args) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = "\"" + std::string(self) + "\" " + args;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &child)) {
        ADD_FAILURE() << "cannot start " << command << ": error " << GetLastError();
    }
    return child;
}

DWORD ExitCodeOf(PROCESS_INFORMATION& child, DWORD timeoutMs = 600000) {
    DWORD exitCode = 1;
    if (WaitForSingleObject(child.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 99);
        WaitForSingleObject(child.hProcess, INFINITE);
    }
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return exitCode;
}

// Keys first..first+count-1 as numbers, each holding its own number.
std::string SeedEntries(int first, int count) {
    std::string text;
    for (int k = first; k < first + count; ++k) {
        text += std::to_string(k) + "=" + std::to_string(k) + "\r\n";
    }
    return text;
}

// How many of keys first..first+count-1 read back their own number.
int EntriesKept(int first, int count) {
    int kept = 0;
    for (int k = first; k < first + count; ++k) {
        const std::string key = std::to_string(k);
        if (platform::ReadProfileInt("Quorvale", key.c_str(), -1, kSettingsPath) ==
            static_cast<uint32_t>(k)) {
            ++kept;
        }
    }
    return kept;
}

class SettingsAcrossProcesses : public ModuleTest {};

TEST_F(SettingsAcrossProcesses, NoStoreOfAnyWriterIsLost) {
    std::vector<PROCESS_INFORMATION> children;
    for (int writer = 0; writer < kWriters; ++writer)
        children.push_back(StartSelf("--writer " + std::to_string(writer)));
    for (PROCESS_INFORMATION& child : children) EXPECT_EQ(ExitCodeOf(child, 120000), 0u);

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

// Threads of one process take turns before they wait on other processes, so
// no wait runs out and no store is skipped or lost. PTZ_SETTINGS_STRESS
// (PROCESSESxTHREADSxSTORESxSEEDED, say 8x64x4x16000) sizes a larger run.
struct Stress {
    int writers = 3, threads = 8, stores = 4, seeded = 4000;
};

Stress StressSize() {
    Stress size;
    if (const char* text = std::getenv("PTZ_SETTINGS_STRESS")) {
        std::sscanf(text, "%dx%dx%dx%d", &size.writers, &size.threads, &size.stores, &size.seeded);
    }
    return size;
}

int RunThreadedWriter(int writer) {
    const Stress size = StressSize();
    std::vector<std::thread> threads;
    std::vector<int> failures(static_cast<size_t>(size.threads));
    for (int t = 0; t < size.threads; ++t) {
        threads.emplace_back([writer, t, size, &failures] {
            for (int s = 0; s < size.stores; ++s) {
                const std::string key =
                    std::to_string(100000 + (writer * size.threads + t) * size.stores + s);
                if (!platform::WriteProfileString("Quorvale", key.c_str(), key.c_str(),
                                                  kSettingsPath)) {
                    ++failures[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int failed : failures) {
        if (failed != 0) return 5;
    }
    return 0;
}

TEST_F(SettingsAcrossProcesses, ThreadsOfManyProcessesLoseNoEntry) {
    const Stress size = StressSize();
    folder_.WriteSettings("[Quorvale]\r\n" + SeedEntries(0, size.seeded));
    std::vector<PROCESS_INFORMATION> children;
    for (int writer = 0; writer < size.writers; ++writer)
        children.push_back(StartSelf("--threaded-writer " + std::to_string(writer)));
    for (PROCESS_INFORMATION& child : children) EXPECT_EQ(ExitCodeOf(child), 0u);
    EXPECT_EQ(EntriesKept(0, size.seeded), size.seeded);
    EXPECT_EQ(EntriesKept(100000, size.writers * size.threads * size.stores),
              size.writers * size.threads * size.stores);
}

// A store never goes ahead without the file's lock: when its holder keeps it
// past the bounded wait, the store is skipped and the file stays as it was.
TEST_F(SettingsAcrossProcesses, StoreIsSkippedWhenTheLockIsNeverGiven) {
    const std::string before = "[Quorvale]\r\n3=1\r\n";
    folder_.WriteSettings(before);
    const std::string name = platform::win32::SettingsMutexName(kSettingsPath);
    ASSERT_FALSE(name.empty());
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Another thread owns it: this thread's in-process turn is free, so only
    // the named mutex keeps the store out.
    std::thread holder([&] {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(done, INFINITE);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    ASSERT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath));
    SetEvent(done);
    holder.join();
    CloseHandle(taken);
    CloseHandle(done);
    EXPECT_EQ(folder_.ReadSettings(), before);
    EXPECT_TRUE(platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath));
    EXPECT_EQ(platform::ReadProfileInt("Quorvale", "3", -1, kSettingsPath), 2u);
}

// Another process holds the file open without sharing for a moment: the
// store waits it out. One that holds it for good makes the store fail and
// leaves the file whole.
int HoldFile(const char* eventName, int holdMs) {
    HANDLE file = CreateFileA(kSettingsPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 6;
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName);
    if (held == nullptr) return 7;
    SetEvent(held);
    Sleep(static_cast<DWORD>(holdMs));
    CloseHandle(file);
    CloseHandle(held);
    return 0;
}

TEST_F(SettingsAcrossProcesses, StoreWaitsOutAFileHeldForAMoment) {
    struct Case {
        int holdMs;
        bool stored;
    };
    for (const Case& c : {Case{100, true}, Case{1500, false}}) {
        SCOPED_TRACE(c.holdMs);
        const std::string before = "[Quorvale]\r\n3=1\r\n";
        folder_.WriteSettings(before);
        const std::string eventName =
            "Local\\QuorvaleHeld." + std::to_string(GetCurrentProcessId());
        HANDLE held = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
        PROCESS_INFORMATION child =
            StartSelf("--hold-file " + eventName + " " + std::to_string(c.holdMs));
        ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
        EXPECT_EQ(platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath), c.stored);
        EXPECT_EQ(ExitCodeOf(child), 0u);
        CloseHandle(held);
        if (c.stored) {
            EXPECT_EQ(platform::ReadProfileInt("Quorvale", "3", -1, kSettingsPath), 2u);
        } else {
            EXPECT_EQ(folder_.ReadSettings(), before);
        }
    }
}

// A store killed at any instant leaves the old file or the new one, whole:
// no empty or torn file, no entry lost. PTZ_KILL_ROUNDS sets the count.
int StoreForever() {
    for (uint32_t i = 0;; ++i) {
        const std::string key = std::to_string(100000 + i % 300), value = std::to_string(i);
        platform::WriteProfileString("Quorvale", key.c_str(), value.c_str(), kSettingsPath);
    }
}

TEST_F(SettingsAcrossProcesses, KilledStoresLeaveAWholeFile) {
    const std::string seed = "; kept\r\n[Quorvale]\r\n" + SeedEntries(0, 16000);
    folder_.WriteSettings(seed);
    const char* roundsText = std::getenv("PTZ_KILL_ROUNDS");
    const int rounds = roundsText != nullptr ? std::atoi(roundsText) : 12;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pauseMs(0, 400);
    const std::string temp = platform::win32::SettingsTempPath(kSettingsPath);
    int midStore = 0;  // the kill left the copy: it came inside a store
    size_t entriesBefore = 0;
    for (int round = 0; round < rounds; ++round) {
        PROCESS_INFORMATION child = StartSelf("--store-forever");
        Sleep(static_cast<DWORD>(pauseMs(random)));
        TerminateProcess(child.hProcess, 9);
        ExitCodeOf(child);
        // New keys go after the last entry of the section, the file's end.
        const std::string file = folder_.ReadSettings();
        ASSERT_FALSE(file.empty()) << "round " << round << ": empty file";
        ASSERT_EQ(file.compare(0, seed.size(), seed), 0) << "round " << round << ": seed damaged";
        const std::string added = file.substr(seed.size());
        ASSERT_TRUE(added.empty() || added.ends_with("\r\n")) << "round " << round << ": torn";
        size_t entries = 0;
        for (size_t start = 0; start < added.size(); ++entries) {
            const size_t end = added.find("\r\n", start);
            ASSERT_NE(added.substr(start, end - start).find('='), std::string::npos)
                << "round " << round << ": torn";
            start = end + 2;
        }
        ASSERT_GE(entries, entriesBefore) << "round " << round << ": an entry was lost";
        entriesBefore = entries;
        if (GetFileAttributesA(temp.c_str()) != INVALID_FILE_ATTRIBUTES) {
            ++midStore;
            // The copy a killed store left behind goes with the next store.
            ASSERT_TRUE(platform::WriteProfileString("Quorvale", "0", "0", kSettingsPath));
            ASSERT_EQ(GetFileAttributesA(temp.c_str()), INVALID_FILE_ATTRIBUTES);
        }
    }
    RecordProperty("rounds", rounds);
    RecordProperty("killedInsideAStore", midStore);
}

}  // namespace
}  // namespace testing_support

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--writer") == 0) {
        return testing_support::RunWriter(std::atoi(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "--threaded-writer") == 0) {
        return testing_support::RunThreadedWriter(std::atoi(argv[2]));
    }
    if (argc == 4 && std::strcmp(argv[1], "--hold-file") == 0) {
        return testing_support::HoldFile(argv[2], std::atoi(argv[3]));
    }
    if (argc == 2 && std::strcmp(argv[1], "--store-forever") == 0) {
        return testing_support::StoreForever();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
