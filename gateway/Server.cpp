#include "gateway/Server.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "gateway/EventCommands.h"
#include "gateway/StaticFiles.h"
#include "gateway/Tls.h"

namespace gateway {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr size_t kWebSocketBacklog = 4096;  // messages a slow watcher may owe

// One listener speaks either, never both: with a certificate, plain HTTP
// is not served at all.
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

PlainStream MakeStream(tcp::socket socket, net::ssl::context* /*context*/, PlainStream*) {
    return PlainStream(std::move(socket));
}
TlsStream MakeStream(tcp::socket socket, net::ssl::context* context, TlsStream*) {
    return TlsStream(std::move(socket), *context);
}

// Unguessable, so that no client can tie its moves to another's stream.
std::string NewSessionId() {
    static std::mutex lock;
    static std::random_device source;
    const std::lock_guard<std::mutex> hold(lock);
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        id += part;
    }
    return id;
}

template <class Stream>
class EventSession : public std::enable_shared_from_this<EventSession<Stream>> {
public:
    EventSession(Stream&& stream, Gateway& gateway, Api& api,
                 std::shared_ptr<net::ssl::context> context, Caller caller)
        : context_(std::move(context)),
          ws_(std::move(stream)),
          gateway_(gateway),
          api_(api),
          caller_(std::move(caller)),
          id_(NewSessionId()) {}

    void Start(http::request<http::string_body> request) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kWebSocketMessageLimit);
        upgrade_ = std::move(request);
        ws_.async_accept(upgrade_, beast::bind_front_handler(&EventSession<Stream>::Accepted,
                                                             this->shared_from_this()));
    }

private:
    void Accepted(beast::error_code error) {
        if (error) return;
        std::weak_ptr<EventSession> weak = this->shared_from_this();
        auto executor = ws_.get_executor();
        listener_ = gateway_.SubscribeEvents(
            [weak, executor](const std::shared_ptr<const std::string>& json) {
                if (auto self = weak.lock()) {
                    net::post(executor, [self, json] { self->Send(*json); });
                }
            });
        subscribed_ = true;
        Send(std::string(R"({"type":"hello","session":")") + id_ + "\"}");
        for (std::string& event : gateway_.SnapshotEvents()) Send(std::move(event));
        for (std::string& event : api_.ControlEvents()) Send(std::move(event));
        Read();
    }

    void Read() {
        ws_.async_read(input_, [self = this->shared_from_this()](beast::error_code error, size_t) {
            if (error) {
                self->Closed();
                return;
            }
            // Moves, renewals and stops; answered in turn, on this socket.
            self->Send(RunEventCommand(self->api_, beast::buffers_to_string(self->input_.data()),
                                       self->id_, self->caller_));
            self->input_.consume(self->input_.size());
            self->Read();
        });
    }

    void Send(std::string message) {
        if (closed_) return;
        if (queue_.size() >= kWebSocketBacklog) {
            // A watcher that cannot keep up is let go rather than grow.
            Closed();
            beast::get_lowest_layer(ws_).close();
            return;
        }
        queue_.push_back(std::move(message));
        if (queue_.size() == 1) Write();
    }

    void Write() {
        ws_.text(true);
        ws_.async_write(net::buffer(queue_.front()),
                        [self = this->shared_from_this()](beast::error_code error, size_t) {
                            if (error) {
                                self->Closed();
                                return;
                            }
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->Write();
                        });
    }

    void Closed() {
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        if (subscribed_) gateway_.UnsubscribeEvents(listener_);
        gateway_.EndSession(id_);
    }

    const std::shared_ptr<net::ssl::context> context_;  // outlives the stream set up with it
    websocket::stream<Stream> ws_;
    http::request<http::string_body> upgrade_;
    Gateway& gateway_;
    Api& api_;
    const Caller caller_;  // who opened the socket, for its commands
    const std::string id_;
    beast::flat_buffer input_;
    std::deque<std::string> queue_;
    uint64_t listener_ = 0;
    bool subscribed_ = false;
    bool closed_ = false;
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<net::ssl::context> context, Gateway& gateway,
                Api& api, const ServerOptions& options)
        : context_(std::move(context)),
          stream_(MakeStream(std::move(socket), context_.get(), static_cast<Stream*>(nullptr))),
          gateway_(gateway),
          api_(api),
          options_(options) {}

    void Start() {
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (std::is_same_v<Stream, TlsStream>) {
                beast::get_lowest_layer(self->stream_).expires_after(std::chrono::seconds(30));
                self->stream_.async_handshake(net::ssl::stream_base::server,
                                              [self](beast::error_code error) {
                                                  if (!error) self->Read();
                                              });
            } else {
                self->Read();
            }
        });
    }

