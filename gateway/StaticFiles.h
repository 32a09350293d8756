// The web panel's files, served from one folder: no path leaves it.
#ifndef QUORVALE_GATEWAY_STATIC_FILES_H
#define QUORVALE_GATEWAY_STATIC_FILES_H

#include <string>

#include "gateway/Api.h"

namespace gateway {

// GET or HEAD of target under root ("/" is index.html).
HttpResponse ServeStatic(const std::string& root, const HttpRequest& request);
// "text/html; charset=utf-8" for ".html", ...; octet-stream when unknown.
const char* ContentType(const std::string& path);

}  // namespace gateway

#endif
