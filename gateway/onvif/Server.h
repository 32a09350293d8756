// The ONVIF face of ptzd: one HTTP endpoint per camera and the WS-Discovery
// responder, on one I/O thread pool of their own.
#ifndef QUORVALE_GATEWAY_ONVIF_SERVER_H
#define QUORVALE_GATEWAY_ONVIF_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/onvif/Backend.h"
#include "gateway/onvif/Security.h"
#include "httpserve/Connections.h"

namespace boost::asio::ssl {
class context;
}

namespace onvif {

inline constexpr uint16_t kDiscoveryPort = 3702;

struct Settings {
    std::string bindHost = "127.0.0.1";  // the address each camera's port listens on
    Users users;                         // who may sign in; when empty, usersPath's
    std::string usersPath;               // name:password lines, owner-only
    std::chrono::seconds replayWindow = kDefaultReplayWindow;
    // Where the Created accepted is kept across restarts; empty: nowhere,
    // and only this start bounds it.
    std::string acceptedFile;
    bool discovery = true;
    uint16_t discoveryPort = kDiscoveryPort;  // tests move it off 3702
    // Set: every camera's port speaks HTTPS only, with the context it gives
    // for each new connection (so a reloaded certificate takes effect).
    std::function<std::shared_ptr<boost::asio::ssl::context>()> tls;
    // Each camera's port has these caps of its own, as the API's port has:
    // a client that records every camera keeps its share on each of them,
    // and one port flooded takes nothing from the others. The descriptor
    // ceiling every port shares is what bounds them all.
    httpserve::Caps caps;
    // The log's hooks, each told which camera's port; any may be empty.
    // A connection closed or refused for a cap or the descriptors:
    std::function<void(const std::string& camera, const std::string& peer, httpserve::Limit)>
        onLimit;
    // A client closed for its request's size or its silence:
    std::function<void(const std::string& camera, const std::string& peer, const std::string& why)>
        onClosing;
    // Accepting paused for want of descriptors (httpserve::PauseHook's why
    // and untold):
    std::function<void(const std::string& camera, const std::string& why, int untold)> onPause;
};

class Server {
public:
    // Binds every camera's port (0: the OS picks) and says Hello; null with
    // error set when anything fails, and then nothing is left listening.
    static std::unique_ptr<Server> Start(const Settings& settings,
                                         const std::vector<CameraEntry>& cameras, Backend& backend,
                                         std::string& error);
    // Says Bye and closes every port.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The cameras with the ports they were bound to, in the order given.
    const std::vector<CameraEntry>& cameras() const;

private:
    Server();
    void Stop();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace onvif

#endif
