/*
 * Brings up an HTTP or HTTPS port for each camera and answers WS-Discovery probes, all driven by
 * one io_context. Start resolves the users, builds the shared Authenticator, binds the ports and
 * optionally the discovery socket, and only then starts the I/O thread. A connection accepted by a
 * Listener becomes a Session through the function Starter made; its requests reach Answer, which
 * checks path and method and hands the body to that camera's DeviceService. Destruction runs Stop,
 * which closes the sockets on the I/O thread before joining it, and State's member order then
 * takes the rest apart.
 */
#include "gateway/onvif/Server.h"

// Boost 1.74's awaitable.hpp uses std::exchange without its header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "gateway/onvif/Discovery.h"
#include "gateway/onvif/Security.h"
#include "gateway/onvif/Service.h"
#include "gateway/onvif/Soap.h"
#include "httpserve/Listener.h"
#include "httpserve/Session.h"

namespace onvif {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// One thread: every socket is then touched by it alone, with no strands.
constexpr int kIoThreads = 1;

using httpserve::PlainStream;
using httpserve::TlsStream;

// How the client reached us; a connected socket keeps its local address.
std::string BaseUrl(const tcp::socket& socket, bool tls) {
    // A socket whose peer has already gone yields an empty endpoint here instead of an exception,
    // so the request still runs to its end.
    beast::error_code ignored;
    const tcp::endpoint local = socket.local_endpoint(ignored);
    return std::string(tls ? "https://" : "http://") + local.address().to_string() + ":" +
           std::to_string(local.port());
}

// The path is checked before the method: a GET to an unknown path gets 404, a GET to a known one
// 405. Subscription paths match by prefix, so whatever follows the prefix is left to the service;
// the other four must match exactly, and a query string after them is already a 404.
template <class Stream>
void Answer(const std::shared_ptr<httpserve::Session<Stream>>& session,
            const httpserve::Request& request, DeviceService& service) {
    const std::string_view target(request.target().data(), request.target().size());
    const bool subscription =
        target.substr(0, std::string_view(kSubscriptionPath).size()) == kSubscriptionPath;
    httpserve::Response refused;
    // The two refusals below are bare status codes, so they go out without a content type.
    refused.contentType.clear();
    if (target != kDevicePath && target != kMediaPath && target != kPtzPath &&
        target != kEventsPath && !subscription) {
        refused.status = 404;
        return session->Reply(refused, request.keep_alive());
    }
    if (request.method() != http::verb::post) {
        refused.status = 405;
        return session->Reply(refused, request.keep_alive());
    }
    // A missing header reads as an empty view, which is how HttpRequest marks a request without
    // credentials. The views in seen point into request and hold only as long as it does.
    const auto authorization = request[http::field::authorization];
    const HttpRequest seen{
        std::string_view(request.method_string().data(), request.method_string().size()), target,
        std::string_view(authorization.data(), authorization.size())};
    // A pending answer (a pull point waiting for events) the session waits on.
    session->Reply(service.Handle(request.body(),
                                  BaseUrl(session->socket(), std::is_same_v<Stream, TlsStream>),
                                  std::chrono::system_clock::now(), seen, session->peer()),
                   request.keep_alive());
}

// Builds the callbacks and limits that all sessions on one camera's port share. The endpoint keeps
// a reference to service, so the service must outlive every session; State's member order sees to
// that.
template <class Stream>
std::shared_ptr<const httpserve::Endpoint<Stream>> MakeEndpoint(DeviceService& service,
                                                                const std::string& camera,
                                                                const Settings& settings) {
    auto endpoint = std::make_shared<httpserve::Endpoint<Stream>>();
    if (settings.onClosing) {
        // The hook and camera name are copied, because settings belongs to Start's caller and may
        // be gone while connections still close.
        endpoint->closing = [camera, hook = settings.onClosing](const std::string& peer,
                                                                const std::string& why) {
            hook(camera, peer, why);
        };
    }
    endpoint->limits.body = kMaxEnvelopeBytes;
    endpoint->request = [&service](const std::shared_ptr<httpserve::Session<Stream>>& session,
                                   const httpserve::Request& request) {
        Answer(session, request, service);
    };
    // Wraps an error raised at the HTTP level in a SOAP fault, so that a client gets an envelope
    // it can parse along with the status.
    endpoint->error = [](int status, const std::string& text) {
        return SoapResponse(status, FaultText(SenderFault("ter:WellFormed", "", text)));
    };
    return endpoint;
}

// Binds one camera's port.
bool Open(tcp::acceptor& acceptor, const tcp::endpoint& at, const std::string& camera,
          std::string& error) {
    beast::error_code code;
    // Each step runs only if those before it succeeded, so code holds the first failure and the
    // message names its cause. The address is made reusable before bind, as setting it later would
    // not help a restart whose old connections still linger on the port.
    acceptor.open(at.protocol(), code);
    if (!code) acceptor.set_option(asio::socket_base::reuse_address(true), code);
    if (!code) acceptor.bind(at, code);
    if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
    if (code) {
        error = "ONVIF port " + at.address().to_string() + ":" + std::to_string(at.port()) +
                " for camera " + camera + ": " + code.message();
        return false;
    }
    return true;
}

// Chooses plain or TLS once per port and returns the function that turns an accepted socket into a
// running session. The endpoint is built once and shared; table is held by reference and must stay
// where it is.
httpserve::Listener::Start Starter(DeviceService& service, const std::string& camera,
                                   httpserve::ConnectionTable& table, const Settings& settings) {
    if (settings.tls) {
        return [endpoint = MakeEndpoint<TlsStream>(service, camera, settings), &table,
                tls = settings.tls](tcp::socket socket) {
            std::make_shared<httpserve::Session<TlsStream>>(std::move(socket), tls(), endpoint)
                ->Start(table);
        };
    }
    return [endpoint = MakeEndpoint<PlainStream>(service, camera, settings),
            &table](tcp::socket socket) {
        std::make_shared<httpserve::Session<PlainStream>>(std::move(socket), nullptr, endpoint)
            ->Start(table);
    };
}

// Answers discovery probes and multicasts Hello and Bye for all cameras from one UDP socket. It
// has no lock: Start uses it before the I/O thread exists, and afterwards only that thread does.
// It must be owned by a shared_ptr, since Receive calls shared_from_this.
class Responder : public std::enable_shared_from_this<Responder> {
public:
    Responder(asio::io_context& io, std::vector<CameraEntry> cameras, std::string host,
              uint16_t port)
        : socket_(io), cameras_(std::move(cameras)), host_(std::move(host)), port_(port) {
        beast::error_code code;
        loopbackOnly_ = asio::ip::make_address(host_, code).is_loopback();
    }

