/*
 * Runs the HTTP and WebSocket front of the gateway on Boost.Asio, with one io_context per thread.
 * Serve binds the address, announces it and hands accepted sockets to a Session for plain or TLS
 * streams, whose requests come back to Answer. Answer sends a request to the API or to the static
 * pages, or turns the connection into an EventSession when it is an upgrade to /api/events. An
 * EventSession then owns the stream: it forwards gateway events out, runs the commands that come
 * in, and ends its session at the gateway when it closes. Its state has no lock, so events raised
 * on other threads must be posted to the stream's executor first.
 */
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

#include "gateway/ConnectionLog.h"
#include "gateway/EventCommands.h"
#include "gateway/Log.h"
#include "gateway/StaticFiles.h"
#include "gateway/Tls.h"
#include "gateway/UsableCpus.h"
#include "httpserve/Listener.h"
#include "httpserve/Session.h"

namespace gateway {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The count includes the message being written at the moment: with 4096 in the queue, the next one
// closes the watcher.
constexpr size_t kWebSocketBacklog = 4096;  // messages a slow watcher may owe

// The path without its query, which may hold a token.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// With a certificate, plain HTTP is not served at all.
using httpserve::PlainStream;
using httpserve::TlsStream;

// Unguessable, so that no client can tie its moves to another's stream.
std::string NewSessionId() {
    // Sessions are opened from several threads and share one random_device, so each draw is made
    // under the lock.
    static std::mutex lock;
    static std::random_device source;
    const std::lock_guard<std::mutex> hold(lock);
    std::string id;
    // Four draws of eight hexadecimal digits give 32 characters. The zero padding keeps the length
    // fixed: a draw of 0x2a becomes "0000002a". The buffer's ninth byte is the terminator.
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        id += part;
    }
    return id;
}

// One watcher's WebSocket. Each pending read, write or accept holds a shared_ptr to the session,
// so it lives as long as an operation is outstanding and needs no other owner.
template <class Stream>
class EventSession : public std::enable_shared_from_this<EventSession<Stream>> {
public:
    // Only takes over the stream and makes the id. Nothing may be started here, because
    // shared_from_this() works only once a shared_ptr owns the object; Start does the rest.
    EventSession(Stream&& stream, Gateway& gateway, Api& api,
                 std::shared_ptr<net::ssl::context> context,
                 std::shared_ptr<httpserve::ConnectionTable::Slot> slot, Caller caller)
        : context_(std::move(context)),
          slot_(std::move(slot)),
          ws_(std::move(stream)),
          gateway_(gateway),
          api_(api),
          caller_(std::move(caller)),
          id_(NewSessionId()) {}

