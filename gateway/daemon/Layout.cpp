/*
 * Picks the module file to load by looking beside the program first and below its prefix second.
 */
#include "gateway/daemon/Layout.h"

#include <filesystem>

#include "host/LoadedModule.h"

namespace gateway {

std::string DefaultModulePath() {
    const std::filesystem::path dir = host::ExecutableDir();
    const std::filesystem::path beside = dir / host::ModuleFileName();
    const std::filesystem::path installed =
        dir / ".." / PTZ_INSTALLED_MODULE_DIR / host::ModuleFileName();
    std::error_code error;
    if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error)) {
        // Folds "bin/.." away in the text alone, for a shorter path in messages.
        return installed.lexically_normal().string();
    }
    return beside.string();
}

}  // namespace gateway
