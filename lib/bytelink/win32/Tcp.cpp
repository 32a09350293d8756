/*
 * Carries a byte stream over a TCP socket on Windows, from either the connecting or the listening
 * end. ConnectTcp and ListenTcp give the Sockets struct to the step templates in TcpSteps.h and
 * wrap the socket they get back in an object that owns it and closes it when destroyed. Winsock is
 * started inside Resolve, so a name lookup has to come before the other socket calls. Failures are
 * reported as text, next to a null pointer, false or -1.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

#include "bytelink/ByteLink.h"
#include "bytelink/TcpSteps.h"

namespace bytelink {
namespace {

// The static runs WSAStartup on the first call and keeps its status for the process. A failed
// start is therefore not retried: later calls report the same error again.
bool StartWinsock(std::string& error) {
    static const int status = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (status != 0) error = "Winsock unavailable (error " + std::to_string(status) + ")";
    return status == 0;
}

// Reads the calling thread's last Winsock error, so it must be called right after the failing
// call, before another socket call can replace the code.
std::string SocketError() { return "socket error " + std::to_string(WSAGetLastError()); }

class SocketLink : public ByteLink {
public:
    // Takes over the socket: from here on the destructor closes it, and the caller must not.
    explicit SocketLink(SOCKET socket) : socket_(socket) {}
    // A copy would hold the same handle and close it a second time.
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;
    ~SocketLink() override {
        // Has to run before closesocket, because it still sends and reads on the handle.
        SayDone();
        closesocket(socket_);
    }

    bool Write(const uint8_t* data, size_t size) override {
        // A peer that closed still takes the first write after; asking
        // first makes that write fail too, so no frame is lost unseen.
        if (PeerClosed()) {
            error_ = "the other end closed the connection";
            return false;
        }
        // send may take only part of the data, so the loop goes on from where it stopped. With 11
        // bytes and a first send of 4, data moves on by 4 and size drops to 7. After a failure,
        // part of the data may already have gone out.
        while (size > 0) {
            const int sent =
                send(socket_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
            if (sent == SOCKET_ERROR) {
                error_ = SocketError();
                return false;
            }
            data += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }

    long Read(uint8_t* data, size_t size) override {
        const int got = recv(socket_, reinterpret_cast<char*>(data), static_cast<int>(size), 0);
        if (got >= 0) return got;
        // A reset counts as the end of the stream, like an orderly close, so the caller sees 0 and
        // error_ stays as it was. Other failures give -1 with error_ set.
        if (WSAGetLastError() == WSAECONNRESET) return 0;
        error_ = SocketError();
        return -1;
    }

    std::string Error() const override { return error_; }

private:
    // Closing with bytes unread resets the connection, and a reset server
    // may drop what it has not yet passed on, often a stop: end the sending
    // and read until the peer closes too, for a bounded time.
    void SayDone() {
        if (shutdown(socket_, SD_SEND) != 0) return;
        // Fixed once before the loop, so a peer that keeps sending small pieces cannot stretch the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + kSocketCloseWait;
        char unread[512];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            fd_set readable;
            // select rewrites the set to hold just the ready sockets, so it is built afresh on
            // each pass.
            FD_ZERO(&readable);
            FD_SET(socket_, &readable);
            // Splits the time left into whole seconds and the rest: 1500000 microseconds become 1
            // and 500000.
            timeval wait{static_cast<long>(left.count() / 1000000),
                         static_cast<long>(left.count() % 1000000)};
            // Winsock ignores the first argument. A result of 0 is a timeout and a negative one an
            // error; both end the wait.
            if (select(0, &readable, nullptr, nullptr, &wait) != 1) return;
            // The bytes are thrown away; 0 means the peer has closed too, which is what the loop
            // waits for.
            if (recv(socket_, unread, sizeof unread, 0) <= 0) return;
        }
    }

    // Readable with nothing to read is the peer's end; data waiting is not.
    bool PeerClosed() const {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        // A zero timeout makes select answer at once, so checking before a write does not block.
        timeval now{0, 0};
        if (select(0, &readable, nullptr, nullptr, &now) != 1) return false;
        char byte = 0;
        // MSG_PEEK leaves the byte queued for the next Read. A socket error counts as closed too.
        return recv(socket_, &byte, 1, MSG_PEEK) <= 0;
    }

    SOCKET socket_;
    std::string error_;
};

class SocketListener : public TcpListener {
public:
    SocketListener(SOCKET socket, uint16_t port) : socket_(socket), port_(port) {}
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;
    ~SocketListener() override { closesocket(socket_); }
    uint16_t Port() const override { return port_; }

    // The new link owns the client's socket and the listener keeps its own, so Accept can be
    // called again and either object can be destroyed first.
    std::unique_ptr<ByteLink> Accept(std::string& error) override {
        const SOCKET client = accept(socket_, nullptr, nullptr);
        if (client == INVALID_SOCKET) {
            error = SocketError();
            return nullptr;
        }
        return std::make_unique<SocketLink>(client);
    }

private:
    SOCKET socket_;
    uint16_t port_;
};

// The calls TcpSteps.h's steps take.
struct Sockets {
    using Handle = SOCKET;
    // SOCKET is an unsigned type, so failure is tested against this value and not with "less than
    // zero".
    static constexpr SOCKET kNone = INVALID_SOCKET;

    static addrinfo* Resolve(const std::string& host, uint16_t port, bool passive,
                             std::string& error) {
        if (!StartWinsock(error)) return nullptr;
        addrinfo hints{};
        // Lets the lookup return both IPv4 and IPv6 addresses; Open then takes the family from the
        // entry it is given.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        if (passive) hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        // getaddrinfo returns its error code directly, which is why the message uses status. On
        // success the caller owns the list and must release it with Free.
        const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        if (status != 0) {
            error = host + ": cannot resolve (error " + std::to_string(status) + ")";
            return nullptr;
        }
        return found;
    }
    static void Free(addrinfo* found) { freeaddrinfo(found); }
    static SOCKET Open(const addrinfo& at) {
        return socket(at.ai_family, at.ai_socktype, at.ai_protocol);
    }
    static bool Connect(SOCKET socket, const addrinfo& at) {
        return connect(socket, at.ai_addr, static_cast<int>(at.ai_addrlen)) == 0;
    }
    static bool Listen(SOCKET socket, const addrinfo& at) {
        // The socket must be bound before it can listen; if bind fails, listen is not called and
        // the last error is still bind's.
        return bind(socket, at.ai_addr, static_cast<int>(at.ai_addrlen)) == 0 &&
               listen(socket, 1) == 0;
    }
    static void Close(SOCKET socket) { closesocket(socket); }
    static std::string Error() { return SocketError(); }
};

}  // namespace

std::unique_ptr<ByteLink> ConnectTcp(const std::string& host, uint16_t port, std::string& error) {
    const SOCKET connected = tcp::Connect<Sockets>(host, port, error);
    if (connected == INVALID_SOCKET) return nullptr;
    const BOOL on = TRUE;
    // Turns off Nagle's algorithm, so a small write is not held back to be joined with later ones.
    // The result is not checked, as the link works without the option.
    setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return std::make_unique<SocketLink>(connected);
}

std::unique_ptr<TcpListener> ListenTcp(const std::string& host, uint16_t port, std::string& error) {
    const SOCKET listening = tcp::Listen<Sockets>(host, port, error);
    if (listening == INVALID_SOCKET) return nullptr;
    sockaddr_storage bound{};
    int length = sizeof bound;
    // Asks for the port really in use: a request for port 0 lets the system choose one.
    // sockaddr_storage has room for either family, and the port is stored in network byte order,
    // hence ntohs.
    getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length);
    const uint16_t boundPort = bound.ss_family == AF_INET6
                                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return std::make_unique<SocketListener>(listening, boundPort);
}

}  // namespace bytelink
