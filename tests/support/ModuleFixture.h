// The module under test, loaded once per test program from beside it, and a
// fresh working folder for each test so every settings file starts anew.
#ifndef QUORVALE_MODULE_FIXTURE_H
#define QUORVALE_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/LoadedModule.h"
#include "support/RecordingSend.h"

namespace testing_support {

// The module every test uses; loaded at first use, never unloaded.
host::LoadedModule& Module();

// A working folder of its own, with "ini" in it unless told otherwise.
class WorkFolder {
public:
    explicit WorkFolder(bool withIniFolder = true);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path SettingsPath() const { return path_ / "ini" / "PTZ.ini"; }
    void WriteSettings(const std::string& bytes) const;
    std::string ReadSettings() const;  // empty when absent

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// The driver interface as a host sees it, ended with Release.
struct DriverDeleter {
    void operator()(PtzDriver* drv) const {
        if (drv != nullptr) drv->Release();
    }
};
using DriverPtr = std::unique_ptr<PtzDriver, DriverDeleter>;

DriverPtr CreateDriver(uint64_t deviceKey, SendDataProc send = RecordingSend::Proc());

// A driver's current speed word, read as a host reads it.
uint16_t SpeedOf(PtzDriver& drv);
// The tour thread's handle as GetParam hands it out; null when no tour runs.
void* TourThreadOf(PtzDriver& drv);

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Module().ok()) << Module().error(); }
    WorkFolder folder_;
    RecordingSend send_;
};

}  // namespace testing_support

#endif