    bool Open(std::string& error) {
        beast::error_code code;
        socket_.open(udp::v4(), code);
        if (!code) socket_.set_option(asio::socket_base::reuse_address(true), code);
        // Bound to the wildcard address even when host_ names one, because on common systems a
        // socket bound to a unicast address does not get datagrams sent to the group.
        if (!code) socket_.bind(udp::endpoint(udp::v4(), port_), code);
        if (code) {
            error = "discovery port " + std::to_string(port_) + ": " + code.message();
            return false;
        }
        // A host without a multicast route still answers probes sent to it.
        const auto group = asio::ip::make_address_v4(kDiscoveryGroup);
        // With a named address, joining and sending are both tied to its interface; with the
        // wildcard the system picks. Errors from here on are dropped, so only a failed open or
        // bind makes discovery fail.
        if (host_ != "0.0.0.0") {
            socket_.set_option(
                asio::ip::multicast::join_group(group, asio::ip::make_address_v4(host_, code)),
                code);
            socket_.set_option(
                asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(host_, code)),
                code);
        } else {
            socket_.set_option(asio::ip::multicast::join_group(group), code);
        }
        socket_.set_option(asio::ip::multicast::enable_loopback(true), code);
        return true;
    }

    void Receive() {
        // Just one receive is pending at a time, and the next starts after Answer returns, so
        // datagram_ and sender_ stay unchanged while a probe is read. The handler's self keeps the
        // object alive until Close aborts the wait; other errors skip one datagram and listening
        // goes on.
        socket_.async_receive_from(
            asio::buffer(datagram_), sender_,
            [self = shared_from_this()](beast::error_code error, size_t size) {
                if (error == asio::error::operation_aborted) return;
                if (!error) self->Answer(size);
                self->Receive();
            });
    }

