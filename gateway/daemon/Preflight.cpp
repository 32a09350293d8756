/*
 * Checks what a parsed configuration needs from this machine and gathers the problems found in a
 * Preflight. A failed check adds an error and the following checks still run, so one pass can name
 * several mistakes. A serial device that is missing is only a warning.
 */
#include "gateway/daemon/Preflight.h"

#include <arpa/inet.h>

#include <filesystem>

#include "gateway/access/Credentials.h"
#include "gateway/site/CameraService.h"
#include "gateway/site/StateStore.h"

namespace gateway {
namespace {

bool IsAddress(const std::string& host) {
    // Room for an IPv6 address, the longest that inet_pton writes here; an IPv4 one fills 4 bytes.
    unsigned char bytes[16];
    return host == "localhost" || inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

Preflight CheckMachine(const Config& config, const std::string& webRoot) {
    Preflight result;
    std::string error;
    if (!config.server.tokenFile.empty() &&
        !ReadToken(config.server.tokenFile, result.token, error)) {
        result.errors.push_back({0, error});
    }
    if (!IsAddress(config.server.host)) {
        result.errors.push_back({0, "server.listen: \"" + config.server.host +
                                        "\" is not an IP address (nor localhost)"});
    }
    std::error_code failure;
    // The error_code overload gives false for a missing or unreachable path and does not throw, so
    // either becomes the error below.
    if (!std::filesystem::is_directory(webRoot, failure)) {
        result.errors.push_back({0, "the web root " + webRoot + " is not a folder"});
    }
    // Opened for reading only: a running ptzd may hold it.
    if (!StateStore::Check(config.server.stateFile, error)) result.errors.push_back({0, error});
    if (config.onvif.enabled) {
        if (!CheckOnvifSettings(config.onvif, error))
            result.errors.push_back({0, "ONVIF: " + error});
    }
    for (const LineConfig& line : config.lines) {
        if (line.kind == LineKind::Serial && !std::filesystem::exists(line.target, failure)) {
            result.warnings.push_back({0, "line \"" + line.name + "\": " + line.target +
                                              " does not exist (yet); ptzd opens it when it "
                                              "appears"});
        }
    }
    return result;
}

}  // namespace gateway
