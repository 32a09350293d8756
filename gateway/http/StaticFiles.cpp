/*
 * Answers GET and HEAD for files under one folder, with entity tags, 304 answers and optional
 * gzip. ServeStatic takes a request through a fixed order: method, path segments, resolved path,
 * kind and size; only then is the file read whole and its headers chosen. What is refused after
 * the method check gets the same 404. The plain and gzip forms have separate tags, both hashed
 * from the uncompressed bytes and told apart by a suffix. Nothing is kept between requests, so
 * each one that gets that far reads and hashes the file again.
 */
#include "gateway/http/StaticFiles.h"

#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace gateway {
namespace {

namespace fs = std::filesystem;

// 16 MiB, and a file of exactly that size still passes. The file is read whole into memory and may
// be held a second time compressed, so this bounds what one request costs.
constexpr std::uintmax_t kLargestFile = 16u << 20;

// Below this, gzip's header and trailer eat what it saves.
constexpr std::size_t kSmallestCompressed = 256;

struct TypeRow {
    const char* extension;
    const char* type;
};
// Extensions are compared exactly, with the dot and in lower case. Compressible looks only at the
// front of the text and JSON types, so a charset does no harm there, but it compares image/svg+xml
// whole: that row must stay without one.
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

// Text compresses; images and fonts already are.
bool Compressible(const std::string& type) {
    return type.rfind("text/", 0) == 0 || type.rfind("application/json", 0) == 0 ||
           type.rfind("application/manifest+json", 0) == 0 || type == "image/svg+xml";
}

// A strong validator from the bytes themselves (FNV-1a), so a file put back
// as it was keeps its tag, whatever its time stamp says.
std::string EntityTag(const std::string& body, const char* variant) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : body) {
        // The cast keeps a byte of 0x80 or more from sign-extending where char is signed, which
        // would change the upper bits of the hash and make the tag depend on the platform.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    // Two quotes, 16 hex digits, "-gz" and the closing null take 22 bytes, so nothing is cut off.
    char text[40];
    std::snprintf(text, sizeof text, "\"%016llx%s\"", static_cast<unsigned long long>(hash),
                  variant);
    return text;
}

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// The comma-separated items of a header value, trimmed.
std::vector<std::string> HeaderItems(const std::string& value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        // For "gzip, br" the first pass takes "gzip" and moves start to 5, the second takes " br"
        // and trims it. On the last item comma is npos, and substr clamps the huge length to the
        // end of the text.
        const std::string item = Trim(value.substr(start, comma - start));
        if (!item.empty()) items.push_back(item);
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

// "gzip", "x-gzip" or "*" with a q above 0 (RFC 9110, 12.5.3).
bool AcceptsGzip(const std::string& acceptEncoding) {
    for (const std::string& item : HeaderItems(acceptEncoding)) {
        std::string coding = Trim(item.substr(0, item.find(';')));
        for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
        const std::size_t q = item.find("q=");
        // "gzip" and "gzip;q=0.5" are accepted; "gzip;q=0" yields 0 here and the loop goes on to
        // the next item.
        if (q == std::string::npos || std::strtod(item.c_str() + q + 2, nullptr) > 0) return true;
    }
    return false;
}

// If-None-Match against either of the file's tags; W/ compares weakly.
bool Matches(const std::string& ifNoneMatch, const std::string& plainTag,
             const std::string& gzipTag) {
    // A copy, because the weak prefix is cut off before comparing: W/"ab" then equals "ab".
    for (std::string item : HeaderItems(ifNoneMatch)) {
        if (item == "*") return true;
        if (item.rfind("W/", 0) == 0) item.erase(0, 2);
        if (item == plainTag || item == gzipTag) return true;
    }
    return false;
}

// The gzip member of body; empty when zlib fails, and then the file goes
// out as it is.
std::string Gzip(const std::string& body) {
    z_stream stream{};
    // 15 + 16: a gzip header and trailer rather than zlib's.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return {};
    }
    // deflateBound gives the worst case for this input, so a single deflate call with Z_FINISH has
    // room to complete. The string is cut to the bytes really written afterwards.
    std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Anything but Z_STREAM_END means the member is incomplete and must not be sent, so the caller
    // gets the empty string.
    return result == Z_STREAM_END ? out : std::string();
}

}  // namespace

const char* ContentType(const std::string& path) {
    // Only the last extension counts: "app.min.js" gives ".js".
    const std::string extension = fs::path(path).extension().string();
    for (const TypeRow& row : kTypes) {
        if (extension == row.extension) return row.type;
    }
    return "application/octet-stream";
}

HttpResponse ServeStatic(const std::string& root, const HttpRequest& request,
                         const FileConditions& conditions) {
    if (request.method != "GET" && request.method != "HEAD") {
        // The method is the client's text, so no more than 16 characters of it are echoed.
        HttpResponse response = ErrorResponse(
            405, "method " + request.method.substr(0, 16) + " is not allowed here; use GET");
        response.headers.emplace_back("Allow", "GET, HEAD");
        return response;
    }
    std::vector<std::string> segments;
    // An empty root has to stop here: the segments would otherwise be resolved against the working
    // directory.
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
    // canonical resolves links and fails when the path does not exist, so a missing file ends here
    // as a 404.
    const fs::path real = fs::canonical(path, error);
    if (error) return NotFound();
    const fs::path base = fs::canonical(root, error);
    if (error) return NotFound();
    // A link inside the folder must not lead out of it.
    const std::string realText = real.string();
    // The closing slash makes the prefix end at a folder boundary: with the root /srv/web, a link
    // to /srv/web2/a.js does not match "/srv/web/".
    const std::string baseText = base.string() + "/";
    if (realText.compare(0, baseText.size(), baseText) != 0) return NotFound();
    // When file_size fails it returns the largest uintmax_t, which is above the limit too, so that
    // failure also ends in a 404.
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
    const bool compressible = Compressible(response.contentType);
    const std::string plainTag = EntityTag(response.body, "");
    const std::string gzipTag = EntityTag(response.body, "-gz");
    std::string gzipped;
    // Compression comes before the If-None-Match test because its outcome decides which tag the
    // 304 carries as well.
    if (compressible && response.body.size() >= kSmallestCompressed &&
        AcceptsGzip(conditions.acceptEncoding)) {
        gzipped = Gzip(response.body);
    }
    // A gzip form that is no smaller is dropped, and the plain bytes go out under the plain tag.
    const bool gzip = !gzipped.empty() && gzipped.size() < response.body.size();
    // no-cache: the browser keeps the file but asks each time, and a 304
    // costs one round trip, so a new page reaches every panel at once.
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.headers.emplace_back("ETag", gzip ? gzipTag : plainTag);
    if (compressible) response.headers.emplace_back("Vary", "Accept-Encoding");
    // Either tag will do, since both stand for the same file content: a client holding the gzip
    // form still gets its 304 when this answer would have been plain.
    if (!conditions.ifNoneMatch.empty() && Matches(conditions.ifNoneMatch, plainTag, gzipTag)) {
        response.status = 304;
        response.contentType.clear();
        response.body.clear();
        return response;
    }
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (gzip) {
        response.body = std::move(gzipped);
        response.headers.emplace_back("Content-Encoding", "gzip");
    }
    return response;
}

}  // namespace gateway
