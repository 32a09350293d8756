#include "gateway/http/Server.h"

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
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "gateway/ConnectionLog.h"
#include "gateway/Log.h"
#include "gateway/access/Tls.h"
#include "gateway/http/EventCommands.h"
#include "gateway/http/StaticFiles.h"
#include "gateway/http/UsableCpus.h"
#include "httpserve/Listener.h"
#include "httpserve/Session.h"

namespace gateway {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr size_t kWebSocketBacklog = 4096;  // messages a slow watcher may owe

// The path without its query, which may hold a token.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// With a certificate, plain HTTP is not served at all.
using httpserve::PlainStream;
using httpserve::TlsStream;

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
                 std::shared_ptr<net::ssl::context> context,
                 std::shared_ptr<httpserve::ConnectionTable::Slot> slot, Caller caller,
                 Credential credential)
        : context_(std::move(context)),
          slot_(std::move(slot)),
          ws_(std::move(stream)),
          gateway_(gateway),
          api_(api),
          caller_(std::move(caller)),
          credential_(std::move(credential)),
          id_(NewSessionId()) {}

    void Start(httpserve::Request request) {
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
        listener_ = api_.events().Subscribe(
            [weak, executor](const std::shared_ptr<const std::string>& json) {
                if (auto self = weak.lock()) {
                    net::post(executor, [self, json] { self->Send(*json); });
                }
            });
        subscribed_ = true;
        // A sign-out or a reload may take the socket's credentials away
        // while it is quiet: it is closed then, not at its next command.
        watcher_ = api_.auth().Watch([weak, executor] {
            if (auto self = weak.lock()) net::post(executor, [self] { self->StillLetIn(); });
        });
        watching_ = true;
        Send(std::string(R"({"type":"hello","session":")") + id_ + "\"}");
        for (std::string& event : api_.events().Snapshot()) Send(std::move(event));
        for (const SiteEvent& event : api_.ControlEvents()) Send(EventText(event));
        Read();
    }

    void Read() {
        ws_.async_read(input_, [self = this->shared_from_this()](beast::error_code error, size_t) {
            if (error) {
                self->Closed();
                return;
            }
            // Moves, renewals and stops; answered in turn on this socket (a
            // quiet one only when it fails), each as its user stands now.
            if (!self->StillLetIn()) return;
            std::string reply =
                RunEventCommand(self->api_, beast::buffers_to_string(self->input_.data()),
                                self->id_, self->caller_, self->holds_);
            // ptzd is on its way down: a client reads the socket's going as
            // the gateway gone, where a refused command would read as a fault.
            if (!self->gateway_.Running()) {
                self->Leave(websocket::close_code::going_away, kShuttingDown);
                return;
            }
            if (!reply.empty()) self->Send(std::move(reply));
            self->input_.consume(self->input_.size());
            self->Read();
        });
    }

    void Send(std::string message) {
        if (closed_) return;
        if (queue_.size() >= kWebSocketBacklog) {
            // A watcher that cannot keep up is let go rather than grow.
            Log(LogLevel::Warn, "WebSocket watcher %s closed: %zu messages behind",
                caller_.address.c_str(), queue_.size());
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
                            if (!self->queue_.empty()) {
                                self->Write();
                            } else if (self->leaving_) {
                                self->SayWhy();
                            }
                        });
    }

    // False once the credentials the socket was opened with no longer let
    // it in: then it is closed with the reason (1008), and its user's
    // control released. Otherwise its caller's role and priority are
    // brought up to date.
    bool StillLetIn() {
        if (closed_) return false;
        const Auth::Standing standing =
            api_.auth().Recheck(credential_, caller_, SteadyClock::now());
        if (standing.lost.empty()) {
            // Demoted to viewer: the socket's moves end, as its stops would
            // now be refused.
            const bool moved = caller_.role >= Role::Operator;
            caller_ = standing.caller;
            if (moved && caller_.role < Role::Operator) gateway_.EndSession(id_);
            return true;
        }
        Log(LogLevel::Info, "WebSocket of %s from %s closed: %s",
            caller_.user.empty() ? "anonymous" : caller_.user.c_str(), caller_.address.c_str(),
            standing.lost.c_str());
        if (!caller_.user.empty()) {
            api_.Release([&user = caller_.user](const Control& held) { return held.user == user; });
        }
        Leave(websocket::close_code::policy_error, standing.lost);
        return false;
    }

    // Closed with a code and its reason, sent once no write is under way.
    void Leave(websocket::close_code code, const std::string& why) {
        const bool writing = !queue_.empty();
        leaving_ = websocket::close_reason(code, why.substr(0, 123));  // a reason is short
        Closed();
        if (!writing) SayWhy();
    }

    void SayWhy() {
        ws_.async_close(*leaving_, [self = this->shared_from_this()](beast::error_code) {});
    }

    void Closed() {
        if (closed_) return;
        closed_ = true;
        // The front may be on its way out: the write still reads it.
        if (queue_.size() > 1) queue_.erase(std::next(queue_.begin()), queue_.end());
        if (subscribed_) api_.events().Unsubscribe(listener_);
        if (watching_) api_.auth().Unwatch(watcher_);
        gateway_.EndSession(id_);
        api_.SessionClosed(caller_, id_);
    }

    const std::shared_ptr<net::ssl::context> context_;  // outlives the stream set up with it
    // Counted among the connections while it lives, never idle: a watcher
    // is not closed to make room.
    const std::shared_ptr<httpserve::ConnectionTable::Slot> slot_;
    websocket::stream<Stream> ws_;
    httpserve::Request upgrade_;
    Gateway& gateway_;
    Api& api_;
    Caller caller_;  // who opened the socket, as they stand now, for its commands
    const Credential credential_;
    const std::string id_;
    SocketHolds holds_;  // its presses, for telling stale renewals
    beast::flat_buffer input_;
    std::deque<std::string> queue_;
    uint64_t listener_ = 0;
    uint64_t watcher_ = 0;
    bool subscribed_ = false;
    bool watching_ = false;
    bool closed_ = false;
    std::optional<websocket::close_reason> leaving_;  // why it is being closed, once it is
};

