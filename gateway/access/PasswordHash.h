// Passwords kept as salted, slow hashes (PBKDF2-SHA512 or scrypt, through
// libcrypto) in self-describing strings, the form other tools write too:
//   $pbkdf2-sha512$ITERATIONS$SALT$HASH
//   $scrypt$ln=LOG2N,r=R,p=P$SALT$HASH
// with SALT and HASH in base64 without padding.
#ifndef QUORVALE_GATEWAY_PASSWORD_HASH_H
#define QUORVALE_GATEWAY_PASSWORD_HASH_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

enum class HashScheme { Pbkdf2Sha512, Scrypt };

// "pbkdf2-sha512" or "scrypt".
std::optional<HashScheme> ParseHashScheme(std::string_view name);

struct PasswordHash {
    HashScheme scheme = HashScheme::Pbkdf2Sha512;
    uint64_t iterations = 0;  // PBKDF2
    int log2N = 0;            // scrypt: N = 2^log2N
    int r = 0;
    int p = 0;
    std::string salt;  // bytes
    std::string hash;  // bytes
};

// Null, with error naming what is wrong, for a string of neither form or
// with a cost out of bounds (too cheap to protect, or dear enough that each
// sign-in would be a denial of service).
std::optional<PasswordHash> ParsePasswordHash(std::string_view text, std::string& error);
std::string FormatPasswordHash(const PasswordHash& hash);

// A new hash of password at the scheme's default cost and a random salt;
// null when libcrypto fails.
std::optional<PasswordHash> HashPassword(std::string_view password, HashScheme scheme);

// Whether password is the one hashed, compared in constant time.
bool Matches(const PasswordHash& hash, std::string_view password);

// One derivation at the default cost, thrown away: what checking a wrong
// password against a hash costs, for answers that must take as long.
void SpendOneDerivation(std::string_view password);

}  // namespace gateway

#endif
