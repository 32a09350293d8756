// Who is calling: Basic credentials, bearer tokens handed out at sign-in, or
// the configured single token; the slowing down of guesses, per user name
// and per address; and whether a caller still stands as they did.
#ifndef QUORVALE_GATEWAY_AUTH_H
#define QUORVALE_GATEWAY_AUTH_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/access/Users.h"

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
// Lifetimes and the memory of failures run on the steady clock: a step of
// the wall clock neither ends them early nor makes them last.
using SteadyClock = std::chrono::steady_clock;
inline constexpr std::chrono::hours kSessionLifetime{12};
// Each user's own: a user who signs in again and again signs only
// themselves out, their oldest session first.
inline constexpr size_t kMaxSessionsPerUser = 64;
// Failures for one user name, or from one address, before each answer is
// held back.
inline constexpr int kFailuresBeforeDelay = 5;
inline constexpr std::chrono::minutes kFailureMemory{10};
inline constexpr std::chrono::milliseconds kMaxFailureDelay{10000};
// Names and addresses whose failures are remembered at once.
inline constexpr size_t kMaxFailureKeys = 8192;

// What let a caller in, so that a client which stays connected (a
// WebSocket) can be asked again whether it still may: digests, never the
// secret itself.
struct Credential {
    enum class Kind { Open, Token, Session, Basic };
    Kind kind = Kind::Open;
    std::string digest;  // SHA-256 of the bearer token, or of the user's password entry
};

class Auth {
public:
    // token: the single configured token, empty when none.
    Auth(UserDirectory users, std::string token);

    // Neither users nor a token: every caller is an anonymous admin.
    bool open() const;
    bool hasUsers() const { return !Current()->users.empty(); }
    // The users file or token read again (SIGHUP): the sessions of users
    // who are gone end, and every watcher is told.
    void Replace(UserDirectory users, std::string token);

    enum class Verdict { Ok, Missing, Wrong };
    struct Outcome {
        Verdict verdict = Verdict::Missing;
        Caller caller;
        Credential credential;  // when Ok
        // How long to hold the answer back. A name that keeps being guessed
        // holds back every answer for it, right or wrong, so the wait tells
        // nothing; an address that keeps guessing holds back only its own
        // failures, never another user's right password.
        std::chrono::milliseconds delay{0};
    };
    // authorization: the header's value; queryToken: access_token from the
    // query (browsers cannot set a WebSocket's headers), empty when none.
    Outcome Authenticate(const std::string& authorization, const std::string& queryToken,
                         const std::string& address, SteadyClock::time_point now);

    struct Session {
        std::string token;
    };
    // Checks name and password; when right, session holds a new token,
    // good for kSessionLifetime.
    Outcome SignIn(const std::string& name, const std::string& password, Interface interface,
                   const std::string& address, SteadyClock::time_point now, Session& session);
    // Forgets the bearer token in authorization and tells every watcher;
    // false when it was not one.
    bool SignOut(const std::string& authorization);

    // The caller that credential let in, as they stand now (their role and
    // priority read again); lost names why they may no longer call, empty
    // while they may.
    struct Standing {
        Caller caller;
        std::string lost;
    };
    Standing Recheck(const Credential& credential, const Caller& caller,
                     SteadyClock::time_point now);
    // changed runs after each sign-out and each Replace, on that caller's
    // thread and without a lock held; it must not block.
    uint64_t Watch(std::function<void()> changed);
    void Unwatch(uint64_t id);

private:
    struct Token {
        std::string user;
        Interface interface = Interface::Api;
        SteadyClock::time_point expires;
    };
    struct Failures {
        int count = 0;
        SteadyClock::time_point last;
    };
    struct Holds {
        std::chrono::milliseconds byName{0};
        std::chrono::milliseconds byAddress{0};
    };

    static Outcome Known(const User& user, Interface interface, const std::string& address);
    // The holds for name and address, after noting a failure for both when
    // failed. name empty: an unnamed failure (a bearer token), counted by
    // address alone.
    Holds Settle(const std::string& address, const std::string& name, bool failed,
                 SteadyClock::time_point now);
    // The failures remembered for key, after one more when failed; lock held.
    int Count(const std::string& key, bool failed, SteadyClock::time_point now);
    static void Hold(Outcome& outcome, const Holds& holds);
    // Forgets one session; lock held.
    void Forget(std::map<std::string, Token>::iterator session);
    void Changed();

    struct Secrets {
        UserDirectory users;
        std::string token;
    };
    std::shared_ptr<const Secrets> Current() const;

    mutable std::mutex secretsMutex_;
    std::shared_ptr<const Secrets> secrets_;
    std::mutex mutex_;
    std::map<std::string, Token> tokens_;  // by the token's SHA-256, never the token itself
    std::map<std::string, std::deque<std::string>> sessionsOf_;  // each user's, oldest first
    std::map<std::string, Failures> failures_;  // by "name " + name and "address " + address
    std::mutex watchersMutex_;
    std::map<uint64_t, std::function<void()>> watchers_;
    uint64_t lastWatcher_ = 0;
};

}  // namespace gateway

#endif
