// The web panel's files, served from one folder: no path leaves it.
#ifndef QUORVALE_GATEWAY_STATIC_FILES_H
#define QUORVALE_GATEWAY_STATIC_FILES_H

#include <string>

#include "gateway/http/Api.h"

namespace gateway {

// The request headers a file's answer depends on.
struct FileConditions {
    std::string ifNoneMatch;     // a tag the client holds: 304 when it is current
    std::string acceptEncoding;  // gzip, when it allows it, for text
};

// GET or HEAD of target under root ("/" is index.html), with an ETag; 304
// when conditions name the current tag.
HttpResponse ServeStatic(const std::string& root, const HttpRequest& request,
                         const FileConditions& conditions = {});
// "text/html; charset=utf-8" for ".html", ...; octet-stream when unknown.
const char* ContentType(const std::string& path);

}  // namespace gateway

#endif
