// A line over a POSIX file descriptor: a serial device or a connected socket.
// Both read and write the same way; they differ only in how the other end's
// going away shows, and a socket must not raise SIGPIPE.
#ifndef QUORVALE_BYTELINK_DESCRIPTOR_LINK_H
#define QUORVALE_BYTELINK_DESCRIPTOR_LINK_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "bytelink/ByteLink.h"

namespace bytelink {

class DescriptorLink : public ByteLink {
public:
    enum class Kind { Device, Socket };

    DescriptorLink(int fd, Kind kind) : fd_(fd), kind_(kind) {}
    DescriptorLink(const DescriptorLink&) = delete;
    DescriptorLink& operator=(const DescriptorLink&) = delete;
    ~DescriptorLink() override {
        if (kind_ == Kind::Socket) SayDone();
        close(fd_);
    }

    bool Write(const uint8_t* data, size_t size) override {
        // A peer that closed still takes the first write after; asking
        // first makes that write fail too, so no frame is lost unseen.
        if (kind_ == Kind::Socket && PeerClosed()) {
            error_ = "the other end closed the connection";
            return false;
        }
        while (size > 0) {
            const ssize_t written = kind_ == Kind::Socket ? send(fd_, data, size, MSG_NOSIGNAL)
                                                          : write(fd_, data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                error_ = std::strerror(errno);
                return false;
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    }

    long Read(uint8_t* data, size_t size) override {
        // A pseudo-terminal whose other side went away gives EIO, a socket
        // whose peer vanished ECONNRESET: either is the line's end.
        const int lineGone = kind_ == Kind::Socket ? ECONNRESET : EIO;
        for (;;) {
            const ssize_t got = read(fd_, data, size);
            if (got >= 0) return static_cast<long>(got);
            if (errno == EINTR) continue;
            if (errno == lineGone) return 0;
            error_ = std::strerror(errno);
            return -1;
        }
    }

    std::string Error() const override { return error_; }

private:
    // Closing with bytes unread (a server's telnet answers, say) resets the
    // connection, and a server that is reset may drop what it has not yet
    // passed on: often the last frame, a stop. So the socket ends its
    // sending and reads until the peer closes too, for a bounded time.
    void SayDone() {
        if (shutdown(fd_, SHUT_WR) != 0) return;
        const auto deadline = std::chrono::steady_clock::now() + kSocketCloseWait;
        uint8_t unread[512];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd watch{fd_, POLLIN, 0};
            const int ready = poll(&watch, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return;
            const ssize_t got = recv(fd_, unread, sizeof unread, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
        }
    }

    bool PeerClosed() const {
        pollfd watch{fd_, POLLRDHUP, 0};
        return poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    int fd_;
    Kind kind_;
    std::string error_;
};

}  // namespace bytelink

#endif
