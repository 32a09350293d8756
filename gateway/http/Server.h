// ptzd's HTTP and WebSocket server (Boost.Beast): the only place that knows
// the HTTP library.
#ifndef QUORVALE_GATEWAY_SERVER_H
#define QUORVALE_GATEWAY_SERVER_H

#include <cstdint>
#include <functional>
#include <string>

#include "gateway/http/Api.h"
#include "gateway/http/ForeignRequests.h"
#include "gateway/site/Gateway.h"
#include "httpserve/Connections.h"

namespace gateway {

class TlsCertificate;

struct ServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 8080;
    std::string webRoot;
    int threads = 0;          // each with its own io_context; 0: the CPUs it may use, up to 4
    int wakeDescriptor = -1;  // readable when onWake has something to do
    std::function<void(const std::string& url)> onListening;  // once the address is printed
    TlsCertificate* tls = nullptr;                            // set: HTTPS and WSS only
    httpserve::Caps caps;  // connections, in total and per client address
    SiteNames names;       // the pages and Host names served beside the gateway's own
};

// Request limits, the same for every connection (the head's and the idle
// timeout are httpserve's, the same as ONVIF's).
inline constexpr uint32_t kBodyLimit = 64 * 1024;
inline constexpr size_t kWebSocketMessageLimit = size_t{4} * 1024;

// Binds, prints "ptzd listening on http://HOST:PORT" (https with TLS) as
// the first line of standard output, and serves. Each time
// options.wakeDescriptor turns readable it calls onWake on a server thread,
// and returns once onWake says false. False with error set when it cannot
// bind.
bool Serve(Gateway& gateway, Api& api, const ServerOptions& options,
           const std::function<bool()>& onWake, std::string& error);

}  // namespace gateway

#endif
