#include "gateway/onvif/Service.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "gateway/onvif/MovePlan.h"

namespace onvif {
namespace {

constexpr const char* kProfileToken = "profile";
constexpr const char* kNodeToken = "ptz_node";
constexpr const char* kPtzConfigurationToken = "ptz_configuration";
constexpr const char* kVideoSourceToken = "video_source";
constexpr const char* kVideoSourceConfigurationToken = "video_source_configuration";
constexpr const char* kVideoEncoderConfigurationToken = "video_encoder_configuration";

constexpr const char* kPositionSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
constexpr const char* kTranslationSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace";
constexpr const char* kVelocitySpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr const char* kSpeedSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
constexpr double kDefaultSpeedShare = 0.5;

// The video the dome's encoder gives is not ours to know; clients want the
// elements present, so they carry nominal values.
constexpr int kNominalWidth = 1920;
constexpr int kNominalHeight = 1080;
constexpr int kNominalFrameRate = 25;

Fault InvalidArg(const char* subcode, std::string reason) {
    return SenderFault("ter:InvalidArgVal", subcode, std::move(reason));
}

Fault NotImplemented() {
    return ReceiverFault("ter:ActionNotSupported", "", "Optional Action Not Implemented");
}

Fault BackendFault(const BackendResult& result) {
    return ReceiverFault("ter:Action", "", "the camera did not take it: " + result.error);
}

std::string Text(int value) { return std::to_string(value); }

// xs:duration of a limit, from the number that enforces it ("PT10S").
std::string DurationText(int milliseconds) {
    return "PT" + FormatNumber(milliseconds / 1000.0) + "S";
}

void AddRange(pugi::xml_node parent, const char* name, double min, double max) {
    pugi::xml_node range = parent.append_child(name);
    AddText(range, "tt:Min", FormatNumber(min));
    AddText(range, "tt:Max", FormatNumber(max));
}

void AddSpace(pugi::xml_node parent, const char* name, const char* uri, bool twoAxes,
              double min = -1.0) {
    pugi::xml_node space = parent.append_child(name);
    AddText(space, "tt:URI", uri);
    AddRange(space, "tt:XRange", min, 1.0);
    if (twoAxes) AddRange(space, "tt:YRange", -1.0, 1.0);
}

void AddSpaces(pugi::xml_node parent) {
    AddSpace(parent, "tt:AbsolutePanTiltPositionSpace", kPositionSpace, true);
    AddSpace(parent, "tt:RelativePanTiltTranslationSpace", kTranslationSpace, true);
    AddSpace(parent, "tt:ContinuousPanTiltVelocitySpace", kVelocitySpace, true);
    AddSpace(parent, "tt:PanTiltSpeedSpace", kSpeedSpace, false, 0.0);
}

void AddVector(pugi::xml_node parent, const char* name, double x, double y, const char* space) {
    pugi::xml_node vector = parent.append_child(name);
    vector.append_attribute("x") = FormatNumber(x).c_str();
    vector.append_attribute("y") = FormatNumber(y).c_str();
    if (space != nullptr) vector.append_attribute("space") = space;
}

void AddPtzConfiguration(pugi::xml_node parent, const char* name) {
    pugi::xml_node configuration = parent.append_child(name);
    configuration.append_attribute("token") = kPtzConfigurationToken;
    AddText(configuration, "tt:Name", kPtzConfigurationToken);
    AddText(configuration, "tt:UseCount", "1");
    AddText(configuration, "tt:NodeToken", kNodeToken);
    AddText(configuration, "tt:DefaultAbsolutePantTiltPositionSpace", kPositionSpace);
    AddText(configuration, "tt:DefaultRelativePanTiltTranslationSpace", kTranslationSpace);
    AddText(configuration, "tt:DefaultContinuousPanTiltVelocitySpace", kVelocitySpace);
    pugi::xml_node speed = configuration.append_child("tt:DefaultPTZSpeed");
    AddVector(speed, "tt:PanTilt", kDefaultSpeedShare, kDefaultSpeedShare, kSpeedSpace);
    AddText(configuration, "tt:DefaultPTZTimeout", DurationText(kDefaultTimeoutMs));
    pugi::xml_node limits = configuration.append_child("tt:PanTiltLimits").append_child("tt:Range");
    AddText(limits, "tt:URI", kPositionSpace);
    AddRange(limits, "tt:XRange", -1.0, 1.0);
    AddRange(limits, "tt:YRange", -1.0, 1.0);
}

void AddVideoSourceConfiguration(pugi::xml_node parent, const char* name) {
    pugi::xml_node source = parent.append_child(name);
    source.append_attribute("token") = kVideoSourceConfigurationToken;
    AddText(source, "tt:Name", kVideoSourceConfigurationToken);
    AddText(source, "tt:UseCount", "1");
    AddText(source, "tt:SourceToken", kVideoSourceToken);
    pugi::xml_node bounds = source.append_child("tt:Bounds");
    bounds.append_attribute("x") = 0;
    bounds.append_attribute("y") = 0;
    bounds.append_attribute("width") = kNominalWidth;
    bounds.append_attribute("height") = kNominalHeight;
}

void AddVideoEncoderConfiguration(pugi::xml_node parent, const char* name) {
    pugi::xml_node encoder = parent.append_child(name);
    encoder.append_attribute("token") = kVideoEncoderConfigurationToken;
    AddText(encoder, "tt:Name", kVideoEncoderConfigurationToken);
    AddText(encoder, "tt:UseCount", "1");
    AddText(encoder, "tt:Encoding", "H264");
    pugi::xml_node resolution = encoder.append_child("tt:Resolution");
    AddText(resolution, "tt:Width", std::to_string(kNominalWidth));
    AddText(resolution, "tt:Height", std::to_string(kNominalHeight));
    AddText(encoder, "tt:Quality", "5");
    pugi::xml_node rate = encoder.append_child("tt:RateControl");
    AddText(rate, "tt:FrameRateLimit", std::to_string(kNominalFrameRate));
    AddText(rate, "tt:EncodingInterval", "1");
    AddText(rate, "tt:BitrateLimit", "4096");
    // Required even without multicast: an unused group, never started.
    pugi::xml_node multicast = encoder.append_child("tt:Multicast");
    pugi::xml_node address = multicast.append_child("tt:Address");
    AddText(address, "tt:Type", "IPv4");
    AddText(address, "tt:IPv4Address", "0.0.0.0");
    AddText(multicast, "tt:Port", "0");
    AddText(multicast, "tt:TTL", "0");
    AddText(multicast, "tt:AutoStart", "false");
    AddText(encoder, "tt:SessionTimeout", "PT60S");
}

void AddMediaCapabilities(pugi::xml_node capabilities, const CameraEntry& camera) {
    capabilities.append_attribute("SnapshotUri") = !camera.snapshotUri.empty();
    capabilities.append_attribute("Rotation") = false;
    capabilities.append_child("trt:ProfileCapabilities")
        .append_attribute("MaximumNumberOfProfiles") = 1;
    pugi::xml_node streaming = capabilities.append_child("trt:StreamingCapabilities");
    streaming.append_attribute("RTPMulticast") = false;
    streaming.append_attribute("RTP_TCP") = true;
    streaming.append_attribute("RTP_RTSP_TCP") = true;
}

std::optional<int> ParseInt(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParseDouble(const char* text) {
    const std::string_view view(text);
    if (view.empty() || view.size() > 32) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end != text + view.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A pan/tilt vector's x and y in [-1, 1] (or [0, 1] for a speed) in the one
// space we offer; the attribute may be left out.
struct Vector {
    double x = 0.0;
    double y = 0.0;
};

std::optional<Vector> ReadVector(const pugi::xml_node& node, const char* space, double min) {
    const char* given = node.attribute("space").value();
    if (*given != '\0' && std::string_view(given) != space) return std::nullopt;
    Vector vector;
    for (auto [name, value] : {std::pair{"x", &vector.x}, std::pair{"y", &vector.y}}) {
        const pugi::xml_attribute attribute = node.attribute(name);
        if (!attribute) continue;
        const std::optional<double> parsed = ParseDouble(attribute.value());
        if (!parsed || *parsed < min || *parsed > 1.0) return std::nullopt;
        *value = *parsed;
    }
    return vector;
}

std::string UrlEncode(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += c;
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            encoded += escape;
        }
    }
    return encoded;
}

}  // namespace

std::string UuidUrn(UuidBytes bytes, unsigned version) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[64];
    std::snprintf(text, sizeof text,
                  "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                  bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return text;
}

std::string EndpointAddress(const std::string& cameraName) {
    // A name-based UUID (version 5 layout) under a namespace of our own.
    const std::string input = "quorvale-ptzd-onvif:" + cameraName;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    UuidBytes bytes{};
    std::copy_n(digest, bytes.size(), bytes.begin());
    return UuidUrn(bytes, 5);
}

std::vector<std::string> Scopes(const CameraEntry& camera) {
    std::vector<std::string> scopes = {
        "onvif://www.onvif.org/type/ptz",
        "onvif://www.onvif.org/type/video_encoder",
        "onvif://www.onvif.org/type/Network_Video_Transmitter",
        "onvif://www.onvif.org/Profile/Streaming",
        "onvif://www.onvif.org/hardware/ptzd",
        "onvif://www.onvif.org/name/" + UrlEncode(camera.name),
    };
    return scopes;
}

std::optional<long long> ParseDuration(std::string_view text) {
    if (text.size() < 2 || text.size() > 40 || text[0] != 'P') return std::nullopt;
    double total = 0.0;
    bool inTime = false;
    bool any = false;
    size_t at = 1;
    while (at < text.size()) {
        if (text[at] == 'T') {
            if (inTime) return std::nullopt;
            inTime = true;
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) {
            ++end;
        }
        if (end == at || end == text.size()) return std::nullopt;
        const std::string number(text.substr(at, end - at));
        const std::optional<double> value = ParseDouble(number.c_str());
        if (!value) return std::nullopt;
        const char unit = text[end];
        double seconds = 0.0;
        if (!inTime && unit == 'D') {
            seconds = 86400.0;
        } else if (inTime && unit == 'H') {
            seconds = 3600.0;
        } else if (inTime && unit == 'M') {
            seconds = 60.0;
        } else if (inTime && unit == 'S') {
            seconds = 1.0;
        } else {
            return std::nullopt;  // years and months have no fixed length
        }
        total += *value * seconds;
        any = true;
        at = end + 1;
    }
    if (!any || total > 1e9) return std::nullopt;
    return std::llround(total * 1000.0);
}

struct DeviceService::Call {
    const Envelope& request;
    Reply reply;
    const std::string& baseUrl;
    std::chrono::system_clock::time_point now;
    std::optional<Fault> fault;
    std::string_view target;
    std::optional<PendingPull> pending;
    Caller caller;

