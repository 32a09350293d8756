/*
 * Turns a GET or HEAD request into the content of one file under a root folder. The target is
 * split into segments, each is checked and joined to the root, and the result is resolved to its
 * real path before it is compared with the root's own. Every refusal but that of the method is the
 * same plain 404, so the answer does not tell a missing file from a forbidden one.
 */
#include "gateway/StaticFiles.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace gateway {
namespace {

namespace fs = std::filesystem;

// 16 MiB, a file of exactly that size included. A body is held in memory whole, so this bounds
// what one response takes.
constexpr std::uintmax_t kLargestFile = 16u << 20;

struct TypeRow {
    const char* extension;
    const char* type;
};
constexpr TypeRow kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
};

HttpResponse NotFound() {
    HttpResponse response;
    response.status = 404;
    response.contentType = "text/plain; charset=utf-8";
    response.body = "not found\n";
    return response;
}

}  // namespace

const char* ContentType(const std::string& path) {
    // The comparison is exact, case included: "app.js" finds its row, "APP.JS" does not.
    const std::string extension = fs::path(path).extension().string();
    for (const TypeRow& row : kTypes) {
        if (extension == row.extension) return row.type;
    }
    return "application/octet-stream";
}

HttpResponse ServeStatic(const std::string& root, const HttpRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse response = ErrorResponse(
            405, "method " + request.method.substr(0, 16) + " is not allowed here; use GET");
        response.headers.emplace_back("Allow", "GET, HEAD");
        return response;
    }
    std::vector<std::string> segments;
    if (root.empty() || !SplitPath(request.target, segments)) return NotFound();
    fs::path path = root;
    for (const std::string& segment : segments) {
        // No "..", no hidden files, nothing the decoding could smuggle in.
        if (segment.empty() || segment[0] == '.' || segment.find('\\') != std::string::npos) {
            return NotFound();
        }
        path /= segment;
    }
    std::error_code error;
    if (fs::is_directory(path, error)) path /= "index.html";
    // Resolves links and fails for a path that does not exist, so a missing file ends here.
    const fs::path real = fs::canonical(path, error);
    if (error) return NotFound();
    const fs::path base = fs::canonical(root, error);
    if (error) return NotFound();
    // A link inside the folder must not lead out of it.
    const std::string realText = real.string();
    // The slash closes the folder's name: without it "/srv/panel-old/x" would pass as being inside
    // "/srv/panel".
    const std::string baseText = base.string() + "/";
    if (realText.compare(0, baseText.size(), baseText) != 0) return NotFound();
    // On an error file_size returns the largest uintmax_t, which is over the limit as well, so
    // that failure is a 404 too.
    if (!fs::is_regular_file(real, error) || fs::file_size(real, error) > kLargestFile) {
        return NotFound();
    }
    std::ifstream file(real, std::ios::binary);
    if (!file) return NotFound();
    std::ostringstream text;
    text << file.rdbuf();
    HttpResponse response;
    response.contentType = ContentType(real.string());
    response.body = text.str();
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

}  // namespace gateway
