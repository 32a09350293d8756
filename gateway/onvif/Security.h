// Who may call: WS-Security UsernameToken with PasswordDigest (Base64(SHA-1(
// nonce + created + password)), a Created time within a window of the
// gateway's clock) or HTTP Digest with nonces of our own; either way each
// signed request is good once, with no cap on how many a user may send.
#ifndef QUORVALE_GATEWAY_ONVIF_SECURITY_H
#define QUORVALE_GATEWAY_ONVIF_SECURITY_H

#include <pugixml.hpp>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gateway/onvif/Soap.h"

namespace onvif {

// name -> password; an empty one for a user whose password is kept only as
// a hash, whom neither digest can check: refused, with that said.
using Users = std::map<std::string, std::string, std::less<>>;
inline constexpr const char* kHashOnly =
    "this user's password is kept only as a hash, and a digest needs the password itself";

// Reads name:password lines ('#' comments and blank lines skipped). Refuses
// a file that its group or others may read or write; error says why.
std::optional<Users> LoadUsers(const std::string& path, std::string& error);
std::optional<Users> ParseUsers(std::string_view text, std::string& error);

std::string PasswordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password);
// xs:dateTime in UTC (a zone offset is applied; none means UTC).
std::optional<std::chrono::system_clock::time_point> ParseDateTime(std::string_view text);
std::string FormatDateTime(std::chrono::system_clock::time_point at);

// How far a UsernameToken's Created may lie behind our clock (configurable)
// and ahead of it. Each nonce is kept until its Created is too old, so the
// memory is the user's request rate times the window.
inline constexpr std::chrono::seconds kDefaultReplayWindow{60};
inline constexpr std::chrono::seconds kCreatedAhead{5};
// HTTP Digest: our nonces' lifetime and realm.
inline constexpr std::chrono::seconds kDigestNonceLifetime{300};
inline constexpr const char* kDigestRealm = "ptzd";

// What the HTTP layer saw of a request, for HTTP Digest.
struct HttpRequest {
    std::string_view method = "POST";
    std::string_view target;
    std::string_view authorization;  // the Authorization header; empty when none
};

// The fields of an "Authorization: Digest ..." header (RFC 7616).
struct DigestCredentials {
    std::string username;
    std::string realm;
    std::string nonce;
    std::string uri;
    std::string response;
    std::string algorithm = "MD5";
    std::string qop;
    std::string nc;
    std::string cnonce;
};
std::optional<DigestCredentials> ParseDigest(std::string_view header);
// The response a client computes with qop=auth; empty for an algorithm
// other than MD5 and SHA-256.
std::string DigestResponse(const DigestCredentials& credentials, std::string_view password,
                           std::string_view method);

// A time at or after every Created ever accepted, kept in a file that is
// moved on before a later Created is accepted: a restart, clean or not,
// then refuses whatever could have been seen before it.
class AcceptedUntil {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // Made when missing; null with error set when it cannot be kept. A file
    // that does not read as ours counts as covering the next few seconds.
    static std::unique_ptr<AcceptedUntil> Open(const std::string& path, std::string& error);
    ~AcceptedUntil();
    AcceptedUntil(const AcceptedUntil&) = delete;
    AcceptedUntil& operator=(const AcceptedUntil&) = delete;

    // What the file held when opened: no Created up to it is accepted.
    TimePoint before() const { return before_; }
    // True once the file covers created; false when it could not be written.
    bool Cover(TimePoint created);

private:
    AcceptedUntil(int fd, TimePoint before) : fd_(fd), before_(before), covered_(before) {}
    const int fd_;
    const TimePoint before_;
    TimePoint covered_;
};

// One user's signed requests that could still be accepted: each is kept
// until its expiry and then forgotten, never earlier, so a replay is refused
// however many requests pass in between.
class SeenRequests {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // False when key is remembered already; otherwise kept until expiry.
    bool Remember(std::string_view key, TimePoint expiry, TimePoint now);
    size_t size() const { return seen_.size(); }

private:
    // A key's SHA-256, shortened: a collision could only refuse, never admit.
    using Digest = std::array<unsigned char, 16>;
    struct DigestHash {
        size_t operator()(const Digest& digest) const noexcept;
    };
    struct Expiring {
        TimePoint expiry;
        Digest digest{};
        bool operator>(const Expiring& other) const { return expiry > other.expiry; }
    };
    std::unordered_set<Digest, DigestHash> seen_;
    std::priority_queue<Expiring, std::vector<Expiring>, std::greater<>> byExpiry_;
};

class Authenticator {
public:
    // started: nothing signed before its second is accepted, as a service
    // that starts has forgotten what it saw before.
    explicit Authenticator(Users users, std::chrono::seconds replayWindow = kDefaultReplayWindow,
                           std::chrono::system_clock::time_point started = {});
    // Null when the header carries a good token; otherwise the fault to send.
    std::optional<Fault> Check(const pugi::xml_node& header,
                               std::chrono::system_clock::time_point now);
    // Null when the Authorization header carries a good digest; otherwise a
    // fault with HTTP 401, stale set when only our nonce had expired.
    std::optional<Fault> CheckDigest(const HttpRequest& request,
                                     std::chrono::system_clock::time_point now, bool& stale);
    // Keeps across restarts what Created was accepted; without it, only
    // this run's start bounds Created.
    void KeepAcrossRestarts(std::unique_ptr<AcceptedUntil> accepted);
    // WWW-Authenticate values for a 401: SHA-256 first, then MD5.
    std::vector<std::string> Challenges(std::chrono::system_clock::time_point now,
                                        bool stale) const;

private:
    // True once what is kept across restarts covers created.
    bool Covered(std::chrono::system_clock::time_point created);
    // False when this user's key was seen already.
    bool Remember(const std::string& user, const std::string& key,
                  std::chrono::system_clock::time_point expiry,
                  std::chrono::system_clock::time_point now);
    std::string MakeNonce(std::chrono::system_clock::time_point expiry) const;
    // Our signature of a nonce's expiry bytes, in hex.
    std::string Mac(const unsigned char* expiry) const;
    // The expiry a nonce of ours carries; null when it is not ours.
    std::optional<std::chrono::system_clock::time_point> NonceExpiry(std::string_view nonce) const;

    const Users users_;
    const std::chrono::seconds replayWindow_;
    const std::chrono::system_clock::time_point started_;
    std::array<unsigned char, 32> secret_{};  // signs our Digest nonces
    bool digestUsable_ = true;                // false when no secret could be drawn
    std::mutex mutex_;
    std::map<std::string, SeenRequests, std::less<>> seen_;  // by user
    std::unique_ptr<AcceptedUntil> accepted_;
};

Fault NotAuthorized(std::string reason);
// Null when the header has at most one Security block with at most one
// UsernameToken: a second could say anything the first did not, and which
// of them counts would be ours to guess.
std::optional<Fault> AtMostOneToken(const pugi::xml_node& header);

}  // namespace onvif

#endif
