#include "gateway/onvif/DeviceManagement.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "gateway/onvif/Events.h"
#include "gateway/onvif/Media.h"
#include "gateway/onvif/Ptz.h"

namespace onvif {
namespace {

// Percent-encodes the bytes outside the unreserved set of RFC 3986, working on bytes and not
// characters. "Dome 1" becomes "Dome%201", and a two-byte UTF-8 letter becomes two escapes. Empty
// text gives an empty string.
std::string UrlEncode(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        // The cast matters twice: isalnum is undefined for negative values other than EOF, and a
        // negative char would be widened to eight hex digits by %X instead of two.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += c;
        } else {
            // Room for the percent sign, two hex digits and the terminating null.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            encoded += escape;
        }
    }
    return encoded;
}

// The attribute form of the device capabilities, used both by GetServices, through its table, and
// by GetServiceCapabilities. The camera goes unused; it is there so the function fits
// ServiceRow::fill. AddDeviceCategory gives several of the same facts as elements, so a change
// here usually needs one there too.
void AddDeviceCapabilities(pugi::xml_node capabilities, const CameraEntry& /*camera*/) {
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
    // Clients may rely on a Bye when a camera goes away; ByeMessage in the discovery code builds
    // it.
    system.append_attribute("DiscoveryBye") = true;
    system.append_attribute("RemoteDiscovery") = false;
}

// As GetServices lists them, beside the PTZ service's own (shorter) answer.
void AddPtzCapabilities(pugi::xml_node capabilities, const CameraEntry& /*camera*/) {
    // These attributes promise that a client can read both the movement state and the position
    // from a PTZ status.
    capabilities.append_attribute("EFlip") = false;
    capabilities.append_attribute("Reverse") = false;
    capabilities.append_attribute("MoveStatus") = true;
    capabilities.append_attribute("StatusPosition") = true;
}

// GetCapabilities' categories, each under its service's address.
void AddDeviceCategory(pugi::xml_node capabilities, const std::string& baseUrl) {
    // GetCapabilities expects child elements with text where GetServices has attributes, hence a
    // second set of the same answers. The booleans are passed as the strings "true" and "false"
    // because they become element text.
    pugi::xml_node device = capabilities.append_child("tt:Device");
    AddText(device, "tt:XAddr", baseUrl + kDevicePath);
    AddTexts(device.append_child("tt:Network"), {{"tt:IPFilter", "false"},
                                                 {"tt:ZeroConfiguration", "false"},
                                                 {"tt:IPVersion6", "false"},
                                                 {"tt:DynDNS", "false"}});
    pugi::xml_node system = device.append_child("tt:System");
    AddTexts(system, {{"tt:DiscoveryResolve", "false"},
                      {"tt:DiscoveryBye", "true"},
                      {"tt:RemoteDiscovery", "false"},
                      {"tt:SystemBackup", "false"},
                      {"tt:SystemLogging", "false"},
                      {"tt:FirmwareUpgrade", "false"}});
    AddTexts(system.append_child("tt:SupportedVersions"), {{"tt:Major", "2"}, {"tt:Minor", "0"}});
    AddTexts(device.append_child("tt:IO"), {{"tt:InputConnectors", "0"}, {"tt:RelayOutputs", "0"}});
    pugi::xml_node security = device.append_child("tt:Security");
    // The security options share one answer, so a loop over their element names writes them in the
    // order listed. Supporting one of them means taking it out of this list and giving it its own
    // text.
    for (const char* item :
         {"tt:TLS1.1", "tt:TLS1.2", "tt:OnboardKeyGeneration", "tt:AccessPolicyConfig",
          "tt:X.509Token", "tt:SAMLToken", "tt:KerberosToken", "tt:RELToken"}) {
        AddText(security, item, "false");
    }
}

// Pull points are the one delivery feature offered here, in line with the event service, which
// queues messages until a client pulls them. The address is that of the service itself; a
// subscription gets its own address when it is created.
void AddEventsCategory(pugi::xml_node capabilities, const std::string& baseUrl) {
    AddTexts(capabilities.append_child("tt:Events"),
             {{"tt:XAddr", baseUrl + kEventsPath},
              {"tt:WSSubscriptionPolicySupport", "false"},
              {"tt:WSPullPointSupport", "true"},
              {"tt:WSPausableSubscriptionManagerInterfaceSupport", "false"}});
}

