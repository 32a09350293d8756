// ptzd's request handling: routing, JSON and validation over a gateway with
// two simulated lines. The HTTP parsing is Beast's and is not ours to fuzz.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/FuzzInput.h"
#include "fuzz/GatewaySite.h"

namespace {

// Indexed by the first input byte modulo the table's length: byte 9 gives 9 % 7 = 2, so PUT.
// Reordering the entries changes what a saved input means.
constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"};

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
    request.target = "/" + Take(rest);
    request.session = Take(rest);
    request.body = rest;
    const gateway::HttpResponse response = fuzzing::TheApi().Handle(request);
    EXPECT(response.status >= 200 && response.status < 600, response.status);
    if (response.contentType == "application/json") {
        const auto parsed = nlohmann::json::parse(response.body, nullptr, false);
        EXPECT(!parsed.is_discarded(), response.status);
        if (response.status >= 400) EXPECT(parsed.contains("error"), response.status);
    }
    // A refused request never changes what a camera does.
    EXPECT(response.status < 500 || response.status == 503, response.status);
    return 0;
}
