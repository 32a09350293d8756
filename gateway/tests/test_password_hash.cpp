// Passwords kept as hashes: the two schemes against published vectors, the
// strings read back as written, bad ones refused, and users that have one.
#include <gtest/gtest.h>

#include "gateway/access/PasswordHash.h"
#include "gateway/access/Users.h"

namespace {

// Checks password hashing from the derivation up to signing in. Known vectors are set field by
// field and given to Matches, so the derivation is tested apart from the parser; new hashes then
// go through FormatPasswordHash and ParsePasswordHash before they are matched. The last test puts
// such a string in a users text and asks UserDirectory to verify it. Bytes serves the vectors: it
// reads two hex digits at a time, "86" giving one byte, and drops an odd digit left at the end.
std::string Bytes(const char* hex) {
    std::string bytes;
    for (const char* at = hex; at[0] != '\0' && at[1] != '\0'; at += 2) {
        bytes += static_cast<char>(std::stoi(std::string(at, 2), nullptr, 16));
    }
    return bytes;
}

TEST(PasswordHash, DerivesAsThePublishedVectors) {
    gateway::PasswordHash pbkdf2;  // PBKDF2-HMAC-SHA512, "password", "salt", 1 iteration
    // ParsePasswordHash would refuse so low a count, as its lower bound is 10000; filling the
    // struct directly gets past that bound.
    pbkdf2.iterations = 1;
    pbkdf2.salt = "salt";
    pbkdf2.hash = Bytes(
        "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bf"
        "e943c08f050235d7d68b1da55e63f73b60a57fce");
    EXPECT_TRUE(gateway::Matches(pbkdf2, "password"));
    EXPECT_FALSE(gateway::Matches(pbkdf2, "passwore"));

    gateway::PasswordHash scrypt;  // RFC 7914: "password", "NaCl", N = 1024, r = 8, p = 16
    scrypt.scheme = gateway::HashScheme::Scrypt;
    // The cost is kept as a power of two: 10 gives N = 1024, which with r = 8 takes 128 * 1024 * 8
    // bytes, 1 MiB.
    scrypt.log2N = 10;
    scrypt.r = 8;
    scrypt.p = 16;
    scrypt.salt = "NaCl";
    scrypt.hash = Bytes(
        "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff10927"
        "9d9830dac727afb94a83ee6d8360cbdfa2cc0640");
    EXPECT_TRUE(gateway::Matches(scrypt, "password"));
    EXPECT_FALSE(gateway::Matches(scrypt, "Password"));
}

TEST(PasswordHash, ANewHashReadsBackAndMatchesOnlyItsPassword) {
    for (const gateway::HashScheme scheme :
         {gateway::HashScheme::Pbkdf2Sha512, gateway::HashScheme::Scrypt}) {
        const auto made = gateway::HashPassword("a-long-password", scheme);
        ASSERT_TRUE(made);
        const std::string text = gateway::FormatPasswordHash(*made);
        // rfind from position 0 can match at the start only, so this is a prefix test. It pins the
        // default costs, and a change to them must change these strings too.
        EXPECT_EQ(text.rfind(scheme == gateway::HashScheme::Scrypt ? "$scrypt$ln=15,r=8,p=1$"
                                                                   : "$pbkdf2-sha512$210000$",
                             0),
                  0u)
            << text;
        std::string error;
        const auto read = gateway::ParsePasswordHash(text, error);
        ASSERT_TRUE(read) << text << ": " << error;
        EXPECT_EQ(gateway::FormatPasswordHash(*read), text);
        EXPECT_TRUE(gateway::Matches(*read, "a-long-password"));
        // The password less its last letter must fail, which a comparison of only the shorter
        // length would let through.
        EXPECT_FALSE(gateway::Matches(*read, "a-long-passwor"));
        EXPECT_NE(text,
                  gateway::FormatPasswordHash(*gateway::HashPassword("a-long-password", scheme)))
            << "each has its own salt";
    }
}

TEST(PasswordHash, RefusesStringsOfNeitherFormAndCostsOutOfBounds) {
    const std::string salt = "c2FsdHNhbHRzYWx0";                        // 12 bytes
    // Written without padding: 38 characters are nine groups of four, 27 bytes, and two characters
    // for the last byte.
    const std::string hash = "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaA";  // 28 bytes
    // Each row spoils one part of a string that would otherwise parse. "c2FsdA" decodes to 4
    // bytes, below the 8 a salt needs. With r = 8, ln=20 would take 1 GiB; ln=9 is too low, and
    // the same message covers both ends.
    const std::pair<std::string, const char*> cases[] = {
        {"", "is not"},
        {"pbkdf2-sha512$210000$" + salt + "$" + hash, "is not"},
        {"$pbkdf2-sha256$210000$" + salt + "$" + hash, "is not"},
        {"$pbkdf2-sha512$lots$" + salt + "$" + hash, "is not"},
        {"$pbkdf2-sha512$210000$" + salt + "$" + hash + "$", "is not"},
        {"$pbkdf2-sha512$210000$not base64$" + hash, "is not"},
        {"$pbkdf2-sha512$999$" + salt + "$" + hash, "10000 to 10000000"},
        {"$pbkdf2-sha512$210000$c2FsdA$" + hash, "salt of 8 bytes"},
        {"$scrypt$ln=15,r=8$" + salt + "$" + hash, "is not"},
        {"$scrypt$ln=9,r=8,p=1$" + salt + "$" + hash, "at most 256 MiB"},
        {"$scrypt$ln=20,r=8,p=1$" + salt + "$" + hash, "at most 256 MiB"},
    };
    for (const auto& [text, words] : cases) {
        std::string error;
        EXPECT_FALSE(gateway::ParsePasswordHash(text, error)) << text;
        EXPECT_NE(error.find(words), std::string::npos) << text << ": " << error;
    }
    std::string error;
    EXPECT_TRUE(gateway::ParsePasswordHash("$pbkdf2-sha512$210000$" + salt + "$" + hash, error))
        << error;
    // ln=17 takes 128 MiB, within the bound that ln=20 breaks.
    EXPECT_TRUE(gateway::ParsePasswordHash("$scrypt$ln=17,r=8,p=1$" + salt + "=$" + hash, error))
        << "padding allowed: " << error;
}

TEST(PasswordHash, AUserWithAHashSignsInWithThePasswordAndHasNoneInTheClear) {
    const std::string hash = gateway::FormatPasswordHash(
        *gateway::HashPassword("hashed-pass", gateway::HashScheme::Pbkdf2Sha512));
    gateway::UserDirectory users;
    std::string error;
    // The hash needs no escaping inside the quotes, since its form holds only letters, digits and
    // signs such as $ and +, never a quote or backslash.
    ASSERT_TRUE(gateway::ParseUsers("[[user]]\nname = \"hal\"\npassword_hash = \"" + hash +
                                        "\"\nrole = \"operator\"\n"
                                        "[[user]]\nname = \"cleo\"\npassword = \"clear-pass\"\n"
                                        "role = \"viewer\"\n",
                                    "users.toml", users, error))
        << error;
    ASSERT_NE(users.Find("hal"), nullptr);
    EXPECT_EQ(users.Find("hal")->password, "");
    // Verify returns the directory's own entry, the same pointer as Find, and null for a wrong
    // password or an unknown name.
    EXPECT_EQ(users.Verify("hal", "hashed-pass"), users.Find("hal"));
    EXPECT_EQ(users.Verify("hal", "hashed-pas"), nullptr);
    EXPECT_EQ(users.Verify("hal", hash), nullptr) << "the hash is no password";
    EXPECT_EQ(users.Verify("cleo", "clear-pass"), users.Find("cleo"));
    EXPECT_EQ(users.Verify("nobody", "hashed-pass"), nullptr);
}

}  // namespace