    // The timeouts and the message limit are set before the handshake so that they hold from the
    // first byte. The request moves into a member because async_accept still reads it after Start
    // has returned.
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
        // The gateway's listener holds only a weak reference. A strong one would keep the session
        // alive for as long as it is subscribed, even with its socket gone.
        std::weak_ptr<EventSession> weak = this->shared_from_this();
        auto executor = ws_.get_executor();
        // Subscribing comes before the snapshot, so a change made while the snapshot is being
        // built is not lost. Its event is posted, never sent inline, and therefore queues behind
        // the hello and the snapshot below. The watcher may see the same state twice, but it sees
        // the newer event last.
        listener_ = gateway_.SubscribeEvents(
            [weak, executor](const std::shared_ptr<const std::string>& json) {
                if (auto self = weak.lock()) {
                    net::post(executor, [self, json] { self->Send(*json); });
                }
            });
        subscribed_ = true;
        // The hello goes first because it gives the client its session id, the same id that
        // RunEventCommand and EndSession get.
        Send(std::string(R"({"type":"hello","session":")") + id_ + "\"}");
        for (std::string& event : gateway_.SnapshotEvents()) Send(std::move(event));
        for (std::string& event : api_.ControlEvents()) Send(std::move(event));
        Read();
    }

    // One read is outstanding at a time, and the next starts only after the command has run and
    // its reply is queued. Replies therefore keep the order of the commands.
    void Read() {
        ws_.async_read(input_, [self = this->shared_from_this()](beast::error_code error, size_t) {
            if (error) {
                self->Closed();
                return;
            }
            // Moves, renewals and stops; answered in turn on this socket (a
            // quiet one only when it fails).
            std::string reply =
                RunEventCommand(self->api_, beast::buffers_to_string(self->input_.data()),
                                self->id_, self->caller_);
            if (!reply.empty()) self->Send(std::move(reply));
            // The buffer is emptied before the next read, which would otherwise append its message
            // to this one.
            self->input_.consume(self->input_.size());
            self->Read();
        });
    }

    // Must run on the stream's executor, as it touches queue_ and closed_ without a lock. It
    // queues the message and starts a write only when none is running.
    void Send(std::string message) {
        // An event posted before the unsubscribe can still arrive after Closed, and is dropped
        // here.
        if (closed_) return;
        if (queue_.size() >= kWebSocketBacklog) {
            // A watcher that cannot keep up is let go rather than grow.
            Log(LogLevel::Warn, "WebSocket watcher %s closed: %zu messages behind",
                caller_.address.c_str(), queue_.size());
            Closed();
            // Closes the socket at once, without a WebSocket close handshake, which a peer this
            // far behind might not answer. The outstanding read then fails.
            beast::get_lowest_layer(ws_).close();
            return;
        }
        queue_.push_back(std::move(message));
        // A size of 1 means that the queue was empty and no write is running. With more, the
        // completion of the current write takes the next message; Beast allows only one
        // async_write at a time on a stream.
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

    // Reached from a failed read, a failed write or a full queue, and often from more than one of
    // them. The flag lets the first call do the work, so the listener and the session are each
    // ended once.
    void Closed() {
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        if (subscribed_) gateway_.UnsubscribeEvents(listener_);
        // Moves started through this socket stop with it, so a camera does not go on moving for a
        // client that has gone.
        gateway_.EndSession(id_);
    }

    const std::shared_ptr<net::ssl::context> context_;  // outlives the stream set up with it
    // Counted among the connections while it lives, never idle: a watcher
    // is not closed to make room.
    const std::shared_ptr<httpserve::ConnectionTable::Slot> slot_;
    websocket::stream<Stream> ws_;
    // Kept as a member for the length of the handshake; see Start.
    httpserve::Request upgrade_;
    Gateway& gateway_;
    Api& api_;
    const Caller caller_;  // who opened the socket, for its commands
    const std::string id_;
    beast::flat_buffer input_;
    // The front message is the one being written and stays in place until its write ends. A deque
    // fits because push_back does not move the elements already in it.
    std::deque<std::string> queue_;
    uint64_t listener_ = 0;
    // Guards the unsubscribe, since listener_ means nothing until Accepted has run.
    bool subscribed_ = false;
    bool closed_ = false;
};

// The API's, the page's and the WebSocket's answers to one request.
template <class Stream>
void Answer(const std::shared_ptr<httpserve::Session<Stream>>& session, httpserve::Request message,
            Gateway& gateway, Api& api, const ServerOptions& options) {
    // The fields are copied out so that the API and the static pages need no Beast types. The body
    // is moved, so from here on only the headers of message are of use.
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.authorization = std::string(message[http::field::authorization]);
    request.session = std::string(message["X-Ptz-Session"]);
    request.body = std::move(message.body());
    request.peer = session->peer();

    // An upgrade is settled in this block: it is refused or becomes an EventSession, and does not
    // reach the API's handler. A path such as /api/events/x has three segments and gets the 404.
    if (websocket::is_upgrade(message)) {
        std::vector<std::string> segments;
        if (!SplitPath(request.target, segments) || segments.size() != 2 || segments[0] != "api" ||
            segments[1] != "events") {
            return session->Reply(ErrorResponse(404, "only /api/events is a WebSocket"), false);
        }
        // Checked before the stream is taken, while the HTTP session can still send a 401.
        const Auth::Outcome who = api.Authenticate(request, true);
        if (who.verdict != Auth::Verdict::Ok) {
            Log(LogLevel::Warn, "client %s: authentication failed for the WebSocket",
                request.peer.c_str());
            HttpResponse refused = ErrorResponse(401, "a bearer token or access_token is required");
            refused.delay = who.delay;
            return session->Reply(refused, false);
        }
        // The stream, the TLS context and the connection's slot all pass to the EventSession. The
        // HTTP session must not reply after this, hence the return.
        std::make_shared<EventSession<Stream>>(session->TakeStream(), gateway, api,
                                               session->context(), session->TakeSlot(), who.caller)
            ->Start(std::move(message));
        return;
    }
    const bool head = message.method() == http::verb::head;
    HttpResponse response = Api::Owns(request.target)
                                ? api.Handle(request)
                                : ServeStatic(options.webRoot, request,
                                              {std::string(message[http::field::if_none_match]),
                                               std::string(message[http::field::accept_encoding])});
    // A view into request.target, so the string must stay as it is until the logging is done. It
    // has no terminator of its own, which is why the formats below use %.*s with a length.
    const std::string_view path = PathOf(request.target);
    if (response.status == 401) {
        Log(LogLevel::Warn, "client %s: authentication failed for %s %.*s", request.peer.c_str(),
            request.method.c_str(), static_cast<int>(path.size()), path.data());
    } else if (Logs(LogLevel::Debug)) {
        Log(LogLevel::Debug, "client %s: %s %.*s: %d", request.peer.c_str(), request.method.c_str(),
            static_cast<int>(path.size()), path.data(), response.status);
    }
    // The second argument keeps the connection open for another request if the client asked for
    // that; the refusals above pass false.
    session->Reply(std::move(response), message.keep_alive(), head);
}

