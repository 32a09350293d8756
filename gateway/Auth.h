// Who is calling: Basic credentials, bearer tokens handed out at sign-in, or
// the configured single token; and the slowing down of an address that
// keeps guessing.
#ifndef QUORVALE_GATEWAY_AUTH_H
#define QUORVALE_GATEWAY_AUTH_H

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/Users.h"

namespace gateway {

using WallClock = std::chrono::system_clock;

// Where a command came from, as the audit trail names it.
enum class Interface { Api, Panel, Onvif };
const char* InterfaceName(Interface interface);

struct Caller {
    std::string user;  // empty on a gateway with neither users nor a token
    Role role = Role::Viewer;
    int priority = 0;
    std::string address;  // the client's IP address
    Interface interface = Interface::Api;
};

// The name the single configured token signs in as.
inline constexpr const char* kTokenUser = "token";
inline constexpr std::chrono::hours kSessionLifetime{12};
inline constexpr size_t kMaxSessions = 4096;
// Failures from one address before each answer to it is held back.
inline constexpr int kFailuresBeforeDelay = 5;
inline constexpr std::chrono::minutes kFailureMemory{10};
inline constexpr std::chrono::milliseconds kMaxFailureDelay{10000};

class Auth {
public:
    // token: the single configured token, empty when none.
    Auth(UserDirectory users, std::string token);

    // Neither users nor a token: every caller is an anonymous admin.
    bool open() const;
    bool hasUsers() const { return !Current()->users.empty(); }
    // The users file or token read again (SIGHUP); signed-in clients whose
    // user is gone are out with their next request.
    void Replace(UserDirectory users, std::string token);

    enum class Verdict { Ok, Missing, Wrong };
    struct Outcome {
        Verdict verdict = Verdict::Missing;
        Caller caller;
        // How long to hold the answer back: non-zero only for an address
        // that failed often, and then the same whether this one was right.
        std::chrono::milliseconds delay{0};
    };
    // authorization: the header's value; queryToken: access_token from the
    // query (browsers cannot set a WebSocket's headers), empty when none.
    Outcome Authenticate(const std::string& authorization, const std::string& queryToken,
                         const std::string& address, WallClock::time_point now);

    struct Session {
        std::string token;
        WallClock::time_point expires;
    };
    // Checks name and password; when right, session holds a new token.
    Outcome SignIn(const std::string& name, const std::string& password, Interface interface,
                   const std::string& address, WallClock::time_point now, Session& session);
    // Forgets the bearer token in authorization; false when it was not one.
    bool SignOut(const std::string& authorization);

private:
    struct Token {
        std::string user;
        Interface interface = Interface::Api;
        WallClock::time_point expires;
    };
    struct Failures {
        int count = 0;
        WallClock::time_point last;
    };

    static Outcome Known(const User& user, Interface interface, const std::string& address);
    // The hold-back for address, after noting a failure when failed.
    std::chrono::milliseconds Settle(const std::string& address, bool failed,
                                     const std::string& name, WallClock::time_point now);

    struct Secrets {
        UserDirectory users;
        std::string token;
    };
    std::shared_ptr<const Secrets> Current() const;

    mutable std::mutex secretsMutex_;
    std::shared_ptr<const Secrets> secrets_;
    std::mutex mutex_;
    std::map<std::string, Token> tokens_;  // by the token's SHA-256, never the token itself
    std::map<std::string, Failures> failures_;
};

}  // namespace gateway

#endif
