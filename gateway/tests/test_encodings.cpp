/*
 * Checks the text encodings against fixed values: hex and digests, random tokens, Base64 and
 * percent escapes. The decoders return an optional, and malformed input must come back as nullopt
 * rather than as a partial result. An empty input is valid and decodes to an empty string.
 */
#include <gtest/gtest.h>

#include "gateway/Encodings.h"

namespace gateway {
namespace {

TEST(Encodings, HexAndDigestsGiveTheKnownValues) {
    // The length is given because the zero byte would otherwise end the string at once.
    EXPECT_EQ(Hex(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
    EXPECT_EQ(Hex(""), "");
    // Values worked out apart from this code (RFC 1321's and FIPS 180-2's).
    EXPECT_EQ(DigestHex("MD5", "abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(DigestHex("SHA-256", "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An algorithm name it does not take, wrong case included, gives an empty string.
    EXPECT_EQ(DigestHex("SHA-1", "abc"), "");
    EXPECT_EQ(DigestHex("md5", "abc"), "");
    // 32 random bytes make 64 hex digits.
    const std::string token = RandomHex(32);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(token, RandomHex(32));
}

TEST(Encodings, Base64OnlyWhenPadded) {
    std::string bytes;
    for (char i = 0; i < 16; ++i) bytes += i;
    EXPECT_EQ(Base64Encode(bytes), "AAECAwQFBgcICQoLDA0ODw==");
    EXPECT_EQ(Base64Decode("AAECAwQFBgcICQoLDA0ODw==", 24), bytes);
    // The limit counts encoded characters: 16 bytes take 24, so 20 refuses them.
    EXPECT_EQ(Base64Decode("AAECAwQFBgcICQoLDA0ODw==", 20), std::nullopt);
    const struct {
        const char* text = nullptr;
        std::optional<std::string> bytes;
    } cases[] = {
        {"YQ==", "a"},         {"YWI=", "ab"},         {"YWJj", "abc"},      {"", ""},
        {"YWI", std::nullopt}, {"Y!!=", std::nullopt}, {"YQ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text, 64), c.bytes) << c.text;
    EXPECT_EQ(Base64Encode("ops:operator-pass"), "b3BzOm9wZXJhdG9yLXBhc3M=");
}

// Signs and spaces after the percent sign are refused too, although common number parsers would
// accept them.
TEST(Encodings, PercentEscapesDecodeOrAreRefused) {
    const struct {
        const char* text = nullptr;
        std::optional<std::string> decoded;
    } cases[] = {
        {"gate", "gate"},
        {"back%20door", "back door"},
        {"%2F%2f", "//"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"%00", std::string(1, '\0')},
        {"100%", std::nullopt},
        {"%4", std::nullopt},
        {"%4g", std::nullopt},
        {"%%41", std::nullopt},
        {"%-1", std::nullopt},
        {"%+1", std::nullopt},
        {"% 1", std::nullopt},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace gateway
