// The session's idle limit on a short fuse: what counts as idle (waiting for
// a request, or for the client to take an answer) and what does not (an
// answer being made or held back). Each case waits for an outcome, bounded,
// never for a length of time.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpserve/Connections.h"
#include "httpserve/Session.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using httpserve::PlainStream;
using httpserve::Session;

constexpr auto kIdle = 50ms;

// One plain server whose answers the test chooses, on its own thread.
class IdleServer {
public:
    explicit IdleServer(std::function<httpserve::Response()> answer) : answer_(std::move(answer)) {
        auto endpoint = std::make_shared<httpserve::Endpoint<PlainStream>>();
        endpoint->limits.idle = kIdle;
        endpoint->request = [this](const std::shared_ptr<Session<PlainStream>>& session,
                                   const httpserve::Request& request) {
            session->Reply(answer_(), request.keep_alive());
        };
        endpoint->error = [](int status, const std::string& text) {
            httpserve::Response failure;
            failure.status = status;
            failure.body = text;
            return failure;
        };
        endpoint->closing = [this](const std::string&, const std::string& why) {
            const std::lock_guard lock(mutex_);
            closings_.push_back(why);
            told_.notify_all();
        };
        endpoint_ = endpoint;
        acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        Accept();
        thread_ = std::thread([this] { context_.run(); });
    }
    ~IdleServer() {
        context_.stop();
        thread_.join();
    }
    IdleServer(const IdleServer&) = delete;
    IdleServer& operator=(const IdleServer&) = delete;

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    // The reasons given for closing, once there is one (the client may see
    // its connection close before the server's log is told why).
    std::vector<std::string> closings() {
        std::unique_lock lock(mutex_);
        told_.wait_for(lock, 10s, [this] { return !closings_.empty(); });
        return closings_;
    }

private:
    void Accept() {
        acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error) return;
            std::make_shared<Session<PlainStream>>(std::move(socket), nullptr, endpoint_)
                ->Start(table_);
            Accept();
        });
    }

    std::function<httpserve::Response()> answer_;
    std::shared_ptr<const httpserve::Endpoint<PlainStream>> endpoint_;
    net::io_context context_;
    tcp::acceptor acceptor_{context_, tcp::v4()};
    httpserve::ConnectionTable table_{httpserve::Caps{}};
    std::mutex mutex_;
    std::condition_variable told_;
    std::vector<std::string> closings_;
    std::thread thread_;
};

// What the server sends until it closes, or until a bound far past the limit.
struct Heard {
    std::string bytes;
    bool closed = false;
};

Heard HearUntilClosed(tcp::socket& socket) {
    Heard heard;
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char chunk[512];
        boost::system::error_code error;
        const size_t got = socket.read_some(net::buffer(chunk), error);
        heard.bytes.append(chunk, got);
        if (error) {
            heard.closed = true;
            break;
        }
    }
    return heard;
}

tcp::socket Connect(net::io_context& context, unsigned short port) {
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    return socket;
}

httpserve::Response NoContent() {
    httpserve::Response answer;
    answer.status = 204;
    answer.contentType.clear();
    return answer;
}

TEST(SessionIdleLimit, ClosesAClientThatSendsNothingOrHalfARequest) {
    for (const std::string sent : {"", "GET /a HTTP/1.1\r\nHost: test\r\n"}) {
        SCOPED_TRACE(sent);
        IdleServer server(NoContent);
        net::io_context context;
        tcp::socket socket = Connect(context, server.port());
        net::write(socket, net::buffer(sent));
        const Heard heard = HearUntilClosed(socket);
        EXPECT_TRUE(heard.closed);
        EXPECT_EQ(heard.bytes, "");
        ASSERT_EQ(server.closings().size(), 1U);
        EXPECT_EQ(server.closings()[0].rfind("no request for", 0), 0U) << server.closings()[0];
    }
}

TEST(SessionIdleLimit, AnAnswerHeldBackPastTheLimitIsStillSentAndTheLimitHoldsAfterIt) {
    // The deadline of the wait for the request passes while the answer is
    // held back; the wait for the next request has a deadline of its own.
    IdleServer server([] {
        httpserve::Response answer = NoContent();
        answer.delay = std::chrono::duration_cast<std::chrono::milliseconds>(kIdle * 4);
        return answer;
    });
    net::io_context context;
    tcp::socket socket = Connect(context, server.port());
    net::write(socket, net::buffer(std::string("GET /a HTTP/1.1\r\nHost: test\r\n\r\n")));
    const Heard heard = HearUntilClosed(socket);
    EXPECT_EQ(heard.bytes.rfind("HTTP/1.1 204", 0), 0U) << heard.bytes;
    EXPECT_TRUE(heard.closed);
    ASSERT_EQ(server.closings().size(), 1U);
    EXPECT_EQ(server.closings()[0].rfind("no request for", 0), 0U) << server.closings()[0];
}

TEST(SessionIdleLimit, APendingAnswerAskedPastTheLimitIsStillSent) {
    std::atomic<int> asked = 0;
    constexpr int kAskings = 6;  // each after the session's poll interval
    static_assert(httpserve::kPendingPoll * kAskings > kIdle * 2);
    IdleServer server([&asked] {
        httpserve::Response answer;
        answer.pending = std::make_shared<httpserve::Pending>(
            httpserve::Pending{.until = std::chrono::system_clock::now() + 1h,
                               .poll = [&asked](std::chrono::system_clock::time_point)
                                   -> std::optional<httpserve::Response> {
                                   if (++asked < kAskings) return std::nullopt;
                                   return NoContent();
                               }});
        return answer;
    });
    net::io_context context;
    tcp::socket socket = Connect(context, server.port());
    net::write(socket, net::buffer(std::string("GET /a HTTP/1.1\r\nHost: test\r\n\r\n")));
    const Heard heard = HearUntilClosed(socket);
    EXPECT_EQ(asked, kAskings);
    EXPECT_EQ(heard.bytes.rfind("HTTP/1.1 204", 0), 0U) << heard.bytes;
}

}  // namespace
