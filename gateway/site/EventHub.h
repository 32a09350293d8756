// Where the gateway's events meet their watchers: each event is one JSON
// text, made once and shared by every watcher, however many there are.
#ifndef QUORVALE_GATEWAY_EVENT_HUB_H
#define QUORVALE_GATEWAY_EVENT_HUB_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace gateway {

class EventHub {
public:
    // Called on the publishing thread, under the hub's lock: it must not
    // subscribe or unsubscribe, and should hand the text on rather than work.
    using Listener = std::function<void(const std::shared_ptr<const std::string>& json)>;

    uint64_t Subscribe(Listener listener);
    void Unsubscribe(uint64_t id);
    void Publish(std::string json) const;

private:
    mutable std::mutex mutex_;
    uint64_t next_ = 1;
    std::map<uint64_t, Listener> listeners_;
};

}  // namespace gateway

#endif
