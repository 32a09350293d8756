#include "httpserve/Listener.h"

#include <poll.h>
#include <boost/asio/error.hpp>
#include <cerrno>

namespace httpserve {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(tcp::acceptor acceptor, std::vector<net::io_context*> contexts,
                   ConnectionTable& table, Start start, PauseHook onPause)
    : acceptor_(std::move(acceptor)),
      pause_(acceptor_.get_executor()),
      contexts_(std::move(contexts)),
      table_(table),
      start_(std::move(start)),
      onPause_(std::move(onPause)) {}

void Listener::Accept() {
    net::io_context& next = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    acceptor_.async_accept(next, [self = shared_from_this()](const boost::system::error_code& error,
                                                             tcp::socket socket) {
        self->Accepted(error, std::move(socket));
    });
}

void Listener::Close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
}

void Listener::Accepted(const boost::system::error_code& error, tcp::socket socket) {
    if (error == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (error == net::error::no_descriptors || error.value() == ENFILE) {
        // Linux fails an accept for want of a descriptor before it looks at
        // the backlog: after the last descriptor went to a connection, the
        // next accept fails with nobody waiting. Then nothing is to be made
        // room for, and the acceptor waits for somebody.
        if (!Waiting()) {
            acceptor_.async_wait(
                tcp::acceptor::wait_read,
                [self = shared_from_this()](const boost::system::error_code& failed) {
                    if (!failed) self->Accept();
                });
            return;
        }
        return Pause(error);
    }
    paused_ = false;
    if (!error) start_(std::move(socket));
    Accept();
}

bool Listener::Waiting() {
    pollfd ready{acceptor_.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

void Listener::Pause(const boost::system::error_code& error) {
    // One report for a run of failed retries; a port that keeps running out
    // between accepts that work is told of now and then, with a count.
    if (!paused_ && onPause_) {
        const auto now = std::chrono::steady_clock::now();
        if (lastReport_ == std::chrono::steady_clock::time_point() ||
            now - lastReport_ >= kPauseReportEvery) {
            onPause_(error.message(), untold_);
            lastReport_ = now;
            untold_ = 0;
        } else {
            ++untold_;
        }
    }
    paused_ = true;
    // The waiting connection stays in the backlog until there is room.
    table_.CloseOldestIdle();
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([self = shared_from_this()](const boost::system::error_code& failed) {
        if (!failed) self->Accept();
    });
}

}  // namespace httpserve
