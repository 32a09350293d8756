/*
 * Fetches one JPEG picture from an encoder over HTTP or HTTPS and logs in with Basic or Digest
 * when asked. Fetch drives the rest: Authorization builds the login from the last challenge, Get
 * makes one request on a new connection, and Challenged stores what a 401 demands for a second
 * try. The scheme, challenge and request count outlive a Fetch, so later pictures can log in on
 * the first request. Nothing here locks that state, so calls on one client must not overlap.
 */
#include "gateway/picture/EncoderClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cstdio>

#include "gateway/Encodings.h"

namespace gateway::picture {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

std::string Lower(std::string text) {
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A challenge's auth-params: name=token or name="quoted", comma separated.
std::map<std::string, std::string> ReadParams(std::string_view text) {
    std::map<std::string, std::string> params;
    while (!text.empty()) {
        while (!text.empty() && (text.front() == ' ' || text.front() == ',')) text.remove_prefix(1);
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) break;
        std::string name = Lower(std::string(text.substr(0, equals)));
        text.remove_prefix(equals + 1);
        std::string value;
        if (!text.empty() && text.front() == '"') {
            text.remove_prefix(1);
            while (!text.empty() && text.front() != '"') {
                // Drops the backslash and keeps the next character, so an escaped quote does not
                // end the value.
                if (text.front() == '\\' && text.size() > 1) text.remove_prefix(1);
                value += text.front();
                text.remove_prefix(1);
            }
            if (!text.empty()) text.remove_prefix(1);
        } else {
            const size_t end = text.find(',');
            value = std::string(text.substr(0, end));
            while (!value.empty() && value.back() == ' ') value.pop_back();
            text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        }
        params[name] = value;
    }
    return params;
}

// A template because the plain and the TLS stream are different types but share the request, the
// parser and the error texts. The error is written only on failure.
template <class Stream>
bool Exchange(Stream& stream, const http::request<http::empty_body>& request,
              http::response_parser<http::string_body>& parser, std::string& error) {
    beast::error_code failed;
    http::write(stream, request, failed);
    beast::flat_buffer buffer;
    if (!failed) http::read(stream, buffer, parser, failed);
    if (failed == beast::error::timeout) {
        error = "the encoder did not answer in time";
    } else if (failed == http::error::body_limit) {
        // The size in this text repeats the limit Get sets from kLargestPicture; change both
        // together.
        error = "the encoder's picture is larger than 8 MiB";
    } else if (failed) {
        error = "the encoder's answer could not be read (" + failed.message() + ")";
    }
    return !failed;
}

}  // namespace

struct EncoderClient::Answer {
    unsigned status = 0;
    std::string contentType;
    std::string challenge;  // WWW-Authenticate
    std::string body;
};

EncoderClient::EncoderClient(SourceAddress address, std::string caFile)
    : address_(std::move(address)), caFile_(std::move(caFile)) {}

EncoderClient::~EncoderClient() = default;

// Makes one request on its own connection. An empty result means no HTTP answer was obtained and
// error says why; a 401 or 500 is still an answer, left for Fetch to judge.
std::optional<EncoderClient::Answer> EncoderClient::Get(const std::string& authorization,
                                                        std::chrono::milliseconds timeout,
                                                        std::string& error) {
    net::io_context context;
    tcp::resolver resolver(context);
    beast::error_code failed;
    const auto endpoints = resolver.resolve(address_.host, address_.port, failed);
    if (failed) {
        error = "the encoder's host name does not resolve";
        return std::nullopt;
    }
    // The target must be the same string that Authorization hashes and sends as uri, or a Digest
    // login fails. The 11 stands for HTTP/1.1.
    http::request<http::empty_body> request{http::verb::get, address_.target, 11};
    request.set(http::field::host, address_.host);
    request.set(http::field::user_agent, "ptzd");
    request.set(http::field::accept, "image/jpeg");
    if (!authorization.empty()) request.set(http::field::authorization, authorization);
    http::response_parser<http::string_body> parser;
    parser.body_limit(kLargestPicture);

    beast::tcp_stream tcpStream(context);
    tcpStream.expires_after(timeout);
    tcpStream.connect(endpoints, failed);
    if (failed) {
        error = failed == beast::error::timeout ? "the encoder did not answer in time"
                                                : "the encoder refused the connection";
        return std::nullopt;
    }
    bool exchanged = false;
    if (address_.tls) {
        net::ssl::context tls(net::ssl::context::tls_client);
        // A configured file is loaded in place of the system's default certificates, not in
        // addition to them.
        if (caFile_.empty()) {
            tls.set_default_verify_paths();
        } else {
            tls.load_verify_file(caFile_, failed);
        }
        if (failed) {
            error = "the certificates to trust could not be read";
            return std::nullopt;
        }
        tls.set_verify_mode(net::ssl::verify_peer);
        // The TCP stream is moved into the TLS one, so tcpStream must not be used again in this
        // branch.
        beast::ssl_stream<beast::tcp_stream> stream(std::move(tcpStream), tls);
        // verify_peer alone accepts a trusted certificate issued for any name; this ties it to the
        // host that was asked for.
        stream.set_verify_callback(net::ssl::host_name_verification(address_.host));
        // Sends the host name in the handshake, so a server with several names can pick the right
        // certificate. It has to come before the handshake.
        SSL_set_tlsext_host_name(stream.native_handle(), address_.host.c_str());
        stream.handshake(net::ssl::stream_base::client, failed);
        if (failed) {
            error = "the encoder's certificate is not trusted or TLS failed";
            return std::nullopt;
        }
        exchanged = Exchange(stream, request, parser, error);
    } else {
        exchanged = Exchange(tcpStream, request, parser, error);
    }
    if (!exchanged) return std::nullopt;
    auto& response = parser.get();
    Answer answer;
    answer.status = response.result_int();
    answer.contentType = std::string(response[http::field::content_type]);
    // A missing header reads as an empty string, which Challenged then turns down.
    answer.challenge = std::string(response[http::field::www_authenticate]);
    answer.body = std::move(response.body());
    return answer;
}

