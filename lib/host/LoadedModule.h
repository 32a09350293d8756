// A driver module loaded the way a surveillance host loads it: by path, with
// the five exports looked up by name.
#ifndef QUORVALE_HOST_LOADED_MODULE_H
#define QUORVALE_HOST_LOADED_MODULE_H

#include <string>

#include "quorvale_ptz.h"

namespace host {

class LoadedModule {
public:
    // Loads path; ok() tells whether the module and all five exports were found.
    explicit LoadedModule(const std::string& path);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    FactroyCXDrvProc FactroyCXDrv = nullptr;
    GetDrvInfoProc GetDrvInfo = nullptr;
    GetConnectTypeProc GetConnectType = nullptr;
    GetDefaultComParamProc GetDefaultComParam = nullptr;
    GetUsertypeParamProc GetUsertypeParam = nullptr;

    // Unloads now rather than at destruction.
    void Unload();

private:
    void* handle_ = nullptr;
    std::string error_;
};

// The folder of the running program, with a trailing separator.
std::string ExecutableDir();

// The module's file name on this platform: "Quorvale.dll" or "Quorvale.so".
const char* ModuleFileName();

}  // namespace host

#endif
