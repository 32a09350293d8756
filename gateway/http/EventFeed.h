// The gateway's events as the WebSocket's text: each made once, as it
// happens, and the one text shared by every watcher, however many there are.
#ifndef QUORVALE_GATEWAY_EVENT_FEED_H
#define QUORVALE_GATEWAY_EVENT_FEED_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/site/EventHub.h"
#include "gateway/site/Events.h"

namespace gateway {

class EventFeed {
public:
    using Text = std::shared_ptr<const std::string>;
    // See EventHub for what a listener may do.
    using Listener = EventHub<Text>::Listener;

    explicit EventFeed(EventSource& source);
    ~EventFeed();
    EventFeed(const EventFeed&) = delete;
    EventFeed& operator=(const EventFeed&) = delete;

    uint64_t Subscribe(Listener listener) { return watchers_.Subscribe(std::move(listener)); }
    void Unsubscribe(uint64_t id) { watchers_.Unsubscribe(id); }
    // The source's snapshot, for a new watcher.
    std::vector<std::string> Snapshot() const;

private:
    EventSource& source_;
    EventHub<Text> watchers_;
    uint64_t subscription_ = 0;
};

}  // namespace gateway

#endif
