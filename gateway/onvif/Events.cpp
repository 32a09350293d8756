#include "gateway/onvif/Events.h"

#include <algorithm>

#include "gateway/Encodings.h"
#include "gateway/onvif/Security.h"

namespace onvif {
namespace {

constexpr const char* kConcreteSet = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";

// A topic and whether it describes a lasting state or a single occurrence. The paths have to match
// the tree that Properties announces, or clients would filter on topics that do not arrive.
struct Topic {
    const char* path;  // as written in a notification
    bool property;
};
// Movement and the line are states, so a new subscriber can be told their current value. A preset
// reached or a tour step is over once it happened and has no current value to report.
constexpr Topic kMoveStatus{"tns1:PTZController/MoveStatus", true};
constexpr Topic kPresetReached{"tns1:PTZController/PTZPresets/Reached", false};
constexpr Topic kTourStep{"ptzd:Tour/Step", false};
constexpr Topic kLine{"ptzd:Line/Connected", true};

// Shared by the lookups that fail, so a client gets the same answer for an expired, cancelled or
// unknown subscription.
Fault NoSubscription() {
    return SenderFault("ter:InvalidArgVal", "ter:NoSubscription",
                       "no such subscription (it may have expired)");
}

void AddItem(pugi::xml_node list, const char* name, const std::string& value) {
    pugi::xml_node item = list.append_child("tt:SimpleItem");
    item.append_attribute("Name") = name;
    item.append_attribute("Value") = value.c_str();
}

// Writes one complete notification: the topic, then the message with its time, source items and
// data items. Both lists are written even when empty, as the data of a reached preset is. The time
// is when the event was queued, not when it is delivered.
void AddNotification(pugi::xml_node parent, const Topic& topic,
                     std::chrono::system_clock::time_point at, bool initial,
                     const std::vector<std::pair<const char*, std::string>>& source,
                     const std::vector<std::pair<const char*, std::string>>& data) {
    pugi::xml_node notification = parent.append_child("wsnt:NotificationMessage");
    pugi::xml_node expression = notification.append_child("wsnt:Topic");
    expression.append_attribute("Dialect") = kConcreteSet;
    expression.text() = topic.path;
    pugi::xml_node message = notification.append_child("wsnt:Message").append_child("tt:Message");
    message.append_attribute("UtcTime") = FormatDateTime(at).c_str();
    // Only states carry this attribute. "Initialized" marks a value reported on synchronisation,
    // "Changed" one that came from a real event.
    if (topic.property) {
        message.append_attribute("PropertyOperation") = initial ? "Initialized" : "Changed";
    }
    pugi::xml_node sourceList = message.append_child("tt:Source");
    for (const auto& [name, value] : source) AddItem(sourceList, name, value);
    pugi::xml_node dataList = message.append_child("tt:Data");
    for (const auto& [name, value] : data) AddItem(dataList, name, value);
}

// One event as its notifications: a preset call's end is both a move's end
// and the preset reached.
void AddMessages(pugi::xml_node parent, const Event& event,
                 std::chrono::system_clock::time_point at, bool initial) {
    const std::pair<const char*, std::string> configuration{"PTZConfigurationToken",
                                                            kPtzConfigurationToken};
    switch (event.kind) {
    case Event::Kind::MoveStarted:
    case Event::Kind::MoveEnded: {
        const bool started = event.kind == Event::Kind::MoveStarted;
        // A MoveEnded with preset 3 yields two notifications here: MoveStatus "IDLE", then Reached
        // with PresetToken "3".
        AddNotification(parent, kMoveStatus, at, initial, {configuration},
                        {{"MoveStatus", started ? "MOVING" : "IDLE"}});
        // Preset 0 stands for a move that was not a preset call, and for the synthetic events of
        // Synchronise, so neither claims that a preset was reached.
        if (!started && event.preset != 0) {
            AddNotification(parent, kPresetReached, at, false,
                            {configuration, {"PresetToken", std::to_string(event.preset)}}, {});
        }
        break;
    }
    case Event::Kind::TourStep:
        AddNotification(
            parent, kTourStep, at, false, {configuration},
            {{"Step", std::to_string(event.step)}, {"PresetToken", std::to_string(event.preset)}});
        break;
    case Event::Kind::LineLost:
    case Event::Kind::LineBack:
        AddNotification(parent, kLine, at, initial, {configuration},
                        {{"Connected", event.kind == Event::Kind::LineBack ? "true" : "false"}});
        break;
    }
}

// Marks a node as a topic and describes the items its messages carry. The names must stay the same
// as those AddMessages writes, because clients use this description to interpret the messages.
void AddDescription(pugi::xml_node topic, bool property,
                    const std::vector<std::pair<const char*, const char*>>& source,
                    const std::vector<std::pair<const char*, const char*>>& data) {
    topic.append_attribute("wstop:topic") = true;
    pugi::xml_node description = topic.append_child("tt:MessageDescription");
    description.append_attribute("IsProperty") = property;
    // The lists are held by pointer so the pairs do not copy the vectors. A list without items is
    // left out altogether, as happens for the data of a reached preset.
    for (const auto& [listName, items] : {std::pair{"tt:Source", &source}, {"tt:Data", &data}}) {
        if (items->empty()) continue;
        pugi::xml_node list = description.append_child(listName);
        for (const auto& [name, type] : *items) {
            pugi::xml_node item = list.append_child("tt:SimpleItemDescription");
            item.append_attribute("Name") = name;
            item.append_attribute("Type") = type;
        }
    }
}

// A duration from now or an absolute time; null when neither.
std::optional<std::chrono::system_clock::time_point> ReadTermination(
    std::string_view text, std::chrono::system_clock::time_point now) {
    // Durations are tried first. Either form is cut to kMaxSubscriptionMs from now, so a longer
    // wish is shortened without a fault. Times already past are returned as they are, and the
    // callers reject them.
    if (const std::optional<long long> ms = ParseDuration(text)) {
        return now + std::chrono::milliseconds(std::min(*ms, kMaxSubscriptionMs));
    }
    if (const auto at = ParseDateTime(text)) {
        return std::min(*at, now + std::chrono::milliseconds(kMaxSubscriptionMs));
    }
    return std::nullopt;
}

}  // namespace

EventService::EventService(std::string camera, Backend& backend)
    : camera_(std::move(camera)), backend_(backend) {
    // The callback keeps a pointer to this object, so the service must stay at one address for as
    // long as it is registered. Registration comes after camera_ and backend_ are set, since an
    // event may arrive as soon as it is done.
    watch_ = backend_.Watch([this](const Event& event) { OnEvent(event); });
}

// Deregisters while the members still exist, since the callback uses the mutex and the
// subscriptions.
EventService::~EventService() { backend_.Unwatch(watch_); }

void EventService::OnEvent(const Event& event) {
    if (event.camera != camera_) return;
    // Read once, so all subscriptions record the same time for the same event.
    const auto now = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, subscription] : subscriptions_) {
        // A client that stops pulling cannot make its queue grow without end: once it is full, the
        // oldest message gives way to the new one, and the client loses history but not the latest
        // event.
        if (subscription.queue.size() >= kMaxQueuedMessages) subscription.queue.pop_front();
        subscription.queue.push_back({now, event, false});
    }
}

