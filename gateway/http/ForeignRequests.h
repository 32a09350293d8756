// What keeps a web page that is not the gateway's own from driving it
// through the operator's browser: a foreign Origin (a cross-site request
// or WebSocket), a body a form can send without asking (not JSON), and a
// Host the gateway does not answer to (DNS rebinding).
#ifndef QUORVALE_GATEWAY_FOREIGN_REQUESTS_H
#define QUORVALE_GATEWAY_FOREIGN_REQUESTS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/http/Api.h"

namespace gateway {

// [server] origins and hostnames: the pages (scheme://host[:port]) allowed
// beside the gateway's own, and the names beside localhost and IP
// addresses that a request's Host may give (a reverse proxy's, say).
struct SiteNames {
    std::vector<std::string> origins;
    std::vector<std::string> hostnames;
};

struct RequestHead {
    std::string_view method;
    std::string_view host;  // the Host header, a port and all
    std::string_view origin;
    std::string_view contentType;
    bool hasBody = false;
};

// The answer that refuses the request (403, 415 or 421), or nullopt.
std::optional<HttpResponse> RefuseForeign(const SiteNames& names, const RequestHead& head);

}  // namespace gateway

#endif