private:
    void Read() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
        http::async_read(
            stream_, buffer_, *parser_,
            beast::bind_front_handler(&HttpSession<Stream>::Received, this->shared_from_this()));
    }

    void Received(beast::error_code error, size_t /*bytes*/) {
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == net::error::operation_aborted || error == net::error::connection_reset ||
            error == net::error::eof) {
            Close();
            return;
        }
        if (error == http::error::body_limit) {
            Reply(ErrorResponse(413,
                                "the body is larger than " + std::to_string(kBodyLimit) + " bytes"),
                  false, false);
            return;
        }
        if (error == http::error::header_limit) {
            Reply(ErrorResponse(431, "the request head is larger than " +
                                         std::to_string(kHeaderLimit) + " bytes"),
                  false, false);
            return;
        }
        if (error) {
            Reply(ErrorResponse(400, "malformed HTTP request: " + error.message()), false, false);
            return;
        }
        http::request<http::string_body>& message = parser_->get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.authorization = std::string(message[http::field::authorization]);
        request.session = std::string(message["X-Ptz-Session"]);
        request.body = std::move(message.body());
        beast::error_code ignored;
        request.peer = beast::get_lowest_layer(stream_)
                           .socket()
                           .remote_endpoint(ignored)
                           .address()
                           .to_string();

        if (websocket::is_upgrade(message)) {
            std::vector<std::string> segments;
            if (!SplitPath(request.target, segments) || segments.size() != 2 ||
                segments[0] != "api" || segments[1] != "events") {
                Reply(ErrorResponse(404, "only /api/events is a WebSocket"), false, false);
                return;
            }
            const Auth::Outcome who = api_.Authenticate(request, true);
            if (who.verdict != Auth::Verdict::Ok) {
                HttpResponse refused =
                    ErrorResponse(401, "a bearer token or access_token is required");
                refused.delay = who.delay;
                Reply(refused, false, false);
                return;
            }
            beast::get_lowest_layer(stream_).expires_never();
            std::make_shared<EventSession<Stream>>(std::move(stream_), gateway_, api_, context_,
                                                   who.caller)
                ->Start(parser_->release());
            return;
        }
        const bool head = message.method() == http::verb::head;
        HttpResponse response =
            Api::Owns(request.target)
                ? api_.Handle(request)
                : ServeStatic(options_.webRoot, request,
                              {std::string(message[http::field::if_none_match]),
                               std::string(message[http::field::accept_encoding])});
        Reply(std::move(response), message.keep_alive(), head);
    }

    void Reply(HttpResponse answer, bool keepAlive, bool head) {
        if (answer.delay.count() > 0) {
            // Held back on a timer, never by blocking a thread the others share.
            auto timer = std::make_shared<net::steady_timer>(stream_.get_executor(), answer.delay);
            answer.delay = std::chrono::milliseconds(0);
            timer->async_wait([self = this->shared_from_this(), timer,
                               undelayed = std::move(answer), keepAlive,
                               head](beast::error_code) mutable {
                self->Reply(std::move(undelayed), keepAlive, head);
            });
            return;
        }
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(11);
        response->result(static_cast<unsigned>(answer.status));
        response->set(http::field::server, "ptzd");
        if (!answer.contentType.empty())
            response->set(http::field::content_type, answer.contentType);
        for (const auto& [name, value] : answer.headers) response->set(name, value);
        response->body() = std::move(answer.body);
        response->keep_alive(keepAlive);
        response->prepare_payload();
        // A 304 has no body, and a Content-Length would speak for the 200's.
        if (answer.status == 304) response->erase(http::field::content_length);
        if (head) response->body().clear();
        http::async_write(
            stream_, *response,
            [self = this->shared_from_this(), response](beast::error_code error, size_t) {
                if (error || !response->keep_alive()) {
                    self->Close();
                    return;
                }
                self->Read();
            });
    }

    void Close() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        } else {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    const std::shared_ptr<net::ssl::context> context_;  // null without TLS
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Gateway& gateway_;
    Api& api_;
    const ServerOptions& options_;
};

