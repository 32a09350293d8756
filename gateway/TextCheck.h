// The one check for text that comes from outside (a request, a SOAP call,
// the configuration, the users file, the state file): ptzd's answers are
// JSON and XML in UTF-8, which carry nothing else, and a name is shown in
// logs and pages, where a control character has no place. Header-only, so
// the ONVIF service's SOAP layer takes the same check without the gateway.
#ifndef QUORVALE_GATEWAY_TEXT_CHECK_H
#define QUORVALE_GATEWAY_TEXT_CHECK_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// Decodes the UTF-8 sequence at text[at], moving at past it; nullopt (at
// unchanged) for a malformed, overlong or surrogate sequence, or one past
// U+10FFFF.
inline std::optional<char32_t> DecodeUtf8(std::string_view text, size_t& at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    char32_t point = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07, lowest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < length) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        point = (point << 6) | (byte(i) & 0x3F);
    }
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return std::nullopt;
    at += length;
    return point;
}

inline bool IsUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        if (!DecodeUtf8(text, at)) return false;
    }
    return true;
}

// C0, DEL and C1.
constexpr bool IsControl(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

// Why text cannot be a name, said after the name's label ("is not valid
// UTF-8"); nullopt when it can be one.
inline std::optional<std::string> NameProblem(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const std::optional<char32_t> point = DecodeUtf8(text, at);
        if (!point) return "is not valid UTF-8";
        if (IsControl(*point)) return "has a control character";
    }
    return std::nullopt;
}

// What follows "scheme://" in an origin; empty without a scheme.
inline std::string_view Authority(std::string_view origin) {
    const size_t scheme = origin.find("://");
    return scheme == std::string_view::npos ? std::string_view{} : origin.substr(scheme + 3);
}

// Why text is no origin of the form [server] origins takes, or no name of
// [server] hostnames; nullopt when it is one.
inline std::optional<std::string> OriginProblem(std::string_view text) {
    const std::string_view authority = Authority(text);
    const bool web = text.starts_with("http://") || text.starts_with("https://");
    if (!web || authority.empty() || authority.find_first_of("/?#") != std::string_view::npos)
        return "must be scheme://host[:port] (http or https), as a browser sends it";
    return std::nullopt;
}

inline std::optional<std::string> HostnameProblem(std::string_view text) {
    if (text.empty() || text.find_first_of(":/[] ") != std::string_view::npos)
        return "must be a name alone, without a port";
    return NameProblem(text);
}

}  // namespace gateway

#endif