// Tells clients which RTP transports they may ask for: over TCP and over RTSP on TCP, but not
// multicast.
void AddMediaCategory(pugi::xml_node capabilities, const std::string& baseUrl) {
    pugi::xml_node media = capabilities.append_child("tt:Media");
    AddText(media, "tt:XAddr", baseUrl + kMediaPath);
    AddTexts(media.append_child("tt:StreamingCapabilities"),
             {{"tt:RTPMulticast", "false"}, {"tt:RTP_TCP", "true"}, {"tt:RTP_RTSP_TCP", "true"}});
}

void AddPtzCategory(pugi::xml_node capabilities, const std::string& baseUrl) {
    AddText(capabilities.append_child("tt:PTZ"), "tt:XAddr", baseUrl + kPtzPath);
}

// Links a category name, as a client writes it in GetCapabilities, with the function that appends
// that category's element. The function receives the parent node and creates its own child below
// it.
struct Category {
    const char* name;
    void (*add)(pugi::xml_node capabilities, const std::string& baseUrl);
};

// The rows are written in this order when everything is asked for. Names are compared exactly,
// including case, so "ptz" does not find the "PTZ" row.
constexpr Category kCategories[] = {
    {"Device", AddDeviceCategory},
    {"Events", AddEventsCategory},
    {"Media", AddMediaCategory},
    {"PTZ", AddPtzCategory},
};

// GetServices' rows: each service's namespace, address and capabilities.
struct ServiceRow {
    // The XML namespace that identifies the service to the client, not a prefix.
    const char* space;
    // Appended to the call's base URL to form the service's address, so it has to start with a
    // slash.
    const char* path;
    // The prefixed name of the service's own capabilities element, which GetServices nests inside
    // tds:Capabilities.
    const char* capabilitiesName;
    // Called just when the client asked for capabilities; it fills the element that GetServices
    // has already created.
    void (*fill)(pugi::xml_node capabilities, const CameraEntry& camera);
};

// The order here is the order of the services in the reply. A new service needs a row here for
// GetServices, and one in kCategories if GetCapabilities should list it as well.
constexpr ServiceRow kServices[] = {
    {ns::kDevice, kDevicePath, "tds:Capabilities", AddDeviceCapabilities},
    {ns::kMedia, kMediaPath, "trt:Capabilities", AddMediaCapabilities},
    {ns::kPtz, kPtzPath, "tptz:Capabilities", AddPtzCapabilities},
    {ns::kEvents, kEventsPath, "tev:Capabilities",
     [](pugi::xml_node capabilities, const CameraEntry& /*camera*/) {
         // AddEventCapabilities takes no camera, so this captureless lambda adapts it to the
         // signature of fill. Without captures it converts to a plain function pointer and can sit
         // in a constexpr table.
         AddEventCapabilities(capabilities);
     }},
};

// Reports the time of the call, call.now, and not a fresh reading of the clock. The time zone is
// given as UTC and no local time is sent, so the host's own time zone setting has no influence on
// the answer.
void GetSystemDateAndTime(OperationCall& call) {
    pugi::xml_node time =
        call.reply.Add("tds:GetSystemDateAndTimeResponse").append_child("tds:SystemDateAndTime");
    AddText(time, "tt:DateTimeType", "Manual");
    AddText(time, "tt:DaylightSavings", "false");
    AddText(time.append_child("tt:TimeZone"), "tt:TZ", "UTC");
    const std::time_t seconds = std::chrono::system_clock::to_time_t(call.now);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    pugi::xml_node at = time.append_child("tt:UTCDateTime");
    AddTexts(at.append_child("tt:Time"), {{"tt:Hour", Text(utc.tm_hour)},
                                          {"tt:Minute", Text(utc.tm_min)},
                                          {"tt:Second", Text(utc.tm_sec)}});
    // The tm structure counts years from 1900 and months from zero, so March 2024 is held as 124
    // and 2 and goes out as 2024 and 3. The day of the month already starts at one.
    AddTexts(at.append_child("tt:Date"), {{"tt:Year", Text(utc.tm_year + 1900)},
                                          {"tt:Month", Text(utc.tm_mon + 1)},
                                          {"tt:Day", Text(utc.tm_mday)}});
}