// Hands accepted connections to the I/O threads in turn; each connection
// then lives on its thread alone, so no handler of it ever waits for another.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::vector<std::unique_ptr<net::io_context>>& contexts, tcp::acceptor acceptor,
             Gateway& gateway, Api& api, const ServerOptions& options)
        : contexts_(contexts),
          acceptor_(std::move(acceptor)),
          gateway_(gateway),
          api_(api),
          options_(options) {}

    void Accept() {
        net::io_context& next = *contexts_[next_];
        next_ = (next_ + 1) % contexts_.size();
        acceptor_.async_accept(next,
                               beast::bind_front_handler(&Listener::Accepted, shared_from_this()));
    }

private:
    void Accepted(beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted) return;
        if (!error) {
            // Answers and a TLS handshake's last flights are small writes: with
            // Nagle's algorithm each would wait for the peer's delayed ACK.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
        }
        if (!error && options_.tls != nullptr) {
            std::make_shared<HttpSession<TlsStream>>(std::move(socket), options_.tls->Current(),
                                                     gateway_, api_, options_)
                ->Start();
        } else if (!error) {
            std::make_shared<HttpSession<PlainStream>>(std::move(socket), nullptr, gateway_, api_,
                                                       options_)
                ->Start();
        }
        Accept();
    }

    std::vector<std::unique_ptr<net::io_context>>& contexts_;
    size_t next_ = 0;
    tcp::acceptor acceptor_;
    Gateway& gateway_;
    Api& api_;
    const ServerOptions& options_;
};

int ThreadCount(const ServerOptions& options) {
    if (options.threads > 0) return options.threads;
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
}

}  // namespace

bool Serve(Gateway& gateway, Api& api, const ServerOptions& options,
           const std::function<bool()>& onWake, std::string& error) {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    const int count = ThreadCount(options);
    contexts.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    net::io_context& context = *contexts.front();
    beast::error_code failure;
    const std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
    const net::ip::address address = net::ip::make_address(host, failure);
    if (failure) {
        error = "\"" + options.host + "\" is not an IP address";
        return false;
    }
    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol(), failure);
    if (!failure) acceptor.set_option(net::socket_base::reuse_address(true), failure);
    if (!failure) acceptor.bind(endpoint, failure);
    if (!failure) acceptor.listen(net::socket_base::max_listen_connections, failure);
    if (failure) {
        error = "cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                failure.message();
        return false;
    }
    // Before the address is printed: whoever reads it may send SIGTERM at
    // once. A copy, which the descriptor closes when it goes.
    net::posix::stream_descriptor wake(context);
    std::function<void()> waitForWake;
    if (options.wakeDescriptor >= 0) {
        wake.assign(::dup(options.wakeDescriptor));
        waitForWake = [&] {
            wake.async_wait(net::posix::descriptor_base::wait_read, [&](beast::error_code failed) {
                if (failed == net::error::operation_aborted) return;
                if (!onWake()) {
                    for (auto& each : contexts) each->stop();
                    return;
                }
                waitForWake();
            });
        };
        waitForWake();
    }
    const uint16_t port = acceptor.local_endpoint().port();
    const std::string shown = address.is_v6() ? "[" + host + "]" : host;
    std::printf("ptzd listening on %s://%s:%u\n", options.tls != nullptr ? "https" : "http",
                shown.c_str(), port);
    std::fflush(stdout);
    if (options.onListening) options.onListening();

    std::make_shared<Listener>(contexts, std::move(acceptor), gateway, api, options)->Accept();
    // The other threads have no work until a connection comes: kept running.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> idle;
    std::vector<std::thread> threads;
    for (size_t i = 1; i < contexts.size(); ++i) {
        idle.push_back(net::make_work_guard(*contexts[i]));
        threads.emplace_back([&each = *contexts[i]] { each.run(); });
    }
    context.run();
    for (std::thread& thread : threads) thread.join();
    return true;
}

}  // namespace gateway
