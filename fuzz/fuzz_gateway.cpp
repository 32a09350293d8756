// ptzd's request handling: routing, JSON and validation over a gateway with
// two simulated lines. The HTTP parsing is Beast's and is not ours to fuzz.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/FuzzInput.h"
#include "gateway/Api.h"
#include "gateway/Config.h"
#include "gateway/Gateway.h"
#include "host/LoadedModule.h"

namespace {

// Indexed by the first input byte modulo the table's length: byte 9 gives 9 % 7 = 2, so PUT.
// Reordering the entries changes what a saved input means.
constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"};

constexpr const char* kSite = R"(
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

// Built on the first call and shared by all later inputs, so gateway state carries over from one
// input to the next. Each static needs the one before it: the module's entry points are set before
// the Gateway takes the module, and the Api refers to the started Gateway, which is never deleted.
gateway::Api& TheApi() {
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
    static gateway::Api api(*site, "");
    return api;
}

// Splits at the first newline: the text before it, the rest after.
std::string Take(std::string& rest) {
    // Without a newline find gives npos, so substr takes the whole text and rest ends up empty;
    // later calls then give empty strings.
    const size_t newline = rest.find('\n');
    std::string head = rest.substr(0, newline);
    rest = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
    return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    gateway::HttpRequest request;
    request.method = kMethods[data[0] % std::size(kMethods)];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // The added slash means the path check for a leading slash always passes. Byte 0 followed by
    // "api/lines" becomes GET /api/lines with an empty body.
    request.target = "/" + Take(rest);
    request.session = Take(rest);
    request.body = rest;
    const gateway::HttpResponse response = TheApi().Handle(request);
    EXPECT(response.status >= 200 && response.status < 600, response.status);
    if (response.contentType == "application/json") {
        // The false turns exceptions off: malformed JSON comes back as a discarded value, which
        // the next check catches.
        const auto parsed = nlohmann::json::parse(response.body, nullptr, false);
        EXPECT(!parsed.is_discarded(), response.status);
        if (response.status >= 400) EXPECT(parsed.contains("error"), response.status);
    }
    // A refused request never changes what a camera does.
    EXPECT(response.status < 500 || response.status == 503, response.status);
    return 0;
}
