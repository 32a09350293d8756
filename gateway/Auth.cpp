/*
 * Decides who a caller is from Basic credentials, the configured token or a session token that
 * SignIn issued. Users and the configured token form one immutable snapshot behind secretsMutex_;
 * Replace swaps it whole, and a request works on the copy of the pointer it took at its start.
 * Sessions and failure counts live behind mutex_, which Settle locks itself, so it must not be
 * called with that lock held. Delays are only returned here, and waiting is left to the caller.
 */
#include "gateway/Auth.h"
#include "gateway/Log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>

namespace gateway {
namespace {

std::string Sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return {reinterpret_cast<const char*>(digest), sizeof digest};
}

// Hashing first gives both sides 32 bytes, so CRYPTO_memcmp can compare secrets of different
// lengths, and its time does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
    const std::string x = Sha256(a);
    const std::string y = Sha256(b);
    return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

bool DecodeBase64(const std::string& text, std::string& bytes) {
    // Base64 comes in groups of four characters. The check also makes reading the last two
    // characters below valid.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 1024) return false;
    bytes.assign(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes. "YWI=" gives 3 bytes written and 1
    // padding, leaving the 2 bytes "ab"; without the trim a password would end in a zero byte.
    size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text[text.size() - 2] == '=') ++padding;
    bytes.resize(static_cast<size_t>(written) - padding);
    return true;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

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

Auth::Auth(UserDirectory users, std::string token) { Replace(std::move(users), std::move(token)); }

void Auth::Replace(UserDirectory users, std::string token) {
    // Built before the lock is taken, so readers wait only for the pointer swap. Requests still
    // holding the old snapshot keep it alive until they finish.
    auto next = std::make_shared<const Secrets>(Secrets{std::move(users), std::move(token)});
    const std::lock_guard<std::mutex> lock(secretsMutex_);
    secrets_ = std::move(next);
}

std::shared_ptr<const Auth::Secrets> Auth::Current() const {
    const std::lock_guard<std::mutex> lock(secretsMutex_);
    return secrets_;
}

bool Auth::open() const {
    // One snapshot answers both questions, so a Replace in between cannot mix old users with a new
    // token.
    const std::shared_ptr<const Secrets> secrets = Current();
    return secrets->users.empty() && secrets->token.empty();
}

Auth::Outcome Auth::Known(const User& user, Interface interface, const std::string& address) {
    Outcome outcome;
    outcome.verdict = Verdict::Ok;
    outcome.caller = {user.name, user.role, user.priority, address, interface};
    return outcome;
}

// Returns the delay for the address's current count, and adds to that count only when failed. A
// success does not clear it: the count is forgotten once more than kFailureMemory has passed since
// the last failure.
std::chrono::milliseconds Auth::Settle(const std::string& address, bool failed,
                                       const std::string& name, WallClock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto found = failures_.find(address);
    if (found != failures_.end() && now - found->second.last > kFailureMemory) {
        failures_.erase(found);
        found = failures_.end();
    }
    int count = found == failures_.end() ? 0 : found->second.count;
    if (failed) {
        // Entries are otherwise dropped only when their own address returns, so a large map is
        // swept of the expired ones before another is added.
        if (failures_.size() >= kMaxSessions) {
            for (auto it = failures_.begin(); it != failures_.end();) {
                it = now - it->second.last > kFailureMemory ? failures_.erase(it) : std::next(it);
            }
        }
        Failures& entry = failures_[address];
        count = ++entry.count;
        entry.last = now;
        // Every 64th after the first, so a guessing script cannot flood the log.
        if (count == kFailuresBeforeDelay || (count > kFailuresBeforeDelay && count % 64 == 0)) {
            Log(LogLevel::Warn, "%d failed sign-ins from %s (the last as \"%.64s\")", count,
                address.c_str(), name.c_str());
        }
    }
    if (count < kFailuresBeforeDelay) return std::chrono::milliseconds(0);
    // The fifth failure gives 250 ms, the sixth 500 ms and the tenth 8 s. From the eleventh on,
    // six doublings would make 16 s, which kMaxFailureDelay cuts to 10 s. Limiting the doublings
    // also keeps the shift from overflowing at high counts.
    const int doublings = std::min(count - kFailuresBeforeDelay, 6);
    return std::min(std::chrono::milliseconds(250 << doublings), kMaxFailureDelay);
}

Auth::Outcome Auth::Authenticate(const std::string& authorization, const std::string& queryToken,
                                 const std::string& address, WallClock::time_point now) {
    const std::shared_ptr<const Secrets> secrets = Current();
    // With nothing configured, the caller is an admin with an empty user name, which
    // CameraAccess::Run takes as a sign not to arbitrate control.
    if (secrets->users.empty() && secrets->token.empty()) {
        Outcome outcome;
        outcome.verdict = Verdict::Ok;
        outcome.caller.role = Role::Admin;
        outcome.caller.address = address;
        return outcome;
    }
    Outcome outcome;
    if (StartsWith(authorization, "Basic ")) {
        std::string pair;
        std::string name;
        std::string password;
        if (DecodeBase64(authorization.substr(6), pair)) {
            const size_t colon = pair.find(':');
            // Only the first colon separates, so a password may contain colons. Text that does not
            // decode leaves both fields empty and still goes through Verify and the failure count.
            name = pair.substr(0, colon);
            if (colon != std::string::npos) password = pair.substr(colon + 1);
        }
        const User* user = secrets->users.Verify(name, password);
        if (user != nullptr) outcome = Known(*user, Interface::Api, address);
        if (user == nullptr) outcome.verdict = Verdict::Wrong;
        outcome.delay = Settle(address, user == nullptr, name, now);
        return outcome;
    }
    std::string bearer;
    if (StartsWith(authorization, "Bearer ")) {
        bearer = authorization.substr(7);
    } else if (authorization.empty()) {
        bearer = queryToken;
    }
    if (bearer.empty()) {
        outcome.verdict = authorization.empty() ? Verdict::Missing : Verdict::Wrong;
        return outcome;
    }
    // The empty check matters: without it, the comparison would be made against a token nobody
    // configured.
    if (!secrets->token.empty() && SameSecret(bearer, secrets->token)) {
        outcome.verdict = Verdict::Ok;
        outcome.caller = {kTokenUser, Role::Admin, 0, address, Interface::Api};
        outcome.delay = Settle(address, false, kTokenUser, now);
        return outcome;
    }
    std::optional<Token> found;
    {
        // The lock covers just the lookup, and the token is copied out, since another thread may
        // erase the entry afterwards. Settle further down needs the same mutex, which is not
        // recursive.
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = tokens_.find(Sha256(bearer));
        // A session ends at the very moment of its expiry, and an expired one is erased when it is
        // next presented.
        if (it != tokens_.end() && it->second.expires > now) found = it->second;
        if (it != tokens_.end() && it->second.expires <= now) tokens_.erase(it);
    }
    // A user taken out of the file since signing in is out too.
    const User* user = found ? secrets->users.Find(found->user) : nullptr;
    if (user != nullptr) {
        // A signed-in client is never held back: its 256 random bits give
        // nothing away by timing, and its stops must not wait.
        return Known(*user, found->interface, address);
    }
    outcome.verdict = Verdict::Wrong;
    outcome.delay = Settle(address, true, "a bearer token", now);
    return outcome;
}

Auth::Outcome Auth::SignIn(const std::string& name, const std::string& password,
                           Interface interface, const std::string& address,
                           WallClock::time_point now, Session& session) {
    Outcome outcome;
    const std::shared_ptr<const Secrets> secrets = Current();
    const User* user = secrets->users.Verify(name, password);
    // Settled for right and wrong passwords alike, so a held-back answer does not reveal by its
    // timing which it was.
    outcome.delay = Settle(address, user == nullptr, name, now);
    if (user == nullptr) {
        outcome.verdict = Verdict::Wrong;
        return outcome;
    }
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) {
        outcome.verdict = Verdict::Missing;
        return outcome;
    }
    static const char kHex[] = "0123456789abcdef";
    session.token.clear();
    // Two hex digits per byte, high half first, turn 32 bytes into 64 characters that fit a header
    // or a query unescaped.
    for (unsigned char byte : random) {
        session.token += kHex[byte >> 4];
        session.token += kHex[byte & 15];
    }
    session.expires = now + kSessionLifetime;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Expired sessions are cleared out first. Only when the map is still full does the one
        // closest to its expiry give way, so a new sign-in always finds room.
        if (tokens_.size() >= kMaxSessions) {
            for (auto it = tokens_.begin(); it != tokens_.end();) {
                it = it->second.expires <= now ? tokens_.erase(it) : std::next(it);
            }
        }
        if (tokens_.size() >= kMaxSessions) {
            auto oldest = tokens_.begin();
            for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
                if (it->second.expires < oldest->second.expires) oldest = it;
            }
            tokens_.erase(oldest);
        }
        // Stored under the hash, so the plain token leaves only through session. Authenticate and
        // SignOut hash what they are given to find it.
        tokens_[Sha256(session.token)] = {user->name, interface, session.expires};
    }
    const std::chrono::milliseconds delay = outcome.delay;
    // Known returns a fresh Outcome with no delay, so the one from Settle is saved and put back.
    outcome = Known(*user, interface, address);
    outcome.delay = delay;
    return outcome;
}

bool Auth::SignOut(const std::string& authorization) {
    if (!StartsWith(authorization, "Bearer ")) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    // The configured token has no entry in this map, so signing out with it returns false and
    // leaves it valid.
    return tokens_.erase(Sha256(authorization.substr(7))) > 0;
}

}  // namespace gateway
