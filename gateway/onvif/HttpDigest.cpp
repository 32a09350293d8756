// HTTP Digest (RFC 7616) with qop=auth, MD5 or SHA-256, for the users of the
// UsernameToken. Our nonces carry their own expiry signed with a secret of
// this run, so a challenge costs no memory; what is remembered is each
// accepted (nonce, nc, cnonce), each kept until its nonce expires.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "gateway/Encodings.h"
#include "gateway/onvif/Security.h"

namespace onvif {
namespace {

// Both sizes are in raw bytes; in the nonce each byte takes two hex digits, so 16 digits of expiry
// are followed by 32 of MAC.
constexpr size_t kExpiryBytes = 8;
constexpr size_t kMacBytes = 16;
constexpr size_t kMaxHeaderField = 1024;

void SkipSpaces(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// A token or a quoted-string (backslash escapes one character).
std::optional<std::string> ReadValue(std::string_view& text) {
    // Quoted text is unescaped while it is read, so "a\"b" yields a"b. A quote left open, or a
    // backslash with nothing after it, makes the whole header invalid.
    std::string value;
    if (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
        while (!text.empty() && text.front() != '"') {
            if (text.front() == '\\') {
                text.remove_prefix(1);
                if (text.empty()) return std::nullopt;
            }
            value += text.front();
            text.remove_prefix(1);
        }
        if (text.empty()) return std::nullopt;
        text.remove_prefix(1);
    } else {
        while (!text.empty() && text.front() != ',' && text.front() != ' ' &&
               text.front() != '\t') {
            value += text.front();
            text.remove_prefix(1);
        }
    }
    if (value.size() > kMaxHeaderField) return std::nullopt;
    return value;
}

}  // namespace

// Reads name=value pairs into the credentials. Unknown names are parsed and dropped, a repeated
// name keeps its last value, and missing ones are left for CheckDigest to judge. Null means
// another scheme, text that does not parse, or no pair at all.
std::optional<DigestCredentials> ParseDigest(std::string_view header) {
    constexpr std::string_view kScheme = "Digest ";
    if (header.size() < kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), header.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return std::nullopt;
    }
    header.remove_prefix(kScheme.size());
    DigestCredentials credentials;
    bool any = false;
    while (true) {
        SkipSpaces(header);
        if (header.empty()) break;
        const size_t equals = header.find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        std::string name(header.substr(0, equals));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        header.remove_prefix(equals + 1);
        SkipSpaces(header);
        const std::optional<std::string> value = ReadValue(header);
        if (!value) return std::nullopt;
        const std::pair<const char*, std::string*> fields[] = {
            {"username", &credentials.username}, {"realm", &credentials.realm},
            {"nonce", &credentials.nonce},       {"uri", &credentials.uri},
            {"response", &credentials.response}, {"algorithm", &credentials.algorithm},
            {"qop", &credentials.qop},           {"nc", &credentials.nc},
            {"cnonce", &credentials.cnonce},
        };
        for (const auto& [field, target] : fields) {
            if (name == field) *target = *value;
        }
        any = true;
        SkipSpaces(header);
        if (header.empty()) break;
        // A value must be followed by the end or a comma. A trailing comma is accepted, since the
        // next round finds nothing left and ends the loop.
        if (header.front() != ',') return std::nullopt;
        header.remove_prefix(1);
    }
    if (!any) return std::nullopt;
    return credentials;
}

std::string DigestResponse(const DigestCredentials& credentials, std::string_view password,
                           std::string_view method) {
    const std::string& algorithm = credentials.algorithm;
    const std::string user = gateway::DigestHex(
        algorithm, credentials.username + ':' + credentials.realm + ':' + std::string(password));
    // An algorithm DigestHex does not take comes back as an empty string, which is passed on so
    // that CheckDigest can name that reason.
    if (user.empty()) return {};
    const std::string request =
        gateway::DigestHex(algorithm, std::string(method) + ':' + credentials.uri);
    return gateway::DigestHex(algorithm, user + ':' + credentials.nonce + ':' + credentials.nc +
                                             ':' + credentials.cnonce + ':' + credentials.qop +
                                             ':' + request);
}

// Writes the expiry as whole seconds, highest byte first, and appends its MAC: 258 seconds ends in
// the bytes 1 and 2. NonceExpiry reads the bytes back in the same order.
std::string Authenticator::MakeNonce(std::chrono::system_clock::time_point expiry) const {
    auto seconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count());
    unsigned char bytes[kExpiryBytes];
    for (size_t i = kExpiryBytes; i-- > 0; seconds >>= 8) {
        bytes[i] = static_cast<unsigned char>(seconds & 0xFF);
    }
    return gateway::Hex(bytes, kExpiryBytes) + Mac(bytes);
}

