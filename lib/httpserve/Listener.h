// Accepts on one port and hands each connection to the I/O contexts in turn.
// When descriptors run out while a client waits it stops accepting for a
// moment (an accept that fails at once would otherwise be retried at once, a
// spinning thread) and closes the oldest idle connection to make room.
#ifndef QUORVALE_HTTPSERVE_LISTENER_H
#define QUORVALE_HTTPSERVE_LISTENER_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpserve/Connections.h"

namespace httpserve {

inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A port that keeps running out is told of at most this often.
inline constexpr auto kPauseReportEvery = std::chrono::seconds(10);

// Told when accepting pauses for want of descriptors: why, and how many
// pauses went untold since the last report.
using PauseHook = std::function<void(const std::string& why, int untold)>;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    using Start = std::function<void(boost::asio::ip::tcp::socket)>;

    // contexts: where accepted sockets live, in turn; the acceptor's own
    // context runs the pauses.
    Listener(boost::asio::ip::tcp::acceptor acceptor,
             std::vector<boost::asio::io_context*> contexts, ConnectionTable& table, Start start,
             PauseHook onPause = {});

    void Accept();
    void Close();  // on the acceptor's thread

private:
    void Accepted(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    void Pause(const boost::system::error_code& error);
    bool Waiting();  // a connection is in the backlog

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
    std::vector<boost::asio::io_context*> contexts_;
    size_t next_ = 0;
    ConnectionTable& table_;
    const Start start_;
    const PauseHook onPause_;
    bool paused_ = false;  // since the last accept that worked
    std::chrono::steady_clock::time_point lastReport_;
    int untold_ = 0;
};

}  // namespace httpserve

#endif
