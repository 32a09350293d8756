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
#include <functional>
#include <future>
#include <thread>

#include "gateway/onvif/Discovery.h"
#include "gateway/onvif/Security.h"
#include "gateway/onvif/Service.h"
#include "gateway/onvif/Soap.h"

namespace onvif {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr auto kIdleTimeout = std::chrono::seconds(15);
constexpr size_t kMaxHeaderBytes = size_t{8} * 1024;
constexpr int kMaxConnectionsPerPort = 32;
constexpr auto kPullPoll = std::chrono::milliseconds(50);
// One thread: every socket is then touched by it alone, with no strands.
constexpr int kIoThreads = 1;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

PlainStream MakeStream(tcp::socket socket, asio::ssl::context* /*context*/, PlainStream*) {
    return PlainStream(std::move(socket));
}
TlsStream MakeStream(tcp::socket socket, asio::ssl::context* context, TlsStream*) {
    // The handshake's last flights are small writes: with Nagle's algorithm
    // each would wait for the peer's delayed ACK (40 ms a connection).
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    return TlsStream(std::move(socket), *context);
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(tcp::socket socket, std::shared_ptr<asio::ssl::context> context, DeviceService& service,
            std::shared_ptr<std::atomic<int>> connections)
        : context_(std::move(context)),
          stream_(MakeStream(std::move(socket), context_.get(), static_cast<Stream*>(nullptr))),
          baseUrl_(BaseUrl(beast::get_lowest_layer(stream_).socket(), context_ != nullptr)),
          service_(service),
          connections_(std::move(connections)) {}
    ~Session() { --*connections_; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) = delete;
    Session& operator=(Session&&) = delete;

    void Start() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        if (!error) self->Read();
                                    });
        } else {
            Read();
        }
    }

