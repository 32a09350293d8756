// Where a camera's picture comes from: an encoder's snapshot address, with
// the credentials it may carry taken out of it so that neither is ever shown.
#ifndef QUORVALE_GATEWAY_PICTURE_SOURCE_ADDRESS_H
#define QUORVALE_GATEWAY_PICTURE_SOURCE_ADDRESS_H

#include <optional>
#include <string>
#include <string_view>

namespace gateway::picture {

struct SourceAddress {
    bool tls = false;  // https
    std::string host;
    std::string port;    // "80" or "443" when not written
    std::string target;  // path and query, "/" at least
    std::string user;    // from the address or a credentials file; empty: none
    std::string password;
};

// "http[s]://[user[:password]@]host[:port][/path][?query]", user and
// password %-decoded; none, with why in error, for anything else (the
// reason never repeats the address).
std::optional<SourceAddress> ParseSourceAddress(std::string_view uri, std::string& error);

// The address as it may be shown to a client: without its user part.
std::string WithoutCredentials(std::string_view uri);

// "user:password" on the first line of a credentials file's text.
bool ParseCredentials(std::string_view text, std::string& user, std::string& password);

}  // namespace gateway::picture

#endif
