/*
 * Decides who a caller is, from Basic credentials, the configured token or a session token, and
 * how long the answer should be held back after failures. Users and the configured token form one
 * immutable snapshot that Replace swaps whole, while sessions and failure counts change under
 * mutex_. Authenticate and SignIn return a credential digest with a good outcome, and Recheck
 * later tests that digest against the current state, so a long-lived caller can be cut off.
 * Replace and SignOut call the watchers once their locks are released.
 */
#include "gateway/access/Auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "gateway/Encodings.h"
#include "gateway/Log.h"

namespace gateway {
namespace {

constexpr size_t kTokenBytes = 32;
// Basic credentials' base64 longer than this is not decoded.
constexpr size_t kMaxBasicText = 1024;

// The raw 32 bytes, not hex. They serve as map keys and credential digests and are not meant to be
// printed.
std::string Sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return {reinterpret_cast<const char*>(digest), sizeof digest};
}

// Hashing first gives both sides the same length, and CRYPTO_memcmp reads all of it, so the time
// taken does not show how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
    const std::string x = Sha256(a);
    const std::string y = Sha256(b);
    return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Doubles from 250 ms at the first failure that counts: 250, 500, 1000 and so on, with
// kMaxFailureDelay as the ceiling. Six doublings, 16 seconds, are the most computed, which keeps
// the shift from overflowing however many failures there are.
std::chrono::milliseconds HoldAfter(int failures) {
    if (failures < kFailuresBeforeDelay) return std::chrono::milliseconds(0);
    const int doublings = std::min(failures - kFailuresBeforeDelay, 6);
    return std::min(std::chrono::milliseconds(250 << doublings), kMaxFailureDelay);
}

// The 5th, then every 64th, so that a guessing script cannot flood the log.
bool Tells(int failures) {
    return failures == kFailuresBeforeDelay ||
           (failures > kFailuresBeforeDelay && failures % 64 == 0);
}

// What a user's password is checked against, whichever form it is kept in.
std::string SecretOf(const User& user) { return user.password + '\n' + user.passwordHash; }

}  // namespace

const char* InterfaceName(Interface interface) {
    switch (interface) {
    case Interface::Api:
        return "api";
    case Interface::Panel:
        return "panel";
    case Interface::Onvif:
        return "onvif";
    }
    return "api";
}

Auth::Auth(UserDirectory users, std::string token) {
    secrets_ = std::make_shared<const Secrets>(Secrets{std::move(users), std::move(token)});
}

// Drops the sessions of users who are no longer listed and leaves the others signed in. Failure
// counts stay as they are.
void Auth::Replace(UserDirectory users, std::string token) {
    auto next = std::make_shared<const Secrets>(Secrets{std::move(users), std::move(token)});
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = tokens_.begin(); it != tokens_.end();) {
            // Moves on before Forget erases the element; the other iterators of a std::map stay
            // valid.
            const auto here = it++;
            if (next->users.Find(here->second.user) == nullptr) Forget(here);
        }
        // Taken while mutex_ is held. Any code that needs both must keep this order, or two
        // threads could block each other.
        const std::lock_guard<std::mutex> secretsLock(secretsMutex_);
        secrets_ = std::move(next);
    }
    // Called with both locks released, so a watcher may call Recheck, which takes them itself.
    Changed();
}

// The copied pointer keeps the snapshot alive, so a User found in it stays valid for as long as
// the caller holds the result, even if Replace runs meanwhile.
std::shared_ptr<const Auth::Secrets> Auth::Current() const {
    const std::lock_guard<std::mutex> lock(secretsMutex_);
    return secrets_;
}

bool Auth::open() const {
    const std::shared_ptr<const Secrets> secrets = Current();
    return secrets->users.empty() && secrets->token.empty();
}

// Leaves the credential unset; each caller adds the one that fits how the user signed in.
Auth::Outcome Auth::Known(const User& user, Interface interface, const std::string& address) {
    Outcome outcome;
    outcome.verdict = Verdict::Ok;
    outcome.caller = {user.name, user.role, user.priority, address, interface};
    return outcome;
}

