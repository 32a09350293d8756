/*
 * Drives the event service in one process: signed SOAP requests go into DeviceService::Handle,
 * events come from a fake backend, and the answers are searched as text. Send signs and delivers
 * each request; Subscribe and Pull are built on it, and the path that Subscribe returns is the
 * target of the later calls on that subscription. Time is the fixture's own now, handed to each
 * Handle call, so lives run out by moving it and not by sleeping. A new subscription starts with
 * two property messages in its queue, so a test that needs an empty queue has to pull once first.
 */
#include <gtest/gtest.h>

#include "gateway/onvif/Service.h"
#include "gateway/onvif/tests/FakeBackend.h"
#include "gateway/onvif/tests/OnvifRequests.h"

namespace onvif {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class EventsTest : public ::testing::Test {
protected:
    // Each call signs with a new nonce, since a repeated one would be refused as a replay before
    // the operation was reached. The password is the same for the three users, so changing user is
    // enough to sign as somebody else.
    httpserve::Response Send(const std::string& operation, const std::string& inner = "",
                             const std::string& target = kEventsPath,
                             const char* space = ns::kEvents, const std::string& user = "admin") {
        // Signed by the service's clock, which a test may move on.
        const std::string header = testing::SecurityHeader(
            user, "pw", "nonce-" + std::to_string(++nonces), FormatDateTime(now));
        const std::string body =
            "<" + operation + " xmlns=\"" + space + "\">" + inner + "</" + operation + ">";
        return service.Handle(testing::Envelope(body, header), "http://127.0.0.1:8001", now,
                              {"POST", target, ""});
    }
    // The new subscription's path.
    std::string Subscribe(const std::string& inner = "", const std::string& user = "admin") {
        const httpserve::Response created =
            Send("CreatePullPointSubscription", inner, kEventsPath, ns::kEvents, user);
        EXPECT_EQ(created.status, 200) << created.body;
        // The path is cut out of the address in the answer, from kSubscriptionPath up to the next
        // tag. An answer without it gives an empty string, which callers check where they depend
        // on it.
        const size_t at = created.body.find(kSubscriptionPath);
        if (at == std::string::npos) return {};
        return created.body.substr(at, created.body.find('<', at) - at);
    }
    // A timeout of PT0S asks for an answer at once, so by default a pull on an empty queue does
    // not stay pending.
    httpserve::Response Pull(const std::string& path, const char* timeout = "PT0S",
                             int limit = 10) {
        return Send("PullMessages",
                    std::string("<Timeout>") + timeout + "</Timeout><MessageLimit>" +
                        std::to_string(limit) + "</MessageLimit>",
                    path);
    }
    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        // The search resumes one character after each hit, so overlapping hits would count too.
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    testing::FakeBackend backend;
    Authenticator authenticator{Users{{"admin", "pw"}, {"viewer", "pw"}, {"operator", "pw"}}};
    // Declared after backend and authenticator because members are built in order of declaration
    // and destroyed in reverse: the service is given both when it is built, and it must stop
    // watching the backend while that still exists.
    DeviceService service{CameraEntry{"gate", 8001, "", 0.5, ""}, backend, authenticator};
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    int nonces = 0;
};

TEST_F(EventsTest, APullPointSeesTheCamerasEventsInOrder) {
    const std::string path = Subscribe();
    ASSERT_FALSE(path.empty());
    const httpserve::Response initial = Pull(path);
    // The two are the move status and the line's connection, the properties a new subscriber is
    // told before anything changes.
    EXPECT_EQ(Count(initial.body, "PropertyOperation=\"Initialized\""), 2U) << initial.body;
    EXPECT_NE(initial.body.find("Name=\"MoveStatus\" Value=\"IDLE\""), std::string::npos);
    EXPECT_NE(initial.body.find("Name=\"Connected\" Value=\"true\""), std::string::npos);
    // The initial state is delivered once, so a second pull finds nothing.
    EXPECT_EQ(Count(Pull(path).body, "<wsnt:NotificationMessage>"), 0U);

    backend.Emit({Event::Kind::MoveStarted, "gate", 0, 0});
    backend.Emit({Event::Kind::MoveStarted, "yard", 0, 0});  // another camera's
    backend.Emit({Event::Kind::MoveEnded, "gate", 3, 0});
    backend.Emit({Event::Kind::TourStep, "gate", 2, 1});
    backend.Emit({Event::Kind::LineLost, "gate", 0, 0});
    backend.Emit({Event::Kind::LineBack, "gate", 0, 0});
    // The limit counts queued events, not messages. The start gives one message and the end at
    // preset 3 gives two, idle and reached, so a limit of 2 returns three. The yard event never
    // entered this queue.
    const std::string first = Pull(path, "PT0S", 2).body;
    EXPECT_EQ(Count(first, "<wsnt:NotificationMessage>"), 3U) << first;  // the end is two
    const size_t moving = first.find("Value=\"MOVING\"");
    const size_t idle = first.find("Value=\"IDLE\"");
    const size_t reached = first.find("tns1:PTZController/PTZPresets/Reached");
    EXPECT_TRUE(moving < idle && idle < reached) << first;
    EXPECT_NE(first.find("Name=\"PresetToken\" Value=\"3\""), std::string::npos);
    // What the limit left behind is still queued: the tour step, the line lost and the line back,
    // one message each.
    const std::string rest = Pull(path).body;
    EXPECT_EQ(Count(rest, "<wsnt:NotificationMessage>"), 3U) << rest;
    EXPECT_NE(rest.find("ptzd:Tour/Step"), std::string::npos);
    EXPECT_NE(rest.find("Name=\"Step\" Value=\"1\""), std::string::npos);
    EXPECT_LT(rest.find("Value=\"false\""), rest.find("Value=\"true\""));

    // The status changes without an event, so the MOVING below can have come only from the
    // backend's status, read afresh for the synchronization point.
    backend.status.moving = true;
    EXPECT_EQ(Send("SetSynchronizationPoint", "", path).status, 200);
    const std::string synchronised = Pull(path).body;
    EXPECT_EQ(Count(synchronised, "PropertyOperation=\"Initialized\""), 2U) << synchronised;
    EXPECT_NE(synchronised.find("Name=\"MoveStatus\" Value=\"MOVING\""), std::string::npos);
}

TEST_F(EventsTest, AnEmptyPullWaitsUntilAnEventOrItsTimeout) {
    const std::string path = Subscribe();
    // Takes the initial messages out; with them still queued, the next pull would be answered at
    // once instead of waiting.
    Pull(path);
    const httpserve::Response waiting = Pull(path, "PT5S");
    ASSERT_TRUE(waiting.pending);
    EXPECT_EQ(waiting.pending->until, now + seconds(5));
    // Polling before the deadline with nothing queued gives no answer, and the request stays
    // pending.
    EXPECT_FALSE(waiting.pending->poll(now + seconds(1)));
    // Emitted after the pull was left waiting. The next poll uses the same instant as the last, so
    // the event and not the passing of time is what brings the answer.
    backend.Emit({Event::Kind::MoveStarted, "gate", 0, 0});
    const std::optional<httpserve::Response> answered = waiting.pending->poll(now + seconds(1));
    ASSERT_TRUE(answered);
    EXPECT_NE(answered->body.find("Value=\"MOVING\""), std::string::npos) << answered->body;
    // Two minutes is longer than a pull may wait, so the deadline is set by kMaxPullWaitMs and not
    // by the request.
    const httpserve::Response again = Pull(path, "PT2M");
    ASSERT_TRUE(again.pending);
    EXPECT_EQ(again.pending->until, now + milliseconds(kMaxPullWaitMs));
    // At the deadline itself the poll answers with an ordinary response holding no messages, not
    // with a fault.
    const std::optional<httpserve::Response> empty = again.pending->poll(again.pending->until);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_NE(empty->body.find("<tev:PullMessagesResponse>"), std::string::npos);
}

TEST_F(EventsTest, AMalformedPullSaysWhichArgumentIsWrong) {
    const std::string path = Subscribe();
    // Absent arguments, an unreadable duration and an unusable limit each have their own reason.
    // Zero and a word share one, as neither is a whole number from 1.
    const std::pair<const char*, const char*> cases[] = {
        {"<MessageLimit>5</MessageLimit>", "Timeout and MessageLimit are required"},
        {"<Timeout>PT1S</Timeout>", "Timeout and MessageLimit are required"},
        {"<Timeout>soon</Timeout><MessageLimit>5</MessageLimit>", "Timeout is not an xs:duration"},
        {"<Timeout>PT1S</Timeout><MessageLimit>0</MessageLimit>",
         "MessageLimit is not a whole number from 1"},
        {"<Timeout>PT1S</Timeout><MessageLimit>many</MessageLimit>",
         "MessageLimit is not a whole number from 1"},
    };
    for (const auto& [inner, reason] : cases) {
        const httpserve::Response refused = Send("PullMessages", inner, path);
        EXPECT_EQ(refused.status, 400) << inner;
        EXPECT_NE(refused.body.find(reason), std::string::npos) << inner << refused.body;
    }
}

TEST_F(EventsTest, SubscriptionsRenewExpireAndEnd) {
    // Ten seconds at first, then renewed for a minute: the pull at 30 seconds works only because
    // of the renewal, and at 91 seconds the minute is over as well.
    const std::string path = Subscribe("<InitialTerminationTime>PT10S</InitialTerminationTime>");
    EXPECT_EQ(
        Send("Renew", "<TerminationTime>PT1M</TerminationTime>", path, ns::kNotification).status,
        200);
    now += seconds(30);
    EXPECT_EQ(Pull(path).status, 200);  // renewed past the first ten seconds
    now += seconds(61);
    EXPECT_NE(Pull(path).status, 200);  // never pulled or renewed again in time: gone
    const std::string other = Subscribe();
    EXPECT_EQ(Send("Unsubscribe", "", other, ns::kNotification).status, 200);
    // An ended subscription is answered with the same fault as one that never existed.
    const httpserve::Response gone = Pull(other);
    EXPECT_EQ(gone.status, 400);
    EXPECT_NE(gone.body.find("ter:NoSubscription"), std::string::npos);
    // The service's own path, the prefix with no token behind it, and two tokens that were never
    // handed out: none of them names a subscription.
    for (const std::string& bad :
         {std::string(kEventsPath), std::string(kSubscriptionPath),
          std::string(kSubscriptionPath) + "99", std::string(kSubscriptionPath) + "1x"}) {
        EXPECT_EQ(Pull(bad).status, 400) << bad;
    }
    EXPECT_EQ(
        Send("CreatePullPointSubscription", "<InitialTerminationTime>soon</InitialTerminationTime>")
            .status,
        400);
    // The subscription is a new and valid one, so the refusal is for the absent MessageLimit.
    EXPECT_EQ(Send("PullMessages", "<Timeout>PT1S</Timeout>", Subscribe()).status, 400);
}

// Another user's subscription is as good as none: its address is a random
// token, and knowing it lets nobody but its creator (or an admin) use it.
TEST_F(EventsTest, ASubscriptionAnswersOnlyItsCreatorAndAdmins) {
    const std::string viewers = Subscribe("", "viewer");
    const std::string operators = Subscribe("", "operator");
    ASSERT_FALSE(viewers.empty());
    // What follows the prefix is the token, written as two lower-case hex digits for each of its
    // bytes.
    const std::string token = viewers.substr(std::string_view(kSubscriptionPath).size());
    EXPECT_EQ(token.size(), 2 * kSubscriptionTokenBytes);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_NE(viewers, operators);
    const std::string pull = "<Timeout>PT0S</Timeout><MessageLimit>10</MessageLimit>";
    const std::string renew = "<TerminationTime>PT1M</TerminationTime>";
    const std::pair<const char*, std::string> operations[] = {{"PullMessages", pull},
                                                              {"SetSynchronizationPoint", ""},
                                                              {"Renew", renew},
                                                              {"Unsubscribe", ""}};
    // The operator signs correctly and knows the viewer's path, yet gets the fault an unknown path
    // would get, so the answer does not reveal that the subscription exists. The pulls after the
    // loop show that the refused Unsubscribe left it in place.
    for (const auto& [operation, inner] : operations) {
        SCOPED_TRACE(operation);
        // Renew and Unsubscribe belong to the notification namespace, the other two operations to
        // the events one.
        const char* space =
            std::string_view(operation) == "Renew" || std::string_view(operation) == "Unsubscribe"
                ? ns::kNotification
                : ns::kEvents;
        const httpserve::Response stranger = Send(operation, inner, viewers, space, "operator");
        EXPECT_EQ(stranger.status, 400);
        EXPECT_NE(stranger.body.find("ter:NoSubscription"), std::string::npos) << stranger.body;
    }
    EXPECT_EQ(Send("PullMessages", pull, viewers, ns::kEvents, "viewer").status, 200);
    EXPECT_EQ(Send("PullMessages", pull, viewers, ns::kEvents, "admin").status, 200);
    // An admin may end another user's subscription; its creator then finds it gone.
    EXPECT_EQ(Send("Unsubscribe", "", operators, ns::kNotification, "admin").status, 200);
    EXPECT_EQ(Send("PullMessages", pull, operators, ns::kEvents, "operator").status, 400);
}

// Each user has pull points of its own: one that takes all of its share
// leaves the others theirs. A long life is shortened to the cap.
TEST_F(EventsTest, PullPointLimitsArePerUserAndLivesAreCapped) {
    // Uses up the viewer's whole share, each pull point asking for a day of life.
    for (size_t i = 0; i < kMaxPullPoints; ++i) {
        EXPECT_FALSE(
            Subscribe("<InitialTerminationTime>P1D</InitialTerminationTime>", "viewer").empty());
    }
    // One more for the viewer is refused, while the admin's request just after it succeeds because
    // the shares are counted separately.
    const httpserve::Response full =
        Send("CreatePullPointSubscription", "", kEventsPath, ns::kEvents, "viewer");
    EXPECT_EQ(full.status, 500);
    EXPECT_NE(full.body.find("ter:TooManySubscriptions"), std::string::npos);
    const httpserve::Response other =
        Send("CreatePullPointSubscription", "<InitialTerminationTime>P1D</InitialTerminationTime>");
    ASSERT_EQ(other.status, 200) << other.body;
    // The life is counted from the instant of the request, the same now that Send passed to the
    // service.
    const std::string capped = "<wsnt:TerminationTime>" +
                               FormatDateTime(now + milliseconds(kMaxSubscriptionMs)) +
                               "</wsnt:TerminationTime>";
    EXPECT_NE(other.body.find(capped), std::string::npos) << other.body;
    // The viewer's pull points end at the cap too, and make room then.
    now += milliseconds(kMaxSubscriptionMs) + seconds(1);
    // Had the day been granted as asked, the viewer's share would still be full here.
    EXPECT_FALSE(Subscribe("", "viewer").empty());
}

TEST_F(EventsTest, PullPointsAndQueuesAreBounded) {
    std::vector<std::string> paths;
    // Each of these stays subscribed, so the next request is the first one over the share.
    for (size_t i = 0; i < kMaxPullPoints; ++i) paths.push_back(Subscribe());
    const httpserve::Response refused = Send("CreatePullPointSubscription");
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("ter:TooManySubscriptions"), std::string::npos);
    // Step numbers mark the age of each event. Counting the two initial messages, seven more
    // arrive than the queue holds, and the oldest give way: those two and steps 0 to 4. The
    // emitter is neither blocked nor refused when a queue is full.
    for (size_t i = 0; i < kMaxQueuedMessages + 5; ++i) {
        backend.Emit({Event::Kind::TourStep, "gate", 1, static_cast<int>(i)});
    }
    const std::string oldest = Pull(paths[0], "PT0S", 1).body;
    // The two initial messages and the first five steps made room.
    EXPECT_NE(oldest.find("Name=\"Step\" Value=\"5\""), std::string::npos) << oldest;
}

