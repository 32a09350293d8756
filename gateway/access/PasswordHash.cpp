/*
 * Turns passwords into salted PBKDF2 or scrypt hashes, writes and reads these as '$'-separated
 * strings, and checks passwords against them. HashPassword fills a PasswordHash that
 * FormatPasswordHash writes out; ParsePasswordHash reads such a string back, and Matches repeats
 * the derivation with the salt and cost found in it. Derive is the one place where key derivation
 * runs. It does not check cost itself, so a hash that comes from text must go through
 * ParsePasswordHash first.
 */
#include "gateway/access/PasswordHash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include "gateway/Encodings.h"

namespace gateway {
namespace {

// OWASP's figures for 2023: 210,000 PBKDF2-HMAC-SHA512 iterations, or scrypt
// with N = 2^15, r = 8, p = 1 (32 MiB). A derivation takes of the order of
// 0.1 s of one core either way.
constexpr uint64_t kDefaultIterations = 210000;
constexpr int kDefaultLog2N = 15;
constexpr int kDefaultR = 8;
constexpr int kDefaultP = 1;
// Sizes for new hashes only; ParsePasswordHash accepts a range of lengths.
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 64;

constexpr uint64_t kMinIterations = 10000;
constexpr uint64_t kMaxIterations = 10000000;
constexpr uint64_t kMaxScryptMemory = uint64_t{256} << 20;
constexpr size_t kMaxBase64Field = 512;  // a salt's or a hash's, padded

// The hash's fields are base64 without padding (crypt's way).
std::string Base64(std::string_view bytes) {
    std::string text = Base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Base64 with or without its padding; null for anything else.
std::optional<std::string> FromBase64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Four characters carry three bytes, so two or three left over still hold one or two bytes,
    // but a single one holds six bits and no whole byte.
    if (text.empty() || text.size() % 4 == 1) return std::nullopt;
    // Trailing '=' are gone by now, so one found in the middle is refused here.
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return std::nullopt;
    }
    std::string padded(text);
    // Fills up to a multiple of 4: the 22 characters of a 16-byte salt get two '='. The outer % 4
    // keeps a length such as 24 from getting four.
    padded.append((4 - padded.size() % 4) % 4, '=');
    return Base64Decode(padded, kMaxBase64Field);
}

template <class Number>
bool ReadNumber(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be the number: "15x" stops before the end and fails, and a value too
    // large for Number comes back as an error.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The fields between '$'s: "$a$b$c" gives a, b, c.
std::vector<std::string_view> Fields(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> fields;
    if (text.empty() || text.front() != '$') return fields;
    text.remove_prefix(1);
    while (true) {
        const size_t dollar = text.find('$');
        // Without a further '$' this takes the whole rest, even when it is empty: "$a$" gives a
        // and an empty field.
        fields.push_back(text.substr(0, dollar));
        if (dollar == std::string_view::npos) break;
        text.remove_prefix(dollar + 1);
    }
    return fields;
}

// "ln=15,r=8,p=1"
bool ReadScryptCost(std::string_view text, PasswordHash& hash) {
    const std::string_view names[] = {"ln=", "r=", "p="};
    int* const values[] = {&hash.log2N, &hash.r, &hash.p};
    for (size_t i = 0; i < 3; ++i) {
        // The last value runs to the end of the text, so an extra item as in "ln=15,r=8,p=1,x=2"
        // stays part of p's number and fails there. The order ln, r, p is fixed too.
        const size_t comma = i < 2 ? text.find(',') : text.size();
        if (comma == std::string_view::npos) return false;
        const std::string_view part = text.substr(0, comma);
        if (part.substr(0, names[i].size()) != names[i] ||
            !ReadNumber(part.substr(names[i].size()), *values[i])) {
            return false;
        }
        // In the last round comma is already text.size(), and stepping one past it would be
        // undefined.
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    return true;
}

std::string CostError(const PasswordHash& hash) {
    if (hash.scheme == HashScheme::Pbkdf2Sha512) {
        if (hash.iterations < kMinIterations || hash.iterations > kMaxIterations) {
            return "pbkdf2-sha512 needs 10000 to 10000000 iterations";
        }
        return "";
    }
    const bool bounded = hash.log2N >= 10 && hash.log2N <= 24 && hash.r >= 1 && hash.r <= 32 &&
                         hash.p >= 1 && hash.p <= 16;
    // scrypt needs 128 r 2^ln bytes: ln=15, r=8 takes 32 MiB, ln=18 exactly 256 MiB, which passes,
    // and ln=19 is refused. The range test comes first, so the shift never sees a negative or
    // oversized ln.
    if (!bounded ||
        (uint64_t{128} * static_cast<uint64_t>(hash.r) << hash.log2N) > kMaxScryptMemory) {
        return "scrypt needs ln 10 to 24, r 1 to 32, p 1 to 16 and at most 256 MiB (128 r 2^ln)";
    }
    return "";
}

// Fills size bytes of out from password and the scheme, cost and salt in hash. It never reads
// hash.hash, so HashPassword can call it before there is one.
bool Derive(const PasswordHash& hash, std::string_view password, unsigned char* out, size_t size) {
    const bool pbkdf2 = hash.scheme == HashScheme::Pbkdf2Sha512;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, pbkdf2 ? "PBKDF2" : "SCRYPT", nullptr);
    EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once; freeing
    // null does nothing.
    EVP_KDF_free(kdf);
    if (context == nullptr) return false;
    // OSSL_PARAM keeps pointers, not copies, so each value needs a local that lives until
    // EVP_KDF_derive returns.
    std::string secret(password);
    std::string salt = hash.salt;
    char digest[] = "SHA512";
    uint64_t iterations = hash.iterations;
    uint64_t n = uint64_t{1} << hash.log2N;
    auto r = static_cast<uint32_t>(hash.r);
    auto p = static_cast<uint32_t>(hash.p);
    // OpenSSL refuses scrypt when its total need exceeds this limit. The spare 1 MiB leaves room
    // for the working blocks beside the main table when a hash sits right at 256 MiB.
    uint64_t memory = kMaxScryptMemory + (uint64_t{1} << 20);
    std::vector<OSSL_PARAM> params = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size())};
    if (pbkdf2) {
        params.push_back(OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations));
        params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
    } else {
        params.push_back(OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n));
        params.push_back(OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r));
        params.push_back(OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p));
        params.push_back(OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &memory));
    }
    params.push_back(OSSL_PARAM_construct_end());
    const bool ok = EVP_KDF_derive(context, out, size, params.data()) == 1;
    EVP_KDF_CTX_free(context);
    // Wipes this copy of the password on success and failure alike; a plain memset before the
    // string dies could be optimised away.
    OPENSSL_cleanse(secret.data(), secret.size());
    return ok;
}