// Needs mutex_ held. With failed false it only reads the count: a success does not reset it, and
// it lapses once kFailureMemory has passed since the last failure.
int Auth::Count(const std::string& key, bool failed, SteadyClock::time_point now) {
    auto found = failures_.find(key);
    if (found != failures_.end() && now - found->second.last > kFailureMemory) {
        failures_.erase(found);
        found = failures_.end();
    }
    if (!failed) return found == failures_.end() ? 0 : found->second.count;
    // The sweep cannot erase the entry that found points to, because a stale one was already
    // dropped above by the same test.
    if (failures_.size() >= kMaxFailureKeys) {
        for (auto it = failures_.begin(); it != failures_.end();) {
            it = now - it->second.last > kFailureMemory ? failures_.erase(it) : std::next(it);
        }
    }
    // Full of fresh failures (names made up by the thousand): a key new to
    // it goes uncounted, the ones counted already go on.
    if (found == failures_.end() && failures_.size() >= kMaxFailureKeys) return 0;
    Failures& entry = failures_[key];
    entry.last = now;
    return ++entry.count;
}

// Counts a failure, or reads the counts after a success, for the name and the address separately.
// The prefixes keep a user called like an address from sharing its count. An empty name, as for a
// bearer token, is not counted.
Auth::Holds Auth::Settle(const std::string& address, const std::string& name, bool failed,
                         SteadyClock::time_point now) {
    int byName = 0;
    int byAddress = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!name.empty()) byName = Count("name " + name, failed, now);
        byAddress = Count("address " + address, failed, now);
    }
    // Logged after the lock is released, so a slow log does not stop other sign-ins.
    if (failed && !name.empty() && Tells(byName)) {
        Log(LogLevel::Warn, "%d failed sign-ins as \"%.64s\" (the last from %s)", byName,
            name.c_str(), address.c_str());
    }
    if (failed && Tells(byAddress)) {
        Log(LogLevel::Warn, "%d failed sign-ins from %s (the last as \"%.64s\")", byAddress,
            address.c_str(), name.empty() ? "a bearer token" : name.c_str());
    }
    return {HoldAfter(byName), HoldAfter(byAddress)};
}

// A right password waits only for failures under its own name, so others failing from a shared
// address do not slow that user down. With 0 by name and 4 seconds by address, a good sign-in gets
// 0 and a wrong one 4 seconds. Nothing sleeps here; the delay is only returned.
void Auth::Hold(Outcome& outcome, const Holds& holds) {
    outcome.delay =
        outcome.verdict == Verdict::Ok ? holds.byName : std::max(holds.byName, holds.byAddress);
}

