#include "gateway/http/ForeignRequests.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "gateway/TextCheck.h"

namespace gateway {
namespace {

bool SameLetters(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool Listed(const std::vector<std::string>& list, std::string_view text) {
    return std::any_of(list.begin(), list.end(),
                       [text](const std::string& each) { return SameLetters(each, text); });
}

// The name of a Host header without its port; an IPv6 address without
// its brackets.
std::string_view HostName(std::string_view host) {
    if (host.starts_with('[')) {
        const size_t end = host.find(']');
        return end == std::string_view::npos ? host : host.substr(1, end - 1);
    }
    return host.substr(0, host.find(':'));
}

// No page can rebind an address: only a name can be pointed elsewhere.
bool IsAddress(std::string_view name) {
    const std::string text(name);
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

bool ChangesState(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool IsJson(std::string_view contentType) {
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
    return SameLetters(type, "application/json");
}

}  // namespace

std::optional<HttpResponse> RefuseForeign(const SiteNames& names, const RequestHead& head) {
    // A client that sends no Host is no browser.
    const std::string_view name = HostName(head.host);
    if (!head.host.empty() && !IsAddress(name) && !SameLetters(name, "localhost") &&
        !Listed(names.hostnames, name)) {
        return ErrorResponse(421, "this gateway does not answer to the name \"" +
                                      std::string(name.substr(0, 200)) +
                                      "\"; add it to [server] hostnames");
    }
    // The page's own origin names the Host it was loaded from (a browser
    // sends none on most of its own GETs); "null" is never one.
    if (!head.origin.empty() && !Listed(names.origins, head.origin) &&
        (head.host.empty() || !SameLetters(Authority(head.origin), head.host))) {
        return ErrorResponse(403, "requests from the page at " +
                                      std::string(head.origin.substr(0, 200)) +
                                      " are refused; add it to [server] origins");
    }
    // A form or a beacon sends its type with it; a body without one is a
    // script's (a page's would have come with its Origin, refused above).
    if (ChangesState(head.method) && head.hasBody && !head.contentType.empty() &&
        !IsJson(head.contentType)) {
        return ErrorResponse(415, "a request body must be Content-Type: application/json");
    }
    return std::nullopt;
}

}  // namespace gateway
