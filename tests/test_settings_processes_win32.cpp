// Several host processes storing speeds into one settings file at once: the
// system's profile writer keeps a per-process copy of the file, so without the
// module's own cross-process lock one writer's entries overwrite another's.
// Then stores killed halfway, a file held by another process, and a lock that
// is never given back.
#include <windows.h>
// The header maps WriteProfileString to the win.ini writer.
#undef WriteProfileString

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/CopyNames.h"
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

// The system's writer rewrites the file at each store: only a clean CRLF
// file keeps every byte, as docs/module.md says where it makes the promise.
TEST_F(SettingsAcrossProcesses, OnlyACleanCrlfFileKeepsEveryByte) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string before, after;
    };
    const Case cases[] = {
        {"clean CRLF", "; top\r\n[Other]\r\na=b\r\n[Quorvale]\r\n0=1\r\n",
         "; top\r\n[Other]\r\na=b\r\n[Quorvale]\r\n0=1\r\n5=7\r\n"},
        {"LF only", "[Other]\na=b\n[Quorvale]\n0=1\n",
         "[Other]\r\na=b\r\n[Quorvale]\r\n0=1\r\n5=7\r\n"},
        {"CR only", "[Quorvale]\r0=1\r[Other]\ra=b\r",
         "[Quorvale]\r\n0=1\r\n5=7\r\n[Other]\r\na=b\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder_.WriteSettings(c.before);
        ASSERT_TRUE(platform::WriteProfileString("Quorvale", "5", "7", kSettingsPath));
        EXPECT_EQ(folder_.ReadSettings(), c.after);
    }
    // Dropped on Windows, cut at the NUL under Wine: its bytes go either way.
    folder_.WriteSettings("[Quorvale]\r\n0=1\r\nx\0y=2\r\n"s);
    ASSERT_TRUE(platform::WriteProfileString("Quorvale", "5", "7", kSettingsPath));
    const std::string after = folder_.ReadSettings();
    EXPECT_EQ(after.find_first_of("\0y"s), std::string::npos) << after;
    EXPECT_EQ(platform::ReadProfileInt("Quorvale", "0", -1, kSettingsPath), 1u);
    EXPECT_EQ(platform::ReadProfileInt("Quorvale", "5", -1, kSettingsPath), 7u);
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

// A host creates eight drivers from eight threads and stores each once while
// the lock is never given: the call whose wait runs out takes the queued ones
// with it (creation reads without the lock then), and a later call does not
// wait the full bound again until the lock has been seen free.
TEST_F(SettingsAcrossProcesses, ANeverGivenLockCostsEachCallOneBoundAtMost) {
    folder_.WriteSettings("[Quorvale]\r\n3=1\r\n");
    const std::string name = platform::win32::SettingsMutexName(kSettingsPath);
    ASSERT_FALSE(name.empty());
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(done, INFINITE);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    ASSERT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);

    using Clock = std::chrono::steady_clock;
    constexpr size_t kThreads = 8;
    std::vector<Clock::duration> took(kThreads);
    std::vector<uint16_t> loaded(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &took, &loaded] {
            const auto start = Clock::now();
            DriverPtr drv = CreateDriver(3);
            uint8_t bytes[2] = {static_cast<uint8_t>(t), 9};
            drv->Control(CMD_SET_SPEED, bytes, 2);
            took[t] = Clock::now() - start;
            loaded[t] = testing_support::SpeedOf(*CreateDriver(3));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_LT(took[t], std::chrono::milliseconds(7000)) << "creation and one store";
        EXPECT_EQ(loaded[t], 1u) << "the file as it was, read without the lock";
    }
    const auto slowest = *std::max_element(took.begin(), took.end());
    RecordProperty(
        "slowestCallMs",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    // The module's own calls, which keep their record of the lock.
    const auto later = Clock::now();
    DriverPtr drv = CreateDriver(3);
    uint8_t bytes[2] = {2, 0};
    drv->Control(CMD_SET_SPEED, bytes, 2);
    EXPECT_LT(Clock::now() - later, std::chrono::seconds(1)) << "the lock was not seen free";

    SetEvent(done);
    holder.join();
    CloseHandle(taken);
    CloseHandle(done);
    EXPECT_EQ(folder_.ReadSettings(), "[Quorvale]\r\n3=1\r\n");
    drv->Control(CMD_SET_SPEED, bytes, 2);
    EXPECT_EQ(testing_support::SpeedOf(*CreateDriver(3)), 2u);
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

// The copies of the settings file that stores left beside it.
int CopiesLeft() {
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA("ini\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    int copies = 0;
    do {
        if (platform::IsCopyNameOf(found.cFileName, "PTZ.ini")) ++copies;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return copies;
}

TEST_F(SettingsAcrossProcesses, KilledStoresLeaveAWholeFile) {
    const std::string seed = "; kept\r\n[Quorvale]\r\n" + SeedEntries(0, 16000);
    folder_.WriteSettings(seed);
    const char* roundsText = std::getenv("PTZ_KILL_ROUNDS");
    const int rounds = roundsText != nullptr ? std::atoi(roundsText) : 12;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pauseMs(0, 400);
    int midStore = 0;  // the kill left a copy: it came inside a store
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
        if (CopiesLeft() != 0) {
            ++midStore;
            // The copy a killed store left behind goes with the next store.
            ASSERT_TRUE(platform::WriteProfileString("Quorvale", "0", "0", kSettingsPath));
            ASSERT_EQ(CopiesLeft(), 0);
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
