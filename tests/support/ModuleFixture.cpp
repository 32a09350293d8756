#include "support/ModuleFixture.h"

#include <fstream>
#include <memory>
#include <random>
#include <sstream>

namespace testing_support {

host::LoadedModule& Module() {
    // Deliberately leaked: a test may leave a given-up tour thread behind.
    static auto* module = new host::LoadedModule(host::ExecutableDir() + host::ModuleFileName());
    return *module;
}

WorkFolder::WorkFolder(bool withIniFolder) {
    // Test programs run side by side, each perhaps at the same addresses, so
    // the name is random and a folder that already exists is never reused.
    static std::random_device entropy;
    previous_ = std::filesystem::current_path();
    const auto base = std::filesystem::temp_directory_path();
    do {
        path_ = base / ("ptz-test-" + std::to_string(entropy()) + "-" + std::to_string(entropy()));
    } while (!std::filesystem::create_directory(path_));
    if (withIniFolder) std::filesystem::create_directory(path_ / "ini");
    std::filesystem::current_path(path_);
}

WorkFolder::~WorkFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void WorkFolder::WriteSettings(const std::string& bytes) const {
    std::ofstream file(SettingsPath(), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string WorkFolder::ReadSettings() const {
    std::ifstream file(SettingsPath(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

DriverPtr CreateDriver(uint64_t deviceKey, SendDataProc send) {
    void* out = nullptr;
    void* drv = Module().FactroyCXDrv(&out, deviceKey, send, 0);
    EXPECT_EQ(out, drv);
    return DriverPtr(static_cast<PtzDriver*>(drv));
}

uint16_t SpeedOf(PtzDriver& drv) { return *static_cast<uint16_t*>(drv.GetParam(PARAM_SPEED, 0)); }

void* TourThreadOf(PtzDriver& drv) {
    return *static_cast<void**>(drv.GetParam(PARAM_TOUR_THREAD, 0));
}

}  // namespace testing_support
