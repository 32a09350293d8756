/*
 * Opens the module and looks up its exports by name; one error string collects the first failure,
 * and its being empty is what ok() reports.
 */
#include "host/LoadedModule.h"

#include "host/ModuleLoader.h"

namespace host {

template <typename Proc>
static Proc Resolve(void* handle, const char* name, std::string& error) {
    void* address = loader::Symbol(handle, name);
    // Only the first missing export is named; later lookups still run but leave the message alone.
    if (address == nullptr && error.empty()) error = std::string("export not found: ") + name;
    return reinterpret_cast<Proc>(address);
}

LoadedModule::LoadedModule(const std::string& path) {
    handle_ = loader::Open(path, error_);
    if (handle_ == nullptr) return;
    FactroyCXDrv = Resolve<FactroyCXDrvProc>(handle_, "FactroyCXDrv", error_);
    GetDrvInfo = Resolve<GetDrvInfoProc>(handle_, "GetDrvInfo", error_);
    GetConnectType = Resolve<GetConnectTypeProc>(handle_, "GetConnectType", error_);
    GetDefaultComParam = Resolve<GetDefaultComParamProc>(handle_, "GetDefaultComParam", error_);
    GetUsertypeParam = Resolve<GetUsertypeParamProc>(handle_, "GetUsertypeParam", error_);
}

LoadedModule::~LoadedModule() { Unload(); }

void LoadedModule::Unload() {
    if (handle_ != nullptr) loader::Close(handle_);
    // Cleared so that the destructor, which calls this again after an explicit Unload, closes
    // nothing twice.
    handle_ = nullptr;
}

}  // namespace host
