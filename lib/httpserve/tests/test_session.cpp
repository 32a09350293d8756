// The session's reading of requests however their bytes come, and its idle
// limit on a short fuse: what counts as idle (waiting for a request, or for
// the client to take an answer) and what does not (an answer being made or
// held back). Each case waits for an outcome, bounded, never for a length
// of time.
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

// Short, so that a case which ends by the idle limit ends quickly. The cases compare against it by
// multiples (a delay of four times this, 200ms), so changing it moves them along.
constexpr auto kIdle = 50ms;

// Well above the 5-byte body the reading cases send, so they pass, while a declared length of 65
// is refused.
constexpr uint32_t kBodyLimit = 64;

// One plain server whose answers the test chooses, on its own thread.
class TestServer {
public:
    using Answer = std::function<httpserve::Response(const httpserve::Request&)>;
    // Everything the sessions use is set before the thread starts, so the server thread never sees
    // a half-filled endpoint. The first accept must be queued before run(), which returns at once
    // when it has no work.
    explicit TestServer(Answer answer) : answer_(std::move(answer)) {
        auto endpoint = std::make_shared<httpserve::Endpoint<PlainStream>>();
        endpoint->limits.idle = kIdle;
        endpoint->limits.body = kBodyLimit;
        // Runs on the server thread. Replying with the request's own keep_alive leaves an HTTP/1.1
        // connection open unless the client asks otherwise, so after an answer it is the idle
        // limit that closes it.
        endpoint->request = [this](const std::shared_ptr<Session<PlainStream>>& session,
                                   const httpserve::Request& request) {
            session->Reply(answer_(request), request.keep_alive());
        };
        endpoint->error = [](int status, const std::string& text) {
            httpserve::Response failure;
            failure.status = status;
            failure.body = text;
            return failure;
        };
        // Called on the server thread while the test thread reads the list, hence the lock and the
        // notification.
        endpoint->closing = [this](const std::string&, const std::string& why) {
            const std::lock_guard lock(mutex_);
            closings_.push_back(why);
            told_.notify_all();
        };
        endpoint_ = endpoint;
        // Port 0 lets the system pick a free port, so servers of several tests cannot collide;
        // port() tells which one it was.
        acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        Accept();
        thread_ = std::thread([this] { context_.run(); });
    }
    // stop() comes first because an accept is always left waiting and run() would not return by
    // itself. The join then ensures that no handler touches the members while they are being
    // destroyed.
    ~TestServer() {
        context_.stop();
        thread_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    // The reasons given for closing, once there is one (the client may see
    // its connection close before the server's log is told why).
    std::vector<std::string> closings() {
        std::unique_lock lock(mutex_);
        // The predicate also covers a reason given before this call. After 10s without one the
        // list comes back empty, and the caller's size check fails instead of hanging.
        told_.wait_for(lock, 10s, [this] { return !closings_.empty(); });
        return closings_;
    }

private:
    void Accept() {
        acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error) return;
            // The pointer made here is gone after this statement, so the session lives on only
            // through what Start leaves holding it.
            std::make_shared<Session<PlainStream>>(std::move(socket), nullptr, endpoint_)
                ->Start(table_);
            // Each accept takes one connection, so the next must be asked for here.
            Accept();
        });
    }

    Answer answer_;
    std::shared_ptr<const httpserve::Endpoint<PlainStream>> endpoint_;
    net::io_context context_;
    // Declared after context_, which it is built on. Giving it the protocol opens it at once,
    // leaving the constructor only to bind and listen.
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