// Needs mutex_ to be held. A subscription that expires exactly now is kept. Erasing invalidates
// pointers to the removed entries, so it has to run before a subscription is looked up.
void EventService::Expire(std::chrono::system_clock::time_point now) {
    std::erase_if(subscriptions_, [now](const auto& entry) { return entry.second.expires < now; });
}

// Queues the present movement and line state as if they were events, marked as initial. Needs
// mutex_ to be held. Without a status nothing is queued, and the subscription works on from the
// next real event.
void EventService::Synchronise(Subscription& subscription,
                               const std::optional<CameraStatus>& status,
                               std::chrono::system_clock::time_point now) {
    if (!status) return;
    // The two zeros are the preset and step, so a camera at rest is reported as idle without a
    // preset being reported as reached.
    Event move{status->moving ? Event::Kind::MoveStarted : Event::Kind::MoveEnded, camera_, 0, 0};
    Event line{status->lineUp ? Event::Kind::LineBack : Event::Kind::LineLost, camera_, 0, 0};
    subscription.queue.push_back({now, move, true});
    subscription.queue.push_back({now, line, true});
}

// Another user's subscription is answered as none at all: its token is
// nothing to confirm.
EventService::Subscription* EventService::Find(OperationCall& call, const std::string& token) {
    const auto found = subscriptions_.find(token);
    if (found != subscriptions_.end() &&
        (found->second.owner == call.caller.user || backend_.IsAdmin(call.caller.user))) {
        return &found->second;
    }
    call.fault = NoSubscription();
    return nullptr;
}

