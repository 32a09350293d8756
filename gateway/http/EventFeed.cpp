/*
 * Renders each source event once and publishes the one shared string to its watchers; snapshots
 * are rendered afresh on each call.
 */
#include "gateway/http/EventFeed.h"

#include "gateway/http/ApiJson.h"

namespace gateway {

EventFeed::EventFeed(EventSource& source) : source_(source) {
    subscription_ = source_.SubscribeEvents([this](const SiteEvent& event) {
        watchers_.Publish(std::make_shared<const std::string>(EventText(event)));
    });
}

// The callback captures this, so it must be unsubscribed before watchers_ is destroyed.
EventFeed::~EventFeed() { source_.UnsubscribeEvents(subscription_); }

std::vector<std::string> EventFeed::Snapshot() const {
    std::vector<std::string> texts;
    for (const SiteEvent& event : source_.SnapshotEvents()) texts.push_back(EventText(event));
    return texts;
}

}  // namespace gateway
