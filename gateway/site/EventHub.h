// Where events meet their watchers: each event is handed, as the one value
// it is, to every watcher, however many there are.
#ifndef QUORVALE_GATEWAY_EVENT_HUB_H
#define QUORVALE_GATEWAY_EVENT_HUB_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace gateway {

template <class Message>
class EventHub {
public:
    // Called on the publishing thread, under the hub's lock: it must not
    // subscribe or unsubscribe, and should hand the message on rather than work.
    using Listener = std::function<void(const Message& message)>;

    uint64_t Subscribe(Listener listener) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t id = next_++;
        listeners_[id] = std::move(listener);
        return id;
    }
    void Unsubscribe(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_.erase(id);
    }
    void Publish(const Message& message) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, listener] : listeners_) listener(message);
    }

private:
    mutable std::mutex mutex_;
    uint64_t next_ = 1;
    std::map<uint64_t, Listener> listeners_;
};

}  // namespace gateway

#endif
