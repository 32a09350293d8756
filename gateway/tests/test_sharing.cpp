// Sharing a camera without a daemon: the users file, signing in and its
// slow-down, one controller per camera, and the audit trail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "gateway/access/AuditLog.h"
#include "gateway/access/Auth.h"
#include "gateway/access/CameraAccess.h"
#include "gateway/access/ControlArbiter.h"
#include "gateway/access/Users.h"
#include "gateway/site/Config.h"

namespace {

using namespace std::chrono_literals;
using gateway::Role;

// Follows a caller from the users text to a camera. ParseUsers fills a UserDirectory, Auth takes
// it over and turns credentials into a Caller with role and priority, and CameraAccess holds that
// role against a Command and asks the ControlArbiter whether another user has the camera. AuditLog
// is tested by itself, on a database in the temporary directory. Auth and ControlArbiter are
// handed the time as an argument, so most tests step through hours without sleeping; the moving
// camera test alone waits for real time to pass.
const char* const kUsers = R"(
[[user]]
name = "vera"
password = "viewer-pass"
role = "viewer"

[[user]]
name = "otto"
password = "operator-pass"
role = "operator"
priority = 5
)";

TEST(Users, ReadsEachUserWithRoleAndPriority) {
    gateway::UserDirectory users;
    std::string error;
    ASSERT_TRUE(gateway::ParseUsers(kUsers, "users.toml", users, error)) << error;
    const gateway::User* otto = users.Find("otto");
    ASSERT_NE(otto, nullptr);
    EXPECT_EQ(otto->role, Role::Operator);
    EXPECT_EQ(otto->priority, 5);
    // vera's entry has no priority line, so this is the default.
    EXPECT_EQ(users.Find("vera")->priority, 0);
    EXPECT_EQ(users.Verify("otto", "operator-pass"), otto);
    EXPECT_EQ(users.Verify("otto", "operator-pas"), nullptr);
    EXPECT_EQ(users.Verify("nobody", "operator-pass"), nullptr);
}

TEST(Users, RefusesAFileWithAProblemAndSaysWhich) {
    const std::pair<const char*, const char*> cases[] = {
        {"[[user]]\nname = \"a\"\npassword = \"long-enough\"\nrole = \"boss\"\n", "role must be"},
        {"[[user]]\nname = \"a\"\npassword = \"short\"\nrole = \"admin\"\n", "8 characters"},
        {"[[user]]\npassword = \"long-enough\"\nrole = \"admin\"\n", "needs a name"},
        {"[[user]]\nname = \"a\"\npassword = \"long-enough\"\nrole = \"admin\"\npriorty = 1\n",
         "line 5: unknown key \"priorty\""},
        {"[[user]]\nname = \"a\"\npassword = \"long-enough\"\nrole = \"admin\"\npriority = 1.5\n",
         "priority must be"},
        {"[[user]]\nname = \"a\"\npassword = \"long-enough\"\nrole = \"admin\"\n"
         "[[user]]\nname = \"a\"\npassword = \"long-enough\"\nrole = \"viewer\"\n",
         "named twice"},
        {"[[user]]\nname = \"a\"\npassword = \"long-enough\"\npassword_hash = \"x\"\n"
         "role = \"admin\"\n",
         "a password or a password_hash (one)"},
        {"[[user]]\nname = \"a\"\nrole = \"admin\"\n", "a password or a password_hash"},
        {"[[user]]\nname = \"a\"\npassword_hash = \"$md5$x\"\nrole = \"admin\"\n",
         "password_hash is not"},
        {"", "no [[user]]"},
    };
    for (const auto& [text, words] : cases) {
        gateway::UserDirectory users;
        std::string error;
        EXPECT_FALSE(gateway::ParseUsers(text, "users.toml", users, error)) << text;
        EXPECT_NE(error.find(words), std::string::npos) << text << "\n" << error;
    }
}