// The API's, the page's and the WebSocket's answers to one request.
template <class Stream>
void Answer(const std::shared_ptr<httpserve::Session<Stream>>& session, httpserve::Request message,
            Gateway& gateway, Api& api, const ServerOptions& options) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.authorization = std::string(message[http::field::authorization]);
    request.session = std::string(message["X-Ptz-Session"]);
    request.body = std::move(message.body());
    request.peer = session->peer();

    // The page, the API and the WebSocket alike.
    const std::string host(message[http::field::host]);
    const std::string origin(message[http::field::origin]);
    const std::string contentType(message[http::field::content_type]);
    if (auto refused = RefuseForeign(
            options.names, {request.method, host, origin, contentType, !request.body.empty()})) {
        return session->Reply(std::move(*refused), message.keep_alive());
    }
    if (websocket::is_upgrade(message)) {
        std::vector<std::string> segments;
        if (!SplitPath(request.target, segments) || segments.size() != 2 || segments[0] != "api" ||
            segments[1] != "events") {
            return session->Reply(ErrorResponse(404, "only /api/events is a WebSocket"), false);
        }
        const Auth::Outcome who = api.Authenticate(request, true);
        if (who.verdict != Auth::Verdict::Ok) {
            Log(LogLevel::Warn, "client %s: authentication failed for the WebSocket",
                request.peer.c_str());
            HttpResponse refused = ErrorResponse(401, "a bearer token or access_token is required");
            refused.delay = who.delay;
            return session->Reply(refused, false);
        }
        std::make_shared<EventSession<Stream>>(session->TakeStream(), gateway, api,
                                               session->context(), session->TakeSlot(), who.caller,
                                               who.credential)
            ->Start(std::move(message));
        return;
    }
    const bool head = message.method() == http::verb::head;
    HttpResponse response = Api::Owns(request.target)
                                ? api.Handle(request)
                                : ServeStatic(options.webRoot, request,
                                              {std::string(message[http::field::if_none_match]),
                                               std::string(message[http::field::accept_encoding])});
    const std::string_view path = PathOf(request.target);
    if (response.status == 401) {
        Log(LogLevel::Warn, "client %s: authentication failed for %s %.*s", request.peer.c_str(),
            request.method.c_str(), static_cast<int>(path.size()), path.data());
    } else if (Logs(LogLevel::Debug)) {
        Log(LogLevel::Debug, "client %s: %s %.*s: %d", request.peer.c_str(), request.method.c_str(),
            static_cast<int>(path.size()), path.data(), response.status);
    }
    session->Reply(std::move(response), message.keep_alive(), head);
}