    pugi::xml_node operation() const { return request.operation(); }
    std::string Arg(const char* name, const char* nsUri) const {
        return ChildText(request.operation(), name, nsUri);
    }
};

DeviceService::DeviceService(CameraEntry camera, Backend& backend, Authenticator& authenticator)
    : camera_(std::move(camera)),
      backend_(backend),
      authenticator_(authenticator),
      events_(camera_.name, backend) {}

bool OpenToAll(std::string_view nsUri, std::string_view operation) {
    if (operation == "GetServiceCapabilities") return true;
    static constexpr std::string_view kOpen[] = {"GetSystemDateAndTime", "GetCapabilities",
                                                 "GetServices",          "GetWsdlUrl",
                                                 "GetHostname",          "GetEndpointReference"};
    return nsUri == ns::kDevice && std::ranges::find(kOpen, operation) != std::end(kOpen);
}

HttpAnswer DeviceService::Handle(std::string_view request, const std::string& baseUrl,
                                 std::chrono::system_clock::time_point now, const HttpRequest& http,
                                 const std::string& peer) {
    const auto challenge = [&](const Fault& refused, bool stale) {
        return HttpAnswer{refused.httpStatus, FaultText(refused),
                          authenticator_.Challenges(now, stale), std::nullopt};
    };
    if (request.empty() && http.authorization.empty()) {
        // A Digest client's first try (curl --digest) holds back the body.
        Fault refused = NotAuthorized("Sender not authorized: no HTTP Digest");
        refused.httpStatus = 401;
        return challenge(refused, false);
    }
    Fault fault;
    const std::unique_ptr<Envelope> envelope = Envelope::Parse(request, fault);
    if (!envelope) return {fault.httpStatus, FaultText(fault), {}, std::nullopt};
    // Each credential given must hold, on an open operation too (so a
    // client learns of a wrong password at its first call); with none, an
    // operation that is not open gets the Digest challenge.
    const bool open = OpenToAll(envelope->operationNamespace(), envelope->operationName());
    const bool token =
        Child(Child(envelope->header(), "Security", ns::kSecurity), "UsernameToken", ns::kSecurity);
    if (!open || token || !http.authorization.empty()) {
        bool stale = false;
        std::optional<Fault> refused;
        if (!http.authorization.empty()) {
            refused = authenticator_.CheckDigest(http, now, stale);
        } else if (!token) {
            refused = NotAuthorized("Sender not authorized: no UsernameToken or HTTP Digest");
            refused->httpStatus = 401;
        }
        if (!refused && token) refused = authenticator_.Check(envelope->header(), now);
        if (refused && refused->httpStatus == 401) return challenge(*refused, stale);
        if (refused) return {refused->httpStatus, FaultText(*refused), {}, std::nullopt};
    }
    // Checked above unless open: the name is the caller's own, from the
    // digest or the token.
    std::string user;
    if (!http.authorization.empty()) {
        if (const auto digest = ParseDigest(http.authorization)) user = digest->username;
    } else {
        user = ChildText(Child(Child(envelope->header(), "Security", ns::kSecurity),
                               "UsernameToken", ns::kSecurity),
                         "Username", ns::kSecurity);
    }
    Call call{*envelope,    Reply(),     baseUrl,      now,
              std::nullopt, http.target, std::nullopt, {user, peer}};
    if (!Dispatch(call)) call.fault = NotImplemented();
    if (call.fault) return {call.fault->httpStatus, FaultText(*call.fault), {}, std::nullopt};
    if (call.pending) return {200, {}, {}, call.pending};
    return {200, call.reply.Text(), {}, std::nullopt};
}

std::optional<HttpAnswer> DeviceService::Resume(const PendingPull& pull,
                                                std::chrono::system_clock::time_point now) {
    Reply reply;
    std::optional<Fault> fault;
    if (!events_.Resume(pull, now, reply, fault)) return std::nullopt;
    if (fault) return HttpAnswer{fault->httpStatus, FaultText(*fault), {}, std::nullopt};
    return HttpAnswer{200, reply.Text(), {}, std::nullopt};
}

bool DeviceService::Dispatch(Call& call) {
    const std::string& space = call.request.operationNamespace();
    if (space == ns::kDevice) return Device(call);
    if (space == ns::kMedia) return Media(call);
    if (space == ns::kPtz) return Ptz(call);
    if (space == ns::kEvents || space == ns::kNotification) {
        EventCall events{call.request, call.target, call.baseUrl, call.now,
                         call.reply,   call.fault,  call.pending};
        return events_.Handle(events);
    }
    return false;
}

bool DeviceService::Device(Call& call) {
    const std::string_view name = call.request.operationName();
    const std::string deviceUrl = call.baseUrl + kDevicePath;
    const std::string mediaUrl = call.baseUrl + kMediaPath;
    const std::string ptzUrl = call.baseUrl + kPtzPath;
    const auto addDeviceCapabilities = [](pugi::xml_node capabilities) {
        pugi::xml_node network = capabilities.append_child("tds:Network");
        network.append_attribute("IPFilter") = false;
        network.append_attribute("ZeroConfiguration") = false;
        network.append_attribute("IPVersion6") = false;
        network.append_attribute("DynDNS") = false;
        pugi::xml_node security = capabilities.append_child("tds:Security");
        security.append_attribute("UsernameToken") = true;
        security.append_attribute("HttpDigest") = true;
        pugi::xml_node system = capabilities.append_child("tds:System");
        system.append_attribute("DiscoveryResolve") = false;
        system.append_attribute("DiscoveryBye") = true;
        system.append_attribute("RemoteDiscovery") = false;
    };
    const auto addMediaCapabilities = [this](pugi::xml_node capabilities) {
        AddMediaCapabilities(capabilities, camera_);
    };
    const auto addPtzCapabilities = [](pugi::xml_node capabilities) {
        capabilities.append_attribute("EFlip") = false;
        capabilities.append_attribute("Reverse") = false;
        capabilities.append_attribute("MoveStatus") = true;
        capabilities.append_attribute("StatusPosition") = true;
    };

    if (name == "GetSystemDateAndTime") {
        pugi::xml_node time = call.reply.Add("tds:GetSystemDateAndTimeResponse")
                                  .append_child("tds:SystemDateAndTime");
        AddText(time, "tt:DateTimeType", "Manual");
        AddText(time, "tt:DaylightSavings", "false");
        AddText(time.append_child("tt:TimeZone"), "tt:TZ", "UTC");
        const std::time_t seconds = std::chrono::system_clock::to_time_t(call.now);
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        pugi::xml_node at = time.append_child("tt:UTCDateTime");
        pugi::xml_node clock = at.append_child("tt:Time");
        AddText(clock, "tt:Hour", Text(utc.tm_hour));
        AddText(clock, "tt:Minute", Text(utc.tm_min));
        AddText(clock, "tt:Second", Text(utc.tm_sec));
        pugi::xml_node date = at.append_child("tt:Date");
        AddText(date, "tt:Year", Text(utc.tm_year + 1900));
        AddText(date, "tt:Month", Text(utc.tm_mon + 1));
        AddText(date, "tt:Day", Text(utc.tm_mday));
    } else if (name == "GetDeviceInformation") {
        pugi::xml_node info = call.reply.Add("tds:GetDeviceInformationResponse");
        AddText(info, "tds:Manufacturer", "Quorvale");
        AddText(info, "tds:Model", "ptzd serial dome");
        AddText(info, "tds:FirmwareVersion", PTZ_ONVIF_VERSION);
        AddText(info, "tds:SerialNumber", camera_.name);
        AddText(info, "tds:HardwareId", "ptzd");
    } else if (name == "GetCapabilities") {
        const std::string category = call.Arg("Category", ns::kDevice);
        const bool all = category.empty() || category == "All";
        if (!all && category != "Device" && category != "Events" && category != "Media" &&
            category != "PTZ") {
            call.fault = ReceiverFault("ter:ActionNotSupported", "ter:NoSuchService",
                                       "no " + category + " service on this device");
            return true;
        }
        pugi::xml_node capabilities =
            call.reply.Add("tds:GetCapabilitiesResponse").append_child("tds:Capabilities");
        if (all || category == "Device") {
            pugi::xml_node device = capabilities.append_child("tt:Device");
            AddText(device, "tt:XAddr", deviceUrl);
            pugi::xml_node network = device.append_child("tt:Network");
            AddText(network, "tt:IPFilter", "false");
            AddText(network, "tt:ZeroConfiguration", "false");
            AddText(network, "tt:IPVersion6", "false");
            AddText(network, "tt:DynDNS", "false");
            pugi::xml_node system = device.append_child("tt:System");
            AddText(system, "tt:DiscoveryResolve", "false");
            AddText(system, "tt:DiscoveryBye", "true");
            AddText(system, "tt:RemoteDiscovery", "false");
            AddText(system, "tt:SystemBackup", "false");
            AddText(system, "tt:SystemLogging", "false");
            AddText(system, "tt:FirmwareUpgrade", "false");
            pugi::xml_node version = system.append_child("tt:SupportedVersions");
            AddText(version, "tt:Major", "2");
            AddText(version, "tt:Minor", "0");
            pugi::xml_node io = device.append_child("tt:IO");
            AddText(io, "tt:InputConnectors", "0");
            AddText(io, "tt:RelayOutputs", "0");
            pugi::xml_node security = device.append_child("tt:Security");
            for (const char* item :
                 {"tt:TLS1.1", "tt:TLS1.2", "tt:OnboardKeyGeneration", "tt:AccessPolicyConfig",
                  "tt:X.509Token", "tt:SAMLToken", "tt:KerberosToken", "tt:RELToken"}) {
                AddText(security, item, "false");
            }
        }
        if (all || category == "Events") {
            pugi::xml_node events = capabilities.append_child("tt:Events");
            AddText(events, "tt:XAddr", call.baseUrl + kEventsPath);
            AddText(events, "tt:WSSubscriptionPolicySupport", "false");
            AddText(events, "tt:WSPullPointSupport", "true");
            AddText(events, "tt:WSPausableSubscriptionManagerInterfaceSupport", "false");
        }
        if (all || category == "Media") {
            pugi::xml_node media = capabilities.append_child("tt:Media");
            AddText(media, "tt:XAddr", mediaUrl);
            pugi::xml_node streaming = media.append_child("tt:StreamingCapabilities");
            AddText(streaming, "tt:RTPMulticast", "false");
            AddText(streaming, "tt:RTP_TCP", "true");
            AddText(streaming, "tt:RTP_RTSP_TCP", "true");
        }
        if (all || category == "PTZ") {
            AddText(capabilities.append_child("tt:PTZ"), "tt:XAddr", ptzUrl);
        }
    } else if (name == "GetServices") {
        const bool withCapabilities = call.Arg("IncludeCapability", ns::kDevice) == "true";
        pugi::xml_node services = call.reply.Add("tds:GetServicesResponse");
        const auto add = [&](const char* space, const std::string& url, int major, int minor,
                             const char* capabilitiesName, auto fill) {
            pugi::xml_node service = services.append_child("tds:Service");
            AddText(service, "tds:Namespace", space);
            AddText(service, "tds:XAddr", url);
            if (withCapabilities) {
                fill(service.append_child("tds:Capabilities").append_child(capabilitiesName));
            }
            pugi::xml_node version = service.append_child("tds:Version");
            AddText(version, "tt:Major", Text(major));
            AddText(version, "tt:Minor", Text(minor));
        };
        add(ns::kDevice, deviceUrl, 2, 0, "tds:Capabilities", addDeviceCapabilities);
        add(ns::kMedia, mediaUrl, 2, 0, "trt:Capabilities", addMediaCapabilities);
        add(ns::kPtz, ptzUrl, 2, 0, "tptz:Capabilities", addPtzCapabilities);
        add(ns::kEvents, call.baseUrl + kEventsPath, 2, 0, "tev:Capabilities",
            AddEventCapabilities);
    } else if (name == "GetServiceCapabilities") {
        addDeviceCapabilities(
            call.reply.Add("tds:GetServiceCapabilitiesResponse").append_child("tds:Capabilities"));
    } else if (name == "GetWsdlUrl") {
        AddText(call.reply.Add("tds:GetWsdlUrlResponse"), "tds:WsdlUrl",
                "https://www.onvif.org/ver10/device/wsdl/devicemgmt.wsdl");
    } else if (name == "GetEndpointReference") {
        AddText(call.reply.Add("tds:GetEndpointReferenceResponse"), "tds:GUID",
                EndpointAddress(camera_.name));
    } else if (name == "GetScopes") {
        pugi::xml_node scopes = call.reply.Add("tds:GetScopesResponse");
        for (const std::string& scope : Scopes(camera_)) {
            pugi::xml_node item = scopes.append_child("tds:Scopes");
            AddText(item, "tt:ScopeDef", "Fixed");
            AddText(item, "tt:ScopeItem", scope);
        }
    } else if (name == "GetHostname") {
        pugi::xml_node information =
            call.reply.Add("tds:GetHostnameResponse").append_child("tds:HostnameInformation");
        AddText(information, "tt:FromDHCP", "false");
        AddText(information, "tt:Name", camera_.name);
    } else if (name == "GetNetworkProtocols") {
        pugi::xml_node protocol =
            call.reply.Add("tds:GetNetworkProtocolsResponse").append_child("tds:NetworkProtocols");
        AddText(protocol, "tt:Name", "HTTP");
        AddText(protocol, "tt:Enabled", "true");
        AddText(protocol, "tt:Port", call.baseUrl.substr(call.baseUrl.rfind(':') + 1));
    } else if (name == "GetNetworkInterfaces") {
        // The one interface the client reached us on, as far as we know it.
        std::string host = call.baseUrl.substr(call.baseUrl.find("//") + 2);
        host = host.substr(0, host.rfind(':'));
        pugi::xml_node interface = call.reply.Add("tds:GetNetworkInterfacesResponse")
                                       .append_child("tds:NetworkInterfaces");
        interface.append_attribute("token") = "eth0";
        AddText(interface, "tt:Enabled", "true");
        pugi::xml_node info = interface.append_child("tt:Info");
        AddText(info, "tt:Name", "eth0");
        AddText(info, "tt:HwAddress", "00:00:00:00:00:00");
        AddText(info, "tt:MTU", "1500");
        pugi::xml_node ipv4 = interface.append_child("tt:IPv4");
        AddText(ipv4, "tt:Enabled", "true");
        pugi::xml_node config = ipv4.append_child("tt:Config");
        pugi::xml_node manual = config.append_child("tt:Manual");
        AddText(manual, "tt:Address", host);
        AddText(manual, "tt:PrefixLength", "24");
        AddText(config, "tt:DHCP", "false");
    } else {
        return false;
    }
    return true;
}

bool DeviceService::Media(Call& call) {
    const std::string_view name = call.request.operationName();
    const auto addProfile = [this](pugi::xml_node profile) {
        profile.append_attribute("token") = kProfileToken;
        profile.append_attribute("fixed") = true;
        AddText(profile, "tt:Name", camera_.name);
        AddVideoSourceConfiguration(profile, "tt:VideoSourceConfiguration");
        AddVideoEncoderConfiguration(profile, "tt:VideoEncoderConfiguration");
        AddPtzConfiguration(profile, "tt:PTZConfiguration");
    };
    const auto knownProfile = [&call]() {
        if (call.Arg("ProfileToken", ns::kMedia) == kProfileToken) return true;
        call.fault = InvalidArg("ter:NoProfile", "no such profile");
        return false;
    };

    if (name == "GetProfiles") {
        addProfile(call.reply.Add("trt:GetProfilesResponse").append_child("trt:Profiles"));
    } else if (name == "GetProfile") {
        if (!knownProfile()) return true;
        addProfile(call.reply.Add("trt:GetProfileResponse").append_child("trt:Profile"));
    } else if (name == "GetVideoSourceConfigurations") {
        AddVideoSourceConfiguration(call.reply.Add("trt:GetVideoSourceConfigurationsResponse"),
                                    "trt:Configurations");
    } else if (name == "GetVideoEncoderConfigurations") {
        AddVideoEncoderConfiguration(call.reply.Add("trt:GetVideoEncoderConfigurationsResponse"),
                                     "trt:Configurations");
    } else if (name == "GetVideoSources") {
        pugi::xml_node source =
            call.reply.Add("trt:GetVideoSourcesResponse").append_child("trt:VideoSources");
        source.append_attribute("token") = kVideoSourceToken;
        AddText(source, "tt:Framerate", Text(kNominalFrameRate));
        pugi::xml_node resolution = source.append_child("tt:Resolution");
        AddText(resolution, "tt:Width", Text(kNominalWidth));
        AddText(resolution, "tt:Height", Text(kNominalHeight));
    } else if (name == "GetStreamUri") {
        if (!knownProfile()) return true;
        if (camera_.streamUri.empty()) {
            call.fault = ReceiverFault("ter:ActionNotSupported", "",
                                       "no stream address is configured for this camera");
            return true;
        }
        pugi::xml_node uri =
            call.reply.Add("trt:GetStreamUriResponse").append_child("trt:MediaUri");
        AddText(uri, "tt:Uri", camera_.streamUri);
        AddText(uri, "tt:InvalidAfterConnect", "false");
        AddText(uri, "tt:InvalidAfterReboot", "false");
        AddText(uri, "tt:Timeout", "PT0S");
    } else if (name == "GetSnapshotUri") {
        if (!knownProfile()) return true;
        if (camera_.snapshotUri.empty()) {
            call.fault = ReceiverFault("ter:ActionNotSupported", "",
                                       "no snapshot address is configured for this camera");
            return true;
        }
        pugi::xml_node uri =
            call.reply.Add("trt:GetSnapshotUriResponse").append_child("trt:MediaUri");
        AddText(uri, "tt:Uri", camera_.snapshotUri);
        AddText(uri, "tt:InvalidAfterConnect", "false");
        AddText(uri, "tt:InvalidAfterReboot", "false");
        AddText(uri, "tt:Timeout", "PT0S");
    } else if (name == "GetServiceCapabilities") {
        AddMediaCapabilities(
            call.reply.Add("trt:GetServiceCapabilitiesResponse").append_child("trt:Capabilities"),
            camera_);
    } else {
        return false;
    }
    return true;
}

bool DeviceService::Ptz(Call& call) {
    const std::string_view name = call.request.operationName();
    const pugi::xml_node operation = call.operation();
    const auto fail = [&call](Fault fault) {
        call.fault = std::move(fault);
        return true;
    };
    const auto checked = [&call](const BackendResult& result) {
        if (!result.ok) call.fault = BackendFault(result);
        return result.ok;
    };
    const auto profileOk = [&]() {
        if (call.Arg("ProfileToken", ns::kPtz) == kProfileToken) return true;
        call.fault = InvalidArg("ter:NoProfile", "no such profile");
        return false;
    };
    const auto status = [&]() -> std::optional<CameraStatus> {
        std::optional<CameraStatus> current = backend_.Status(camera_.name);
        if (!current) call.fault = ReceiverFault("ter:Action", "", "the camera is not known");
        return current;
    };
    const auto speedShare = [&](std::optional<double>& share) {
        share = kDefaultSpeedShare;
        const pugi::xml_node panTilt =
            Child(Child(operation, "Speed", ns::kPtz), "PanTilt", ns::kSchema);
        if (!panTilt) return true;
        const std::optional<Vector> speed = ReadVector(panTilt, kSpeedSpace, 0.0);
        if (!speed) {
            call.fault = InvalidArg("ter:InvalidSpeed", "speed outside GenericSpeedSpace");
            return false;
        }
        // One number for both axes: the space has one range; x wins.
        share = panTilt.attribute("x") ? speed->x : speed->y;
        return true;
    };
    const auto presetNumber = [&](const std::string& token) -> std::optional<int> {
        const std::optional<int> number = ParseInt(token);
        if (!number || *number < 1 || *number > kMaxPreset) return std::nullopt;
        return number;
    };
    const auto moveBy = [&](double pan, double tilt, double share) {
        const TimedMove plan = PlanMove(pan, tilt, share, camera_.degreesPerSecondPerStep);
        if (plan.durationMs == 0) return checked(backend_.Stop(call.caller, camera_.name));
        return checked(backend_.TimedMove(call.caller, camera_.name, plan.motion, plan.durationMs));
    };

    if (name == "GetServiceCapabilities") {
        pugi::xml_node capabilities =
            call.reply.Add("tptz:GetServiceCapabilitiesResponse").append_child("tptz:Capabilities");
        capabilities.append_attribute("MoveStatus") = true;
        capabilities.append_attribute("StatusPosition") = true;
        return true;
    }
    const auto addNode = [](pugi::xml_node node) {
        node.append_attribute("token") = kNodeToken;
        node.append_attribute("FixedHomePosition") = false;
        node.append_attribute("GeoMove") = false;
        AddText(node, "tt:Name", kNodeToken);
        AddSpaces(node.append_child("tt:SupportedPTZSpaces"));
        AddText(node, "tt:MaximumNumberOfPresets", Text(kMaxPreset));
        AddText(node, "tt:HomeSupported", "true");
    };
    if (name == "GetNodes") {
        addNode(call.reply.Add("tptz:GetNodesResponse").append_child("tptz:PTZNode"));
        return true;
    }
    if (name == "GetNode") {
        if (call.Arg("NodeToken", ns::kPtz) != kNodeToken) {
            return fail(InvalidArg("ter:NoEntity", "no such node"));
        }
        addNode(call.reply.Add("tptz:GetNodeResponse").append_child("tptz:PTZNode"));
        return true;
    }
    if (name == "GetConfigurations") {
        AddPtzConfiguration(call.reply.Add("tptz:GetConfigurationsResponse"),
                            "tptz:PTZConfiguration");
        return true;
    }
    if (name == "GetConfiguration" || name == "GetConfigurationOptions") {
        const char* tokenName =
            name == "GetConfiguration" ? "PTZConfigurationToken" : "ConfigurationToken";
        if (call.Arg(tokenName, ns::kPtz) != kPtzConfigurationToken) {
            return fail(InvalidArg("ter:NoConfig", "no such configuration"));
        }
        if (name == "GetConfiguration") {
            AddPtzConfiguration(call.reply.Add("tptz:GetConfigurationResponse"),
                                "tptz:PTZConfiguration");
            return true;
        }
        pugi::xml_node options = call.reply.Add("tptz:GetConfigurationOptionsResponse")
                                     .append_child("tptz:PTZConfigurationOptions");
        AddSpaces(options.append_child("tt:Spaces"));
        pugi::xml_node timeout = options.append_child("tt:PTZTimeout");
        AddText(timeout, "tt:Min", DurationText(kMinTimeoutMs));
        AddText(timeout, "tt:Max", DurationText(ptz::kMaxMoveMs));
        return true;
    }
    if (name == "GetPresets") {
        if (!profileOk()) return true;
        const std::optional<CameraStatus> current = status();
        if (!current) return true;
        pugi::xml_node presets = call.reply.Add("tptz:GetPresetsResponse");
        for (const auto& [number, presetName] : current->presets) {
            if (number == kHomePreset) continue;
            pugi::xml_node preset = presets.append_child("tptz:Preset");
            preset.append_attribute("token") = Text(number).c_str();
            AddText(preset, "tt:Name", presetName);
            // Only where the model saw the preset stored; a name from the
            // configuration alone has no known position.
            const auto position = current->presetPositions.find(number);
            if (position != current->presetPositions.end()) {
                AddVector(preset.append_child("tt:PTZPosition"), "tt:PanTilt",
                          PanToX(position->second.pan), TiltToY(position->second.tilt),
                          kPositionSpace);
            }
        }
        return true;
    }
    if (name == "SetPreset") {
        if (!profileOk()) return true;
        const std::optional<CameraStatus> current = status();
        if (!current) return true;
        const std::string token = call.Arg("PresetToken", ns::kPtz);
        std::string presetName = call.Arg("PresetName", ns::kPtz);
        std::optional<int> number;
        if (!token.empty()) {
            number = presetNumber(token);
            if (!number || !current->presets.contains(*number)) {
                return fail(InvalidArg("ter:NoToken", "no such preset"));
            }
        } else {
            for (int free = 1; free <= kMaxPreset && !number; ++free) {
                if (!current->presets.contains(free)) number = free;
            }
            if (!number) {
                return fail(
                    ReceiverFault("ter:Action", "ter:TooManyPresets", "all presets are in use"));
            }
        }
        for (const auto& [other, otherName] : current->presets) {
            if (other != *number && !presetName.empty() && otherName == presetName) {
                return fail(InvalidArg("ter:PresetExist", "a preset has this name"));
            }
        }
        if (presetName.size() > 64)
            return fail(InvalidArg("ter:InvalidPresetName", "name too long"));
        if (presetName.empty()) presetName = "Preset " + Text(*number);
        if (!checked(backend_.StorePreset(call.caller, camera_.name, *number, presetName)))
            return true;
        AddText(call.reply.Add("tptz:SetPresetResponse"), "tptz:PresetToken", Text(*number));
        return true;
    }
    if (name == "GotoPreset" || name == "RemovePreset") {
        if (!profileOk()) return true;
        const std::optional<CameraStatus> current = status();
        if (!current) return true;
        const std::optional<int> number = presetNumber(call.Arg("PresetToken", ns::kPtz));
        if (!number || !current->presets.contains(*number)) {
            return fail(InvalidArg("ter:NoToken", "no such preset"));
        }
        if (name == "GotoPreset") {
            if (!checked(backend_.GotoPreset(call.caller, camera_.name, *number))) return true;
            call.reply.Add("tptz:GotoPresetResponse");
        } else {
            if (!checked(backend_.RemovePreset(call.caller, camera_.name, *number))) return true;
            call.reply.Add("tptz:RemovePresetResponse");
        }
        return true;
    }
    if (name == "SetHomePosition") {
        if (!profileOk()) return true;
        if (!checked(backend_.StorePreset(call.caller, camera_.name, kHomePreset, "home")))
            return true;
        call.reply.Add("tptz:SetHomePositionResponse");
        return true;
    }
    if (name == "GotoHomePosition") {
        if (!profileOk()) return true;
        const std::optional<CameraStatus> current = status();
        if (!current) return true;
        std::optional<double> share;
        if (!speedShare(share)) return true;
        if (current->presets.contains(kHomePreset)) {
            if (!checked(backend_.GotoPreset(call.caller, camera_.name, kHomePreset))) return true;
        } else if (!moveBy(ShortestPan(current->pan, 0.0), -current->tilt, *share)) {
            return true;  // no home stored: the model's origin
        }
        call.reply.Add("tptz:GotoHomePositionResponse");
        return true;
    }
    if (name == "ContinuousMove") {
        if (!profileOk()) return true;
        const pugi::xml_node panTilt =
            Child(Child(operation, "Velocity", ns::kPtz), "PanTilt", ns::kSchema);
        std::optional<Vector> velocity = Vector{};
        if (panTilt) velocity = ReadVector(panTilt, kVelocitySpace, -1.0);
        if (!velocity)
            return fail(InvalidArg("ter:InvalidVelocity", "velocity outside VelocityGenericSpace"));
        long long timeoutMs = kDefaultTimeoutMs;
        const pugi::xml_node timeout = Child(operation, "Timeout", ns::kPtz);
        if (timeout) {
            const std::optional<long long> parsed = ParseDuration(timeout.child_value());
            if (!parsed)
                return fail(InvalidArg("ter:TimeoutNotSupported", "Timeout is not an xs:duration"));
            timeoutMs = std::clamp(*parsed, static_cast<long long>(kMinTimeoutMs),
                                   static_cast<long long>(ptz::kMaxMoveMs));
        }
        const std::optional<Motion> motion = VelocityToMotion(velocity->x, velocity->y);
        const BackendResult result =
            motion ? backend_.Move(call.caller, camera_.name, *motion, static_cast<int>(timeoutMs))
                   : backend_.Stop(call.caller, camera_.name);
        if (!checked(result)) return true;
        call.reply.Add("tptz:ContinuousMoveResponse");
        return true;
    }
    if (name == "Stop") {
        if (!profileOk()) return true;
        // Zoom alone is nothing to stop here: the domes have no zoom.
        const std::string panTilt = call.Arg("PanTilt", ns::kPtz);
        if (panTilt != "false" && !checked(backend_.Stop(call.caller, camera_.name))) return true;
        call.reply.Add("tptz:StopResponse");
        return true;
    }
    if (name == "RelativeMove" || name == "AbsoluteMove") {
        if (!profileOk()) return true;
        const bool relative = name == "RelativeMove";
        const pugi::xml_node panTilt =
            Child(Child(operation, relative ? "Translation" : "Position", ns::kPtz), "PanTilt",
                  ns::kSchema);
        std::optional<double> share;
        if (!speedShare(share)) return true;
        const std::optional<CameraStatus> current = status();
        if (!current) return true;
        if (!panTilt) {  // zoom only: nothing to move
            call.reply.Add(relative ? "tptz:RelativeMoveResponse" : "tptz:AbsoluteMoveResponse");
            return true;
        }
        const std::optional<Vector> vector =
            ReadVector(panTilt, relative ? kTranslationSpace : kPositionSpace, -1.0);
        if (!vector) {
            return fail(relative ? InvalidArg("ter:InvalidTranslation",
                                              "translation outside TranslationGenericSpace")
                                 : InvalidArg("ter:InvalidPosition",
                                              "position outside PositionGenericSpace"));
        }
        double pan = 0.0;
        double tilt = 0.0;
        if (relative) {
            pan = vector->x * 180.0;
            tilt = std::clamp(current->tilt + YToTilt(vector->y), -90.0, 90.0) - current->tilt;
            if (!panTilt.attribute("x")) pan = 0.0;
            if (!panTilt.attribute("y")) tilt = 0.0;
        } else {
            pan = panTilt.attribute("x") ? ShortestPan(current->pan, XToPan(vector->x)) : 0.0;
            tilt = panTilt.attribute("y") ? YToTilt(vector->y) - current->tilt : 0.0;
        }
        if (!moveBy(pan, tilt, *share)) return true;
        call.reply.Add(relative ? "tptz:RelativeMoveResponse" : "tptz:AbsoluteMoveResponse");
        return true;
    }
    if (name == "GetStatus") {
        if (!profileOk()) return true;
        const std::optional<CameraStatus> current = status();
        if (!current) return true;
        pugi::xml_node ptzStatus =
            call.reply.Add("tptz:GetStatusResponse").append_child("tptz:PTZStatus");
        AddVector(ptzStatus.append_child("tt:Position"), "tt:PanTilt", PanToX(current->pan),
                  TiltToY(current->tilt), kPositionSpace);
        AddText(ptzStatus.append_child("tt:MoveStatus"), "tt:PanTilt",
                current->moving ? "MOVING" : "IDLE");
        AddText(ptzStatus, "tt:UtcTime", FormatDateTime(call.now));
        return true;
    }
    return false;
}

}  // namespace onvif
