// The events service of one camera: pull-point subscriptions, each fed with
// the backend's events for this camera and drained by PullMessages.
#ifndef QUORVALE_GATEWAY_ONVIF_EVENTS_H
#define QUORVALE_GATEWAY_ONVIF_EVENTS_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/onvif/Operation.h"

namespace onvif {

inline constexpr const char* kEventsPath = "/onvif/event_service";
// A subscription's address: this and its token, random and known only to
// its creator, who alone (with the admins) may use it.
inline constexpr const char* kSubscriptionPath = "/onvif/event_service/subscription/";
inline constexpr size_t kSubscriptionTokenBytes = 16;
inline constexpr size_t kMaxPullPoints = 8;           // per user and camera
inline constexpr size_t kMaxQueuedMessages = 1024;    // per subscription; the oldest go first
inline constexpr int kDefaultSubscriptionMs = 60000;  // without InitialTerminationTime
// The longest a subscription lives unrenewed (longer requests are shortened
// to it): a client that goes away frees its pull point this soon.
inline constexpr long long kMaxSubscriptionMs = 15LL * 60 * 1000;
inline constexpr int kMaxPullWaitMs = 60000;  // how long a PullMessages may wait
inline constexpr int kMaxMessageLimit = 1024;

// The events service's capabilities, in GetServices and its own
// GetServiceCapabilities.
void AddEventCapabilities(pugi::xml_node capabilities);

class EventService {
public:
    EventService(std::string camera, Backend& backend);
    ~EventService();
    EventService(const EventService&) = delete;
    EventService& operator=(const EventService&) = delete;

    // An operation of the events service (tev) or of a subscription
    // (wsnt's Renew, Unsubscribe); false when it is neither's.
    bool Handle(OperationCall& call);
    // A waiting PullMessages: true with the reply (or fault) written once
    // messages are queued, its time is up or its subscription is gone.
    bool Resume(const PendingPull& pull, std::chrono::system_clock::time_point now, Reply& reply,
                std::optional<Fault>& fault);

private:
    struct Message {
        std::chrono::system_clock::time_point at;
        Event event;
        bool initial = false;  // a property's state at a synchronisation point
    };
    struct Subscription {
        std::string owner;  // the user who created it
        std::chrono::system_clock::time_point expires;
        long long renewMs = kDefaultSubscriptionMs;  // what a pull keeps it alive for
        std::deque<Message> queue;
    };
    using Operation = void (EventService::*)(OperationCall&, const std::string&);

    void OnEvent(const Event& event);
    // Every subscription past its time goes; mutex_ held.
    void Expire(std::chrono::system_clock::time_point now);
    // The properties' present state, as Initialized messages; mutex_ held.
    void Synchronise(Subscription& subscription, const std::optional<CameraStatus>& status,
                     std::chrono::system_clock::time_point now);
    // The caller's subscription of this token (any, for an admin), or null
    // with the call's fault set; mutex_ held.
    Subscription* Find(OperationCall& call, const std::string& token);
    static void Drain(Subscription& subscription, int limit,
                      std::chrono::system_clock::time_point now, Reply& reply);

    void Capabilities(OperationCall& call, const std::string&);
    void Properties(OperationCall& call, const std::string&);
    void Create(OperationCall& call, const std::string&);
    void Pull(OperationCall& call, const std::string& token);
    void SetSynchronizationPoint(OperationCall& call, const std::string& token);
    void Renew(OperationCall& call, const std::string& token);
    void Unsubscribe(OperationCall& call, const std::string& token);

    const std::string camera_;
    Backend& backend_;
    std::mutex mutex_;
    std::map<std::string, Subscription> subscriptions_;  // by token
    uint64_t watch_ = 0;  // last: the backend may call OnEvent once it is set
};

}  // namespace onvif

#endif