PasswordHash DefaultCost(HashScheme scheme) {
    PasswordHash hash;
    hash.scheme = scheme;
    if (scheme == HashScheme::Pbkdf2Sha512) {
        hash.iterations = kDefaultIterations;
    } else {
        hash.log2N = kDefaultLog2N;
        hash.r = kDefaultR;
        hash.p = kDefaultP;
    }
    return hash;
}

}  // namespace

std::optional<HashScheme> ParseHashScheme(std::string_view name) {
    if (name == "pbkdf2-sha512") return HashScheme::Pbkdf2Sha512;
    if (name == "scrypt") return HashScheme::Scrypt;
    return std::nullopt;
}

std::optional<PasswordHash> ParsePasswordHash(std::string_view text, std::string& error) {
    const std::vector<std::string_view> fields = Fields(text);
    PasswordHash hash;
    // Each step runs only when the one before succeeded, so a wrong field count, an unknown
    // scheme, a bad cost and bad base64 all end in the one message below.
    bool read = fields.size() == 4;
    if (read && fields[0] == "pbkdf2-sha512") {
        hash.scheme = HashScheme::Pbkdf2Sha512;
        read = ReadNumber(fields[1], hash.iterations);
    } else if (read && fields[0] == "scrypt") {
        hash.scheme = HashScheme::Scrypt;
        read = ReadScryptCost(fields[1], hash);
    } else {
        read = false;
    }
    std::optional<std::string> salt = read ? FromBase64(fields[2]) : std::nullopt;
    std::optional<std::string> bytes = salt ? FromBase64(fields[3]) : std::nullopt;
    if (!bytes) {
        error =
            "is not \"$pbkdf2-sha512$ITERATIONS$SALT$HASH\" nor \"$scrypt$ln=N,r=R,p=P$SALT$HASH\" "
            "(base64; ptzd --hash-password makes one)";
        return std::nullopt;
    }
    hash.salt = std::move(*salt);
    hash.hash = std::move(*bytes);
    // The hash's length also sets how many bytes Matches derives, so its upper bound limits work
    // as well as size.
    if (hash.salt.size() < 8 || hash.hash.size() < 16 || hash.hash.size() > 128) {
        error = "needs a salt of 8 bytes or more and a hash of 16 to 128 bytes";
        return std::nullopt;
    }
    // An empty string means the cost is within bounds, so error is also cleared on success.
    error = CostError(hash);
    if (!error.empty()) return std::nullopt;
    return hash;
}

std::string FormatPasswordHash(const PasswordHash& hash) {
    std::string cost;
    if (hash.scheme == HashScheme::Pbkdf2Sha512) {
        cost = "pbkdf2-sha512$" + std::to_string(hash.iterations);
    } else {
        cost = "scrypt$ln=" + std::to_string(hash.log2N) + ",r=" + std::to_string(hash.r) +
               ",p=" + std::to_string(hash.p);
    }
    return "$" + cost + "$" + Base64(hash.salt) + "$" + Base64(hash.hash);
}

std::optional<PasswordHash> HashPassword(std::string_view password, HashScheme scheme) {
    PasswordHash hash = DefaultCost(scheme);
    hash.salt.assign(kSaltBytes, '\0');
    hash.hash.assign(kHashBytes, '\0');
    // The salt must be filled before Derive reads it; || keeps that order and skips the derivation
    // when no random bytes came.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(hash.salt.data()), kSaltBytes) != 1 ||
        !Derive(hash, password, reinterpret_cast<unsigned char*>(hash.hash.data()), kHashBytes)) {
        return std::nullopt;
    }
    return hash;
}

bool Matches(const PasswordHash& hash, std::string_view password) {
    // Derives as many bytes as are stored, so a 16-byte hash made elsewhere can be checked like a
    // 64-byte one. A failed derivation counts as a wrong password.
    std::string derived(hash.hash.size(), '\0');
    if (!Derive(hash, password, reinterpret_cast<unsigned char*>(derived.data()), derived.size())) {
        return false;
    }
    return CRYPTO_memcmp(derived.data(), hash.hash.data(), derived.size()) == 0;
}

void SpendOneDerivation(std::string_view password) {
    PasswordHash hash = DefaultCost(HashScheme::Pbkdf2Sha512);
    // A fixed salt will do, as the output is never read.
    hash.salt = "no such user";
    unsigned char thrownAway[kHashBytes];
    Derive(hash, password, thrownAway, sizeof thrownAway);
}

}  // namespace gateway
