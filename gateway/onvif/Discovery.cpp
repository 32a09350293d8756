/*
 * Builds the WS-Discovery messages that let clients find cameras, and decides which cameras a
 * Probe is asking for. AnswerProbe parses a datagram, checks its types once, then tests its scopes
 * against each camera and returns one finished message per match. HelloMessage and ByeMessage use
 * the same header and endpoint helpers without a request to relate to. The functions return text
 * and send nothing; the caller supplies the host address and, for Hello and Bye, the message
 * number. The process-wide instance id is the one value shared by all messages.
 */
#include "gateway/onvif/Discovery.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "gateway/onvif/DeviceManagement.h"
#include "gateway/onvif/Soap.h"

namespace onvif {
namespace {

constexpr const char* kProbeMatchesAction =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches";
constexpr const char* kHelloAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello";
constexpr const char* kByeAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Bye";
// The addressing role for a reply that simply goes back to whoever sent the request; used for
// ProbeMatches.
constexpr const char* kAnonymous =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
// Hello and Bye answer nobody in particular, so they are addressed to this general discovery
// target.
constexpr const char* kDiscoveryTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr const char* kRfc3986 = "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986";
// The two types that TypesFit accepts. They are prefixed names inside text, so the envelope must
// declare both dn and tds for a client to resolve them.
constexpr const char* kTypes = "dn:NetworkVideoTransmitter tds:Device";

// Fixed for the process, so a client tells a restart from a lost message.
const unsigned long long kInstanceId =
    static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());

std::string RandomUuid() {
    UuidBytes bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Message ids only need to differ; the clock will do.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        // The 64-bit count is spread over the 16 bytes twice: the shift runs from 0 to 56 and
        // starts again, so bytes 1 and 9 both use a shift of 8. The modulo keeps the shift below
        // the width of the type.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(now >> (i % 8 * 8));
    }
    return UuidUrn(bytes, 4);
}

// WS-Discovery carries scopes as one space-separated list, with no space before the first. It
// relies on Scopes returning entries free of whitespace.
std::string JoinedScopes(const CameraEntry& camera) {
    std::string joined;
    for (const std::string& scope : Scopes(camera)) {
        if (!joined.empty()) joined += ' ';
        joined += scope;
    }
    return joined;
}

std::string XAddr(const CameraEntry& camera, const std::string& host) {
    return (camera.tls ? "https://" : "http://") + host + ":" + std::to_string(camera.port) +
           kDevicePath;
}

void AddHeader(Reply& reply, const char* action, const std::string& relatesTo, const char* to,
               unsigned messageNumber) {
    pugi::xml_node header = reply.header();
    AddText(header, "wsa:MessageID", RandomUuid());
    // Left out when the message answers no request, or when the Probe had no message id to refer
    // to.
    if (!relatesTo.empty()) AddText(header, "wsa:RelatesTo", relatesTo);
    AddText(header, "wsa:To", to);
    AddText(header, "wsa:Action", action);
    pugi::xml_node sequence = header.append_child("d:AppSequence");
    sequence.append_attribute("InstanceId") = kInstanceId;
    sequence.append_attribute("MessageNumber") = messageNumber;
}

// The one piece a Bye shares with the other messages; it is what lets a client connect them to the
// same camera.
void AddEndpoint(pugi::xml_node parent, const CameraEntry& camera) {
    AddText(parent.append_child("wsa:EndpointReference"), "wsa:Address",
            EndpointAddress(camera.name));
}

// What a ProbeMatch and a Hello both say of a camera.
void AddDescription(pugi::xml_node parent, const CameraEntry& camera, const std::string& host) {
    AddEndpoint(parent, camera);
    AddText(parent, "d:Types", kTypes);
    AddText(parent, "d:Scopes", JoinedScopes(camera));
    AddText(parent, "d:XAddrs", XAddr(camera, host));
    AddText(parent, "d:MetadataVersion", "1");
}

// Splits on runs of whitespace, including line breaks, so no word is empty. Empty text gives an
// empty list, which the callers take as "no restriction".
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// All the requested types must be ones a camera has. A Probe without Types passes, since the
// missing node has empty text and all_of is true for an empty list.
bool TypesFit(const pugi::xml_node& types) {
    return std::ranges::all_of(Words(types.child_value()), [&types](const std::string& type) {
        // Prefixes are chosen by the client, so the name is resolved through the declarations in
        // force at the node. "x:Device" fits if x is bound to the device namespace, and
        // "tds:Device" does not if tds is bound to something else.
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
        // With prefix matching, ".../type" fits ".../type/ptz" but ".../type/pt" does not, as the
        // match must end at a slash. The size test comes first so that indexing at wanted.size()
        // stays in range, and wanted must not be empty because of back(); Words guarantees that.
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
    // Anything that is not a well-formed Probe gets silence, not a fault.
    if (!envelope || envelope->operationNamespace() != ns::kDiscovery ||
        envelope->operationName() != "Probe") {
        return {};
    }
    const pugi::xml_node probe = envelope->operation();
    if (!TypesFit(Child(probe, "Types", ns::kDiscovery))) return {};
    const pugi::xml_node scopes = Child(probe, "Scopes", ns::kDiscovery);
    const std::string matchBy = scopes.attribute("MatchBy").value();
    // A missing MatchBy means RFC 3986 matching. A rule other than the two known ones cannot be
    // judged, so no camera answers.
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
        // A camera must satisfy every scope that was asked for; a Probe with none fits all
        // cameras. The last argument is true just for the strcmp0 rule, which demands equality.
        for (const std::string& wanted : wantedScopes) {
            fits = fits && ScopeFits(wanted, offered, !matchBy.empty() && matchBy != kRfc3986);
        }
        if (!fits) continue;
        Reply reply;
        AddHeader(reply, kProbeMatchesAction, messageId, kAnonymous,
                  static_cast<unsigned>(answers.size() + 1));
        AddDescription(reply.Add("d:ProbeMatches").append_child("d:ProbeMatch"), camera, host);
        answers.push_back(reply.Text());
    }
    return answers;
}

std::string HelloMessage(const CameraEntry& camera, const std::string& host,
                         unsigned messageNumber) {
    Reply reply;
    AddHeader(reply, kHelloAction, "", kDiscoveryTo, messageNumber);
    AddDescription(reply.Add("d:Hello"), camera, host);
    return reply.Text();
}

// Takes no host, because a camera that is leaving needs to state its endpoint and not where it can
// be reached.
std::string ByeMessage(const CameraEntry& camera, unsigned messageNumber) {
    Reply reply;
    AddHeader(reply, kByeAction, "", kDiscoveryTo, messageNumber);
    AddEndpoint(reply.Add("d:Bye"), camera);
    return reply.Text();
}

}  // namespace onvif