std::string Authenticator::Mac(const unsigned char* expiry) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), expiry, kExpiryBytes, mac,
         &size);
    // Only the first 16 of the HMAC's 32 bytes are kept. MakeNonce and NonceExpiry both come
    // through here, so the cut is the same for both.
    return gateway::Hex(mac, kMacBytes);
}

std::optional<std::chrono::system_clock::time_point> Authenticator::NonceExpiry(
    std::string_view nonce) const {
    // The length must be exactly 48 characters, because the reads by offset below rely on it.
    if (!digestUsable_ || nonce.size() != 2 * (kExpiryBytes + kMacBytes)) return std::nullopt;
    unsigned char bytes[kExpiryBytes];
    for (size_t i = 0; i < kExpiryBytes; ++i) {
        int value = 0;
        for (const char c : nonce.substr(2 * i, 2)) {
            // Only lower-case digits pass, so a nonce has one spelling; a second one would give
            // CheckDigest a different key for the same nonce.
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
    // Signed first: only our own expiry is ever read as a time.
    const std::string expected = Mac(bytes);
    // This comparison takes equally long wherever the first difference lies, so its timing does
    // not show how much of a MAC was right.
    if (CRYPTO_memcmp(expected.data(), nonce.data() + 2 * kExpiryBytes, expected.size()) != 0) {
        return std::nullopt;
    }
    uint64_t seconds = 0;
    for (const unsigned char byte : bytes) seconds = seconds << 8 | byte;
    return std::chrono::system_clock::time_point{
        std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds))};
}

std::vector<std::string> Authenticator::Challenges(std::chrono::system_clock::time_point now,
                                                   bool stale) const {
    // Both challenges carry the same nonce, so NonceExpiry need not know which algorithm the
    // client chose.
    const std::string nonce = MakeNonce(now + kDigestNonceLifetime);
    std::vector<std::string> challenges;
    for (const char* algorithm : {"SHA-256", "MD5"}) {
        challenges.push_back(std::string("Digest realm=\"") + kDigestRealm +
                             "\", qop=\"auth\", algorithm=" + algorithm + ", nonce=\"" + nonce +
                             "\"" + (stale ? ", stale=true" : ""));
    }
    return challenges;
}

// Null means accepted; a refusal is a fault with HTTP status 401. The age and reuse checks must
// stay behind the password check: only a sender who knows the password gets the stale hint or adds
// to the remembered digests.
std::optional<Fault> Authenticator::CheckDigest(const HttpRequest& request,
                                                std::chrono::system_clock::time_point now,
                                                bool& stale) {
    stale = false;
    const auto refuse = [](const char* why) {
        Fault fault = NotAuthorized(std::string("Sender not authorized: ") + why);
        fault.httpStatus = 401;
        return fault;
    };
    const std::optional<DigestCredentials> credentials = ParseDigest(request.authorization);
    if (!credentials) return refuse("not an HTTP Digest authorization");
    if (credentials->qop != "auth" || credentials->nc.empty() || credentials->cnonce.empty()) {
        return refuse("qop=auth with nc and cnonce is required");
    }
    // The uri is part of what was hashed, so it must equal this request's target; otherwise a
    // digest made for one address would pass at another.
    if (credentials->realm != kDigestRealm || credentials->uri != request.target) {
        return refuse("the digest is for another realm or address");
    }
    const std::optional<std::chrono::system_clock::time_point> expiry =
        NonceExpiry(credentials->nonce);
    if (!expiry) return refuse("not a nonce of ours");
    const auto user = users_.find(credentials->username);
    // Without this check an empty stored password would be hashed like a real one, and a digest
    // made with no password would match.
    if (user != users_.end() && user->second.empty()) return refuse(kHashOnly);
    // An unknown user is hashed with an empty password and then refused with the same words as a
    // wrong digest.
    const std::string expected = DigestResponse(
        *credentials, user == users_.end() ? std::string() : user->second, request.method);
    if (expected.empty()) return refuse("MD5 or SHA-256 only");
    // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides.
    if (user == users_.end() || credentials->response.size() != expected.size() ||
        CRYPTO_memcmp(credentials->response.data(), expected.data(), expected.size()) != 0) {
        return refuse("wrong digest");
    }
    if (*expiry < now) {
        stale = true;  // the right password on an old nonce: the client retries
        return refuse("the nonce has expired");
    }
    // A nonce may be used again with another nc or cnonce; an exact repeat of all three is
    // refused. The entry need not outlive the nonce, as the age check above refuses it from then
    // on.
    const std::string key =
        "digest\n" + credentials->nonce + '\n' + credentials->nc + '\n' + credentials->cnonce;
    if (!Remember(credentials->username, key, *expiry, now)) {
        return refuse("this digest was already used");
    }
    return std::nullopt;
}

}  // namespace onvif
