// What the targets that drive ptzd share: a gateway with two simulated
// lines (gate and yard on roof, mast on tower) and its API.
#ifndef QUORVALE_FUZZ_GATEWAY_SITE_H
#define QUORVALE_FUZZ_GATEWAY_SITE_H

#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "gateway/http/Api.h"
#include "gateway/site/Config.h"
#include "gateway/site/Gateway.h"
#include "host/LoadedModule.h"

namespace fuzzing {

inline constexpr const char* kSite = R"(
[[line]]
name = "roof"
simulated = true
baud = 4000000
[[line.camera]]
name = "gate"
address = 1
presets = { 1 = "entrance" }
[[line.camera]]
name = "yard"
address = 2
[[line]]
name = "tower"
simulated = true
baud = 4000000
[[line.camera]]
name = "mast"
address = 7
)";

// The gateway, started once; the module's exports linked in.
inline gateway::Gateway& TheGateway() {
    static host::LoadedModule module("");
    static gateway::Gateway* site = [] {
        module.FactroyCXDrv = &FactroyCXDrv;
        module.GetDrvInfo = &GetDrvInfo;
        module.GetConnectType = &GetConnectType;
        module.GetDefaultComParam = &GetDefaultComParam;
        module.GetUsertypeParam = &GetUsertypeParam;
        gateway::Config config;
        std::vector<gateway::ConfigError> errors;
        EXPECT(gateway::ParseConfig(kSite, "site", config, errors), errors.size());
        auto* made = new gateway::Gateway(config, module);
        std::string error;
        EXPECT(made->Start(error), 0);
        return made;
    }();
    return *site;
}

inline gateway::Api& TheApi() {
    static gateway::Api api(TheGateway(), "");
    return api;
}

}  // namespace fuzzing

#endif