void GetDeviceInformation(OperationCall& call) {
    pugi::xml_node info = call.reply.Add("tds:GetDeviceInformationResponse");
    // The camera's configured name serves as serial number, which lets a client tell apart several
    // cameras behind one gateway. The other values are the same for all of them.
    AddTexts(info, {{"tds:Manufacturer", "Quorvale"},
                    {"tds:Model", "ptzd serial dome"},
                    {"tds:FirmwareVersion", PTZ_ONVIF_VERSION},
                    {"tds:SerialNumber", call.camera.name},
                    {"tds:HardwareId", "ptzd"}});
}

void GetCapabilities(OperationCall& call) {
    const std::string category = call.Arg("Category", ns::kDevice);
    // A request without a usable category is treated like "All".
    const bool all = category.empty() || category == "All";
    // The name is checked before anything is added to the reply, so an unknown category leaves
    // with a fault and no half-built response. "Analytics", for example, matches no row and is
    // refused, while "PTZ" passes and yields just the PTZ element below.
    if (!all && std::ranges::none_of(kCategories, [&category](const Category& row) {
            return category == row.name;
        })) {
        call.fault = ReceiverFault("ter:ActionNotSupported", "ter:NoSuchService",
                                   "no " + category + " service on this device");
        return;
    }
    pugi::xml_node capabilities =
        call.reply.Add("tds:GetCapabilitiesResponse").append_child("tds:Capabilities");
    for (const Category& row : kCategories) {
        if (all || category == row.name) row.add(capabilities, call.baseUrl);
    }
}

void GetServices(OperationCall& call) {
    const bool withCapabilities = call.Arg("IncludeCapability", ns::kDevice) == "true";
    pugi::xml_node services = call.reply.Add("tds:GetServicesResponse");
    // One tds:Service element per row, with the children in the order namespace, address, optional
    // capabilities, version. The version is the same for every row.
    for (const ServiceRow& row : kServices) {
        pugi::xml_node service = services.append_child("tds:Service");
        AddText(service, "tds:Namespace", row.space);
        AddText(service, "tds:XAddr", call.baseUrl + row.path);
        if (withCapabilities) {
            // Two levels are created: the tds:Capabilities wrapper and, inside it, the element in
            // the service's own namespace that fill writes to.
            row.fill(service.append_child("tds:Capabilities").append_child(row.capabilitiesName),
                     call.camera);
        }
        pugi::xml_node version = service.append_child("tds:Version");
        AddText(version, "tt:Major", "2");
        AddText(version, "tt:Minor", "0");
    }
}

void GetServiceCapabilities(OperationCall& call) {
    AddDeviceCapabilities(
        call.reply.Add("tds:GetServiceCapabilitiesResponse").append_child("tds:Capabilities"),
        call.camera);
}

void GetWsdlUrl(OperationCall& call) {
    AddText(call.reply.Add("tds:GetWsdlUrlResponse"), "tds:WsdlUrl",
            "https://www.onvif.org/ver10/device/wsdl/devicemgmt.wsdl");
}

// Gives the same urn that ProbeMatches, Hello and Bye carry, so a client can match a discovered
// device with the one it is now talking to.
void GetEndpointReference(OperationCall& call) {
    AddText(call.reply.Add("tds:GetEndpointReferenceResponse"), "tds:GUID",
            EndpointAddress(call.camera.name));
}

void GetScopes(OperationCall& call) {
    pugi::xml_node scopes = call.reply.Add("tds:GetScopesResponse");
    for (const std::string& scope : Scopes(call.camera)) {
        pugi::xml_node item = scopes.append_child("tds:Scopes");
        // Every scope is marked as fixed: the list is computed from the camera entry on each
        // request, and no operation in the table below changes it.
        AddText(item, "tt:ScopeDef", "Fixed");
        AddText(item, "tt:ScopeItem", scope);
    }
}

void GetHostname(OperationCall& call) {
    pugi::xml_node information =
        call.reply.Add("tds:GetHostnameResponse").append_child("tds:HostnameInformation");
    AddText(information, "tt:FromDHCP", "false");
    AddText(information, "tt:Name", call.camera.name);
}

void GetNetworkProtocols(OperationCall& call) {
    pugi::xml_node protocol =
        call.reply.Add("tds:GetNetworkProtocolsResponse").append_child("tds:NetworkProtocols");
    AddText(protocol, "tt:Name", "HTTP");
    AddText(protocol, "tt:Enabled", "true");
    AddText(protocol, "tt:Port", call.baseUrl.substr(call.baseUrl.rfind(':') + 1));
}

