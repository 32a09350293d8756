/*
 * Converts bytes to hex and base64, and reads base64 and %-escapes back, with OpenSSL supplying
 * the digests, the random bytes and the base64. Bad input yields an empty string or nullopt rather
 * than an exception, so callers must test the result.
 */
#include "gateway/Encodings.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

namespace gateway {

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed: a byte such as 0xAF would shift to a negative index. As unsigned it
        // gives 'a' and 'f'.
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::string Hex(const unsigned char* bytes, size_t size) {
    return Hex({reinterpret_cast<const char*>(bytes), size});
}

std::string RandomHex(size_t count) {
    std::vector<unsigned char> drawn(count);
    if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) return {};
    return Hex(drawn.data(), drawn.size());
}

std::string DigestHex(std::string_view algorithm, std::string_view text) {
    const EVP_MD* md = algorithm == "MD5"       ? EVP_md5()
                       : algorithm == "SHA-256" ? EVP_sha256()
                                                : nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // An unknown name leaves md null and returns empty text before EVP_Digest is reached.
    if (md == nullptr || EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr) != 1)
        return {};
    return Hex(digest, size);
}

std::string Base64Encode(std::string_view bytes) {
    // Four characters for each three bytes begun: 5 bytes give 4 * (7 / 3) = 8, plus one for the
    // NUL, which the resize below cuts off.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP writes a NUL after
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(written));
    return text;
}

std::optional<std::string> Base64Decode(std::string_view text, size_t longest) {
    if (text.size() % 4 != 0 || text.size() > longest) return std::nullopt;
    std::string bytes(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    // "TWE=" decodes to 3 bytes with one '=', so 2 remain: "Ma".
    bytes.resize(static_cast<size_t>(written) - padding);
    return bytes;
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two more characters must follow the '%': "%41" passes, "%4" does not.
        if (i + 2 >= text.size()) return std::nullopt;
        const char* digits = text.data() + i + 1;
        unsigned byte = 0;
        const auto [end, error] = std::from_chars(digits, digits + 2, byte, 16);
        // from_chars stops at the first non-hex character, so for "%4G" it reads one digit without
        // error and only end shows the escape is bad.
        if (error != std::errc() || end != digits + 2) return std::nullopt;
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

}  // namespace gateway
