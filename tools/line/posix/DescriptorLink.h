// A line over a POSIX file descriptor: a serial device or a connected socket.
// Both read and write the same way; they differ only in how the other end's
// going away shows, and a socket must not raise SIGPIPE.
#ifndef QUORVALE_DESCRIPTOR_LINK_H
#define QUORVALE_DESCRIPTOR_LINK_H

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Line.h"

namespace line {

class DescriptorLink : public ByteLink {
public:
    enum class Kind { Device, Socket };

    DescriptorLink(int fd, Kind kind) : fd_(fd), kind_(kind) {}
    DescriptorLink(const DescriptorLink&) = delete;
    DescriptorLink& operator=(const DescriptorLink&) = delete;
    ~DescriptorLink() override { close(fd_); }

    bool Write(const uint8_t* data, size_t size) override {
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
    int fd_;
    Kind kind_;
    std::string error_;
};

}  // namespace line

#endif
