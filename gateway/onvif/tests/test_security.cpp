/*
 * Exercises the two ways a request proves its user, the UsernameToken in the SOAP header and HTTP
 * Digest, together with the user file and the record of accepted requests behind them. Most tests
 * build an Authenticator, give it a header through CheckToken or CheckDigest and read the Fault
 * that comes back, where an empty optional means accepted. Accepting a request changes the
 * Authenticator, so the order of the checks matters: a header that passes once must be refused the
 * second time. The instants are mostly passed in as arguments, which lets a test stand exactly on
 * the edge of a window.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "gateway/Encodings.h"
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
    // Bytes 0 to 15, with the zero byte first: code that took the nonce for a C string would
    // digest nothing of it.
    for (char i = 0; i < 16; ++i) nonce += i;
    EXPECT_EQ(PasswordDigest(nonce, "2026-12-22T04:30:00.000Z", "s3cret:pw"),
              "9Z//Hl1i61j2TZpjBmh0mLkx9V0=");
}

TEST(Security, DateTimes) {
    const auto base = ParseDateTime("2026-12-22T04:30:00Z");
    ASSERT_TRUE(base);
    // An instant on a whole second is written without a fraction.
    EXPECT_EQ(FormatDateTime(*base), "2026-12-22T04:30:00Z");
    // A time without a zone is read as UTC.
    EXPECT_EQ(ParseDateTime("2026-12-22T04:30:00"), base);
    // The offset is subtracted: 05:30 at +01:00 is 04:30 UTC.
    EXPECT_EQ(ParseDateTime("2026-12-22T05:30:00+01:00"), base);
    EXPECT_EQ(ParseDateTime("2026-12-22T04:30:00.250Z"), *base + std::chrono::milliseconds(250));
    // Refused are an empty text, a date alone, month 13, an unknown zone letter, a space in place
    // of the T, and an offset without its colon.
    for (const char* bad : {"", "2026-12-22", "2026-13-22T04:30:00Z", "2026-12-22T04:30:00Q",
                            "2026-12-22 04:30:00Z", "2026-12-22T04:30:00+0100"}) {
        EXPECT_FALSE(ParseDateTime(bad)) << bad;
    }
}

// One header and whether it should pass. The cases run in order against a single authenticator, so
// a result may depend on the cases before it.
struct TokenCase {
    const char* name;
    std::string header;
    bool accepted;
};

TEST(Security, TokensAreCheckedForUserDigestAgeAndReuse) {
    const system_clock::time_point now = system_clock::now();
    // Started an hour back, so that a Created a little behind now is not refused as signed before
    // the start.
    Authenticator authenticator(Users{{"admin", "pw"}, {"viewer", "other"}}, kDefaultReplayWindow,
                                now - std::chrono::hours(1));
    const std::string fresh = FormatDateTime(now);
    const std::string good = testing::SecurityHeader("admin", "pw", "nonce-1", fresh);
    // Everything a token needs, but with the password itself in place of a digest.
    const std::string text =
        "<Security xmlns=\"" + std::string(ns::kSecurity) +
        "\"><UsernameToken><Username>admin</Username><Password>pw</Password><Nonce>" +
        gateway::Base64Encode("n") + "</Nonce><Created xmlns=\"" + ns::kUtility + "\">" + fresh +
        "</Created></UsernameToken></Security>";
    // The first two cases use the same header, and the first must be accepted for the second to be
    // a replay. The viewer may use nonce-1 again, as nonces are remembered per user. Created is
    // written in whole seconds, which can take almost a second off an instant; the case from the
    // future is set one full second past the limit, so it still lies beyond it once written.
    const TokenCase cases[] = {
        {"good", good, true},
        {"replayed nonce", good, false},
        {"same nonce, other user", testing::SecurityHeader("viewer", "other", "nonce-1", fresh),
         true},
        {"no token", "", false},
        {"wrong password", testing::SecurityHeader("admin", "PW", "nonce-2", fresh), false},
        {"unknown user", testing::SecurityHeader("root", "pw", "nonce-3", fresh), false},
        {"stale",
         testing::SecurityHeader("admin", "pw", "nonce-4",
                                 FormatDateTime(now - kDefaultReplayWindow - seconds(1))),
         false},
        {"from the future",
         testing::SecurityHeader("admin", "pw", "nonce-5",
                                 FormatDateTime(now + kCreatedAhead + seconds(1))),
         false},
        {"a little behind",
         testing::SecurityHeader("admin", "pw", "nonce-6",
                                 FormatDateTime(now - kDefaultReplayWindow + seconds(2))),
         true},
        {"a little ahead",
         testing::SecurityHeader("admin", "pw", "nonce-8",
                                 FormatDateTime(now + kCreatedAhead - seconds(1))),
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
        // The envelope has to parse even where the token is bad, so that the refusal is known to
        // come from Check.
        ASSERT_NE(envelope, nullptr) << fault.reason;
        const std::optional<Fault> refused = authenticator.Check(envelope->header(), now);
        EXPECT_EQ(!refused, c.accepted);
        if (refused) {
            // Each refusal carries the same code and subcode, whether the user, the digest, the
            // time or the nonce was at fault.
            EXPECT_EQ(refused->code, "Sender");
            EXPECT_EQ(refused->subcodes, std::vector<std::string>{"ter:NotAuthorized"});
            // The fault must not send back the password element of the case that carries one in
            // plain text.
            EXPECT_EQ(FaultText(*refused).find(">pw<"), std::string::npos);
        }
    }
}

// A fault from parsing is returned in the same way as one from Check, so an empty result means
// both that the envelope parsed and that the token was accepted. An accepted token is remembered,
// and the same header given again is then a replay.
std::optional<Fault> CheckToken(Authenticator& authenticator, const std::string& header,
                                system_clock::time_point now) {
    Fault fault;
    const auto envelope = Envelope::Parse(
        testing::Envelope("<GetProfiles xmlns=\"" + std::string(ns::kMedia) + "\"/>", header),
        fault);
    if (!envelope) return fault;
    return authenticator.Check(envelope->header(), now);
}

// A captured request stays refused for as long as its Created is accepted,
// however many others of the same user pass in between: no count of them
// locks the user out, and nothing is forgotten early.
TEST(Security, NoReplayAndNoCapWhileCreatedIsAccepted) {
    // Whole seconds, as Created is written.
    const system_clock::time_point start = std::chrono::floor<seconds>(system_clock::now());
    // The start lies an hour back, which leaves the replay record and the age of Created as the
    // reasons a token can be refused here.
    Authenticator authenticator(Users{{"admin", "pw"}}, kDefaultReplayWindow,
                                start - std::chrono::hours(1));
    const std::string captured =
        testing::SecurityHeader("admin", "pw", "captured", FormatDateTime(start));
    // Signed ahead of our clock by almost all it may be: kept that much longer.
    const system_clock::time_point aheadAt = start + kCreatedAhead - seconds(1);
    const std::string ahead =
        testing::SecurityHeader("admin", "pw", "ahead", FormatDateTime(aheadAt));
    // Both must be accepted first; that is what makes their later refusals replays.
    ASSERT_FALSE(CheckToken(authenticator, captured, start));
    ASSERT_FALSE(CheckToken(authenticator, ahead, start));
    size_t refused = 0;
    // All of these arrive at one instant with nonces of their own, so none of them may expire to
    // make room. A record with a fixed size would either refuse some, counted in refused, or drop
    // the captured one, caught by the loop after this.
    for (size_t i = 0; i < 20000; ++i) {
        refused += CheckToken(authenticator,
                              testing::SecurityHeader("admin", "pw", "own-" + std::to_string(i),
                                                      FormatDateTime(start)),
                              start)
                       .has_value();
    }
    EXPECT_EQ(refused, 0U);
    // The second instant is the last at which this Created still passes the age check, so the
    // record must hold the nonce up to and including it. The reason is compared because a refusal
    // for age would look the same otherwise.
    for (const system_clock::time_point at : {start, start + kDefaultReplayWindow}) {
        const std::optional<Fault> replayed = CheckToken(authenticator, captured, at);
        ASSERT_TRUE(replayed);
        EXPECT_NE(replayed->reason.find("already used"), std::string::npos) << replayed->reason;
    }
    // One second later the age check refuses it by itself, and from here on the record may forget
    // the nonce.
    const std::optional<Fault> old =
        CheckToken(authenticator, captured, start + kDefaultReplayWindow + seconds(1));
    ASSERT_TRUE(old);
    EXPECT_NE(old->reason.find("outside the allowed window"), std::string::npos) << old->reason;
    // This token's window closes kCreatedAhead less one second after the captured one's. An entry
    // kept for a window counted from its arrival would be gone by now, so the time to keep it has
    // to be counted from Created.
    const std::optional<Fault> stillHeld =
        CheckToken(authenticator, ahead, aheadAt + kDefaultReplayWindow);
    ASSERT_TRUE(stillHeld);
    EXPECT_NE(stillHeld->reason.find("already used"), std::string::npos) << stillHeld->reason;
}

TEST(Security, SeenRequestsAreForgottenOnlyOnceExpired) {
    const system_clock::time_point start = system_clock::now();
    SeenRequests seen;
    for (int i = 0; i < 1000; ++i) {
        // Remember takes the key, the instant until which it is kept and the current time, and
        // returns true for a key it does not hold. The two groups are interleaved, so the early
        // ones do not lie together in order of arrival.
        ASSERT_TRUE(seen.Remember("early-" + std::to_string(i), start + seconds(10), start));
        ASSERT_TRUE(seen.Remember("late-" + std::to_string(i), start + seconds(20), start));
    }
    // At the very instant of its expiry an entry is still held. Refusing it adds nothing, so the
    // size stays at 2000.
    EXPECT_FALSE(seen.Remember("early-7", start + seconds(10), start + seconds(10)));
    EXPECT_EQ(seen.size(), 2000U);
    // The memory is what is still within its window, whatever came before.
    EXPECT_TRUE(seen.Remember("next", start + seconds(30), start + seconds(11)));
    // Eleven seconds in, the thousand early entries have run out; the thousand late ones and the
    // new one remain.
    EXPECT_EQ(seen.size(), 1001U);
    EXPECT_FALSE(seen.Remember("late-999", start + seconds(20), start + seconds(11)));
    // Once forgotten, the same key counts as new.
    EXPECT_TRUE(seen.Remember("early-7", start + seconds(40), start + seconds(11)));
}

// What was seen before a start is forgotten, so a restart refuses whatever
// was signed before it rather than let it through a second time.
TEST(Security, NothingSignedBeforeTheStartIsAccepted) {
    const system_clock::time_point second = std::chrono::floor<seconds>(system_clock::now());
    // The start falls 400 milliseconds into a second, so a Created written in whole seconds for
    // that same second reads as earlier than the start.
    const system_clock::time_point started = second + std::chrono::milliseconds(400);
    Authenticator authenticator(Users{{"admin", "pw"}}, kDefaultReplayWindow, started);
    const system_clock::time_point now = started + seconds(2);
    // One second before is the closest whole-second Created that must be refused; the start's own
    // second, checked at the end, must pass.
    for (const system_clock::time_point before : {second - seconds(30), second - seconds(1)}) {
        const std::optional<Fault> refused = CheckToken(
            authenticator, testing::SecurityHeader("admin", "pw", "before", FormatDateTime(before)),
            now);
        ASSERT_TRUE(refused);
        // The reason shows that the start rule refused it, not the replay record, which is still
        // empty here.
        EXPECT_NE(refused->reason.find("before the service started"), std::string::npos)
            << refused->reason;
    }
    // The start's own second passes: clients write Created in whole seconds.
    EXPECT_FALSE(CheckToken(authenticator,
                            testing::SecurityHeader("admin", "pw", "after", FormatDateTime(second)),
                            now));
}

// What a run accepted stays refused in the next, however soon it starts.
TEST(Security, WhatWasAcceptedStaysRefusedAcrossARestart) {
    char folder[] = "/tmp/ptzd-accepted-XXXXXX";
    // mkdtemp writes the name it chose over the X's, which is why folder is a writable array and
    // not a pointer to a literal.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    // The file does not exist yet; the first Open has to cope with that, though not with an absent
    // folder.
    const std::string path = std::string(folder) + "/state-onvif";
    const system_clock::time_point now = system_clock::now();
    // Signed in this second, with its fraction, as a client may write it.
    const std::string created = FormatDateTime(now).substr(0, 19) + ".900Z";
    // The first 19 characters of the time end with its seconds, and .900 is added to them, so
    // Created may lie up to 0.9 seconds after now. That is within what a client's clock may be
    // ahead.
    const std::string captured = testing::SecurityHeader("admin", "pw", "captured", created);
    std::string error;
    {
        // Stands for the first run: it and the record it owns are gone at the end of the block,
        // before the same path is opened again.
        Authenticator first(Users{{"admin", "pw"}}, kDefaultReplayWindow, now - seconds(5));
        std::unique_ptr<AcceptedUntil> accepted = AcceptedUntil::Open(path, error);
        ASSERT_TRUE(accepted) << error;
        // Handed over before the first check, since the record can only cover what is accepted
        // after it is in place. The authenticator owns it from here on.
        first.KeepAcrossRestarts(std::move(accepted));
        ASSERT_FALSE(CheckToken(first, captured, now));
    }
    // The new run starts at now and has seen no nonces. Created may be later than this start, so
    // the start time alone could let the captured request through; the instant kept in the file
    // has to refuse it.
    Authenticator second(Users{{"admin", "pw"}}, kDefaultReplayWindow, now);
    std::unique_ptr<AcceptedUntil> accepted = AcceptedUntil::Open(path, error);
    ASSERT_TRUE(accepted) << error;
    // The stored instant must reach at least the accepted Created, and may go past it by no more
    // than the rounding to a second, or it would refuse clients for longer than needed.
    EXPECT_GE(accepted->before(), *ParseDateTime(created));
    EXPECT_LE(accepted->before(), *ParseDateTime(created) + seconds(1));  // to the whole second
    second.KeepAcrossRestarts(std::move(accepted));
    const std::optional<Fault> replayed = CheckToken(second, captured, now);
    ASSERT_TRUE(replayed);
    EXPECT_NE(replayed->reason.find("before the service started"), std::string::npos)
        << replayed->reason;
    // Three seconds on, a newly signed request lies past the stored instant and is accepted, so a
    // restart does not shut the user out for long.
    EXPECT_FALSE(CheckToken(
        second, testing::SecurityHeader("admin", "pw", "later", FormatDateTime(now + seconds(3))),
        now + seconds(3)));
    // A file that is not ours counts as covering what may have come just now.
    {
        std::ofstream damaged(path, std::ios::trunc);
        damaged << "not a time";
    }
    // Content that cannot be read does not make Open fail. It yields an instant after the present,
    // so that requests accepted shortly before are refused, not taken for new.
    std::unique_ptr<AcceptedUntil> reread = AcceptedUntil::Open(path, error);
    ASSERT_TRUE(reread);
    EXPECT_GT(reread->before(), system_clock::now());
    // Without its folder the file cannot be kept at all; Open then returns nothing and names the
    // path in error.
    EXPECT_FALSE(AcceptedUntil::Open(std::string(folder) + "/missing/state-onvif", error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    // The file goes first, because rmdir removes only an empty folder.
    std::remove(path.c_str());
    ::rmdir(folder);
}

TEST(Security, OneSecurityHeaderWithOneToken) {
    const system_clock::time_point now = system_clock::now();
    Authenticator authenticator(Users{{"admin", "pw"}}, kDefaultReplayWindow,
                                now - std::chrono::hours(1));
    // Each token is complete by itself and has its own nonce, so the refusals below are for their
    // number alone.
    const std::string token = testing::SecurityHeader("admin", "pw", "first", FormatDateTime(now));
    const std::string other = testing::SecurityHeader("admin", "pw", "second", FormatDateTime(now));
    // The second token spliced into the first header.
    std::string twoTokens = token;
    // The rest of the other header from its token on; the line after cuts it off before the
    // closing Security tag and puts it inside the first header.
    const std::string second = other.substr(other.find("<UsernameToken>"));
    twoTokens.insert(twoTokens.find("</Security>"), second.substr(0, second.find("</Security>")));
    const std::pair<const char*, std::string> cases[] = {
        {"two Security headers", token + other},
        {"two UsernameTokens", twoTokens},
    };
    for (const auto& [name, header] : cases) {
        SCOPED_TRACE(name);
        Fault fault;
        const auto envelope = Envelope::Parse(
            testing::Envelope("<GetProfiles xmlns=\"" + std::string(ns::kMedia) + "\"/>", header),
            fault);
        ASSERT_NE(envelope, nullptr) << fault.reason;
        // Only the shape of the header is judged here: AtMostOneToken is given neither users nor a
        // time.
        const std::optional<Fault> refused = AtMostOneToken(envelope->header());
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->subcodes, std::vector<std::string>{"ter:NotAuthorized"});
        EXPECT_NE(refused->reason.find("more than one"), std::string::npos) << refused->reason;
    }
    Fault fault;
    const auto one = Envelope::Parse(
        testing::Envelope("<GetProfiles xmlns=\"" + std::string(ns::kMedia) + "\"/>", token),
        fault);
    ASSERT_NE(one, nullptr);
    EXPECT_FALSE(AtMostOneToken(one->header()));
}

TEST(Security, HttpDigestMatchesRfc7616) {
    // RFC 7616, section 3.9.1.
    DigestCredentials credentials;
    credentials.username = "Mufasa";
    credentials.realm = "http-auth@example.org";
    credentials.nonce = "7yrm/qqw4DNudWUWvD5ENyu/dve67BxUYrJOK3PxBu5i";
    credentials.uri = "/dir/index.html";
    credentials.qop = "auth";
    credentials.nc = "00000001";
    credentials.cnonce = "f2/zT7a97P5mCZAqUtFGxw3td/Y9RiamEgwkNzqdDMAA";
    credentials.algorithm = "MD5";
    EXPECT_EQ(DigestResponse(credentials, "Circle of Life", "GET"),
              "8ca523f5e9506fed4657c9700eebdbec");
    // Just the algorithm changes; the same credentials must give the other digest.
    credentials.algorithm = "SHA-256";
    EXPECT_EQ(DigestResponse(credentials, "Circle of Life", "GET"),
              "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
    // For an algorithm it does not compute, DigestResponse returns an empty string and does not
    // fall back to another.
    credentials.algorithm = "SHA-512-256";
    EXPECT_EQ(DigestResponse(credentials, "Circle of Life", "GET"), "");

    // The scheme is in lower case, a quoted value holds an escaped quote, the nonce has no quotes
    // and a space before its comma, and the comma inside uri must not split it.
    const std::optional<DigestCredentials> parsed = ParseDigest(
        "digest username=\"Mu\\\"fasa\", realm=\"r\",nonce=abc , uri=\"/a, b\", "
        "algorithm=SHA-256, qop=auth, nc=00000001, cnonce=\"x\", response=\"f\"");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->username, "Mu\"fasa");
    EXPECT_EQ(parsed->nonce, "abc");
    EXPECT_EQ(parsed->uri, "/a, b");
    EXPECT_EQ(parsed->algorithm, "SHA-256");
    // Refused are another scheme, a header with no parameters, a quote left open, a value without
    // a name, and two parameters with no comma between them.
    for (const char* bad : {"Basic YWRtaW46cHc=", "Digest ", "Digest username=\"open", "Digest =x",
                            "Digest a=b c=d"}) {
        EXPECT_FALSE(ParseDigest(bad)) << bad;
    }
}

TEST(Security, DigestNoncesAreOursAndExpire) {
    Authenticator authenticator(Users{{"admin", "pw"}});
    const system_clock::time_point now = system_clock::now();
    const std::vector<std::string> challenges = authenticator.Challenges(now, false);
    // One challenge for each algorithm.
    ASSERT_EQ(challenges.size(), 2U);
    for (const std::string& challenge : challenges) {
        SCOPED_TRACE(challenge);
        // A challenge has the same syntax as a client's answer, so ParseDigest fills in the realm,
        // nonce, algorithm and qop to be sent back.
        DigestCredentials c = *ParseDigest(challenge);
        c.username = "admin";
        c.uri = "/onvif/ptz_service";
        c.nc = "00000001";
        c.cnonce = c.algorithm;  // one nonce serves both
        // Writes the fields out as a client's header, unescaped, and passes back what CheckDigest
        // reports through stale.
        const auto check = [&](const DigestCredentials& given, system_clock::time_point at,
                               bool& stale) {
            const std::string header = "Digest username=\"" + given.username + "\", realm=\"" +
                                       given.realm + "\", nonce=\"" + given.nonce + "\", uri=\"" +
                                       given.uri + "\", algorithm=" + given.algorithm +
                                       ", qop=" + given.qop + ", nc=" + given.nc + ", cnonce=\"" +
                                       given.cnonce + "\", response=\"" + given.response + "\"";
            return authenticator.CheckDigest({"POST", "/onvif/ptz_service", header}, at, stale);
        };
        bool stale = false;
        // The response is right for the password, so at 301 seconds the age of the nonce is the
        // reason for the refusal. A true stale lets the client retry with a new nonce without
        // asking for the password again.
        DigestCredentials late = c;
        late.cnonce = "late";
        late.response = DigestResponse(late, "pw", "POST");
        const std::optional<Fault> expired = check(late, now + seconds(301), stale);
        ASSERT_TRUE(expired);
        EXPECT_EQ(expired->httpStatus, 401);
        EXPECT_TRUE(stale);
        // Computed after the other fields are set, because the response covers them.
        c.response = DigestResponse(c, "pw", "POST");
        EXPECT_FALSE(check(c, now, stale));
        // It was true from the check before, so CheckDigest has to clear it on acceptance.
        EXPECT_FALSE(stale);
        EXPECT_TRUE(check(c, now, stale));  // replayed
        DigestCredentials forged = c;
        // Changes the first character whichever it was, then signs again correctly: the refusal
        // must come from the nonce not being one of ours.
        forged.nonce[0] = forged.nonce[0] == '0' ? '1' : '0';
        forged.response = DigestResponse(forged, "pw", "POST");
        EXPECT_TRUE(check(forged, now, stale));
        DigestCredentials wrong = c;
        // A fresh count keeps this from being refused as a replay, which leaves the wrong password
        // as the reason.
        wrong.nc = "00000002";
        wrong.response = DigestResponse(wrong, "PW", "POST");
        EXPECT_TRUE(check(wrong, now, stale));
        DigestCredentials noQop = c;
        noQop.qop = "auth-int";
        noQop.response = DigestResponse(noQop, "pw", "POST");
        EXPECT_TRUE(check(noQop, now, stale));
    }
}

TEST(Security, AUserKeptOnlyAsAHashIsRefusedByBothDigestsWithThatSaid) {
    Authenticator authenticator(Users{{"hal", ""}});
    const system_clock::time_point now = system_clock::now();
    // Signed with the very entry the user table holds for hal, so comparing digests would find a
    // match. The refusal has to come from a check of its own, and its reason tells the operator
    // why this user cannot sign in this way.
    const std::optional<Fault> token = CheckToken(
        authenticator, testing::SecurityHeader("hal", "", "nonce-1", FormatDateTime(now)), now);
    ASSERT_TRUE(token);
    EXPECT_NE(token->reason.find("kept only as a hash"), std::string::npos) << token->reason;

    // Either challenge would do, as the refusal does not depend on the algorithm.
    DigestCredentials c = *ParseDigest(authenticator.Challenges(now, false).front());
    c.username = "hal";
    c.uri = "/onvif/ptz_service";
    c.nc = "00000001";
    c.cnonce = "cnonce";
    c.response = DigestResponse(c, "", "POST");
    const std::string digest = "Digest username=\"hal\", realm=\"" + c.realm + "\", nonce=\"" +
                               c.nonce + "\", uri=\"" + c.uri + "\", algorithm=" + c.algorithm +
                               ", qop=" + c.qop + ", nc=" + c.nc + ", cnonce=\"" + c.cnonce +
                               "\", response=\"" + c.response + "\"";
    bool stale = false;
    const std::optional<Fault> http =
        authenticator.CheckDigest({"POST", "/onvif/ptz_service", digest}, now, stale);
    ASSERT_TRUE(http);
    // Over HTTP the same refusal goes out as a 401.
    EXPECT_EQ(http->httpStatus, 401);
    EXPECT_NE(http->reason.find("kept only as a hash"), std::string::npos) << http->reason;
}

TEST(Security, UserFileMustBeTheOwnersAlone) {
    char folder[] = "/tmp/onvif-users-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/users";
    // The sample holds a comment, a password with a colon in it, a blank line and a line ending in
    // CR LF. The unnamed stream is closed at the end of the statement, so the content is on disk
    // before it is loaded.
    std::ofstream(path) << "# who may steer\nadmin:pa:ss\n\nviewer:v\r\n";
    std::string error;
    // Read permission for the group alone is enough to have the file refused.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    EXPECT_FALSE(LoadUsers(path, error));
    EXPECT_NE(error.find("readable by others"), std::string::npos) << error;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::optional<Users> users = LoadUsers(path, error);
    ASSERT_TRUE(users) << error;
    // The line is split at its first colon; later ones belong to the password.
    EXPECT_EQ(users->at("admin"), "pa:ss");
    // The carriage return is not part of the password.
    EXPECT_EQ(users->at("viewer"), "v");
    EXPECT_FALSE(LoadUsers(std::string(folder) + "/missing", error));
    // A line without a colon, an empty name, an empty password and a text that names no user at
    // all each fail the whole parse.
    for (const char* bad : {"admin\n", ":pw\n", "admin:\n", "# nobody\n"}) {
        EXPECT_FALSE(ParseUsers(bad, error)) << bad;
    }
    std::remove(path.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace onvif
