// What a configuration needs from the machine before ptzd can serve it:
// its secrets readable and private, an address to listen on, the page's
// folder. --check and --config refuse the same things.
#ifndef QUORVALE_GATEWAY_PREFLIGHT_H
#define QUORVALE_GATEWAY_PREFLIGHT_H

#include <string>
#include <vector>

#include "gateway/site/Config.h"

namespace gateway {

struct Preflight {
    std::vector<ConfigError> errors;
    // Not fatal: a serial adapter that is unplugged now may be back later.
    std::vector<ConfigError> warnings;
    std::string token;  // read from the token file, when there is one
};

// After UseCredentials; webRoot is the folder the page would be served from.
Preflight CheckMachine(const Config& config, const std::string& webRoot);

}  // namespace gateway

#endif