private:
    // How the client reached us; a connected socket keeps its local address.
    static std::string BaseUrl(const tcp::socket& socket, bool tls) {
        beast::error_code ignored;
        const tcp::endpoint local = socket.local_endpoint(ignored);
        return std::string(tls ? "https://" : "http://") + local.address().to_string() + ":" +
               std::to_string(local.port());
    }

    void Read() {
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxEnvelopeBytes);
        beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code error, size_t) {
                             self->OnRead(error);
                         });
    }

    void OnRead(beast::error_code error) {
        if (error == http::error::end_of_stream || error == beast::error::timeout) return Close();
        if (error == http::error::body_limit) {
            Fault fault = SenderFault("ter:WellFormed", "", "envelope too large");
            return Send(http::status::payload_too_large, FaultText(fault), false);
        }
        if (error) return Close();
        const http::request<http::string_body>& request = parser_->get();
        const std::string_view target(request.target().data(), request.target().size());
        const bool subscription =
            target.substr(0, std::string_view(kSubscriptionPath).size()) == kSubscriptionPath;
        if (target != kDevicePath && target != kMediaPath && target != kPtzPath &&
            target != kEventsPath && !subscription) {
            return Send(http::status::not_found, "", request.keep_alive(), "text/plain");
        }
        if (request.method() != http::verb::post) {
            return Send(http::status::method_not_allowed, "", request.keep_alive(), "text/plain");
        }
        const auto authorization = request[http::field::authorization];
        const HttpRequest seen{
            std::string_view(request.method_string().data(), request.method_string().size()),
            target, std::string_view(authorization.data(), authorization.size())};
        beast::error_code ignored;
        const std::string peer = beast::get_lowest_layer(stream_)
                                     .socket()
                                     .remote_endpoint(ignored)
                                     .address()
                                     .to_string();
        const HttpAnswer answer =
            service_.Handle(request.body(), baseUrl_, std::chrono::system_clock::now(), seen, peer);
        if (answer.pending) return Wait(*answer.pending, request.keep_alive());
        Send(static_cast<http::status>(answer.status), answer.body, request.keep_alive(),
             "application/soap+xml; charset=utf-8", answer.challenges);
    }

    // A PullMessages waiting for events: looked at again every poll.
    void Wait(PendingPull pull, bool keepAlive) {
        beast::get_lowest_layer(stream_).expires_never();
        waiting_.expires_after(kPullPoll);
        waiting_.async_wait([self = this->shared_from_this(), pull,
                             keepAlive](beast::error_code error) {
            if (error) return self->Close();
            const std::optional<HttpAnswer> answer =
                self->service_.Resume(pull, std::chrono::system_clock::now());
            if (!answer) return self->Wait(pull, keepAlive);
            beast::get_lowest_layer(self->stream_).expires_after(kIdleTimeout);  // for the write
            self->Send(static_cast<http::status>(answer->status), answer->body, keepAlive);
        });
    }

    void Send(http::status status, std::string body, bool keepAlive,
              const char* type = "application/soap+xml; charset=utf-8",
              const std::vector<std::string>& challenges = {}) {
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
        response->set(http::field::server, "ptzd");
        for (const std::string& challenge : challenges) {
            response->insert(http::field::www_authenticate, challenge);
        }
        if (!body.empty()) response->set(http::field::content_type, type);
        response->keep_alive(keepAlive);
        response->body() = std::move(body);
        response->prepare_payload();
        http::async_write(
            stream_, *response,
            [self = this->shared_from_this(), response](beast::error_code error, size_t) {
                if (error || !response->keep_alive()) return self->Close();
                self->Read();
            });
    }

    void Close() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        } else {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
    }

    const std::shared_ptr<asio::ssl::context> context_;  // null without TLS
    Stream stream_;
    const std::string baseUrl_;  // after stream_, from which it is built
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    asio::steady_timer waiting_{stream_.get_executor()};
    DeviceService& service_;
    // Shared, as a session may outlive its listener when the server stops.
    std::shared_ptr<std::atomic<int>> connections_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& io, DeviceService& service,
             std::function<std::shared_ptr<asio::ssl::context>()> tls)
        : acceptor_(io), service_(service), tls_(std::move(tls)) {}

    bool Open(const tcp::endpoint& at, std::string& error) {
        beast::error_code code;
        acceptor_.open(at.protocol(), code);
        if (!code) acceptor_.set_option(asio::socket_base::reuse_address(true), code);
        if (!code) acceptor_.bind(at, code);
        if (!code) acceptor_.listen(asio::socket_base::max_listen_connections, code);
        if (code) {
            error = "ONVIF port " + at.address().to_string() + ":" + std::to_string(at.port()) +
                    " for camera " + service_.camera().name + ": " + code.message();
            return false;
        }
        return true;
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void Accept() {
        acceptor_.async_accept(
            [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
                if (error == asio::error::operation_aborted) return;
                if (!error) {
                    // Over the limit the connection is closed at once.
                    if (++*self->connections_ > kMaxConnectionsPerPort) {
                        --*self->connections_;
                    } else if (self->tls_) {
                        std::make_shared<Session<TlsStream>>(std::move(socket), self->tls_(),
                                                             self->service_, self->connections_)
                            ->Start();
                    } else {
                        std::make_shared<Session<PlainStream>>(std::move(socket), nullptr,
                                                               self->service_, self->connections_)
                            ->Start();
                    }
                }
                self->Accept();
            });
    }
    void Close() {
        beast::error_code ignored;
        acceptor_.close(ignored);
    }

private:
    tcp::acceptor acceptor_;
    DeviceService& service_;
    const std::function<std::shared_ptr<asio::ssl::context>()> tls_;
    std::shared_ptr<std::atomic<int>> connections_ = std::make_shared<std::atomic<int>>(0);
};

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
        if (!code) socket_.bind(udp::endpoint(udp::v4(), port_), code);
        if (code) {
            error = "discovery port " + std::to_string(port_) + ": " + code.message();
            return false;
        }
        // A host without a multicast route still answers probes sent to it.
        const auto group = asio::ip::make_address_v4(kDiscoveryGroup);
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
    asio::io_context io;
    std::vector<std::shared_ptr<Listener>> listeners;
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
    std::unique_ptr<Server> server(new Server);
    State& state = *server->state_;
    state.authenticator.emplace(std::move(*users));
    for (const CameraEntry& entry : cameras) {
        auto service = std::make_unique<DeviceService>(entry, backend, *state.authenticator);
        auto listener = std::make_shared<Listener>(state.io, *service, settings.tls);
        if (!listener->Open(tcp::endpoint(host, entry.port), error)) return nullptr;
        CameraEntry bound = entry;
        bound.port = listener->port();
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
    for (const auto& listener : state.listeners) listener->Accept();
    for (int i = 0; i < kIoThreads; ++i) state.threads.emplace_back([&state] { state.io.run(); });
    return server;
}

}  // namespace onvif
