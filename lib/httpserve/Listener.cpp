#include "httpserve/Listener.h"

#include <boost/asio/error.hpp>
#include <cerrno>

namespace httpserve {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(tcp::acceptor acceptor, std::vector<net::io_context*> contexts,
                   ConnectionTable& table, Start start)
    : acceptor_(std::move(acceptor)),
      pause_(acceptor_.get_executor()),
      contexts_(std::move(contexts)),
      table_(table),
      start_(std::move(start)) {}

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
        // The waiting connection stays in the backlog until there is room.
        table_.CloseOldestIdle();
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([self = shared_from_this()](const boost::system::error_code& failed) {
            if (!failed) self->Accept();
        });
        return;
    }
    if (!error) start_(std::move(socket));
    Accept();
}

}  // namespace httpserve
