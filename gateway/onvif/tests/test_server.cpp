/*
 * Runs a real Server on loopback and talks to it over TCP and UDP as a client would. The fixture
 * prepares a user file, a free discovery port and two cameras; each test starts a Server from
 * them, which opens one HTTP port per camera and, if enabled, answers discovery for both. Calls
 * that pass authentication end in the FakeBackend, where the tests read which camera was
 * addressed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// Boost 1.74's awaitable.hpp uses std::exchange without its header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <fstream>

#include "gateway/onvif/Discovery.h"
#include "gateway/onvif/Server.h"
#include "gateway/onvif/Service.h"
#include "gateway/onvif/tests/FakeBackend.h"
#include "gateway/onvif/tests/OnvifRequests.h"

namespace onvif {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Each test gets a fresh folder, settings and backend. The servers are locals of the test bodies,
// so they are gone before TearDown deletes the user file.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::mkdtemp(folder_), nullptr);
        settings.usersPath = std::string(folder_) + "/users";
        std::ofstream(settings.usersPath) << "admin:pw\n";
        // Server::Start refuses a user file that others can read, and the default permissions of a
        // new file often allow that.
        ASSERT_EQ(::chmod(settings.usersPath.c_str(), 0600), 0);
        settings.discoveryPort = FreeUdpPort();
    }
    void TearDown() override {
        std::remove(settings.usersPath.c_str());
        ::rmdir(folder_);
    }

    // Binding to port 0 makes the system choose a free port. The socket closes on return, which
    // leaves the port for the server to bind.
    static uint16_t FreeUdpPort() {
        asio::io_context io;
        asio::ip::udp::socket socket(
            io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return socket.local_endpoint().port();
    }

    // Sends one request over its own connection and blocks until the whole response has been read.
    // The verb can be changed to test methods other than POST.
    static http::response<http::string_body> Post(uint16_t port, const std::string& target,
                                                  const std::string& body,
                                                  http::verb verb = http::verb::post) {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        http::request<http::string_body> request(verb, target, 11);
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::content_type, "application/soap+xml");
        request.body() = body;
        // Sets Content-Length from the body, so it must come after the body is assigned.
        request.prepare_payload();
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        return response;
    }

    Settings settings;
    testing::FakeBackend backend;
    // Port 0 lets the system choose, so the real port numbers have to be read from
    // server->cameras() after the start.
    const std::vector<CameraEntry> cameras = {{"gate", 0, "", 0.5, ""}, {"yard", 0, "", 0.5, ""}};

private:
    char folder_[32] = "/tmp/onvif-server-XXXXXX";
};

TEST_F(ServerTest, EachCameraIsADeviceOnItsOwnPort) {
    std::string error;
    const std::unique_ptr<Server> server = Server::Start(settings, cameras, backend, error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_EQ(server->cameras().size(), 2u);
    const uint16_t gate = server->cameras()[0].port;
    const uint16_t yard = server->cameras()[1].port;
    EXPECT_NE(gate, yard);

    // Asking for the clock needs no token, so this request can be sent repeatedly without a new
    // nonce.
    const std::string clock =
        testing::Envelope(std::string("<GetSystemDateAndTime xmlns=\"") + ns::kDevice + "\"/>");
    const auto answer = Post(gate, kDevicePath, clock);
    EXPECT_EQ(answer.result(), http::status::ok);
    EXPECT_EQ(answer[http::field::content_type], "application/soap+xml; charset=utf-8");

    const std::string stop = testing::Envelope(
        testing::PtzBody("Stop"),
        testing::SecurityHeader("admin", "pw", "n1",
                                FormatDateTime(std::chrono::system_clock::now())));
    EXPECT_EQ(Post(yard, kPtzPath, stop).result(), http::status::ok);
    ASSERT_EQ(backend.Calls().size(), 1u);
    // The request does not name the camera; the port it arrived on decides that.
    EXPECT_EQ(backend.Calls()[0].camera, "yard");
    EXPECT_EQ(Post(yard, kPtzPath, stop).result(), http::status::bad_request);  // replayed

    EXPECT_EQ(Post(gate, "/", clock).result(), http::status::not_found);
    EXPECT_EQ(Post(gate, kDevicePath, "", http::verb::get).result(),
              http::status::method_not_allowed);
    // One byte over the limit is refused with 413, and the body is still a SOAP fault, so a SOAP
    // client can read the reason.
    const auto large = Post(gate, kDevicePath, std::string(kMaxEnvelopeBytes + 1, ' '));
    EXPECT_EQ(large.result(), http::status::payload_too_large);
    EXPECT_NE(large.body().find("ter:WellFormed"), std::string::npos);
}

TEST_F(ServerTest, DiscoveryAnswersAProbeOnLoopback) {
    std::string error;
    const std::unique_ptr<Server> server = Server::Start(settings, cameras, backend, error);
    ASSERT_NE(server, nullptr) << error;
    asio::io_context io;
    asio::ip::udp::socket socket(io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The probe gives no types or scopes, so it matches both cameras and each has to answer.
    const std::string probe = std::string("<Envelope xmlns=\"") + ns::kSoap +
                              "\"><Body><Probe xmlns=\"" + ns::kDiscovery +
                              "\"/></Body></Envelope>";
    socket.send_to(asio::buffer(probe), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                                settings.discoveryPort));
    std::set<std::string> seen;
    std::array<char, 65536> datagram{};
    struct timeval wait {
        2, 0
    };
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while (seen.size() < 2) {
        asio::ip::udp::endpoint from;
        beast::error_code code;
        const size_t size = socket.receive_from(asio::buffer(datagram), from, 0, code);
        ASSERT_FALSE(code) << code.message();
        const std::string text(datagram.data(), size);
        // An answer is matched to its camera by the port in the service address it announces. The
        // set ignores repeats, so the loop ends when both cameras have been seen.
        for (const CameraEntry& camera : server->cameras()) {
            if (text.find(":" + std::to_string(camera.port) + kDevicePath) != std::string::npos) {
                seen.insert(camera.name);
            }
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"gate", "yard"}));
}

TEST_F(ServerTest, SaysHelloAndByeAndCanBeSilent) {
    // A member of the discovery group on loopback, where the server sends
    // when it listens on 127.0.0.1.
    asio::io_context io;
    asio::ip::udp::socket group(io);
    group.open(asio::ip::udp::v4());
    // Lets this socket and the server's discovery socket share the port. It has to be set before
    // bind to have any effect.
    group.set_option(asio::socket_base::reuse_address(true));
    group.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), settings.discoveryPort));
    // Joined before the server starts, because multicast is not kept for late members and the
    // Hello would be missed.
    group.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(kDiscoveryGroup),
                                                     asio::ip::make_address_v4("127.0.0.1")));
    struct timeval wait {
        2, 0
    };
    ::setsockopt(group.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Collects the cameras whose endpoint address appears in messages of the given action, until
    // count different ones are seen. Messages of another action are skipped, so a leftover Hello
    // cannot count as a Bye. A receive error ends it early with what was found, and the comparison
    // then fails.
    const auto receiveAll = [&group](const char* action, size_t count) {
        std::array<char, 65536> datagram{};
        std::set<std::string> seen;
        while (seen.size() < count) {
            asio::ip::udp::endpoint from;
            beast::error_code code;
            const size_t size = group.receive_from(asio::buffer(datagram), from, 0, code);
            if (code) return seen;
            const std::string text(datagram.data(), size);
            if (text.find(action) == std::string::npos) continue;
            for (const char* name : {"gate", "yard"}) {
                if (text.find(EndpointAddress(name)) != std::string::npos) seen.insert(name);
            }
        }
        return seen;
    };
    const std::set<std::string> both = {"gate", "yard"};
    std::string error;
    auto server = Server::Start(settings, cameras, backend, error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_EQ(receiveAll("discovery/Hello", 2), both);
    // Destroying the server is what sends the Bye messages.
    server.reset();
    EXPECT_EQ(receiveAll("discovery/Bye", 2), both);

    // Turned off, the port is not even held.
    settings.discovery = false;
    // This socket holds the same port, so it must be closed or the exclusive bind below would fail
    // because of the test itself.
    group.close();
    server = Server::Start(settings, cameras, backend, error);
    ASSERT_NE(server, nullptr) << error;
    // Opened without address reuse, so the bind succeeds only if no other socket holds the port.
    asio::ip::udp::socket exclusive(io);
    exclusive.open(asio::ip::udp::v4());
    beast::error_code code;
    exclusive.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), settings.discoveryPort), code);
    EXPECT_FALSE(code) << code.message();
}

TEST_F(ServerTest, RefusesToStartOnAnUnsafeUserFileOrATakenPort) {
    std::string error;
    ASSERT_EQ(::chmod(settings.usersPath.c_str(), 0644), 0);
    EXPECT_EQ(Server::Start(settings, cameras, backend, error), nullptr);
    EXPECT_NE(error.find("readable by others"), std::string::npos) << error;

    ASSERT_EQ(::chmod(settings.usersPath.c_str(), 0600), 0);
    // With discovery on, two servers would also meet on the discovery port. Turning it off leaves
    // the camera's TCP port as the one conflict.
    settings.discovery = false;
    const std::unique_ptr<Server> first = Server::Start(settings, cameras, backend, error);
    ASSERT_NE(first, nullptr) << error;
    std::vector<CameraEntry> clash = cameras;
    // The first server is still running and holds this port. The gate keeps port 0 and gets a new
    // one, so the error must name yard.
    clash[1].port = first->cameras()[0].port;
    EXPECT_EQ(Server::Start(settings, clash, backend, error), nullptr);
    EXPECT_NE(error.find("camera yard"), std::string::npos) << error;
}

}  // namespace
}  // namespace onvif
