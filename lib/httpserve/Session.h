// One HTTP/1.1 connection over Boost.Beast, plain or TLS: reads requests
// within the limits, answers the library's errors the same way for every
// server (431 for a head too large, 413 for a body, 400 for the rest, a
// silent close for a client gone or idle too long), and writes the handler's
// Response. Header-only, as it is a template over the stream.
#ifndef QUORVALE_HTTPSERVE_SESSION_H
#define QUORVALE_HTTPSERVE_SESSION_H

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "httpserve/Connections.h"
#include "httpserve/Response.h"

namespace httpserve {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// One listener speaks either, never both.
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

inline constexpr uint32_t kHeaderLimit = 8 * 1024;
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);
inline constexpr auto kShutdownTimeout = std::chrono::seconds(5);
// How often a pending answer is asked again.
inline constexpr auto kPendingPoll = std::chrono::milliseconds(50);
// The most one read of the socket asks for, as Beast's own read.
inline constexpr size_t kReadSize = size_t{64} * 1024;

struct Limits {
    uint32_t header = kHeaderLimit;
    uint32_t body = 64 * 1024;
    std::chrono::steady_clock::duration idle = kIdleTimeout;
};

template <class Stream>
class Session;

// What a server does with the requests of one port; shared by its
// sessions, which may outlive the listener when a server stops.
template <class Stream>
struct Endpoint {
    Limits limits;
    // Answers with session.Reply, now or later; or takes the stream.
    std::function<void(const std::shared_ptr<Session<Stream>>& session, Request request)> request;
    // The body for an error the library found: JSON for the API, a SOAP
    // fault for ONVIF.
    std::function<Response(int status, const std::string& text)> error;
    // Told of a client closed for its own request's limits or for its
    // silence (the log's hook); may be empty.
    std::function<void(const std::string& peer, const std::string& why)> closing;
};

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(tcp::socket socket, std::shared_ptr<net::ssl::context> context,
            std::shared_ptr<const Endpoint<Stream>> endpoint)
        : context_(std::move(context)),
          stream_(MakeStream(std::move(socket))),
          peer_(PeerOf(beast::get_lowest_layer(stream_).socket())),
          endpoint_(std::move(endpoint)),
          limits_(endpoint_->limits),
          idleTimer_(stream_.get_executor()) {}

    // Takes its place in table (closed at once when there is none) and
    // starts reading.
    void Start(ConnectionTable& table) {
        std::weak_ptr<Session> weak = this->shared_from_this();
        auto executor = stream_.get_executor();
        slot_ = table.Admit(peer_, [weak, executor] {
            net::post(executor, [weak] {
                if (auto self = weak.lock()) self->Drop();
            });
        });
        if (!slot_) return;  // the socket closes with this
        net::dispatch(executor, [self = this->shared_from_this()] {
            if constexpr (std::is_same_v<Stream, TlsStream>) {
                // Under the same idle limit as a request.
                self->ExtendDeadline();
                self->stream_.async_handshake(net::ssl::stream_base::server,
                                              [self](beast::error_code error) {
                                                  if (!error) self->Read();
                                              });
            } else {
                self->Read();
            }
        });
    }

    const std::string& peer() const { return peer_; }
    tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }
    auto executor() { return stream_.get_executor(); }

    // For a protocol that takes the connection over (a WebSocket): the
    // stream, the TLS context it was set up with, and its place in the table.
    Stream TakeStream() {
        taken_ = true;
        deadline_ = kNoDeadline;
        idleTimer_.cancel();
        return std::move(stream_);
    }
    std::shared_ptr<net::ssl::context> context() const { return context_; }
    std::shared_ptr<ConnectionTable::Slot> TakeSlot() { return std::move(slot_); }

    void Reply(Response answer, bool keepAlive, bool head = false) {
        if (answer.parts && !head) return StreamParts(answer);
        if (answer.pending) {
            // A long wait for the answer: no timeout, and not idle, so not
            // the first to go.
            return Await(std::move(answer.pending), keepAlive, head);
        }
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
        if (!answer.contentType.empty()) {
            response->set(http::field::content_type, answer.contentType);
        }
        for (const auto& [name, value] : answer.headers) response->insert(name, value);
        response->body() = std::move(answer.body);
        response->keep_alive(keepAlive);
        response->prepare_payload();
        // A 304 has no body, and a Content-Length would speak for the 200's.
        if (answer.status == 304) response->erase(http::field::content_length);
        if (head) response->body().clear();
        ExtendDeadline();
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

private:
    static Stream MakeStream(tcp::socket socket, [[maybe_unused]] net::ssl::context* context) {
        // Answers and a TLS handshake's last flights are small writes: with
        // Nagle's algorithm each would wait for the peer's delayed ACK.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            return TlsStream(std::move(socket), *context);
        } else {
            return PlainStream(std::move(socket));
        }
    }
    Stream MakeStream(tcp::socket socket) { return MakeStream(std::move(socket), context_.get()); }

    static std::string PeerOf(const tcp::socket& socket) {
        beast::error_code ignored;
        return socket.remote_endpoint(ignored).address().to_string();
    }

    void Await(std::shared_ptr<const Pending> pending, bool keepAlive, bool head) {
        auto timer = std::make_shared<net::steady_timer>(stream_.get_executor(), kPendingPoll);
        timer->async_wait([self = this->shared_from_this(), timer, pending = std::move(pending),
                           keepAlive, head](beast::error_code error) mutable {
            if (error) return;
            std::optional<Response> answer = pending->poll(std::chrono::system_clock::now());
            if (!answer) return self->Await(std::move(pending), keepAlive, head);
            self->Reply(std::move(*answer), keepAlive, head);
        });
    }

    // A slow client is sent the newest part when it is ready for one: the
    // parts between are dropped, never queued, and never slow the source.
    void StreamParts(const Response& answer) {
        std::string head =
            "HTTP/1.1 200 OK\r\nServer: ptzd\r\nCache-Control: no-store\r\n"
            "Connection: close\r\nContent-Type: multipart/x-mixed-replace; "
            "boundary=";
        head += kPartBoundary;
        head += "\r\n";
        for (const auto& [name, value] : answer.headers) {
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        }
        head += "\r\n";
        partType_ = answer.parts->partType;
        std::weak_ptr<Session> weak = this->shared_from_this();
        auto executor = stream_.get_executor();
        partTicket_ = answer.parts->open([weak, executor](Part part) {
            net::post(executor, [weak, part = std::move(part)]() mutable {
                if (auto self = weak.lock()) self->NextPart(std::move(part));
            });
        });
        writingParts_ = true;
        partHead_ = std::move(head);
        ExtendDeadline();
        net::async_write(stream_, net::buffer(partHead_),
                         [self = this->shared_from_this()](beast::error_code error, size_t) {
                             self->PartWritten(error);
                         });
        AwaitClientEnd();
    }

    // The client sends nothing more; the read keeps this session alive
    // between parts and ends it when the client goes.
    void AwaitClientEnd() {
        auto into = buffer_.prepare(256);
        auto read = [self = this->shared_from_this()](beast::error_code error, size_t) {
            self->buffer_.clear();
            if (error) return self->EndParts();
            self->AwaitClientEnd();
        };
        if constexpr (std::is_same_v<Stream, PlainStream>) {
            stream_.socket().async_read_some(into, std::move(read));
        } else {
            stream_.async_read_some(into, std::move(read));
        }
    }

    void NextPart(Part part) {
        if (!part) {
            partsEnded_ = true;
            if (!writingParts_) EndParts();
            return;
        }
        nextPart_ = std::move(part);
        if (!writingParts_) WritePart();
    }

    void WritePart() {
        writingParts_ = true;
        sentPart_ = std::move(nextPart_);
        partHead_ = std::string("--") + kPartBoundary + "\r\nContent-Type: " + partType_ +
                    "\r\nContent-Length: " + std::to_string(sentPart_->size()) + "\r\n\r\n";
        const std::array<net::const_buffer, 3> buffers{
            net::buffer(partHead_), net::buffer(*sentPart_), net::buffer("\r\n", 2)};
        ExtendDeadline();
        net::async_write(stream_, buffers,
                         [self = this->shared_from_this()](beast::error_code error, size_t) {
                             self->PartWritten(error);
                         });
    }

    void PartWritten(beast::error_code error) {
        writingParts_ = false;
        deadline_ = kNoDeadline;  // waiting for the source is not idling
        sentPart_.reset();
        if (error) return EndParts();
        if (nextPart_) return WritePart();
        if (partsEnded_) EndParts();
    }

    void EndParts() {
        partTicket_.reset();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void Read() {
        parser_.emplace();
        parser_->header_limit(limits_.header);
        parser_->body_limit(limits_.body);
        parser_->eager(true);  // a body that came with its head in the same pass
        if (slot_) slot_->SetIdle(true);
        ExtendDeadline();
        Parse();
    }

    // Beast's composed read, by hand: the parser on what has come, then a
    // plain read of the socket. Its layers of handlers and the stream's
    // timer checks took a cold request about 5 of the 60 us from its bytes
    // to its frame on the wire.
    void Parse() {
        while (buffer_.size() > 0 && !parser_->is_done()) {
            beast::error_code error;
            const size_t used = parser_->put(buffer_.data(), error);
            buffer_.consume(used);
            if (error == http::error::need_more) break;
            if (error) return Received(error);
            if (used == 0) break;  // nothing it can take yet: read more
        }
        if (parser_->is_done()) return Received({});
        auto more = buffer_.prepare(beast::read_size(buffer_, kReadSize));
        auto arrived = [self = this->shared_from_this()](beast::error_code error, size_t size) {
            self->buffer_.commit(size);
            if (error == net::error::eof) return self->Received(self->Ended());
            if (error) return self->Received(error);
            self->Parse();
        };
        if constexpr (std::is_same_v<Stream, PlainStream>) {
            stream_.socket().async_read_some(more, std::move(arrived));
        } else {
            stream_.async_read_some(more, std::move(arrived));
        }
    }

    // The client closed its side: none begun, or what the parser makes of
    // the end (a request cut short, as Beast's own read reports it).
    beast::error_code Ended() {
        if (!parser_->got_some()) return http::error::end_of_stream;
        beast::error_code error;
        parser_->put_eof(error);
        return error;
    }

    void Received(beast::error_code error) {
        if (timedOut_) error = beast::error::timeout;
        deadline_ = kNoDeadline;  // the answer's own time is not idle
        if (slot_) slot_->SetIdle(false);
        if (endpoint_->closing) {
            if (error == http::error::body_limit || error == http::error::header_limit) {
                endpoint_->closing(peer_, std::string("its request ") +
                                              (error == http::error::body_limit ? "body" : "head") +
                                              " is over the limit");
            } else if (error == beast::error::timeout) {
                endpoint_->closing(
                    peer_, "no request for " +
                               std::to_string(
                                   std::chrono::duration_cast<std::chrono::seconds>(limits_.idle)
                                       .count()) +
                               " s");
            }
        }
        if (error == http::error::body_limit) {
            return Reply(endpoint_->error(413, "the body is larger than " +
                                                   std::to_string(limits_.body) + " bytes"),
                         false);
        }
        if (error == http::error::header_limit) {
            return Reply(endpoint_->error(431, "the request head is larger than " +
                                                   std::to_string(limits_.header) + " bytes"),
                         false);
        }
        // The client gone, idle too long, or the socket's own failure:
        // nobody to answer.
        if (error == http::error::end_of_stream || error == http::error::partial_message ||
            (error &&
             error.category() != http::make_error_code(http::error::bad_method).category())) {
            return Close();
        }
        if (error)
            return Reply(endpoint_->error(400, "malformed HTTP request: " + error.message()),
                         false);
        endpoint_->request(this->shared_from_this(), parser_->release());
    }

    // A read or a write moves the deadline on without touching the timer,
    // which wakes at the old one and waits again for the new: the stream's
    // timer, armed and cancelled around each read and write, cost every
    // request two timer system calls and two cancelled handlers.
    void ExtendDeadline() {
        deadline_ = std::chrono::steady_clock::now() + limits_.idle;
        if (!watching_) WatchUntil(deadline_);
    }

    void WatchUntil(std::chrono::steady_clock::time_point when) {
        watching_ = true;
        idleTimer_.expires_at(when);
        idleTimer_.async_wait([weak = this->weak_from_this()](beast::error_code error) {
            auto self = weak.lock();
            if (!self) return;
            self->watching_ = false;
            if (error || self->deadline_ == kNoDeadline) return;
            if (std::chrono::steady_clock::now() < self->deadline_) {
                return self->WatchUntil(self->deadline_);
            }
            // What is reading or writing ends with an error, read as the timeout.
            self->timedOut_ = true;
            beast::error_code ignored;
            beast::get_lowest_layer(self->stream_).socket().close(ignored);
        });
    }

    // Closed for a limit: no goodbye, the descriptor is what is short.
    void Drop() {
        if (taken_) return;
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void Close() {
        if (taken_) return;
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(stream_).expires_after(kShutdownTimeout);
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        } else {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    const std::shared_ptr<net::ssl::context> context_;  // null without TLS; outlives stream_
    Stream stream_;
    const std::string peer_;  // after stream_, from which it is read
    const std::shared_ptr<const Endpoint<Stream>> endpoint_;
    const Limits& limits_;  // endpoint_'s
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<ConnectionTable::Slot> slot_;
    bool taken_ = false;
    static constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
    net::steady_timer idleTimer_;
    std::chrono::steady_clock::time_point deadline_ = kNoDeadline;
    bool watching_ = false;  // idleTimer_ has a wait outstanding
    bool timedOut_ = false;
    // A stream of parts, once StreamParts has begun one.
    std::shared_ptr<void> partTicket_;
    std::string partType_;
    std::string partHead_;
    Part sentPart_;  // kept until its write is done
    Part nextPart_;
    bool writingParts_ = false;
    bool partsEnded_ = false;
};

}  // namespace httpserve

#endif