// Builds the callbacks that the sessions of one stream type share. They hold the gateway, the API
// and the options by reference, so all three must outlive every session.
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

// A positive setting is taken as it is. Otherwise there is a thread per usable CPU, up to four: 2
// CPUs give 2 threads, 16 give 4.
int ThreadCount(const ServerOptions& options) {
    if (options.threads > 0) return options.threads;
    return std::min(UsableCpus(), 4);
}

}  // namespace

// Blocks until onWake returns false, then returns true. It returns false with error set when the
// address cannot be parsed or listened on, before any thread has been started.
bool Serve(Gateway& gateway, Api& api, const ServerOptions& options,
           const std::function<bool()>& onWake, std::string& error) {
    // Declared ahead of the acceptor and the wake descriptor, and so destroyed after them, because
    // both need their io_context while they are being destroyed.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    const int count = ThreadCount(options);
    contexts.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    net::io_context& context = *contexts.front();
    beast::error_code failure;
    // make_address takes numeric addresses only and does not look names up, so "localhost" is
    // translated by hand.
    const std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
    const net::ip::address address = net::ip::make_address(host, failure);
    if (failure) {
        error = "\"" + options.host + "\" is not an IP address";
        return false;
    }
    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol(), failure);
    // Lets a restarted ptzd bind while connections of the previous run are still in TIME_WAIT.
    // Each step runs only if the one before it worked, so failure keeps the first error.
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
        // Waits for one readiness, calls onWake on this thread and arms itself again. The
        // references it captures stay valid because the handlers run only inside context.run()
        // below.
        waitForWake = [&] {
            wake.async_wait(net::posix::descriptor_base::wait_read, [&](beast::error_code failed) {
                if (failed == net::error::operation_aborted) return;
                if (!onWake()) {
                    // Stops all the contexts, not just this one, or the joins at the end would
                    // never return. Open connections are not drained.
                    for (auto& each : contexts) each->stop();
                    return;
                }
                waitForWake();
            });
        };
        waitForWake();
    }
    // Asked of the socket rather than taken from the options: with port 0 the system picks one,
    // and the URL has to show the real number.
    const uint16_t port = acceptor.local_endpoint().port();
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 becomes
    // [::1].
    const std::string shown = address.is_v6() ? "[" + host + "]" : host;
    const std::string url = std::string(options.tls != nullptr ? "https" : "http") + "://" + shown +
                            ":" + std::to_string(port);
    std::printf("ptzd listening on %s\n", url.c_str());
    // Standard output is fully buffered when it is a pipe, so a parent process waiting for the
    // line would not see it without the flush.
    std::fflush(stdout);
    if (options.onListening) options.onListening(url);

    httpserve::ConnectionTable table(options.caps,
                                     [](const std::string& peer, httpserve::Limit limit) {
                                         LogClosedForLimit("", peer, limit);
                                     });
    std::vector<net::io_context*> homes(contexts.size());
    std::transform(contexts.begin(), contexts.end(), homes.begin(),
                   [](const auto& each) { return each.get(); });
    httpserve::Listener::Start start;
    if (options.tls != nullptr) {
        // The endpoint is made once and shared by the connections, while Current() is called for
        // each of them. A new TLS context therefore applies to connections accepted from then on.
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
    // The other threads have no work until a connection comes: kept running.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> idle;
    std::vector<std::thread> threads;
    // Starts at 1 because the first context runs on the calling thread. That one needs no work
    // guard: the pending accept keeps it busy.
    for (size_t i = 1; i < contexts.size(); ++i) {
        idle.push_back(net::make_work_guard(*contexts[i]));
        threads.emplace_back([&each = *contexts[i]] { each.run(); });
    }
    context.run();
    for (std::thread& thread : threads) thread.join();
    return true;
}

}  // namespace gateway