template <class Stream>
std::shared_ptr<const httpserve::Endpoint<Stream>> MakeEndpoint(Gateway& gateway, Api& api,
                                                                const ServerOptions& options) {
    auto endpoint = std::make_shared<httpserve::Endpoint<Stream>>();
    endpoint->limits.body = kBodyLimit;
    endpoint->request = [&gateway, &api, &options](
                            const std::shared_ptr<httpserve::Session<Stream>>& session,
                            httpserve::Request message) {
        Answer(session, std::move(message), gateway, api, options);
    };
    endpoint->error = ErrorResponse;
    endpoint->closing = [](const std::string& peer, const std::string& why) {
        LogClosing("", peer, why);
    };
    return endpoint;
}

int ThreadCount(const ServerOptions& options) {
    if (options.threads > 0) return options.threads;
    return std::min(UsableCpus(), 4);
}

// Asio makes a context's reactor (epoll, eventfd and timerfd descriptors) with
// its first socket; made at start, so that the first connection a context
// is given at the descriptor limit meets a refused accept, not an exception
// out of run().
void MakeReactor(net::io_context& context) { tcp::socket first(context); }

// The threads that run every context but the first, each kept at work
// until its context stops; stopped and joined however Serve ends.
class WorkerThreads {
public:
    explicit WorkerThreads(const std::vector<std::unique_ptr<net::io_context>>& contexts)
        : contexts_(contexts) {}
    ~WorkerThreads() {
        for (size_t i = 1; i < contexts_.size(); ++i) contexts_[i]->stop();
        Join();
    }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // False, with error set and none left running, when the system cannot
    // make one: a failure to report, never a joinable thread destroyed.
    bool Start(std::string& error) {
        const size_t count = contexts_.size() - 1;
        idle_.reserve(count);
        threads_.reserve(count);
        try {
            for (size_t i = 1; i < contexts_.size(); ++i) {
                idle_.push_back(net::make_work_guard(*contexts_[i]));
                threads_.emplace_back([&each = *contexts_[i]] { each.run(); });
            }
        } catch (const std::system_error& failure) {
            error = std::string("cannot start a server thread: ") + failure.what();
            idle_.clear();
            Join();
            return false;
        }
        return true;
    }
    void Join() {
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    const std::vector<std::unique_ptr<net::io_context>>& contexts_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> idle_;
    std::vector<std::thread> threads_;
};

}  // namespace

bool Serve(Gateway& gateway, Api& api, const ServerOptions& options,
           const std::function<bool()>& onWake, std::string& error) {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    const int count = ThreadCount(options);
    contexts.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        contexts.push_back(std::make_unique<net::io_context>(1));
        MakeReactor(*contexts.back());
    }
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
    // Before the threads, which may hold its connections.
    httpserve::ConnectionTable table(options.caps,
                                     [](const std::string& peer, httpserve::Limit limit) {
                                         LogClosedForLimit("", peer, limit);
                                     });
    // Before the address is told too: a client may act on it at once (and
    // lower the descriptor limit, as a test does).
    WorkerThreads workers(contexts);
    if (!workers.Start(error)) return false;
    const uint16_t port = acceptor.local_endpoint().port();
    const std::string shown = address.is_v6() ? "[" + host + "]" : host;
    const std::string url = std::string(options.tls != nullptr ? "https" : "http") + "://" + shown +
                            ":" + std::to_string(port);
    std::printf("ptzd listening on %s\n", url.c_str());
    std::fflush(stdout);
    if (options.onListening) options.onListening(url);

    std::vector<net::io_context*> homes(contexts.size());
    std::transform(contexts.begin(), contexts.end(), homes.begin(),
                   [](const auto& each) { return each.get(); });
    httpserve::Listener::Start start;
    if (options.tls != nullptr) {
        start = [endpoint = MakeEndpoint<TlsStream>(gateway, api, options), &options,
                 &table](tcp::socket socket) {
            std::make_shared<httpserve::Session<TlsStream>>(std::move(socket),
                                                            options.tls->Current(), endpoint)
                ->Start(table);
        };
    } else {
        start = [endpoint = MakeEndpoint<PlainStream>(gateway, api, options),
                 &table](tcp::socket socket) {
            std::make_shared<httpserve::Session<PlainStream>>(std::move(socket), nullptr, endpoint)
                ->Start(table);
        };
    }
    std::make_shared<httpserve::Listener>(
        std::move(acceptor), homes, table, std::move(start),
        [](const std::string& why, int untold) { LogAcceptPaused("", why, untold); })
        ->Accept();
    context.run();
    workers.Join();
    return true;
}

}  // namespace gateway
