#include "gateway/picture/SourceAddress.h"

#include <algorithm>
#include <cctype>

#include "gateway/Encodings.h"

namespace gateway::picture {
namespace {

bool PlainHost(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
               c == ':' || c == '[' || c == ']';
    });
}

bool PlainPort(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<SourceAddress> ParseSourceAddress(std::string_view uri, std::string& error) {
    SourceAddress address;
    constexpr std::string_view kHttp = "http://", kHttps = "https://";
    if (uri.substr(0, kHttp.size()) == kHttp) {
        uri.remove_prefix(kHttp.size());
    } else if (uri.substr(0, kHttps.size()) == kHttps) {
        uri.remove_prefix(kHttps.size());
        address.tls = true;
    } else {
        error = "the snapshot address is not http:// or https://";
        return std::nullopt;
    }
    for (char c : uri) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
            error = "the snapshot address holds a space or a control character";
            return std::nullopt;
        }
    }
    const size_t pathAt = uri.find_first_of("/?");
    std::string_view authority = uri.substr(0, pathAt);
    address.target = pathAt == std::string_view::npos ? "/" : std::string(uri.substr(pathAt));
    if (address.target.front() == '?') address.target.insert(0, "/");
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const size_t colon = userInfo.find(':');
        auto user = PercentDecode(userInfo.substr(0, colon));
        auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                        : PercentDecode(userInfo.substr(colon + 1));
        if (!user || !password) {
            error = "the snapshot address's user part has a bad %-escape";
            return std::nullopt;
        }
        address.user = std::move(*user);
        address.password = std::move(*password);
    }
    std::string_view host = authority, port;
    if (const size_t colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!PlainPort(port)) {
            error = "the snapshot address's port is not 1 to 65535";
            return std::nullopt;
        }
    }
    if (!PlainHost(host)) {
        error = "the snapshot address has no host name";
        return std::nullopt;
    }
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    address.host = std::string(host);
    address.port = port.empty() ? (address.tls ? "443" : "80") : std::string(port);
    return address;
}

std::string WithoutCredentials(std::string_view uri) {
    const size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) return std::string(uri);
    const size_t start = scheme + 3;
    const size_t end = std::min(uri.find_first_of("/?#", start), uri.size());
    const size_t at = uri.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(uri);
    return std::string(uri.substr(0, start)) + std::string(uri.substr(at + 1));
}

bool ParseCredentials(std::string_view text, std::string& user, std::string& password) {
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    user = std::string(text.substr(0, colon));
    password = std::string(text.substr(colon + 1));
    return true;
}

}  // namespace gateway::picture
