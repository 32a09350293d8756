// Bytes written as text and read back (hex, base64, %-escapes) and digests in
// hex: for the Digest and Basic credentials ptzd checks and sends, its
// tokens and nonces, and the paths and addresses it is given.
#ifndef QUORVALE_GATEWAY_ENCODINGS_H
#define QUORVALE_GATEWAY_ENCODINGS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// Lower-case hex, two digits a byte.
std::string Hex(std::string_view bytes);
std::string Hex(const unsigned char* bytes, size_t size);
// Hex of count bytes from OpenSSL's generator; empty when it has none.
std::string RandomHex(size_t count);
// Hex of text's digest under "MD5" or "SHA-256" (HTTP Digest's names);
// empty for any other name.
std::string DigestHex(std::string_view algorithm, std::string_view text);

// With its padding.
std::string Base64Encode(std::string_view bytes);
// Padded base64 of at most longest characters; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text, size_t longest);

// Each %XX as its byte; nullopt for a bad or cut-off escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace gateway

#endif
