// A host that unloads the module right after Release, while a tour thread it
// gave up on is still inside the host's send. Loads its own copy of the
// module so that it can unload it; POSIX only.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/LoadedModule.h"
#include "support/TourList.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TourList;
using testing_support::WaitUntil;

std::atomic<bool> gHold{true};
std::atomic<int> gEntered{0};
std::atomic<int> gLeft{0};

int32_t HangingSend(void*, int32_t, const uint8_t*, int32_t, int32_t) {
    ++gEntered;
    while (gHold.load()) std::this_thread::sleep_for(1ms);
    ++gLeft;
    return 0;
}

int ThreadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

std::string ModulePath() { return host::ExecutableDir() + host::ModuleFileName(); }

bool StillMapped() {
    void* handle = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

// A tour whose first send hangs, then Release.
void TourAndRelease(host::LoadedModule& module) {
    auto* drv = static_cast<PtzDriver*>(module.FactroyCXDrv(nullptr, 31, HangingSend, 0));
    ASSERT_NE(drv, nullptr);
    auto list = TourList({{1, 0x4E4E, 0}});
    ASSERT_EQ(drv->Control(CMD_START_TOUR, list.data(), 0), RESULT_DONE);
    ASSERT_TRUE(WaitUntil([&] { return gEntered.load() == 1; }));
    drv->Release();
}

// Without it the next test could pass only because the module never unloads.
// No driver here: the settings reader's cache is left behind at unload.
TEST(UnloadAfterRelease, TheModuleUnloadsAtAll) {
    host::LoadedModule module(ModulePath());
    ASSERT_TRUE(module.ok()) << module.error();
    module.Unload();
    EXPECT_FALSE(StillMapped());
}

TEST(UnloadAfterRelease, AThreadHungInTheSendRunsOutWithoutACrash) {
    host::LoadedModule module(ModulePath());
    ASSERT_TRUE(module.ok()) << module.error();
    TourAndRelease(module);
    module.Unload();
    EXPECT_EQ(gLeft.load(), 0) << "the given-up thread still waits in the send";
    // Counted only now: a sanitizer may start threads of its own on the way.
    const int threadsWhileHung = ThreadCount();
    // The send returns into module code, which must still be there.
    gHold = false;
    ASSERT_TRUE(WaitUntil([] { return gLeft.load() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threadsWhileHung - 1; }))
        << "the given-up thread ends";
    EXPECT_EQ(gEntered.load(), 1) << "no frame after Release";
}

}  // namespace
