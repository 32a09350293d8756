// WS-Security UsernameToken with PasswordDigest: Base64(SHA-1(nonce +
// created + password)), a Created time within a window of the gateway's
// clock, and each nonce good for one request.
#ifndef QUORVALE_GATEWAY_ONVIF_SECURITY_H
#define QUORVALE_GATEWAY_ONVIF_SECURITY_H

#include <pugixml.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "gateway/onvif/Soap.h"

namespace onvif {

using Users = std::map<std::string, std::string, std::less<>>;  // name -> password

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
inline constexpr size_t kMaxRememberedNonces = 16384;

class Authenticator {
public:
    explicit Authenticator(Users users) : users_(std::move(users)) {}
    // Null when the header carries a good token; otherwise the fault to send.
    std::optional<Fault> Check(const pugi::xml_node& header,
                               std::chrono::system_clock::time_point now);

private:
    bool Remember(const std::string& key, std::chrono::system_clock::time_point created,
                  std::chrono::system_clock::time_point now);

    const Users users_;
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> seenOrder_;
};

Fault NotAuthorized(std::string reason);

}  // namespace onvif

#endif