    void Announce(bool hello) {
        const udp::endpoint group(asio::ip::make_address_v4(kDiscoveryGroup), port_);
        // Only Hello carries an address, so Bye skips the route lookup.
        const std::string host = hello ? AdvertisedHost(group) : std::string();
        for (const CameraEntry& camera : cameras_) {
            const std::string text =
                hello ? HelloMessage(camera, host, ++messages_) : ByeMessage(camera, ++messages_);
            beast::error_code ignored;
            socket_.send_to(asio::buffer(text), group, 0, ignored);
        }
    }

    void Close() {
        beast::error_code ignored;
        socket_.close(ignored);
    }

private:
    // The address a peer reaches us on: ours when bound to one, else the
    // one the routing table picks towards the peer.
    std::string AdvertisedHost(const udp::endpoint& peer) {
        if (host_ != "0.0.0.0") return host_;
        beast::error_code code;
        udp::socket probe(socket_.get_executor());
        probe.open(udp::v4(), code);
        // Connecting a UDP socket sends nothing; it makes the system choose a route, and the local
        // endpoint then shows the source address for that peer. Without a route the answer falls
        // back to loopback.
        if (!code) probe.connect(peer, code);
        if (code) return "127.0.0.1";
        return probe.local_endpoint(code).address().to_string();
    }

    void Answer(size_t size) {
        // A gateway that listens on loopback only tells nobody else about it.
        if (loopbackOnly_ && !sender_.address().is_loopback()) return;
        const std::vector<std::string> answers =
            AnswerProbe({datagram_.data(), size}, cameras_, AdvertisedHost(sender_));
        for (const std::string& answer : answers) {
            beast::error_code ignored;
            socket_.send_to(asio::buffer(answer), sender_, 0, ignored);
        }
    }

    udp::socket socket_;
    const std::vector<CameraEntry> cameras_;
    const std::string host_;
    const uint16_t port_;
    std::array<char, kMaxEnvelopeBytes> datagram_{};
    udp::endpoint sender_;
    // Counts Hello and Bye together, raised before each message: two cameras send Hello as 1 and
    // 2, then Bye as 3 and 4.
    unsigned messages_ = 0;
    bool loopbackOnly_ = false;
};

}  // namespace

// The context goes before what its handlers point at (the services) and
// after what holds its sockets.
struct Server::State {
    std::optional<Authenticator> authenticator;
    std::vector<std::unique_ptr<DeviceService>> services;
    std::vector<CameraEntry> cameras;
    // A deque, since listeners and session starters keep references to their table and appending
    // to a deque leaves those valid; a vector would move its elements as it grows.
    std::deque<httpserve::ConnectionTable> tables;  // a camera's port each
    asio::io_context io;
    std::vector<std::shared_ptr<httpserve::Listener>> listeners;
    std::shared_ptr<Responder> responder;
    std::vector<std::thread> threads;
};

Server::Server() : state_(std::make_unique<State>()) {}

Server::~Server() {
    try {
        Stop();
    } catch (...) {
        // Out of memory or threads while saying Bye: nothing else to try.
    }
}

// Says Bye, closes the sockets, then stops and joins the thread, in that order: once the context
// is stopped, a posted close would no longer run.
void Server::Stop() {
    const auto close = [this] {
        if (state_->responder) {
            state_->responder->Announce(false);
            state_->responder->Close();
        }
        for (const auto& listener : state_->listeners) listener->Close();
    };
    if (state_->threads.empty()) {
        close();  // a start that failed half-way: nothing runs yet
        return;
    }
    // On the I/O threads, which own the sockets.
    std::promise<void> closed;
    asio::post(state_->io, [&close, &closed] {
        try {
            close();
        } catch (...) {
            // Without the Bye: the ports close with the context all the same.
        }
        // Set even after an exception, or the wait below would never end. That wait also keeps
        // close and closed alive, which the posted handler uses by reference.
        closed.set_value();
    });
    closed.get_future().wait();
    state_->io.stop();
    for (std::thread& thread : state_->threads) thread.join();
}