// Stores a Digest or Basic challenge for Authorization. For another scheme, or an empty header, it
// returns false and leaves the earlier state alone.
bool EncoderClient::Challenged(const std::string& header) {
    const size_t space = header.find(' ');
    const std::string scheme = Lower(header.substr(0, space));
    if (scheme != "digest" && scheme != "basic") return false;
    scheme_ = scheme;
    challenge_ = ReadParams(space == std::string::npos ? "" : header.substr(space + 1));
    // Digest counts requests per nonce, so a new challenge starts again and the next request sends
    // 00000001.
    count_ = 0;
    return true;
}

// Returns an empty string, meaning no Authorization header, when there is no user or no challenge
// has been seen yet. Each Digest call raises count_, so call it once for each request sent.
std::string EncoderClient::Authorization() {
    if (address_.user.empty() || scheme_.empty()) return {};
    if (scheme_ == "basic") return "Basic " + Base64Encode(address_.user + ":" + address_.password);
    const std::string algorithmName =
        challenge_.contains("algorithm") ? challenge_["algorithm"] : "MD5";
    // MD5-sess splits at position 3 into MD5 for hashing and the session flag; without the suffix,
    // npos keeps the whole name. The header later repeats the server's own spelling.
    const size_t sess = Lower(algorithmName).find("-sess");
    const bool session = sess != std::string::npos;
    std::string algorithm = algorithmName.substr(0, sess);
    for (char& c : algorithm) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto hash = [&](const std::string& text) { return DigestHex(algorithm, text); };
    // The lookup inserts an empty value if the name is absent. References into a std::map survive
    // later inserts, so nonce stays valid.
    const std::string& nonce = challenge_["nonce"];
    const std::string& realm = challenge_["realm"];
    const std::string cnonce = RandomHex(12);
    std::string a1 = hash(address_.user + ":" + realm + ":" + address_.password);
    if (a1.empty() || cnonce.empty()) return {};
    // In a session variant the password hash is hashed again with both nonces.
    if (session) a1 = hash(a1 + ":" + nonce + ":" + cnonce);
    const std::string a2 = hash("GET:" + address_.target);
    const bool qop = challenge_.contains("qop");
    // Eight hex digits and the terminating zero; the tenth request on a nonce sends 0000000a.
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", ++count_);
    const std::string response =
        qop ? hash(a1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + a2)
            : hash(a1 + ":" + nonce + ":" + a2);
    std::string header = "Digest username=\"" + address_.user + "\", realm=\"" + realm +
                         "\", nonce=\"" + nonce + "\", uri=\"" + address_.target +
                         "\", algorithm=" + algorithmName + ", response=\"" + response + "\"";
    // The server recomputes the response from these values, so nc and cnonce must be the very ones
    // hashed above.
    if (qop) header += ", qop=auth, nc=" + std::string(nc) + ", cnonce=\"" + cnonce + "\"";
    if (challenge_.contains("opaque")) header += ", opaque=\"" + challenge_["opaque"] + "\"";
    return header;
}

// The first fetch usually takes two requests: one without a login, answered 401, then one with it.
// Later ones reuse the nonce, and if the server rejects it, the fresh challenge gets the second
// try. The result holds either a picture or an error.
Fetched EncoderClient::Fetch(std::chrono::milliseconds timeout) {
    Fetched fetched;
    // At most one more try, answering the challenge a 401 brings.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto answer = Get(Authorization(), timeout, fetched.error);
        if (!answer) return fetched;
        // Challenged comes last because it overwrites the stored challenge, which should happen
        // only when another try will follow.
        if (answer->status == 401 && attempt == 0 && !address_.user.empty() &&
            Challenged(answer->challenge)) {
            continue;
        }
        if (answer->status == 401) {
            fetched.error = address_.user.empty() ? "the encoder asks for credentials"
                                                  : "the encoder refused the credentials";
            return fetched;
        }
        if (answer->status != 200) {
            fetched.error = "the encoder answered HTTP " + std::to_string(answer->status);
            return fetched;
        }
        // The length test must come first, as it guards the indexing. FF D8 opens every JPEG;
        // without the casts, a signed char would hold FF as -1 and never match.
        if (answer->body.size() < 4 || static_cast<unsigned char>(answer->body[0]) != 0xFF ||
            static_cast<unsigned char>(answer->body[1]) != 0xD8) {
            fetched.error = "the encoder's answer is not a JPEG picture";
            return fetched;
        }
        fetched.jpeg = std::move(answer->body);
        return fetched;
    }
    fetched.error = "the encoder refused the credentials";
    return fetched;
}

}  // namespace gateway::picture