void GetNetworkInterfaces(OperationCall& call) {
    // The one interface the client reached us on, as far as we know it.
    std::string host = call.baseUrl.substr(call.baseUrl.find("//") + 2);
    host = host.substr(0, host.rfind(':'));
    pugi::xml_node interface =
        call.reply.Add("tds:GetNetworkInterfacesResponse").append_child("tds:NetworkInterfaces");
    interface.append_attribute("token") = "eth0";
    AddText(interface, "tt:Enabled", "true");
    AddTexts(
        interface.append_child("tt:Info"),
        {{"tt:Name", "eth0"}, {"tt:HwAddress", HardwareAddress(call.camera)}, {"tt:MTU", "1500"}});
    pugi::xml_node ipv4 = interface.append_child("tt:IPv4");
    AddText(ipv4, "tt:Enabled", "true");
    pugi::xml_node config = ipv4.append_child("tt:Config");
    AddTexts(config.append_child("tt:Manual"), {{"tt:Address", host}, {"tt:PrefixLength", "24"}});
    AddText(config, "tt:DHCP", "false");
}

// Maps the local name of a request to its handler. A new operation has to be entered here to be
// reachable, since HandleDevice passes nothing but this table to Perform.
constexpr OperationRow kOperations[] = {
    {"GetSystemDateAndTime", false, GetSystemDateAndTime},
    {"GetDeviceInformation", false, GetDeviceInformation},
    {"GetCapabilities", false, GetCapabilities},
    {"GetServices", false, GetServices},
    {"GetServiceCapabilities", false, GetServiceCapabilities},
    {"GetWsdlUrl", false, GetWsdlUrl},
    {"GetEndpointReference", false, GetEndpointReference},
    {"GetScopes", false, GetScopes},
    {"GetHostname", false, GetHostname},
    {"GetNetworkProtocols", false, GetNetworkProtocols},
    {"GetNetworkInterfaces", false, GetNetworkInterfaces},
};

}  // namespace

// The bytes are taken by value, so setting the version and variant leaves the caller's array as it
// was. The version has to fit in four bits, because it is shifted into the upper half of one byte.
std::string UuidUrn(UuidBytes bytes, unsigned version) {
    // The upper half of byte 6 holds the version: with version 5, 0xAB becomes 0x5B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | (version << 4));
    // The top two bits of byte 8 become binary 10, the variant of RFC 4122: 0xFF turns into 0xBF
    // and 0x00 into 0x80.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // The text takes 46 bytes: nine for the prefix, 36 for the UUID and one for the terminating
    // null.
    char text[64];
    std::snprintf(text, sizeof text,
                  "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                  bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return text;
}

// The result depends on nothing but the name, so it needs no storage to survive a restart.
// Renaming a camera therefore makes it a new device to clients, and two cameras with the same name
// would share one address. Changing the fixed text in front of the name would alter every camera's
// identity.
std::string EndpointAddress(const std::string& cameraName) {
    // A name-based UUID (version 5 layout) under a namespace of our own.
    const std::string input = "quorvale-ptzd-onvif:" + cameraName;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    UuidBytes bytes{};
    // SHA-1 yields 20 bytes and a UUID holds 16, so the last four are dropped. UuidUrn then
    // overwrites the version and variant bits.
    std::copy_n(digest, bytes.size(), bytes.begin());
    return UuidUrn(bytes, 5);
}

std::string DerivedHardwareAddress(std::string_view gateway, std::string_view camera) {
    std::string input = "quorvale-ptzd-mac:";
    input += gateway;
    input += '\n';
    input += camera;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // Locally administered (0x02 set), unicast (0x01 clear).
    digest[0] = static_cast<unsigned char>((digest[0] | 0x02) & ~0x01);
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", digest[0], digest[1],
                  digest[2], digest[3], digest[4], digest[5]);
    return text;
}

const std::string& GatewayIdentity() {
    static const std::string identity = [] {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0) return std::string("ptzd");
        return std::string(name);
    }();
    return identity;
}

std::string HardwareAddress(const CameraEntry& camera) {
    if (!camera.hwAddress.empty()) return camera.hwAddress;
    return DerivedHardwareAddress(GatewayIdentity(), camera.name);
}

std::vector<std::string> Scopes(const CameraEntry& camera) {
    // Scopes must not contain whitespace, because discovery sends them joined by spaces. The
    // camera's name is the one variable part, and encoding it keeps a name like "Dome 1" from
    // splitting into two scopes.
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

bool HandleDevice(OperationCall& call) { return Perform(kOperations, call); }

}  // namespace onvif
