/*
 * Keeps listeners under rising ids and hands a published string to each of them, in id order, as
 * one shared immutable copy.
 */
#include "gateway/site/EventHub.h"

namespace gateway {

uint64_t EventHub::Subscribe(Listener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_++;
    listeners_[id] = std::move(listener);
    return id;
}

void EventHub::Unsubscribe(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing an id that is not there does nothing.
    listeners_.erase(id);
}

void EventHub::Publish(std::string json) const {
    const auto shared = std::make_shared<const std::string>(std::move(json));
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, listener] : listeners_) listener(shared);
}

}  // namespace gateway