const std::vector<CameraEntry>& Server::cameras() const { return state_->cameras; }

std::unique_ptr<Server> Server::Start(const Settings& settings,
                                      const std::vector<CameraEntry>& cameras, Backend& backend,
                                      std::string& error) {
    // A copy, so that settings stays untouched when the users are moved into the authenticator.
    // Users given directly win, and the file is then not read.
    std::optional<Users> users = settings.users;
    if (users->empty()) {
        if (settings.usersPath.empty()) {
            error = "[onvif] users must name a file of name:password lines";
            return nullptr;
        }
        users = LoadUsers(settings.usersPath, error);
        if (!users) return nullptr;
    }
    beast::error_code code;
    const asio::ip::address host = asio::ip::make_address(settings.bindHost, code);
    if (code) {
        error = "ONVIF address '" + settings.bindHost + "': " + code.message();
        return nullptr;
    }
    // From here on, an early return destroys server, and its Stop closes whatever was bound so
    // far.
    std::unique_ptr<Server> server(new Server);
    State& state = *server->state_;
    state.authenticator.emplace(std::move(*users), settings.replayWindow,
                                std::chrono::system_clock::now());
    if (!settings.acceptedFile.empty()) {
        std::unique_ptr<AcceptedUntil> accepted = AcceptedUntil::Open(settings.acceptedFile, error);
        // A file that was asked for but cannot be kept fails the start, instead of running on
        // without its protection against replays.
        if (!accepted) return nullptr;
        state.authenticator->KeepAcrossRestarts(std::move(accepted));
    }
    for (const CameraEntry& entry : cameras) {
        auto service = std::make_unique<DeviceService>(entry, backend, *state.authenticator);
        tcp::acceptor acceptor(state.io);
        if (!Open(acceptor, tcp::endpoint(host, entry.port), entry.name, error)) return nullptr;
        CameraEntry bound = entry;
        // Read back before the acceptor is moved away: a configured port of 0 becomes the one the
        // system chose, which cameras() and discovery then report.
        bound.port = acceptor.local_endpoint().port();
        httpserve::LimitHook onLimit;
        if (settings.onLimit) {
            onLimit = [camera = entry.name, hook = settings.onLimit](const std::string& peer,
                                                                     httpserve::Limit limit) {
                hook(camera, peer, limit);
            };
        }
        httpserve::PauseHook onPause;
        if (settings.onPause) {
            onPause = [camera = entry.name, hook = settings.onPause](
                          const std::string& why, int untold) { hook(camera, why, untold); };
        }
        httpserve::ConnectionTable& table = state.tables.emplace_back(settings.caps, onLimit);
        // The starter refers to the service object itself, so moving its unique_ptr into State
        // below does not disturb it.
        auto listener = std::make_shared<httpserve::Listener>(
            std::move(acceptor), std::vector<asio::io_context*>{&state.io}, table,
            Starter(*service, entry.name, table, settings), std::move(onPause));
        bound.tls = static_cast<bool>(settings.tls);
        // The service hands out its own name only; the bound port lives here.
        state.cameras.push_back(bound);
        state.services.push_back(std::move(service));
        state.listeners.push_back(std::move(listener));
    }
    if (settings.discovery) {
        state.responder = std::make_shared<Responder>(state.io, state.cameras, settings.bindHost,
                                                      settings.discoveryPort);
        if (!state.responder->Open(error)) return nullptr;
        state.responder->Announce(true);
        state.responder->Receive();
    }
    // The ports have been listening since Open, so a client that reacts to Hello at once waits in
    // the backlog until accepting begins.
    for (const auto& listener : state.listeners) listener->Accept();
    // Started last: all the setup above ran on the caller's thread alone, and from here the
    // sockets belong to the I/O thread.
    for (int i = 0; i < kIoThreads; ++i) state.threads.emplace_back([&state] { state.io.run(); });
    return server;
}

}  // namespace onvif