TEST(Users, FilesMustBeTheOwnersAloneAndTheFormerOnvifFileJoinsAsAdmins) {
    // The process id in the name keeps test runs at the same time out of each other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("users-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string users = (dir / "users.toml").string();
    const std::string lines = (dir / "onvif-users").string();
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // permissions change and loading starts.
    std::ofstream(users) << kUsers;
    std::ofstream(lines) << "# the former file\nvms:vms-pass\notto:another\n";
    gateway::UserDirectory directory;
    std::string error;
    // permissions replaces the whole mode by default, so this leaves 0440; the group's read bit
    // alone is what gets the file refused.
    std::filesystem::permissions(
        users, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    EXPECT_FALSE(gateway::LoadUsers(users, directory, error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    std::filesystem::permissions(users, std::filesystem::perms::owner_read);
    std::filesystem::permissions(lines, std::filesystem::perms::owner_read);
    ASSERT_TRUE(gateway::LoadUsers(users, directory, error)) << error;
    // Adds to the directory LoadUsers has filled, so the order matters: otto is in both files, and
    // the entry loaded first keeps its password and role.
    ASSERT_TRUE(gateway::LoadNamePasswordLines(lines, directory, error)) << error;
    EXPECT_EQ(directory.Find("vms")->role, Role::Admin);
    EXPECT_EQ(directory.Verify("otto", "operator-pass")->role, Role::Operator);
    std::filesystem::remove_all(dir);
}

// Gives an Auth with vera, otto and the single token, so that all three kinds of credential can be
// tried. The directory is moved in, and Auth owns it from then on.
gateway::Auth TwoUsers() {
    gateway::UserDirectory users;
    std::string error;
    gateway::ParseUsers(kUsers, "users.toml", users, error);
    return gateway::Auth(std::move(users), "a-single-token-of-length");
}

TEST(Auth, BasicTokensAndTheSingleToken) {
    gateway::Auth auth = TwoUsers();
    const auto now = gateway::SteadyClock::now();
    // "otto:operator-pass" and "otto:wrong"
    auto basic = auth.Authenticate("Basic b3R0bzpvcGVyYXRvci1wYXNz", "", "10.0.0.1", now);
    ASSERT_EQ(basic.verdict, gateway::Auth::Verdict::Ok);
    EXPECT_EQ(basic.caller.user, "otto");
    EXPECT_EQ(basic.caller.priority, 5);
    // A credential that fails is Wrong, while giving none at all is Missing; callers can tell the
    // two apart.
    EXPECT_EQ(auth.Authenticate("Basic b3R0bzp3cm9uZw==", "", "10.0.0.1", now).verdict,
              gateway::Auth::Verdict::Wrong);
    EXPECT_EQ(auth.Authenticate("", "", "10.0.0.1", now).verdict, gateway::Auth::Verdict::Missing);
    // The single token belongs to no entry in the users file, so its caller gets a fixed name and
    // the Admin role.
    const auto single = auth.Authenticate("Bearer a-single-token-of-length", "", "10.0.0.1", now);
    EXPECT_EQ(single.caller.user, gateway::kTokenUser);
    EXPECT_EQ(single.caller.role, Role::Admin);

    gateway::Auth::Session session;
    const auto signedIn =
        auth.SignIn("vera", "viewer-pass", gateway::Interface::Panel, "10.0.0.2", now, session);
    ASSERT_EQ(signedIn.verdict, gateway::Auth::Verdict::Ok);
    EXPECT_EQ(session.token.size(), 64u);
    const auto byToken = auth.Authenticate("Bearer " + session.token, "", "10.0.0.2", now);
    EXPECT_EQ(byToken.caller.user, "vera");
    // The interface named at sign-in is kept with the session and comes back with each caller the
    // token stands for.
    EXPECT_EQ(byToken.caller.interface, gateway::Interface::Panel);
    // The second argument carries a session token on its own, without "Bearer ", for requests that
    // have no authorization header.
    EXPECT_EQ(auth.Authenticate("", session.token, "10.0.0.2", now).caller.user, "vera");
    EXPECT_TRUE(auth.SignOut("Bearer " + session.token));
    EXPECT_EQ(auth.Authenticate("Bearer " + session.token, "", "10.0.0.2", now).verdict,
              gateway::Auth::Verdict::Wrong);
    // Signing in again overwrites session with a new token, as the former one was signed out
    // above.
    auth.SignIn("vera", "viewer-pass", gateway::Interface::Api, "10.0.0.2", now, session);
    EXPECT_EQ(auth.Authenticate("Bearer " + session.token, "", "10.0.0.2",
                                now + gateway::kSessionLifetime + 1s)
                  .verdict,
              gateway::Auth::Verdict::Wrong);
}

// Shortens sign-ins where only the verdict and the delay matter; the session is dropped, so its
// token can't be used afterwards.
gateway::Auth::Outcome SignIn(gateway::Auth& auth, const std::string& name,
                              const std::string& password, const std::string& address,
                              gateway::SteadyClock::time_point now) {
    gateway::Auth::Session session;
    return auth.SignIn(name, password, gateway::Interface::Api, address, now, session);
}

TEST(Auth, GuessesAreHeldBackPerNameAndPerAddressButNotAnotherUsersRightPassword) {
    gateway::Auth auth = TwoUsers();
    // One moment serves all the attempts, so no failure grows old between them and the counts
    // depend on the calls alone.
    const auto now = gateway::SteadyClock::now();
    // One name guessed from many addresses: held back by its name, right or
    // wrong, from any address.
    for (int i = 0; i < gateway::kFailuresBeforeDelay - 1; ++i) {
        // Each guess has an address of its own, so only the count for the name grows. The loop
        // stops one failure short of the limit, and the next guess is the first to wait.
        EXPECT_EQ(SignIn(auth, "otto", "guess", "10.0.1." + std::to_string(i), now).delay, 0ms);
    }
    const auto fifth = SignIn(auth, "otto", "guess", "10.0.1.99", now);
    EXPECT_GT(fifth.delay, 0ms);
    // A fresh address with the right password still waits, because the count for the name applies
    // before the answer is known. Were it let through at once, the wait would tell a guesser which
    // password was right.
    const auto right = SignIn(auth, "otto", "operator-pass", "10.0.2.1", now);
    EXPECT_EQ(right.verdict, gateway::Auth::Verdict::Ok);
    EXPECT_EQ(right.delay, fifth.delay) << "the wait must not tell right from wrong";

    // One address guessing names: its failures are held back, another
    // user's right password from it is not.
    for (int i = 0; i < gateway::kFailuresBeforeDelay; ++i) {
        // Each name fails once, so no name comes near its limit; the address alone reaches it.
        SignIn(auth, "name" + std::to_string(i), "guess", "10.0.0.9", now);
    }
    EXPECT_GT(SignIn(auth, "vera", "wrong-pass", "10.0.0.9", now).delay, 0ms);
    gateway::Auth::Session session;
    // Keeps the session, unlike the helper, as its token is used below from the same address.
    const auto vera =
        auth.SignIn("vera", "viewer-pass", gateway::Interface::Api, "10.0.0.9", now, session);
    EXPECT_EQ(vera.verdict, gateway::Auth::Verdict::Ok);
    EXPECT_EQ(vera.delay, 0ms);
    // A bad bearer token counts for its address; a good one is never held back.
    EXPECT_GT(auth.Authenticate("Bearer 00", "", "10.0.0.9", now).delay, 0ms);
    EXPECT_EQ(auth.Authenticate("Bearer " + session.token, "", "10.0.0.9", now).delay, 0ms);
    // Old failures are forgotten.
    EXPECT_EQ(SignIn(auth, "otto", "guess", "10.0.0.9", now + gateway::kFailureMemory + 1s).delay,
              0ms);
}

TEST(Auth, AUserWhoSignsInAgainAndAgainSignsOutOnlyTheirOwnOldest) {
    gateway::Auth auth = TwoUsers();
    const auto now = gateway::SteadyClock::now();
    gateway::Auth::Session otto;
    // Older than all of vera's sessions, so it would be the first to go if the limit were shared
    // between users.
    auth.SignIn("otto", "operator-pass", gateway::Interface::Panel, "10.0.0.1", now, otto);
    std::vector<std::string> vera(4100);
    for (std::string& token : vera) {
        gateway::Auth::Session session;
        // All sign-ins carry the same time, so which session is oldest has to follow from the
        // order of the calls, not from the clock.
        auth.SignIn("vera", "viewer-pass", gateway::Interface::Api, "10.0.0.2", now, session);
        token = session.token;
    }
    const auto verdict = [&](const std::string& token) {
        return auth.Authenticate("Bearer " + token, "", "10.0.0.3", now).verdict;
    };
    EXPECT_EQ(verdict(otto.token), gateway::Auth::Verdict::Ok);
    EXPECT_EQ(verdict(vera.back()), gateway::Auth::Verdict::Ok);
    // The newest kMaxSessionsPerUser tokens survive. If that were 10, indexes 4090 to 4099 would
    // stay, and 4089, checked next, would be the newest one signed out.
    EXPECT_EQ(verdict(vera[vera.size() - gateway::kMaxSessionsPerUser]),
              gateway::Auth::Verdict::Ok);
    EXPECT_EQ(verdict(vera[vera.size() - gateway::kMaxSessionsPerUser - 1]),
              gateway::Auth::Verdict::Wrong);
    EXPECT_EQ(verdict(vera.front()), gateway::Auth::Verdict::Wrong);
}

TEST(Auth, ACallerStandsAsTheirCredentialsStandNow) {
    gateway::Auth auth = TwoUsers();
    const auto now = gateway::SteadyClock::now();
    int told = 0;
    // The watcher is told when credentials may have changed, so that holders of open connections
    // know to call Recheck.
    auth.Watch([&told] { ++told; });
    gateway::Auth::Session session;
    const auto signedIn =
        auth.SignIn("otto", "operator-pass", gateway::Interface::Panel, "10.0.0.1", now, session);
    const auto basic = auth.Authenticate("Basic dmVyYTp2aWV3ZXItcGFzcw==", "", "10.0.0.1", now);
    const auto single = auth.Authenticate("Bearer a-single-token-of-length", "", "10.0.0.1", now);
    // Rechecks an earlier outcome by its credential and caller. An empty text means it still
    // stands; otherwise the text is the reason it was lost.
    const auto lost = [&](const gateway::Auth::Outcome& outcome) {
        return auth.Recheck(outcome.credential, outcome.caller, now).lost;
    };
    EXPECT_EQ(lost(signedIn), "");
    EXPECT_EQ(lost(basic), "");
    EXPECT_EQ(lost(single), "");
    gateway::Auth::Session later;
    const auto vera =
        auth.SignIn("vera", "viewer-pass", gateway::Interface::Api, "10.0.0.1", now, later);
    // The lifetime excludes its last instant: at exactly kSessionLifetime after signing in the
    // session is over.
    EXPECT_EQ(auth.Recheck(vera.credential, vera.caller, now + gateway::kSessionLifetime).lost,
              "the session expired");

    // otto demoted, vera's password changed, the token gone.
    gateway::UserDirectory changed;
    // otto keeps his password but loses role and priority, while vera keeps her role and gets a
    // new password. So the two show what changes a caller and what ends one.
    changed.Add({"otto", "operator-pass", "", Role::Viewer, 1});
    changed.Add({"vera", "a-new-password", "", Role::Viewer, 0});
    // The empty second argument takes the single token away, which is why its caller is lost
    // below.
    auth.Replace(changed, "");
    EXPECT_EQ(told, 1);
    // The session outlives the demotion, but the caller it gives has the role and priority of now.
    // Whoever keeps a Caller for long must take over this one, or otto would go on as an operator.
    const auto otto = auth.Recheck(signedIn.credential, signedIn.caller, now);
    EXPECT_EQ(otto.lost, "");
    EXPECT_EQ(otto.caller.role, Role::Viewer);
    EXPECT_EQ(otto.caller.priority, 1);
    EXPECT_EQ(lost(basic), "the password of vera was changed");
    EXPECT_EQ(lost(single), "the token was changed");

    EXPECT_TRUE(auth.SignOut("Bearer " + session.token));
    EXPECT_EQ(told, 2);
    EXPECT_EQ(lost(signedIn), "signed out");
    // With neither users nor a token the gateway asks for no credentials. The session was signed
    // out already, yet the user's removal is the reason given, so that is looked at first.
    auth.Replace({}, "");
    EXPECT_EQ(lost(signedIn), "user otto was removed");
    // Taken while the gateway is open, so this caller has no credential; it is lost as soon as
    // users are back.
    const auto open = auth.Authenticate("", "", "10.0.0.1", now);
    auth.Replace(changed, "");
    EXPECT_EQ(lost(open), "the gateway now needs credentials");
}

TEST(Config, ReadsTheSharingKeysAndRefusesHalfATlsPair) {
    // Goes after every text below, good or bad, so that a bad one fails for its own keys and not
    // for want of a line.
    const std::string line = "[[line]]\nname = \"a\"\nsimulated = true\n";
    gateway::Config config;
    std::vector<gateway::ConfigError> errors;
    ASSERT_TRUE(gateway::ParseConfig(
        "[server]\nlisten = \"0.0.0.0:8443\"\nusers = \"u.toml\"\ncontrol_hold_s = 4\n"
        "tls_cert = \"c.pem\"\ntls_key = \"k.pem\"\nstate = \"s.db\"\naudit_days = 7\n"
        "[onvif]\ntls = true\n" +
            line,
        "site.toml", config, errors));
    EXPECT_EQ(config.server.usersFile, "u.toml");
    EXPECT_EQ(config.server.controlHoldSeconds, 4);
    EXPECT_EQ(config.server.stateFile, "s.db");
    EXPECT_EQ(config.server.auditDays, 7);
    EXPECT_TRUE(config.onvif.tls);
    // A certificate without its key is refused, and so is ONVIF over TLS without the pair. The
    // last row listens on all interfaces with neither users nor a token file.
    const std::pair<std::string, const char*> bad[] = {
        {"[server]\ntls_cert = \"c.pem\"\n", "go together"},
        {"[onvif]\ntls = true\n", "onvif.tls needs"},
        {"[server]\ncontrol_hold_s = -1\n", "control_hold_s must be"},
        {"[server]\naudit_days = 0\n", "audit_days must be"},
        {"[server]\nlisten = \"0.0.0.0:80\"\ncontrol_hold_s = 4\n", "users or a token_file"},
    };
    for (const auto& [text, words] : bad) {
        gateway::Config other;
        std::vector<gateway::ConfigError> found;
        EXPECT_FALSE(gateway::ParseConfig(text + line, "site.toml", other, found)) << text;
        bool named = false;
        // ParseConfig can report several errors, so it is enough that one of them has the words.
        for (const auto& error : found) named |= error.message.find(words) != std::string::npos;
        EXPECT_TRUE(named) << text;
    }
}

// Claims in order on one camera, 10 s holds.
struct ClaimCase {
    const char* user;
    int priority;
    // Counted from the start of the test, not from the claim before.
    int atSeconds;
    const char* refusedBy;  // null: the claim is granted
};

TEST(ControlArbiter, HoldsRefusesAndGivesWayToAHigherPriority) {
    // ann's claim at 0 holds to 10, and her claim at 5 renews it to 15, which is why bob is still
    // refused at 14. Equal priority doesn't take a camera: bob has 1 as ann does and fails at 1.
    // cid's 9 beats it at 14 and holds to 24.
    const ClaimCase cases[] = {
        {"ann", 1, 0, nullptr},  {"bob", 1, 1, "ann"},    {"ann", 1, 5, nullptr},
        {"bob", 0, 14, "ann"},   {"cid", 9, 14, nullptr}, {"ann", 1, 15, "cid"},
        {"bob", 1, 25, nullptr},  // cid's hold ended at 24
    };
    std::vector<std::string> changes;
    gateway::ControlArbiter arbiter(
        10s, nullptr,
        [&changes](const std::string&, const std::optional<gateway::Control>& control) {
            changes.push_back(control ? control->user : "-");
        });
    const auto start = gateway::Moment::Now() + 1h;  // the expiry thread stays out of it
    for (const ClaimCase& claim : cases) {
        // Claim returns the holder in the way, or nothing when the claim is granted, so an empty
        // result is the good one.
        const auto holder = arbiter.Claim("gate", claim.user, claim.priority,
                                          start + std::chrono::seconds(claim.atSeconds));
        if (claim.refusedBy == nullptr) {
            EXPECT_FALSE(holder) << claim.user << " at " << claim.atSeconds;
        } else {
            ASSERT_TRUE(holder) << claim.user << " at " << claim.atSeconds;
            EXPECT_EQ(holder->user, claim.refusedBy);
        }
    }
    // Only changes of holder are announced. ann's renewal adds nothing, cid's takeover is one
    // change with no "-" before it, and the end of cid's hold is told before bob's claim at 25.
    EXPECT_EQ(changes, (std::vector<std::string>{"ann", "cid", "-", "bob"}));
    EXPECT_FALSE(arbiter.Claim("yard", "ann", 0, start));  // cameras are apart
}

TEST(ControlArbiter, AMovingCameraStaysHeldAndTheEndIsAnnounced) {
    // Atomic because the arbiter may ask from its own thread while the test changes it.
    std::atomic<bool> moving{true};
    // Declared before the arbiter and so destroyed after it: the callback can use the mutex, the
    // condition and the flag as long as the arbiter lives.
    std::mutex mutex;
    std::condition_variable ended;
    bool released = false;
    gateway::ControlArbiter arbiter(
        50ms, [&moving](const std::string&) { return moving.load(); },
        [&](const std::string&, const std::optional<gateway::Control>& control) {
            if (control) return;
            const std::lock_guard<std::mutex> lock(mutex);
            released = true;
            ended.notify_all();
        });
    // The real time, unlike in the other arbiter tests, since here the expiry thread has to see
    // the hold run out.
    const auto now = gateway::Moment::Now();
    ASSERT_FALSE(arbiter.Claim("gate", "ann", 0, now));
    // At 60 ms the 50 ms hold is over by the clock, and only the moving camera keeps it.
    EXPECT_TRUE(arbiter.Claim("gate", "bob", 0, now + 60ms)) << "held while it moves";
    moving = false;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers an end announced before the wait began. The 5 s are only a limit; the
    // wait returns as soon as the flag is set.
    EXPECT_TRUE(ended.wait_for(lock, 5s, [&] { return released; }));
    // The callback locks this mutex, so it is let go before the arbiter is called again.
    lock.unlock();
    EXPECT_FALSE(arbiter.Holder("gate", gateway::Moment::Now()));
}

TEST(ControlArbiter, TheHoldRunsOnTheSteadyClockWhateverTheWallClockDoes) {
    gateway::ControlArbiter arbiter(10s, nullptr, nullptr);
    const gateway::Moment start = gateway::Moment::Now() + 1h;
    ASSERT_FALSE(arbiter.Claim("gate", "ann", 0, start));
    struct Step {
        std::chrono::seconds steady;
        std::chrono::hours wall;  // the wall clock stepped by this much
        bool held;
    };
    // The wall clock would give the wrong answer in two of the rows. Stepped 2 h on, it is far
    // past the shown end after 5 s, yet the hold stands; stepped 1 h back, it is short of that end
    // after 11 s, yet the hold is over.
    const Step steps[] = {{5s, -1h, true}, {5s, 2h, true}, {11s, -1h, false}};
    for (const Step& step : steps) {
        // A fresh arbiter for each step, as bob's claim in the last row is granted and would
        // change the holder.
        gateway::ControlArbiter each(10s, nullptr, nullptr);
        ASSERT_FALSE(each.Claim("gate", "ann", 0, start));
        const gateway::Moment later{start.steady + step.steady,
                                    start.wall + step.steady + step.wall};
        EXPECT_EQ(each.Holder("gate", later).has_value(), step.held)
            << step.steady.count() << " s on, the wall clock stepped " << step.wall.count() << " h";
        // Claim has to agree with Holder: bob is refused exactly as long as ann is shown holding.
        EXPECT_EQ(each.Claim("gate", "bob", 0, later).has_value(), step.held);
    }
    // Clients are shown the hold's end on the wall clock.
    EXPECT_EQ(arbiter.Holder("gate", start)->shownUntil, start.wall + 10s);
}

TEST(ControlArbiter, ReleaseEndsTheHoldsOfThoseWhoLostThemAndSaysSo) {
    std::vector<std::string> ended;
    gateway::ControlArbiter arbiter(
        10s, nullptr,
        [&ended](const std::string& camera, const std::optional<gateway::Control>& c) {
            if (!c) ended.push_back(camera);
        });
    const gateway::Moment start = gateway::Moment::Now() + 1h;
    arbiter.Claim("gate", "ann", 0, start);
    arbiter.Claim("yard", "bob", 0, start);
    arbiter.Claim("mast", "ann", 0, start);
    // Release goes over all cameras and ends each hold the function says yes to, here two of
    // three, whatever time they had left.
    arbiter.Release([](const gateway::Control& held) { return held.user == "ann"; });
    EXPECT_EQ(ended, (std::vector<std::string>{"gate", "mast"}));
    EXPECT_FALSE(arbiter.Claim("gate", "cid", 0, start)) << "free at once";
    EXPECT_TRUE(arbiter.Claim("yard", "cid", 0, start)) << "bob keeps his";
}

// Two pages without users are two controllers, refused as users are; a page
// that goes away lets go of all its cameras at once, and of nobody else's.
TEST(ControlArbiter, TwoPagesAreTwoControllersAndOnesGoingFreesOnlyItsOwn) {
    std::vector<std::string> changes;
    gateway::ControlArbiter arbiter(
        10s, nullptr,
        [&changes](const std::string& camera, const std::optional<gateway::Control>& control) {
            changes.push_back(camera + ":" + (control ? control->user : "-"));
        });
    const gateway::Moment now = gateway::Moment::Now() + 1h;
    // A controller's name is "panel " and the first 8 characters of the page's id. Pages whose ids
    // start with the same 8 would count as one controller; an empty id gives an empty name.
    const std::string first = gateway::PanelController("1a2b3c4d5e6f");
    const std::string second = gateway::PanelController("99887766aabb");
    EXPECT_EQ(first, "panel 1a2b3c4d");
    EXPECT_EQ(gateway::PanelController(""), "");
    ASSERT_FALSE(arbiter.Claim("gate", first, 0, now));
    ASSERT_FALSE(arbiter.Claim("yard", first, 0, now));
    ASSERT_FALSE(arbiter.Claim("dock", second, 0, now));
    EXPECT_TRUE(arbiter.Claim("gate", second, 0, now + 1s)) << "refused while the first holds";
    arbiter.Release([&first](const gateway::Control& held) { return held.user == first; });
    // The first page's hold would have run to 10 s, so this grant at 2 s comes from the release
    // and not from expiry.
    EXPECT_FALSE(arbiter.Claim("gate", second, 0, now + 2s));
    EXPECT_TRUE(arbiter.Claim("dock", first, 0, now + 2s)) << "the second's own hold stays";
    // The two refused claims, on gate and on dock, leave no entry, and the release gives one for
    // each camera freed.
    EXPECT_EQ(changes, (std::vector<std::string>{"gate:" + first, "yard:" + first, "dock:" + second,
                                                 "gate:-", "yard:-", "gate:" + second}));
}

// Who may give each command, and which ones take the camera from its holder:
// the rights the rows give, seen through what a caller is told.
TEST(CameraAccess, EachCommandAsksItsRoleAndOnlyThoseThatClaimAreHeldBack) {
    using gateway::Command;
    struct Case {
        const char* name;
        // A reference, so each row names the command object itself and its verb can be read for
        // the message below.
        const Command& command;
        Role needs;
        bool heldBack;  // refused while another user controls the camera
    };
    // Stopping needs no claim, so an operator can halt a camera that somebody else controls. The
    // preset changes need an admin but don't move the camera, so they pass while it is held.
    const Case cases[] = {
        {"move", Command::Move, Role::Operator, true},
        {"stop", Command::Stop, Role::Operator, false},
        {"goto", Command::Goto, Role::Operator, true},
        {"tour", Command::Tour, Role::Operator, true},
        {"stop tour", Command::StopTour, Role::Operator, false},
        {"aux", Command::Aux, Role::Operator, true},
        {"speed", Command::Speed, Role::Operator, true},
        {"store", Command::StorePreset, Role::Admin, false},
        {"rename", Command::RenamePreset, Role::Admin, false},
        {"forget", Command::ForgetPreset, Role::Admin, false},
        {"keep tour", Command::KeepTour, Role::Operator, false},
        {"forget tour", Command::ForgetTour, Role::Operator, false},
    };
    for (const Case& c : cases) {
        // Made anew for each row, so a hold left by one command can't refuse the next.
        gateway::ControlArbiter arbiter(10s, nullptr, nullptr);
        gateway::CameraAccess access(arbiter, nullptr);
        int runs = 0;
        // Counts how often the command itself is carried out; a refusal must come before this is
        // called.
        const auto run = [&runs] {
            ++runs;
            return gateway::Result::Ok();
        };
        // The same user each time, so the operator's hold on the camera doesn't stand in the
        // admin's way.
        for (Role role : {Role::Viewer, Role::Operator, Role::Admin}) {
            const gateway::Caller caller{"ann", role, 0, "127.0.0.1", gateway::Interface::Api};
            const gateway::Verdict verdict = access.Run(caller, "gate", c.command, c.name, run);
            // Relies on the order of the roles, Viewer below Operator below Admin: a higher role
            // may do all that a lower one may.
            EXPECT_EQ(verdict.kind == gateway::Verdict::Kind::Done, role >= c.needs) << c.name;
            if (role < c.needs) {
                EXPECT_EQ(verdict.error, std::string("ann (") + gateway::RoleName(role) +
                                             ") may not " + c.command.verb)
                    << c.name;
            }
        }
        // bob's 9 is above ann's 0, so her claim can't take the camera over. The time is the real
        // one, as Run is given none.
        ASSERT_FALSE(arbiter.Claim("yard", "bob", 9, gateway::Moment::Now()));
        const gateway::Caller admin{"ann", Role::Admin, 0, "127.0.0.1", gateway::Interface::Api};
        const gateway::Verdict verdict = access.Run(admin, "yard", c.command, c.name, run);
        EXPECT_EQ(verdict.kind,
                  c.heldBack ? gateway::Verdict::Kind::Held : gateway::Verdict::Kind::Done)
            << c.name;
        // Runs on gate by role, plus one on yard unless held back: move gives 2 + 0, stop 2 + 1
        // and store 1 + 1.
        EXPECT_EQ(runs, (c.needs == Role::Admin ? 1 : 2) + (c.heldBack ? 0 : 1)) << c.name;
    }
}

TEST(AuditLog, FindsByCameraUserAndTimeNewestFirstAndForgetsOldEntries) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("audit-" + std::to_string(::getpid()) + ".db"))
            .string();
    std::string error;
    {
        // Opened in a block of its own, so the log is closed before its files are removed. It
        // keeps 90 days and up to 100000 entries, far more than are written here, so only age
        // matters.
        auto log = gateway::AuditLog::Open(path, 90, 100000, error);
        ASSERT_TRUE(log) << error;
        const auto now = gateway::WallClock::now();
        const auto entry = [&](const char* user, const char* camera, std::chrono::hours ago) {
            gateway::AuditEntry e;
            e.time = now - ago;
            e.user = user;
            e.camera = camera;
            e.address = "10.0.0.1";
            e.interface = "api";
            e.command = "stop";
            e.outcome = "done";
            return e;
        };
        // Older than the 90 days, but still found by the first search; it goes only when Prune is
        // called.
        log->Record(entry("ann", "gate", std::chrono::hours(24 * 100)));
        log->Record(entry("ann", "gate", 2h));
        log->Record(entry("bob", "gate", 1h));
        log->Record(entry("ann", "yard", 0h));
        const auto users = [](const std::vector<gateway::AuditEntry>& found) {
            std::string text;
            for (const auto& e : found) text += e.user + "@" + e.camera + " ";
            return text;
        };
        // The fields are camera, user, earliest time and greatest number of entries; an empty text
        // or no time leaves that one open.
        EXPECT_EQ(users(log->Find({"gate", "", std::nullopt, 100})), "bob@gate ann@gate ann@gate ");
        EXPECT_EQ(users(log->Find({"", "ann", now - 3h, 100})), "ann@yard ann@gate ");
        EXPECT_EQ(users(log->Find({"", "", std::nullopt, 1})), "ann@yard ");
        log->Prune(now);
        EXPECT_EQ(users(log->Find({"gate", "ann", std::nullopt, 100})), "ann@gate ");
    }
    std::filesystem::remove(path);
    // SQLite can leave these two beside the database in its write-ahead mode; remove does nothing
    // if they aren't there.
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
}

TEST(AuditLog, ARefusalRepeatedIsOneEntryAndTheTrailKeepsItsRows) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("audit-rows-" + std::to_string(::getpid()) + ".db"))
                                 .string();
    std::string error;
    {
        // Only 100 entries are kept here, few enough for the second half of the test to go past.
        auto log = gateway::AuditLog::Open(path, 90, 100, error);
        ASSERT_TRUE(log) << error;
        // The trail keeps milliseconds.
        const gateway::WallClock::time_point start =
            std::chrono::floor<std::chrono::milliseconds>(gateway::WallClock::now());
        gateway::AuditEntry refused;
        refused.user = "vic";
        refused.address = "10.0.0.1";
        refused.interface = "api";
        refused.camera = "gate";
        refused.command = "move left";
        refused.outcome = "refused";
        refused.reason = "vic (viewer) may not move";
        for (int i = 0; i < 1000; ++i) {
            // A little out of order, as calls on many connections are.
            refused.time = start + std::chrono::milliseconds(i + (i % 2 ? -1 : 1));
            // Even i is recorded at i + 1 ms and odd i at i - 1, so the last call brings 998 ms
            // while the latest time is 999. The entry's last time must therefore be the greatest
            // seen, not the most recent call's.
            log->Record(refused);
        }
        // Quiet for the gap: the next is an entry of its own; so is another command.
        refused.time = start + 1s + gateway::kRefusalQuiet;
        // One millisecond more than kRefusalQuiet after the 999 ms of the entry before, so it no
        // longer joins it.
        log->Record(refused);
        refused.command = "move right";
        // At the same time as the one before, so only the different command keeps the two apart.
        log->Record(refused);
        auto found = log->Find({"", "vic", std::nullopt, 100});
        ASSERT_EQ(found.size(), 3u);
        // Newest first, so the merged entry, the oldest of the three, is last.
        EXPECT_EQ(found[2].repeats, 1000);
        EXPECT_EQ(found[2].last, start + 999ms);
        EXPECT_EQ(found[1].repeats, 1);
        EXPECT_EQ(found[0].command, "move right");
        // Since matches an entry's last time.
        EXPECT_EQ(log->Find({"", "vic", start + 999ms, 100}).size(), 3u);

        // Commands done are never merged; the oldest go past the 100 kept.
        gateway::AuditEntry done = refused;
        done.outcome = "done";
        done.reason.clear();
        for (int i = 0; i < 250; ++i) {
            // For i from 0 to 249 this gives presets 1 to 250, so each entry can be told by its
            // number.
            done.command = "goto preset " + std::to_string(i % 255 + 1);
            log->Record(done);
        }
        found = log->Find({"", "", std::nullopt, 10000});
        // 3 refusals and 250 commands make 253 entries, of which the newest 100 stay: presets 151
        // to 250. They all have one time, so their order is that of recording, and the limit holds
        // without a call to Prune.
        ASSERT_EQ(found.size(), 100u);
        EXPECT_EQ(found.front().command, "goto preset 250");
        EXPECT_EQ(found.back().command, "goto preset 151");
    }
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
}

TEST(AuditLog, TimesReadBackAsWritten) {
    const auto at = gateway::ParseTime("2026-12-25T11:30:00.125Z");
    ASSERT_TRUE(at);
    EXPECT_EQ(gateway::FormatTime(*at), "2026-12-25T11:30:00.125Z");
    // A time may leave out the fraction, which then counts as zero, 125 ms before the one above.
    EXPECT_EQ(gateway::ParseTime("2026-12-25T11:30:00Z"), *at - 125ms);
    // Digits alone are read as whole seconds since 1970 in UTC.
    EXPECT_EQ(gateway::ParseTime("1798198200"), *at - 125ms);
    // Refused are a month 13, a space for the T with no Z at the end, and a fraction of one digit
    // where three are written.
    for (const char* bad :
         {"", "2026-13-01T00:00:00Z", "2026-12-25 11:30:00", "soon", "2026-12-25T11:30:00.1Z"}) {
        EXPECT_FALSE(gateway::ParseTime(bad)) << bad;
    }
}

}  // namespace
