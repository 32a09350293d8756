#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/picture/PictureFeed.h"
#include "gateway/picture/SourceAddress.h"

namespace {

using namespace std::chrono_literals;
using gateway::picture::FeedState;
using gateway::picture::FeedTiming;
using gateway::picture::Fetched;
using gateway::picture::Picture;
using gateway::picture::PictureFeed;

struct AddressCase {
    const char* uri = "";
    bool ok = false;
    bool tls = false;
    const char* host = "";
    const char* port = "";
    const char* target = "";
    const char* user = "";
    const char* password = "";
};

TEST(SourceAddress, ReadsWhatEncodersAreGivenAs) {
    const AddressCase cases[] = {
        {"http://127.0.0.1/snap.jpg", true, false, "127.0.0.1", "80", "/snap.jpg", "", ""},
        {"https://cam.local:8443/a?b=c", true, true, "cam.local", "8443", "/a?b=c", "", ""},
        {"http://admin:p%40ss:w@cam/x", true, false, "cam", "80", "/x", "admin", "p@ss:w"},
        {"http://user@cam:81", true, false, "cam", "81", "/", "user", ""},
        {"http://[::1]:8080/s", true, false, "::1", "8080", "/s", "", ""},
        {"http://cam?snap", true, false, "cam", "80", "/?snap", "", ""},
        {"rtsp://cam/stream", false},
        {"http://:80/x", false},
        {"http://cam:0/x", false},
        {"http://cam:99999/x", false},
        {"http://cam:8o/x", false},
        {"http://us%zzer:pw@cam/x", false},
        {"http://cam/a b", false},
        {"http://cam/\r\nHost: evil", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto address = gateway::picture::ParseSourceAddress(c.uri, error);
        ASSERT_EQ(address.has_value(), c.ok) << c.uri << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.uri;
            EXPECT_EQ(error.find("cam"), std::string::npos) << "the reason repeats the address";
            continue;
        }
        EXPECT_EQ(address->tls, c.tls) << c.uri;
        EXPECT_EQ(address->host, c.host) << c.uri;
        EXPECT_EQ(address->port, c.port) << c.uri;
        EXPECT_EQ(address->target, c.target) << c.uri;
        EXPECT_EQ(address->user, c.user) << c.uri;
        EXPECT_EQ(address->password, c.password) << c.uri;
    }
}

TEST(SourceAddress, WhatAClientIsShownHasNoUserPart) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://admin:secret@cam:81/snap.jpg?x=1", "http://cam:81/snap.jpg?x=1"},
        {"https://user@cam/still", "https://cam/still"},
        {"http://cam/a@b.jpg", "http://cam/a@b.jpg"},
        {"http://cam", "http://cam"},
        {"not an address", "not an address"},
    };
    for (const auto& [given, shown] : cases) {
        EXPECT_EQ(gateway::picture::WithoutCredentials(given), shown) << given;
    }
}

TEST(SourceAddress, CredentialsFilesHoldUserColonPassword) {
    std::string user, password;
    EXPECT_TRUE(gateway::picture::ParseCredentials("viewer:se:cret\r\nignored\n", user, password));
    EXPECT_EQ(user, "viewer");
    EXPECT_EQ(password, "se:cret");
    EXPECT_FALSE(gateway::picture::ParseCredentials(":nobody\n", user, password));
    EXPECT_FALSE(gateway::picture::ParseCredentials("no colon\n", user, password));
}

// A source that counts its calls and fails while told to.
struct CountingSource {
    std::atomic<int> calls{0};
    std::atomic<bool> failing{false};
    Fetched operator()() {
        const int n = ++calls;
        if (failing) return {{}, "the encoder did not answer in time"};
        return {"picture " + std::to_string(n), {}};
    }
};

