/*
 * Provides the POSIX socket calls behind the shared TCP steps, and wraps what they return.
 * ConnectTcp and ListenTcp run those templates with the Sockets type; a connected or accepted
 * socket becomes a DescriptorLink of the Socket kind, and a listening one a SocketListener.
 * Failures come back as null with the reason in error.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bytelink/ByteLink.h"
#include "bytelink/TcpSteps.h"
#include "bytelink/posix/DescriptorLink.h"

namespace bytelink {
namespace {

// Owns the listening socket. Links from Accept have descriptors of their own and outlive it.
class SocketListener : public TcpListener {
public:
    SocketListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;
    ~SocketListener() override { close(fd_); }
    uint16_t Port() const override { return port_; }

    // Blocks until a client connects, and can be called again for the next one.
    std::unique_ptr<ByteLink> Accept(std::string& error) override {
        for (;;) {
            const int fd = accept(fd_, nullptr, nullptr);
            if (fd >= 0) return std::make_unique<DescriptorLink>(fd, DescriptorLink::Kind::Socket);
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return nullptr;
        }
    }

private:
    int fd_;
    uint16_t port_;
};

// The calls TcpSteps.h's steps take.
struct Sockets {
    using Handle = int;
    // Equal to what socket() returns on failure, so Open can pass its result straight on.
    static constexpr int kNone = -1;

    static addrinfo* Resolve(const std::string& host, uint16_t port, bool passive,
                             std::string& error) {
        addrinfo hints{};
        // Both IPv4 and IPv6 addresses are wanted.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        if (passive) hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        if (status != 0) {
            // getaddrinfo reports through its own codes, so strerror would give the wrong text.
            error = host + ": " + gai_strerror(status);
            return nullptr;
        }
        return found;
    }
    static void Free(addrinfo* found) { freeaddrinfo(found); }
    static int Open(const addrinfo& at) {
        return socket(at.ai_family, at.ai_socktype | SOCK_CLOEXEC, at.ai_protocol);
    }
    static bool Connect(int fd, const addrinfo& at) {
        return connect(fd, at.ai_addr, at.ai_addrlen) == 0;
    }
    static bool Listen(int fd, const addrinfo& at) {
        const int on = 1;
        // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return bind(fd, at.ai_addr, at.ai_addrlen) == 0 && listen(fd, 1) == 0;
    }
    static void Close(int fd) { close(fd); }
    // Reads errno, so it must come before any call that may change it; the shared steps ask for it
    // before they close the socket.
    static std::string Error() { return std::strerror(errno); }
};

}  // namespace

std::unique_ptr<ByteLink> ConnectTcp(const std::string& host, uint16_t port, std::string& error) {
    const int fd = tcp::Connect<Sockets>(host, port, error);
    if (fd < 0) return nullptr;
    // Each frame leaves at once, as it would on a serial line.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::make_unique<DescriptorLink>(fd, DescriptorLink::Kind::Socket);
}

std::unique_ptr<TcpListener> ListenTcp(const std::string& host, uint16_t port, std::string& error) {
    const int fd = tcp::Listen<Sockets>(host, port, error);
    if (fd < 0) return nullptr;
    // Large enough for either address family; the family filled in decides how the port is read.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asks for the port really bound: with port 0 the system picks a free one, and Port() must
    // report that one.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const uint16_t boundPort = bound.ss_family == AF_INET6
                                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return std::make_unique<SocketListener>(fd, boundPort);
}

}  // namespace bytelink