TEST_F(EventsTest, TheServiceIsAnnouncedAndWatchingEndsWithIt) {
    // The device service answers this, hence the other path and namespace. The address it
    // announces is built on the base address that Send passes to Handle.
    const httpserve::Response services = Send(
        "GetServices", "<IncludeCapability>true</IncludeCapability>", kDevicePath, ns::kDevice);
    EXPECT_NE(services.body.find("<tds:XAddr>http://127.0.0.1:8001/onvif/event_service<"),
              std::string::npos)
        << services.body;
    // The number is written out here, so a change in what the service announces has to be made on
    // this line too.
    EXPECT_NE(services.body.find("MaxPullPoints=\"8\""), std::string::npos);
    const httpserve::Response capabilities =
        Send("GetCapabilities", "<Category>Events</Category>", kDevicePath, ns::kDevice);
    EXPECT_NE(capabilities.body.find("<tt:WSPullPointSupport>true<"), std::string::npos)
        << capabilities.body;
    // The one watcher is the fixture's service, which registers when it is built, before anyone
    // has subscribed.
    EXPECT_EQ(backend.Watchers(), 1U);
    {
        // Lives for this block only. Its destruction must take its watcher away, or the backend
        // would go on calling an object that no longer exists.
        DeviceService another{CameraEntry{"yard", 8002, "", 0.5, ""}, backend, authenticator};
        EXPECT_EQ(backend.Watchers(), 2U);
    }
    EXPECT_EQ(backend.Watchers(), 1U);
}

}  // namespace
}  // namespace onvif