Auth::Outcome Auth::Authenticate(const std::string& authorization, const std::string& queryToken,
                                 const std::string& address, SteadyClock::time_point now) {
    const std::shared_ptr<const Secrets> secrets = Current();
    // Tested on the snapshot already taken rather than through open(), so that the whole call
    // judges by one state even if Replace runs in between.
    if (secrets->users.empty() && secrets->token.empty()) {
        Outcome outcome;
        outcome.verdict = Verdict::Ok;
        outcome.caller.role = Role::Admin;
        outcome.caller.address = address;
        return outcome;
    }
    Outcome outcome;
    if (StartsWith(authorization, "Basic ")) {
        const std::string_view encoded = std::string_view(authorization).substr(6);
        const std::optional<std::string> pair =
            encoded.empty() ? std::nullopt : Base64Decode(encoded, kMaxBasicText);
        // Both stay empty when the header does not decode. If that is then refused, it counts
        // against the address alone.
        std::string name;
        std::string password;
        if (pair) {
            // Splits at the first colon, so a password may contain more: "ann:a:b" is user ann
            // with password "a:b". Without a colon the whole text is the name.
            const size_t colon = pair->find(':');
            name = pair->substr(0, colon);
            if (colon != std::string::npos) password = pair->substr(colon + 1);
        }
        const User* user = secrets->users.Verify(name, password);
        if (user != nullptr) {
            outcome = Known(*user, Interface::Api, address);
            // The digest is of the secret as stored, not as typed, so Recheck can notice a changed
            // password without the password being kept.
            outcome.credential = {Credential::Kind::Basic, Sha256(SecretOf(*user))};
        } else {
            outcome.verdict = Verdict::Wrong;
        }
        Hold(outcome, Settle(address, name, user == nullptr, now));
        return outcome;
    }
    std::string bearer;
    if (StartsWith(authorization, "Bearer ")) {
        bearer = authorization.substr(7);
    } else if (authorization.empty()) {
        // The query token counts only when there is no Authorization header at all; a header of
        // another scheme is not rescued by it.
        bearer = queryToken;
    }
    if (bearer.empty()) {
        // No token to check, so no failure is counted in either case.
        outcome.verdict = authorization.empty() ? Verdict::Missing : Verdict::Wrong;
        return outcome;
    }
    const std::string digest = Sha256(bearer);
    // A good token is never held back: its 256 random bits (or the
    // configured token's) give nothing away by timing, and its stops must
    // not wait.
    if (!secrets->token.empty() && SameSecret(bearer, secrets->token)) {
        outcome.verdict = Verdict::Ok;
        outcome.caller = {kTokenUser, Role::Admin, 0, address, Interface::Api};
        outcome.credential = {Credential::Kind::Token, digest};
        return outcome;
    }
    // A copy, because another thread may erase the session once the lock is released.
    std::optional<Token> found;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = tokens_.find(digest);
        if (it != tokens_.end() && it->second.expires > now) found = it->second;
        if (it != tokens_.end() && it->second.expires <= now) Forget(it);
    }
    // A user taken out of the file since signing in is out too.
    const User* user = found ? secrets->users.Find(found->user) : nullptr;
    if (user != nullptr) {
        // Role and priority come from the current users, not from the time of signing in, so a
        // change applies to sessions already open.
        outcome = Known(*user, found->interface, address);
        outcome.credential = {Credential::Kind::Session, digest};
        return outcome;
    }
    outcome.verdict = Verdict::Wrong;
    Hold(outcome, Settle(address, "", true, now));
    return outcome;
}

Auth::Outcome Auth::SignIn(const std::string& name, const std::string& password,
                           Interface interface, const std::string& address,
                           SteadyClock::time_point now, Session& session) {
    Outcome outcome;
    const std::shared_ptr<const Secrets> secrets = Current();
    const User* user = secrets->users.Verify(name, password);
    // Settled for a right password too, since the delay earned by earlier failures under that name
    // still applies.
    const Holds holds = Settle(address, name, user == nullptr, now);
    if (user == nullptr) {
        outcome.verdict = Verdict::Wrong;
        Hold(outcome, holds);
        return outcome;
    }
    session.token = RandomHex(kTokenBytes);
    // The password was right but there is no token to give out, so the verdict is Missing rather
    // than Wrong and no session is stored.
    if (session.token.empty()) {
        outcome.verdict = Verdict::Missing;
        Hold(outcome, holds);
        return outcome;
    }
    // Only the digest is stored; the token itself goes out through session and cannot be read back
    // from the maps.
    const std::string digest = Sha256(session.token);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::deque<std::string>& mine = sessionsOf_[user->name];
        // All of one lifetime: the oldest is the first to expire.
        while (!mine.empty()) {
            const auto oldest = tokens_.find(mine.front());
            if (mine.size() < kMaxSessionsPerUser && oldest != tokens_.end() &&
                oldest->second.expires > now) {
                break;
            }
            // Erases directly instead of through Forget, which could remove the user's emptied
            // list while mine still refers to it.
            if (oldest != tokens_.end()) tokens_.erase(oldest);
            mine.pop_front();
        }
        // The list and the map must change together under the lock: Forget and the limit above
        // rely on each digest being in both.
        mine.push_back(digest);
        tokens_[digest] = {user->name, interface, now + kSessionLifetime};
    }
    outcome = Known(*user, interface, address);
    outcome.credential = {Credential::Kind::Session, digest};
    Hold(outcome, holds);
    return outcome;
}

