#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "gateway/onvif/Security.h"
#include "gateway/onvif/Soap.h"
#include "gateway/onvif/tests/OnvifRequests.h"

namespace onvif {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(Security, DigestMatchesTheUsernameTokenProfile) {
    // Base64(SHA-1(nonce + created + password)), worked out apart from this code.
    std::string nonce;
    for (char i = 0; i < 16; ++i) nonce += i;
    EXPECT_EQ(PasswordDigest(nonce, "2026-12-22T04:30:00.000Z", "s3cret:pw"),
              "9Z//Hl1i61j2TZpjBmh0mLkx9V0=");
    EXPECT_EQ(Base64Encode(nonce), "AAECAwQFBgcICQoLDA0ODw==");
    EXPECT_EQ(Base64Decode("AAECAwQFBgcICQoLDA0ODw=="), nonce);
    EXPECT_EQ(Base64Decode("YQ=="), "a");
    EXPECT_EQ(Base64Decode("YWI="), "ab");
    EXPECT_FALSE(Base64Decode("YWI"));
    EXPECT_FALSE(Base64Decode("Y!!="));
}

TEST(Security, DateTimes) {
    const auto base = ParseDateTime("2026-12-22T04:30:00Z");
    ASSERT_TRUE(base);
    EXPECT_EQ(FormatDateTime(*base), "2026-12-22T04:30:00Z");
    EXPECT_EQ(ParseDateTime("2026-12-22T04:30:00"), base);
    EXPECT_EQ(ParseDateTime("2026-12-22T05:30:00+01:00"), base);
    EXPECT_EQ(ParseDateTime("2026-12-22T04:30:00.250Z"), *base + std::chrono::milliseconds(250));
    for (const char* bad : {"", "2026-12-22", "2026-13-22T04:30:00Z", "2026-12-22T04:30:00Q",
                            "2026-12-22 04:30:00Z", "2026-12-22T04:30:00+0100"}) {
        EXPECT_FALSE(ParseDateTime(bad)) << bad;
    }
}

struct TokenCase {
    const char* name;
    std::string header;
    bool accepted;
};

TEST(Security, TokensAreCheckedForUserDigestAgeAndReuse) {
    Authenticator authenticator(Users{{"admin", "pw"}, {"viewer", "other"}});
    const system_clock::time_point now = system_clock::now();
    const std::string fresh = FormatDateTime(now);
    const std::string good = testing::SecurityHeader("admin", "pw", "nonce-1", fresh);
    const std::string text =
        "<Security xmlns=\"" + std::string(ns::kSecurity) +
        "\"><UsernameToken><Username>admin</Username><Password>pw</Password><Nonce>" +
        Base64Encode("n") + "</Nonce><Created xmlns=\"" + ns::kUtility + "\">" + fresh +
        "</Created></UsernameToken></Security>";
    const TokenCase cases[] = {
        {"good", good, true},
        {"replayed nonce", good, false},
        {"same nonce, other user", testing::SecurityHeader("viewer", "other", "nonce-1", fresh),
         true},
        {"no token", "", false},
        {"wrong password", testing::SecurityHeader("admin", "PW", "nonce-2", fresh), false},
        {"unknown user", testing::SecurityHeader("root", "pw", "nonce-3", fresh), false},
        {"stale",
         testing::SecurityHeader("admin", "pw", "nonce-4", FormatDateTime(now - seconds(301))),
         false},
        {"from the future",
         testing::SecurityHeader("admin", "pw", "nonce-5", FormatDateTime(now + seconds(301))),
         false},
        {"a little skew",
         testing::SecurityHeader("admin", "pw", "nonce-6", FormatDateTime(now - seconds(200))),
         true},
        {"password as text", text, false},
        {"no nonce", testing::SecurityHeader("admin", "pw", "", fresh), false},
        {"bad created", testing::SecurityHeader("admin", "pw", "nonce-7", "yesterday"), false},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fault fault;
        const auto envelope = Envelope::Parse(
            testing::Envelope("<GetProfiles xmlns=\"" + std::string(ns::kMedia) + "\"/>", c.header),
            fault);
        ASSERT_NE(envelope, nullptr) << fault.reason;
        const std::optional<Fault> refused = authenticator.Check(envelope->header(), now);
        EXPECT_EQ(!refused, c.accepted);
        if (refused) {
            EXPECT_EQ(refused->code, "Sender");
            EXPECT_EQ(refused->subcodes, std::vector<std::string>{"ter:NotAuthorized"});
            EXPECT_EQ(FaultText(*refused).find(">pw<"), std::string::npos);
        }
    }
}

TEST(Security, UserFileMustBeTheOwnersAlone) {
    char folder[] = "/tmp/onvif-users-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/users";
    std::ofstream(path) << "# who may steer\nadmin:pa:ss\n\nviewer:v\r\n";
    std::string error;
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    EXPECT_FALSE(LoadUsers(path, error));
    EXPECT_NE(error.find("readable by others"), std::string::npos) << error;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::optional<Users> users = LoadUsers(path, error);
    ASSERT_TRUE(users) << error;
    EXPECT_EQ(users->at("admin"), "pa:ss");
    EXPECT_EQ(users->at("viewer"), "v");
    EXPECT_FALSE(LoadUsers(std::string(folder) + "/missing", error));
    for (const char* bad : {"admin\n", ":pw\n", "admin:\n", "# nobody\n"}) {
        EXPECT_FALSE(ParseUsers(bad, error)) << bad;
    }
    std::remove(path.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace onvif
