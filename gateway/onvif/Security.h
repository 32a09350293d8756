// Who may call: WS-Security UsernameToken with PasswordDigest (Base64(SHA-1(
// nonce + created + password)), a Created time within a window of the
// gateway's clock) or HTTP Digest with nonces of our own; either way each
// signed request is good once.
#ifndef QUORVALE_GATEWAY_ONVIF_SECURITY_H
#define QUORVALE_GATEWAY_ONVIF_SECURITY_H

#include <pugixml.hpp>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
std::string PasswordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password);
// xs:dateTime in UTC (a zone offset is applied; none means UTC).
std::optional<std::chrono::system_clock::time_point> ParseDateTime(std::string_view text);
std::string FormatDateTime(std::chrono::system_clock::time_point at);

inline constexpr std::chrono::seconds kCreatedWindow{300};
// How many of one user's signed requests are remembered at once. A nonce is
// kept for as long as its Created is accepted (up to twice the window, for a
// Created ahead of our clock), so this is a rate: past it, the user's
// requests are refused until old ones age out, and nothing is forgotten early.
inline constexpr size_t kMaxNoncesPerUser = 16384;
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

class Authenticator {
public:
    explicit Authenticator(Users users);
    // Null when the header carries a good token; otherwise the fault to send.
    std::optional<Fault> Check(const pugi::xml_node& header,
                               std::chrono::system_clock::time_point now);
    // Null when the Authorization header carries a good digest; otherwise a
    // fault with HTTP 401, stale set when only our nonce had expired.
    std::optional<Fault> CheckDigest(const HttpRequest& request,
                                     std::chrono::system_clock::time_point now, bool& stale);
    // WWW-Authenticate values for a 401: SHA-256 first, then MD5.
    std::vector<std::string> Challenges(std::chrono::system_clock::time_point now,
                                        bool stale) const;

private:
    enum class Memory { Fresh, Replayed, Full };
    Memory Remember(const std::string& user, const std::string& key,
                    std::chrono::system_clock::time_point expiry,
                    std::chrono::system_clock::time_point now);
    std::string MakeNonce(std::chrono::system_clock::time_point expiry) const;
    // Our signature of a nonce's expiry bytes, in hex.
    std::string Mac(const unsigned char* expiry) const;
    // The expiry a nonce of ours carries; null when it is not ours.
    std::optional<std::chrono::system_clock::time_point> NonceExpiry(std::string_view nonce) const;

    struct Remembered {
        std::set<std::string> keys;
        std::multimap<std::chrono::system_clock::time_point, std::string> byExpiry;
    };
    const Users users_;
    std::array<unsigned char, 32> secret_{};  // signs our Digest nonces
    bool digestUsable_ = true;                // false when no secret could be drawn
    std::mutex mutex_;
    std::map<std::string, Remembered, std::less<>> remembered_;  // by user
};

Fault NotAuthorized(std::string reason);
// A user past kMaxNoncesPerUser: HTTP 503, to be retried.
Fault TooManyRequests();

}  // namespace onvif

#endif