// Moves up to limit queued events into the reply, oldest first, and removes them. Needs mutex_ to
// be held. An empty queue still gives a valid response with the two times, which is how a pull
// that timed out is answered.
void EventService::Drain(Subscription& subscription, int limit,
                         std::chrono::system_clock::time_point now, Reply& reply) {
    pugi::xml_node response = reply.Add("tev:PullMessagesResponse");
    AddText(response, "tev:CurrentTime", FormatDateTime(now));
    AddText(response, "tev:TerminationTime", FormatDateTime(subscription.expires));
    for (int sent = 0; sent < limit && !subscription.queue.empty(); ++sent) {
        // This is a reference into the queue, so the entry may be removed only after it has been
        // written out.
        const Message& message = subscription.queue.front();
        AddMessages(response, message.event, message.at, message.initial);
        subscription.queue.pop_front();
    }
}

bool EventService::Handle(OperationCall& call) {
    struct Entry {
        const char* space;
        const char* name;
        bool ofSubscription;  // addressed to a subscription rather than the service
        Operation operation;
    };
    static constexpr Entry kOperations[] = {
        {ns::kEvents, "GetServiceCapabilities", false, &EventService::Capabilities},
        {ns::kEvents, "GetEventProperties", false, &EventService::Properties},
        {ns::kEvents, "CreatePullPointSubscription", false, &EventService::Create},
        {ns::kEvents, "PullMessages", true, &EventService::Pull},
        {ns::kEvents, "SetSynchronizationPoint", true, &EventService::SetSynchronizationPoint},
        {ns::kNotification, "Renew", true, &EventService::Renew},
        {ns::kNotification, "Unsubscribe", true, &EventService::Unsubscribe},
    };
    const std::string& space = call.request.operationNamespace();
    const std::string_view name = call.request.operationName();
    const auto* const entry =
        std::find_if(std::begin(kOperations), std::end(kOperations),
                     [&](const Entry& e) { return space == e.space && name == e.name; });
    if (entry == std::end(kOperations)) return false;
    std::string token;
    if (entry->ofSubscription) {
        const std::string_view prefix = kSubscriptionPath;
        const std::string_view target = call.target;
        if (target.substr(0, prefix.size()) == prefix) token = target.substr(prefix.size());
        std::lock_guard<std::mutex> lock(mutex_);
        Expire(call.now);
        if (Find(call, token) == nullptr) return true;
    }
    (this->*entry->operation)(call, token);
    return true;
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a row of the table
void EventService::Capabilities(OperationCall& call, const std::string&) {
    AddEventCapabilities(
        call.reply.Add("tev:GetServiceCapabilitiesResponse").append_child("tev:Capabilities"));
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a row of the table
void EventService::Properties(OperationCall& call, const std::string&) {
    pugi::xml_node response = call.reply.Add("tev:GetEventPropertiesResponse");
    AddText(response, "tev:TopicNamespaceLocation",
            "http://www.onvif.org/onvif/ver10/topics/topicns.xml");
    AddText(response, "wsnt:FixedTopicSet", "true");
    pugi::xml_node topics = response.append_child("wstop:TopicSet");
    pugi::xml_node ptz = topics.append_child("tns1:PTZController");
    AddDescription(ptz.append_child("MoveStatus"), true,
                   {{"PTZConfigurationToken", "tt:ReferenceToken"}},
                   {{"MoveStatus", "tt:MoveStatus"}});
    AddDescription(
        ptz.append_child("PTZPresets").append_child("Reached"), false,
        {{"PTZConfigurationToken", "tt:ReferenceToken"}, {"PresetToken", "tt:ReferenceToken"}}, {});
    AddDescription(topics.append_child("ptzd:Tour").append_child("Step"), false,
                   {{"PTZConfigurationToken", "tt:ReferenceToken"}},
                   {{"Step", "xs:int"}, {"PresetToken", "tt:ReferenceToken"}});
    AddDescription(topics.append_child("ptzd:Line").append_child("Connected"), true,
                   {{"PTZConfigurationToken", "tt:ReferenceToken"}}, {{"Connected", "xs:boolean"}});
    for (const char* dialect :
         {kConcreteSet, "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete"}) {
        AddText(response, "wsnt:TopicExpressionDialect", dialect);
    }
    AddText(response, "tev:MessageContentFilterDialect",
            "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter");
    AddText(response, "tev:MessageContentSchemaLocation",
            "http://www.onvif.org/onvif/ver10/schema/onvif.xsd");
}

void EventService::Create(OperationCall& call, const std::string&) {
    std::chrono::system_clock::time_point expires =
        call.now + std::chrono::milliseconds(kDefaultSubscriptionMs);
    const pugi::xml_node initial =
        Child(call.request.operation(), "InitialTerminationTime", ns::kEvents);
    if (initial) {
        const auto given = ReadTermination(initial.child_value(), call.now);
        if (!given || *given <= call.now) {
            call.fault = SenderFault("ter:InvalidArgVal", "ter:InvalidTerminationTime",
                                     "InitialTerminationTime is neither a duration nor ahead");
            return;
        }
        expires = *given;
    }
    // Asked before the lock: the backend takes the gateway's own.
    const std::optional<CameraStatus> status = backend_.Status(camera_);
    std::lock_guard<std::mutex> lock(mutex_);
    Expire(call.now);
    const std::string& owner = call.caller.user;
    if (std::ranges::count(subscriptions_, owner, [](const auto& entry) {
            return entry.second.owner;
        }) >= static_cast<std::ptrdiff_t>(kMaxPullPoints)) {
        call.fault = ReceiverFault("ter:Action", "ter:TooManySubscriptions",
                                   "every pull point of this user on this camera is taken");
        return;
    }
    const std::string token = gateway::RandomHex(kSubscriptionTokenBytes);
    if (token.empty()) {
        call.fault = ReceiverFault("ter:Action", "", "no random address could be drawn");
        return;
    }
    Subscription& subscription = subscriptions_[token];
    subscription.owner = owner;
    subscription.expires = expires;
    subscription.renewMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(expires - call.now).count();
    Synchronise(subscription, status, call.now);
    pugi::xml_node response = call.reply.Add("tev:CreatePullPointSubscriptionResponse");
    AddText(response.append_child("tev:SubscriptionReference"), "wsa5:Address",
            call.baseUrl + kSubscriptionPath + token);
    AddText(response, "wsnt:CurrentTime", FormatDateTime(call.now));
    AddText(response, "wsnt:TerminationTime", FormatDateTime(expires));
}

void EventService::Pull(OperationCall& call, const std::string& token) {
    const std::string timeoutText = ChildText(call.request.operation(), "Timeout", ns::kEvents);
    const std::string limitText = ChildText(call.request.operation(), "MessageLimit", ns::kEvents);
    const std::optional<long long> timeout = ParseDuration(timeoutText);
    const std::optional<int> given = ParseInt(limitText);
    const char* wrong = timeoutText.empty() || limitText.empty()
                            ? "Timeout and MessageLimit are required"
                        : !timeout             ? "Timeout is not an xs:duration"
                        : !given || *given < 1 ? "MessageLimit is not a whole number from 1"
                                               : nullptr;
    if (wrong != nullptr) {
        call.fault = SenderFault("ter:InvalidArgVal", "", wrong);
        return;
    }
    const int limit = std::min(*given, kMaxMessageLimit);
    std::lock_guard<std::mutex> lock(mutex_);
    Subscription* const found = Find(call, token);
    if (found == nullptr) return;
    Subscription& subscription = *found;
    // A pull keeps its subscription alive, as a renewal would.
    subscription.expires =
        std::max(subscription.expires, call.now + std::chrono::milliseconds(subscription.renewMs));
    if (subscription.queue.empty() && *timeout > 0) {
        call.pending = PendingPull{
            token, limit,
            call.now + std::chrono::milliseconds(std::min<long long>(*timeout, kMaxPullWaitMs))};
        return;
    }
    Drain(subscription, limit, call.now, call.reply);
}

// Returns true when the pull is finished, with either a reply or a fault, and false when it should
// be tried again later. It can be called repeatedly, since a false result changes nothing.
bool EventService::Resume(const PendingPull& pull, std::chrono::system_clock::time_point now,
                          Reply& reply, std::optional<Fault>& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = subscriptions_.find(pull.subscription);
    // The subscription can be cancelled or expire while its pull is waiting; the client then gets
    // a fault.
    if (found == subscriptions_.end()) {
        fault = NoSubscription();
        return true;
    }
    // One queued message is enough to end the wait early. At the deadline the reply is sent even
    // if it is empty.
    if (found->second.queue.empty() && now < pull.until) return false;
    Drain(found->second, pull.limit, now, reply);
    return true;
}

void EventService::SetSynchronizationPoint(OperationCall& call, const std::string& token) {
    const std::optional<CameraStatus> status = backend_.Status(camera_);
    std::lock_guard<std::mutex> lock(mutex_);
    Subscription* const found = Find(call, token);  // it may be gone since Handle looked
    if (found == nullptr) return;
    Synchronise(*found, status, call.now);
    call.reply.Add("tev:SetSynchronizationPointResponse");
}

void EventService::Renew(OperationCall& call, const std::string& token) {
    const auto given = ReadTermination(
        ChildText(call.request.operation(), "TerminationTime", ns::kNotification), call.now);
    if (!given || *given <= call.now) {
        call.fault = SenderFault("ter:InvalidArgVal", "ter:InvalidTerminationTime",
                                 "TerminationTime is neither a duration nor ahead");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Subscription* const found = Find(call, token);
    if (found == nullptr) return;
    Subscription& subscription = *found;
    subscription.expires = *given;
    subscription.renewMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(*given - call.now).count();
    pugi::xml_node response = call.reply.Add("wsnt:RenewResponse");
    AddText(response, "wsnt:TerminationTime", FormatDateTime(*given));
    AddText(response, "wsnt:CurrentTime", FormatDateTime(call.now));
}

void EventService::Unsubscribe(OperationCall& call, const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Find(call, token) == nullptr) return;
    subscriptions_.erase(token);
    call.reply.Add("wsnt:UnsubscribeResponse");
}

// Used by GetServices and by the event service's own GetServiceCapabilities, so both give the same
// answer.
void AddEventCapabilities(pugi::xml_node capabilities) {
    capabilities.append_attribute("WSSubscriptionPolicySupport") = false;
    capabilities.append_attribute("WSPausableSubscriptionManagerInterfaceSupport") = false;
    capabilities.append_attribute("MaxNotificationProducers") = 0;
    // The limit that Create enforces for one camera, so the announced number follows the constant.
    capabilities.append_attribute("MaxPullPoints") = static_cast<int>(kMaxPullPoints);
    capabilities.append_attribute("PersistentNotificationStorage") = false;
}

}  // namespace onvif
