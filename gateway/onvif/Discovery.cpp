#include "Discovery.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "Service.h"
#include "Soap.h"

namespace onvif {
namespace {

constexpr const char* kProbeMatchesAction =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches";
constexpr const char* kHelloAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello";
constexpr const char* kByeAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Bye";
constexpr const char* kAnonymous =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr const char* kDiscoveryTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr const char* kRfc3986 = "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986";
constexpr const char* kTypes = "dn:NetworkVideoTransmitter tds:Device";

// Fixed for the process, so a client tells a restart from a lost message.
const unsigned long long kInstanceId =
    static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());

std::string RandomUuid() {
    unsigned char bytes[16] = {};
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Message ids only need to differ; the clock will do.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(now >> (i % 8 * 8));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[64];
    std::snprintf(text, sizeof text,
                  "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                  bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return text;
}

std::string JoinedScopes(const CameraEntry& camera) {
    std::string joined;
    for (const std::string& scope : Scopes(camera)) {
        if (!joined.empty()) joined += ' ';
        joined += scope;
    }
    return joined;
}

std::string XAddr(const CameraEntry& camera, const std::string& host) {
    return "http://" + host + ":" + std::to_string(camera.port) + kDevicePath;
}

void AddHeader(Reply& reply, const char* action, const std::string& relatesTo, const char* to,
               unsigned messageNumber) {
    pugi::xml_node header = reply.header();
    AddText(header, "wsa:MessageID", RandomUuid());
    if (!relatesTo.empty()) AddText(header, "wsa:RelatesTo", relatesTo);
    AddText(header, "wsa:To", to);
    AddText(header, "wsa:Action", action);
    pugi::xml_node sequence = header.append_child("d:AppSequence");
    sequence.append_attribute("InstanceId") = kInstanceId;
    sequence.append_attribute("MessageNumber") = messageNumber;
}

void AddEndpoint(pugi::xml_node parent, const CameraEntry& camera) {
    AddText(parent.append_child("wsa:EndpointReference"), "wsa:Address",
            EndpointAddress(camera.name));
}

std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool TypesFit(const pugi::xml_node& types) {
    return std::ranges::all_of(Words(types.child_value()), [&types](const std::string& type) {
        const std::string space = NamespaceOfQName(types, type);
        const size_t colon = type.find(':');
        const std::string_view local =
            std::string_view(type).substr(colon == std::string::npos ? 0 : colon + 1);
        return (space == ns::kNetwork && local == "NetworkVideoTransmitter") ||
               (space == ns::kDevice && local == "Device");
    });
}

// RFC 3986 matching: the probe's scope is the camera's or a leading run of
// its path segments.
bool ScopeFits(const std::string& wanted, const std::vector<std::string>& offered, bool exact) {
    return std::ranges::any_of(offered, [&](const std::string& scope) {
        return scope == wanted || (!exact && scope.size() > wanted.size() &&
                                   scope.compare(0, wanted.size(), wanted) == 0 &&
                                   (wanted.back() == '/' || scope[wanted.size()] == '/'));
    });
}

}  // namespace

std::vector<std::string> AnswerProbe(std::string_view datagram,
                                     const std::vector<CameraEntry>& cameras,
                                     const std::string& host) {
    Fault fault;
    const std::unique_ptr<Envelope> envelope = Envelope::Parse(datagram, fault);
    if (!envelope || envelope->operationNamespace() != ns::kDiscovery ||
        envelope->operationName() != "Probe") {
        return {};
    }
    const pugi::xml_node probe = envelope->operation();
    if (!TypesFit(Child(probe, "Types", ns::kDiscovery))) return {};
    const pugi::xml_node scopes = Child(probe, "Scopes", ns::kDiscovery);
    const std::string matchBy = scopes.attribute("MatchBy").value();
    if (!matchBy.empty() && matchBy != kRfc3986 &&
        matchBy != "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0") {
        return {};
    }
    const std::vector<std::string> wantedScopes = Words(scopes.child_value());
    const std::string messageId = ChildText(envelope->header(), "MessageID", ns::kAddressing);
    std::vector<std::string> answers;
    for (const CameraEntry& camera : cameras) {
        const std::vector<std::string> offered = Scopes(camera);
        bool fits = true;
        for (const std::string& wanted : wantedScopes) {
            fits = fits && ScopeFits(wanted, offered, !matchBy.empty() && matchBy != kRfc3986);
        }
        if (!fits) continue;
        Reply reply;
        AddHeader(reply, kProbeMatchesAction, messageId, kAnonymous,
                  static_cast<unsigned>(answers.size() + 1));
        pugi::xml_node match = reply.Add("d:ProbeMatches").append_child("d:ProbeMatch");
        AddEndpoint(match, camera);
        AddText(match, "d:Types", kTypes);
        AddText(match, "d:Scopes", JoinedScopes(camera));
        AddText(match, "d:XAddrs", XAddr(camera, host));
        AddText(match, "d:MetadataVersion", "1");
        answers.push_back(reply.Text());
    }
    return answers;
}

std::string HelloMessage(const CameraEntry& camera, const std::string& host,
                         unsigned messageNumber) {
    Reply reply;
    AddHeader(reply, kHelloAction, "", kDiscoveryTo, messageNumber);
    pugi::xml_node hello = reply.Add("d:Hello");
    AddEndpoint(hello, camera);
    AddText(hello, "d:Types", kTypes);
    AddText(hello, "d:Scopes", JoinedScopes(camera));
    AddText(hello, "d:XAddrs", XAddr(camera, host));
    AddText(hello, "d:MetadataVersion", "1");
    return reply.Text();
}

std::string ByeMessage(const CameraEntry& camera, unsigned messageNumber) {
    Reply reply;
    AddHeader(reply, kByeAction, "", kDiscoveryTo, messageNumber);
    AddEndpoint(reply.Add("d:Bye"), camera);
    return reply.Text();
}

}  // namespace onvif
