// The connections one server holds, capped in total and per client address.
// When a cap is reached the oldest idle connection goes first, so that a
// client who holds sockets open without asking anything cannot lock out the
// next one. Every table in the process also shares one ceiling below the
// descriptor limit, which keeps descriptors for the lines, files and state.
#ifndef QUORVALE_HTTPSERVE_CONNECTIONS_H
#define QUORVALE_HTTPSERVE_CONNECTIONS_H

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace httpserve {

inline constexpr int kDefaultMaxConnections = 512;
inline constexpr int kDefaultMaxConnectionsPerClient = 64;

struct Caps {
    int total = kDefaultMaxConnections;
    int perClient = kDefaultMaxConnectionsPerClient;
};

// Why a client lost a connection to a limit, for the log.
enum class Limit { Total, PerClient, Descriptors };
std::string_view LimitName(Limit limit);

// Called once for each connection closed (or refused) for a limit.
using LimitHook = std::function<void(const std::string& peer, Limit limit)>;

struct ConnectionEntry {
    std::string peer;
    std::function<void()> close;
    bool idle = true;
    bool closing = false;  // asked to close, no longer counted
};

class ConnectionTable {
    struct State;

public:
    // Held by a connection while it lives; gives its place back when it goes.
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot(Slot&&) = delete;
        Slot& operator=(Slot&&) = delete;
        // Idle: waiting for the client's next request, and so the first to go.
        void SetIdle(bool idle);

    private:
        friend class ConnectionTable;
        Slot(std::shared_ptr<State> state, std::list<ConnectionEntry>::iterator entry);
        std::shared_ptr<State> state_;  // the table may go first, as when a server stops
        std::list<ConnectionEntry>::iterator entry_;
    };

    explicit ConnectionTable(Caps caps, LimitHook onLimit = {});

    // A new connection from peer, idle until it is told otherwise. close
    // ends it from any thread (it posts to the connection's own). Null when
    // every connection in the way is busy: the caller then drops the new one.
    std::shared_ptr<Slot> Admit(const std::string& peer, std::function<void()> close);
    // Descriptors ran out: ends the oldest idle connection; false when none is.
    bool CloseOldestIdle();

    // The ceiling every table shares: from RLIMIT_NOFILE, read once.
    static int DescriptorCeiling();

private:
    std::shared_ptr<State> state_;
};

}  // namespace httpserve

#endif