// Needs mutex_ held, and the iterator is invalid afterwards. The session is erased from tokens_
// last, because its user and digest are read from it before that.
void Auth::Forget(std::map<std::string, Token>::iterator session) {
    const auto owner = sessionsOf_.find(session->second.user);
    if (owner != sessionsOf_.end()) {
        std::deque<std::string>& mine = owner->second;
        mine.erase(std::remove(mine.begin(), mine.end(), session->first), mine.end());
        if (mine.empty()) sessionsOf_.erase(owner);
    }
    tokens_.erase(session);
}

bool Auth::SignOut(const std::string& authorization) {
    if (!StartsWith(authorization, "Bearer ")) return false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The configured token is not kept in tokens_, so signing out with it returns false and
        // changes nothing.
        const auto found = tokens_.find(Sha256(authorization.substr(7)));
        if (found == tokens_.end()) return false;
        Forget(found);
    }
    Changed();
    return true;
}

// Tells whether a credential accepted earlier still holds. An empty lost means it does; otherwise
// it has the reason in words. The returned caller carries the user's present role and priority, so
// a long-lived connection follows a change without a new sign-in.
Auth::Standing Auth::Recheck(const Credential& credential, const Caller& caller,
                             SteadyClock::time_point now) {
    const std::shared_ptr<const Secrets> secrets = Current();
    Standing standing{caller, ""};
    const bool open = secrets->users.empty() && secrets->token.empty();
    switch (credential.kind) {
    case Credential::Kind::Open:
        if (!open) standing.lost = "the gateway now needs credentials";
        return standing;
    case Credential::Kind::Token:
        // Compares digests, so the token the caller once sent need not be kept.
        if (secrets->token.empty() || Sha256(secrets->token) != credential.digest) {
            standing.lost = "the token was changed";
        }
        return standing;
    case Credential::Kind::Session:
    case Credential::Kind::Basic:
        break;
    }
    const User* user = secrets->users.Find(caller.user);
    if (user == nullptr) {
        standing.lost = "user " + caller.user + " was removed";
        return standing;
    }
    if (credential.kind == Credential::Kind::Basic) {
        if (Sha256(SecretOf(*user)) != credential.digest) {
            standing.lost = "the password of " + caller.user + " was changed";
        }
    } else {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = tokens_.find(credential.digest);
        if (found == tokens_.end()) {
            standing.lost = "signed out";
        } else if (found->second.expires <= now) {
            Forget(found);
            standing.lost = "the session expired";
        }
    }
    standing.caller.role = user->role;
    standing.caller.priority = user->priority;
    return standing;
}

uint64_t Auth::Watch(std::function<void()> changed) {
    const std::lock_guard<std::mutex> lock(watchersMutex_);
    // Ids count up and are not reused, so a late Unwatch cannot remove someone else's watcher.
    watchers_.emplace(++lastWatcher_, std::move(changed));
    return lastWatcher_;
}

void Auth::Unwatch(uint64_t id) {
    const std::lock_guard<std::mutex> lock(watchersMutex_);
    watchers_.erase(id);
}

void Auth::Changed() {
    // The callbacks are copied and run without the lock, so one of them may call Watch or Unwatch
    // without blocking itself. One that another thread removes meanwhile may still run once more,
    // so what it refers to has to outlive that call.
    std::vector<std::function<void()>> each;
    {
        const std::lock_guard<std::mutex> lock(watchersMutex_);
        each.reserve(watchers_.size());
        for (const auto& [id, changed] : watchers_) each.push_back(changed);
    }
    for (const auto& changed : each) changed();
}

}  // namespace gateway
