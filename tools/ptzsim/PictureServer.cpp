// A thread per connection and one request each: a test tool's few viewers,
// never a site's.
#include "tools/ptzsim/PictureServer.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "picture/CameraView.h"

namespace ptzsim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The pause comes after a picture is drawn and sent, so 5 a second is the ceiling; a slow viewer
// or a slow drawing lowers the rate.
constexpr auto kStreamInterval = std::chrono::milliseconds(200);  // 5 pictures a second
constexpr char kBoundary[] = "picture";

// What a request target asks for once ReadTarget has accepted it: one still picture, or a stream
// when stream is true.
struct Wanted {
    uint8_t address = 0;
    bool stream = false;
};

// "/cameras/{address}.jpg" or ".mjpeg", the address 0 to 255.
std::optional<Wanted> ReadTarget(std::string_view target) {
    constexpr std::string_view kPrefix = "/cameras/";
    if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    target.remove_prefix(kPrefix.size());
    unsigned address = 0;
    const auto [end, error] =
        std::from_chars(target.data(), target.data() + target.size(), address);
    // The number is read as unsigned, not uint8_t, so 256 is seen as out of range here instead of
    // being cut to 0 by the cast below. A minus sign or a missing number is already an error from
    // from_chars.
    if (error != std::errc() || end == target.data() || address > 255) return std::nullopt;
    const std::string_view kind(end, static_cast<size_t>(target.data() + target.size() - end));
    if (kind != ".jpg" && kind != ".mjpeg") return std::nullopt;
    return Wanted{static_cast<uint8_t>(address), kind == ".mjpeg"};
}

// Sends one complete response and asks for the connection to close, since Serve reads no second
// request. A failed write is ignored: the viewer has gone and there is nobody left to tell.
void Answer(tcp::socket& socket, http::status status, const std::string& type, std::string body) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::server, "ptzsim");
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    response.keep_alive(false);
    // Takes Content-Length from the body, so it has to follow the line that sets the body.
    response.prepare_payload();
    beast::error_code ignored;
    http::write(socket, response, ignored);
}

// Until the viewer goes away.
void Stream(tcp::socket& socket, uint8_t address, const CameraAt& cameraAt) {
    beast::error_code error;
    // Written by hand because the response has no total length: the header goes out once and the
    // parts follow for as long as the viewer reads. The temporary string lives until this
    // synchronous write returns.
    net::write(socket,
               net::buffer(std::string("HTTP/1.1 200 OK\r\nServer: ptzsim\r\nCache-Control: "
                                       "no-store\r\nConnection: close\r\nContent-Type: "
                                       "multipart/x-mixed-replace; boundary=") +
                           kBoundary + "\r\n\r\n"),
               error);
    while (!error) {
        // The camera is asked anew for each part, so the stream follows its movement.
        const std::string jpeg = picture::DrawCamera(cameraAt(address));
        const std::string head =
            std::string("--") + kBoundary +
            "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
            "\r\n\r\n";
        // Three buffers go out as one write without copying the picture. The explicit 2 keeps the
        // literal's closing zero byte off the wire.
        const std::array<net::const_buffer, 3> part{net::buffer(head), net::buffer(jpeg),
                                                    net::buffer("\r\n", 2)};
        // An error here is how the loop learns that the viewer has left; one last sleep follows
        // before the loop condition sees it.
        net::write(socket, part, error);
        std::this_thread::sleep_for(kStreamInterval);
    }
}

// Owns the socket for the whole exchange, so each return closes the connection. A request that
// cannot be read gets no answer at all.
void Serve(tcp::socket socket, const CameraAt& cameraAt) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    beast::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    const auto target = request.target();
    const auto wanted = ReadTarget({target.data(), target.size()});
    // Another method, such as HEAD, gets the same 404 as a wrong path.
    if (request.method() != http::verb::get || !wanted) {
        return Answer(socket, http::status::not_found, "text/plain",
                      "no such picture: /cameras/{address}.jpg or .mjpeg, address 0 to 255\n");
    }
    if (wanted->stream) return Stream(socket, wanted->address, cameraAt);
    Answer(socket, http::status::ok, "image/jpeg", picture::DrawCamera(cameraAt(wanted->address)));
}

// Runs for the rest of the process. The shared pointers keep the context and the acceptor alive
// after ServePictures has returned; the context is never run, because every socket call here
// blocks its own thread.
void AcceptLoop(const std::shared_ptr<net::io_context>& context,
                const std::shared_ptr<tcp::acceptor>& acceptor, const CameraAt& cameraAt) {
    for (;;) {
        beast::error_code error;
        tcp::socket socket(*context);
        acceptor->accept(socket, error);
        if (error) {
            // Without the pause a lasting accept error would turn this loop into a busy one.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors
            continue;
        }
        try {
            // The thread gets its own copy of cameraAt and takes over the socket, so nothing in it
            // refers to this loop's variables. The lambda is mutable because the socket is moved
            // out of it again.
            std::thread([socket = std::move(socket), cameraAt]() mutable {
                Serve(std::move(socket), cameraAt);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this viewer is closed with its socket.
        }
    }
}

}  // namespace

// Everything that can fail is done before the thread starts, so the caller gets the reason
// directly and a true result means the port is already listening.
bool ServePictures(const std::string& host, uint16_t port, CameraAt cameraAt, std::string& error) {
    auto context = std::make_shared<net::io_context>();
    auto acceptor = std::make_shared<tcp::acceptor>(*context);
    beast::error_code failed;
    // make_address takes numeric addresses only and looks no names up, hence the special case for
    // "localhost".
    const auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, failed);
    if (failed) {
        error = "--picture: '" + host + "' is not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), failed);
    // Lets a restarted ptzsim bind its port while connections of the previous run are still in
    // TIME_WAIT. Each step runs only if those before it succeeded, so the message below belongs to
    // the first failure.
    if (!failed) acceptor->set_option(tcp::acceptor::reuse_address(true), failed);
    if (!failed) acceptor->bind(endpoint, failed);
    if (!failed) acceptor->listen(net::socket_base::max_listen_connections, failed);
    if (failed) {
        error = "--picture: cannot listen on " + host + ":" + std::to_string(port) + ": " +
                failed.message();
        return false;
    }
    // The port is asked of the acceptor, not taken from the argument, because port 0 lets the
    // system choose one.
    std::fprintf(stderr, "ptzsim: pictures at http://%s:%u/cameras/{address}.jpg\n", host.c_str(),
                 acceptor->local_endpoint().port());
    std::fflush(stderr);
    std::thread(AcceptLoop, context, acceptor, std::move(cameraAt)).detach();
    return true;
}

}  // namespace ptzsim
