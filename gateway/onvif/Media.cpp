/*
 * Answers the ONVIF media service for one camera by writing XML replies from its CameraEntry and a
 * set of nominal values. HandleMedia passes the call to Perform with a table that ties operation
 * names to handlers. The handlers share a few builders, so a configuration looks the same inside a
 * profile as in its own list. There is a single fixed profile, with one video source, one encoder
 * and one PTZ configuration. Nothing here keeps state between calls; a handler's outcome is left
 * in the call's reply or its fault.
 */
#include "gateway/onvif/Media.h"

#include "gateway/onvif/Ptz.h"

namespace onvif {
namespace {

// Clients match these tokens between replies, so each is defined once and used wherever its object
// appears.
constexpr const char* kVideoSourceToken = "video_source";
constexpr const char* kVideoSourceConfigurationToken = "video_source_configuration";
constexpr const char* kVideoEncoderConfigurationToken = "video_encoder_configuration";

// The video the dome's encoder gives is not ours to know; clients want the
// elements present, so they carry nominal values.
constexpr int kNominalWidth = 1920;
constexpr int kNominalHeight = 1080;
// Used for both the encoder's rate limit and the source's frame rate, which keeps the two replies
// in agreement.
constexpr int kNominalFrameRate = 25;

// The caller chooses the element name because the same content is tt:VideoSourceConfiguration in a
// profile and trt:Configurations in a list. The parent must already be in the reply document.
void AddVideoSourceConfiguration(pugi::xml_node parent, const char* name) {
    pugi::xml_node source = parent.append_child(name);
    source.append_attribute("token") = kVideoSourceConfigurationToken;
    AddText(source, "tt:Name", kVideoSourceConfigurationToken);
    // One, because the single profile is its only user.
    AddText(source, "tt:UseCount", "1");
    AddText(source, "tt:SourceToken", kVideoSourceToken);
    // The whole nominal picture, from 0,0 to 1920 by 1080, with no cropping.
    pugi::xml_node bounds = source.append_child("tt:Bounds");
    bounds.append_attribute("x") = 0;
    bounds.append_attribute("y") = 0;
    bounds.append_attribute("width") = kNominalWidth;
    bounds.append_attribute("height") = kNominalHeight;
}

// Takes the element name for the same reason as the source configuration. The child elements
// follow the order of the ONVIF schema, which strict clients check, so new ones must go in their
// schema place rather than at the end.
void AddVideoEncoderConfiguration(pugi::xml_node parent, const char* name) {
    pugi::xml_node encoder = parent.append_child(name);
    encoder.append_attribute("token") = kVideoEncoderConfigurationToken;
    AddText(encoder, "tt:Name", kVideoEncoderConfigurationToken);
    AddText(encoder, "tt:UseCount", "1");
    AddText(encoder, "tt:Encoding", "H264");
    pugi::xml_node resolution = encoder.append_child("tt:Resolution");
    AddText(resolution, "tt:Width", Text(kNominalWidth));
    AddText(resolution, "tt:Height", Text(kNominalHeight));
    AddText(encoder, "tt:Quality", "5");
    pugi::xml_node rate = encoder.append_child("tt:RateControl");
    AddText(rate, "tt:FrameRateLimit", Text(kNominalFrameRate));
    AddText(rate, "tt:EncodingInterval", "1");
    AddText(rate, "tt:BitrateLimit", "4096");
    // Required even without multicast: an unused group, never started.
    pugi::xml_node multicast = encoder.append_child("tt:Multicast");
    AddTexts(multicast.append_child("tt:Address"),
             {{"tt:Type", "IPv4"}, {"tt:IPv4Address", "0.0.0.0"}});
    AddTexts(multicast, {{"tt:Port", "0"}, {"tt:TTL", "0"}, {"tt:AutoStart", "false"}});
    AddText(encoder, "tt:SessionTimeout", "PT60S");
}

// Fills an element the caller has already named, since GetProfiles and GetProfile differ in just
// that name.
void AddProfile(pugi::xml_node profile, const CameraEntry& camera) {
    profile.append_attribute("token") = kProfileToken;
    // In ONVIF a fixed profile is one that clients cannot delete.
    profile.append_attribute("fixed") = true;
    AddText(profile, "tt:Name", camera.name);
    AddVideoSourceConfiguration(profile, "tt:VideoSourceConfiguration");
    AddVideoEncoderConfiguration(profile, "tt:VideoEncoderConfiguration");
    AddPtzConfiguration(profile, "tt:PTZConfiguration");
}

// A stream or snapshot address (response, e.g. "trt:GetStreamUriResponse"),
// or a fault that says which (what) the configuration leaves out.
void AddMediaUri(OperationCall& call, const std::string& uri, const char* response,
                 const char* what) {
    // An empty address means not configured. The return leaves the reply without a response
    // element, so a call ends with either a fault or an answer.
    if (uri.empty()) {
        call.fault =
            ReceiverFault("ter:ActionNotSupported", "",
                          std::string("no ") + what + " address is configured for this camera");
        return;
    }
    // Together these values tell the client that the address stays valid indefinitely: neither a
    // connection nor a reboot ends it, and PT0S sets no time limit.
    AddTexts(call.reply.Add(response).append_child("trt:MediaUri"),
             {{"tt:Uri", uri},
              {"tt:InvalidAfterConnect", "false"},
              {"tt:InvalidAfterReboot", "false"},
              {"tt:Timeout", "PT0S"}});
}

void GetProfiles(OperationCall& call) {
    AddProfile(call.reply.Add("trt:GetProfilesResponse").append_child("trt:Profiles"), call.camera);
}

// Does not look at which profile was asked for; it describes the one there is.
void GetProfile(OperationCall& call) {
    AddProfile(call.reply.Add("trt:GetProfileResponse").append_child("trt:Profile"), call.camera);
}

void GetVideoSourceConfigurations(OperationCall& call) {
    AddVideoSourceConfiguration(call.reply.Add("trt:GetVideoSourceConfigurationsResponse"),
                                "trt:Configurations");
}

void GetVideoEncoderConfigurations(OperationCall& call) {
    AddVideoEncoderConfiguration(call.reply.Add("trt:GetVideoEncoderConfigurationsResponse"),
                                 "trt:Configurations");
}

// Repeats the encoder's nominal size and rate, so a client comparing source and encoder finds no
// mismatch.
void GetVideoSources(OperationCall& call) {
    pugi::xml_node source =
        call.reply.Add("trt:GetVideoSourcesResponse").append_child("trt:VideoSources");
    source.append_attribute("token") = kVideoSourceToken;
    AddText(source, "tt:Framerate", Text(kNominalFrameRate));
    pugi::xml_node resolution = source.append_child("tt:Resolution");
    AddText(resolution, "tt:Width", Text(kNominalWidth));
    AddText(resolution, "tt:Height", Text(kNominalHeight));
}

void GetStreamUri(OperationCall& call) {
    AddMediaUri(call, call.camera.streamUri, "trt:GetStreamUriResponse", "stream");
}

void GetSnapshotUri(OperationCall& call) {
    AddMediaUri(call, call.camera.snapshotUri, "trt:GetSnapshotUriResponse", "snapshot");
}

// Uses the same builder that is exported for other callers, so the capabilities cannot differ
// between the places that report them.
void GetServiceCapabilities(OperationCall& call) {
    AddMediaCapabilities(
        call.reply.Add("trt:GetServiceCapabilitiesResponse").append_child("trt:Capabilities"),
        call.camera);
}

// The flag is true for the three operations whose ONVIF request carries a ProfileToken. A new
// operation needs a row here to be reachable.
constexpr OperationRow kOperations[] = {
    {"GetProfiles", false, GetProfiles},
    {"GetProfile", true, GetProfile},
    {"GetVideoSourceConfigurations", false, GetVideoSourceConfigurations},
    {"GetVideoEncoderConfigurations", false, GetVideoEncoderConfigurations},
    {"GetVideoSources", false, GetVideoSources},
    {"GetStreamUri", true, GetStreamUri},
    {"GetSnapshotUri", true, GetSnapshotUri},
    {"GetServiceCapabilities", false, GetServiceCapabilities},
};

}  // namespace

bool HandleMedia(OperationCall& call) { return Perform(kOperations, call); }

// Writes into an element the caller has created. SnapshotUri follows the configured address, so it
// is false exactly when GetSnapshotUri would answer with a fault.
void AddMediaCapabilities(pugi::xml_node capabilities, const CameraEntry& camera) {
    capabilities.append_attribute("SnapshotUri") = !camera.snapshotUri.empty();
    capabilities.append_attribute("Rotation") = false;
    // Has to match the single profile GetProfiles returns.
    capabilities.append_child("trt:ProfileCapabilities")
        .append_attribute("MaximumNumberOfProfiles") = 1;
    pugi::xml_node streaming = capabilities.append_child("trt:StreamingCapabilities");
    // Agrees with the unused multicast group in the encoder configuration.
    streaming.append_attribute("RTPMulticast") = false;
    streaming.append_attribute("RTP_TCP") = true;
    streaming.append_attribute("RTP_RTSP_TCP") = true;
}

}  // namespace onvif