// Waits, bounded, for what a feed's thread does.
template <class Predicate>
bool Eventually(Predicate done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

// The feed's thread gone before the source it calls goes out of scope.
void Ended(PictureFeed& feed) {
    feed.Stop();
    ASSERT_TRUE(Eventually([&] { return !feed.Running(); }));
}

TEST(PictureFeed, ManyViewersShareEachFetch) {
    CountingSource source;
    FeedTiming timing;
    timing.fps = 20;
    auto feedPointer = std::make_shared<PictureFeed>([&] { return source(); }, timing);
    PictureFeed& feed = *feedPointer;
    constexpr int kViewers = 20;
    std::vector<std::atomic<int>> seen(kViewers);
    std::vector<uint64_t> ids;
    for (int i = 0; i < kViewers; ++i) {
        ids.push_back(feed.Watch([&seen, i](const Picture&) { ++seen[i]; }));
        ASSERT_NE(ids.back(), 0u);
    }
    ASSERT_TRUE(Eventually([&] { return source.calls >= 10; }));
    for (uint64_t id : ids) feed.Unwatch(id);
    const int calls = source.calls;
    for (auto& count : seen) EXPECT_LE(count, calls);
    EXPECT_GE(seen.back(), calls - 2) << "a viewer gets each picture";
    EXPECT_EQ(feed.Status().state, FeedState::Live);
    Ended(feed);
}

TEST(PictureFeed, FetchesNoFasterThanItsRate) {
    CountingSource source;
    FeedTiming timing;
    timing.fps = 10;
    auto feedPointer = std::make_shared<PictureFeed>([&] { return source(); }, timing);
    PictureFeed& feed = *feedPointer;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t id = feed.Watch([](const Picture&) {});
    std::this_thread::sleep_for(500ms);
    feed.Unwatch(id);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(source.calls, static_cast<int>(seconds * timing.fps) + 1);
    Ended(feed);
}

TEST(PictureFeed, AFailingSourceIsToldOncePerEpisodeAndRetriedWithAPause) {
    CountingSource source;
    source.failing = true;
    FeedTiming timing;
    timing.fps = 100;
    timing.firstRetry = 20ms;
    timing.longestRetry = 40ms;
    std::mutex mutex;
    std::vector<std::string> told;
    auto feedPointer = std::make_shared<PictureFeed>([&] { return source(); }, timing,
                                                     [&](const std::string& error) {
                                                         std::lock_guard<std::mutex> lock(mutex);
                                                         told.push_back(error);
                                                     });
    PictureFeed& feed = *feedPointer;
    const uint64_t id = feed.Watch([](const Picture&) {});
    ASSERT_TRUE(Eventually([&] { return source.calls >= 4; }));
    EXPECT_EQ(feed.Status().state, FeedState::Failing);
    EXPECT_EQ(feed.Status().error, "the encoder did not answer in time");
    source.failing = false;
    ASSERT_TRUE(Eventually([&] { return feed.Status().state == FeedState::Live; }));
    feed.Unwatch(id);
    Ended(feed);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], "the encoder did not answer in time");
    EXPECT_EQ(told[1], "") << "back";
}

TEST(PictureFeed, StopsFetchingWhenNobodyWatchesAndStartsAgain) {
    CountingSource source;
    FeedTiming timing;
    timing.fps = 50;
    timing.linger = 30ms;
    auto feedPointer = std::make_shared<PictureFeed>([&] { return source(); }, timing);
    PictureFeed& feed = *feedPointer;
    uint64_t id = feed.Watch([](const Picture&) {});
    ASSERT_TRUE(Eventually([&] { return source.calls >= 2; }));
    feed.Unwatch(id);
    ASSERT_TRUE(Eventually([&] { return feed.Status().state == FeedState::Idle; }));
    const int idle = source.calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(source.calls, idle) << "no fetch without a viewer";
    id = feed.Watch([](const Picture&) {});
    EXPECT_TRUE(Eventually([&] { return source.calls > idle; }));
    EXPECT_TRUE(feed.Latest(10s));
    feed.Unwatch(id);
    Ended(feed);
}

TEST(PictureFeed, AViewerWhileTheThreadLingersGetsNewPictures) {
    CountingSource source;
    FeedTiming timing;
    timing.fps = 50;
    timing.linger = 5s;
    auto feedPointer = std::make_shared<PictureFeed>([&] { return source(); }, timing);
    PictureFeed& feed = *feedPointer;
    uint64_t id = feed.Watch([](const Picture&) {});
    ASSERT_TRUE(Eventually([&] { return source.calls >= 1; }));
    feed.Unwatch(id);
    std::this_thread::sleep_for(100ms);
    const int before = source.calls;
    id = feed.Watch([](const Picture&) {});
    EXPECT_TRUE(Eventually([&] { return source.calls > before; }));
    feed.Unwatch(id);
    Ended(feed);
}

}  // namespace