// Collects bytes until a read fails or 10s pass. closed stays false when the time ran out, which
// is how a case tells a server that never closed from one that did.
Heard HearUntilClosed(tcp::socket& socket) {
    Heard heard;
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
        // Waiting in slices of 100ms keeps a silent server from blocking the read past the bound,
        // since the loop rechecks the time after each slice.
        if (poll(&ready, 1, 100) <= 0) continue;
        char chunk[512];
        boost::system::error_code error;
        const size_t got = socket.read_some(net::buffer(chunk), error);
        // Appended before the error is looked at, so no bytes are lost; at the end of the stream
        // got is 0. An orderly end and a reset both count as closed.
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

// The default argument allows a plain NoContent() inside other answers, while TestServer can still
// be given the function itself as its answer.
httpserve::Response NoContent(const httpserve::Request& = {}) {
    httpserve::Response answer;
    answer.status = 204;
    answer.contentType.clear();
    return answer;
}

// What a request was, as the answer's body says it back.
httpserve::Response Echo(const httpserve::Request& request) {
    httpserve::Response answer;
    answer.status = 200;
    answer.contentType = "text/plain";
    answer.body = std::string(request.method_string()) + " " + std::string(request.target()) +
                  " [" + request.body() + "]";
    return answer;
}

// The status and body of each answer in what was heard, in order.
std::vector<std::string> Answers(const std::string& heard) {
    std::vector<std::string> answers;
    size_t at = 0;
    while (heard.compare(at, 9, "HTTP/1.1 ") == 0) {
        const size_t headEnd = heard.find("\r\n\r\n", at);
        if (headEnd == std::string::npos) break;
        const std::string head = heard.substr(at, headEnd - at);
        const size_t length = head.find("Content-Length: ");
        const size_t size = length == std::string::npos ? 0 : std::stoul(head.substr(length + 16));
        answers.push_back(head.substr(9, 3) + " " + heard.substr(headEnd + 4, size));
        at = headEnd + 4 + size;
    }
    return answers;
}

// Every case expects a close as well, whether through the idle limit after an answer, the client's
// end, or a refusal. A request cut short gets no answer at all, hence the empty lists.
TEST(SessionReading, AnswersEachRequestHoweverItsBytesCome) {
    struct Case {
        const char* what;
        std::vector<std::string> writes;  // one write each
        bool endAfter;                    // the client then ends its side
        std::vector<std::string> answers;
    };
    const std::string post = "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
    const std::vector<Case> cases = {
        {"whole", {"GET /a HTTP/1.1\r\nHost: t\r\n\r\n"}, false, {"200 GET /a []"}},
        {"two in one write",
         {"GET /a HTTP/1.1\r\nHost: t\r\n\r\n" + post},
         false,
         {"200 GET /a []", "200 POST /b [hello]"}},
        {"head in pieces, body later",
         {"POST /b HTTP/1.1\r\nHo", "st: t\r\nContent-Le", "ngth: 5\r\n\r\n", "he", "llo"},
         false,
         {"200 POST /b [hello]"}},
        {"answered, then the client ends", {post}, true, {"200 POST /b [hello]"}},
        {"cut short in its body", {post.substr(0, post.size() - 2)}, true, {}},
        {"cut short in its head", {"GET /a HTTP/1.1\r\nHo"}, true, {}},
        {"malformed", {"GET /a HTTP/1.1\r\nNo colon here\r\n\r\n"}, false, {"400"}},
        {"not HTTP", {"\x16\x03\x01\x02\xfc\x01\xfe\x03\x03\r\n\r\n"}, false, {"400"}},
        {"a body over the limit",
         {"POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
          "\r\n\r\n"},
         false,
         {"413"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server(Echo);
        net::io_context context;
        tcp::socket socket = Connect(context, server.port());
        for (const std::string& bytes : c.writes) net::write(socket, net::buffer(bytes));
        // Ends only the sending side, so the client can still read an answer to what it sent.
        if (c.endAfter) socket.shutdown(tcp::socket::shutdown_send);
        const Heard heard = HearUntilClosed(socket);
        EXPECT_TRUE(heard.closed);
        std::vector<std::string> answers = Answers(heard.bytes);
        for (std::string& answer : answers) {
            // An error's text is the library's own: its status is what counts.
            if (answer[0] != '2') answer.resize(3);
        }
        EXPECT_EQ(answers, c.answers) << heard.bytes;
    }
}

// An empty write sends nothing, and the other text lacks the blank line that ends a head, so
// neither is a request. Both must close silently, with one reason recorded.
TEST(SessionIdleLimit, ClosesAClientThatSendsNothingOrHalfARequest) {
    for (const std::string sent : {"", "GET /a HTTP/1.1\r\nHost: test\r\n"}) {
        SCOPED_TRACE(sent);
        TestServer server(NoContent);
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
    TestServer server([](const httpserve::Request&) {
        httpserve::Response answer = NoContent();
        // 200ms against a limit of 50ms, so a limit that kept running during the delay would close
        // the connection before the 204.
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
    // Declared before the server, and so destroyed after its thread has been joined; the poll
    // refers to it from that thread.
    std::atomic<int> asked = 0;
    constexpr int kAskings = 6;  // each after the session's poll interval
    // Keeps the case meaningful if either constant changes: the askings must together outlast
    // twice the idle limit.
    static_assert(httpserve::kPendingPoll * kAskings > kIdle * 2);
    TestServer server([&asked](const httpserve::Request&) {
        httpserve::Response answer;
        answer.pending = std::make_shared<httpserve::Pending>(
            httpserve::Pending{.until = std::chrono::system_clock::now() + 1h,
                               .poll = [&asked](std::chrono::system_clock::time_point)
                                   -> std::optional<httpserve::Response> {
                                   // The first five askings find nothing and the sixth gives the
                                   // 204. The count is checked at the end, so a further asking
                                   // after the answer would fail the case.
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
