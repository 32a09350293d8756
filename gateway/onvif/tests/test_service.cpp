/*
 * Exercises the ONVIF service from the outside: a test builds a SOAP envelope, passes it to
 * DeviceService::Handle, and checks the HTTP status and fragments of the answer's text. Behind the
 * service stands a fake backend that records the commands it is given, so a test can also check
 * what the request became, or that a refused one reached no dome. Tests steer the answers by
 * writing to the backend's status and failure fields before sending. Requests are signed with a
 * fresh nonce unless a test asks otherwise. The last test checks the duration parser on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "gateway/onvif/Service.h"
#include "gateway/onvif/tests/FakeBackend.h"
#include "gateway/onvif/tests/OnvifRequests.h"
#include "gateway/site/MovePlan.h"

namespace onvif {
namespace {

// googletest builds a new fixture for each test, so presets, recorded calls and used nonces do not
// carry over from one test to the next. Within a test they do: commands add to the same call list
// until the test clears it.
class ServiceTest : public ::testing::Test {
protected:
    // Tokens 1 and 2 are taken from the start, which is why the first preset stored without a
    // token gets 3 in PresetsAndHome.
    ServiceTest() { backend.status.presets = {{1, "entrance"}, {2, "car park"}}; }

    // Signs as the one user the authenticator knows. The counter goes up before use and only when
    // signing, so the tokens run nonce-1, nonce-2 and so on, and no two requests of a test carry
    // the same one.
    httpserve::Response Send(const std::string& body, bool sign = true) {
        const std::string header =
            sign ? testing::SecurityHeader("admin", "pw", "nonce-" + std::to_string(++nonces),
                                           FormatDateTime(std::chrono::system_clock::now()))
                 : "";
        // The clock is read again here, a moment after the token's creation time was taken, so the
        // token is practically new when it is judged.
        return service.Handle(testing::Envelope(body, header), "http://127.0.0.1:8001",
                              std::chrono::system_clock::now());
    }
    // Unlike Device and Media, which return a body to be sent, this one sends it, always signed. A
    // test that needs an unsigned PTZ request calls testing::PtzBody and Send itself.
    httpserve::Response Ptz(const std::string& operation, const std::string& inner = "") {
        return Send(testing::PtzBody(operation, inner));
    }
    static std::string Device(const std::string& operation, const std::string& inner = "") {
        return "<" + operation + " xmlns=\"" + ns::kDevice + "\">" + inner + "</" + operation + ">";
    }
    static std::string Media(const std::string& operation, const std::string& inner = "") {
        return "<" + operation + " xmlns=\"" + ns::kMedia + "\">" + inner + "</" + operation + ">";
    }
    // A plain substring search, not XML parsing: prefixes, attribute order and the lack of
    // whitespace between elements must match what the service writes. A fragment that ends in "<"
    // also pins the end of the value before it.
    static bool Has(const httpserve::Response& answer, const std::string& text) {
        return answer.body.find(text) != std::string::npos;
    }

    // The tests write to its fields directly. The members from here to the service are initialised
    // in the order declared, so the three the service is built from must stay above it.
    testing::FakeBackend backend;
    // The tests that build a second service hand it this same authenticator, so they choose nonces
    // outside the "nonce-N" series that Send uses.
    Authenticator authenticator{Users{{"admin", "pw"}}};
    // The timing test repeats this 0.5 in its calls to DegreesPerSecond; change both together.
    CameraEntry camera{"gate", 8001, "rtsp://192.0.2.7/dome", 0.5, "http://192.0.2.7/still.jpg"};
    DeviceService service{camera, backend, authenticator};
    int nonces = 0;
};

// Three outcomes are kept apart: no credentials on an open operation gives 200, no credentials on
// a closed one gives 401 with challenges, and a wrong token gives 400 even where none was needed.
TEST_F(ServiceTest, WhatAClientNeedsBeforeItSignsIsOpen) {
    for (const std::string& body :
         {Device("GetSystemDateAndTime"), Device("GetCapabilities"), Device("GetServices"),
          Device("GetServiceCapabilities"), Device("GetWsdlUrl"), Device("GetHostname"),
          Device("GetEndpointReference"), Media("GetServiceCapabilities"),
          testing::PtzBody("GetServiceCapabilities")}) {
        const httpserve::Response open = Send(body, false);
        EXPECT_EQ(open.status, 200) << body << open.body;
    }
    // The endpoint address must come out the same as EndpointAddress gives for the camera's name,
    // so a client can match the device by it before it has signed in.
    EXPECT_TRUE(Has(Send(Device("GetEndpointReference"), false),
                    "<tds:GUID>" + EndpointAddress("gate") + "</tds:GUID>"));
    // Open, yet a wrong password given is not let pass.
    const httpserve::Response wrong = service.Handle(
        testing::Envelope(
            Device("GetServices"),
            testing::SecurityHeader("admin", "guess", "n",
                                    FormatDateTime(std::chrono::system_clock::now()))),
        "http://127.0.0.1:8001", std::chrono::system_clock::now());
    // A fault and not a 401: the client did give credentials, they were just wrong.
    EXPECT_EQ(wrong.status, 400);
    EXPECT_TRUE(Has(wrong, "ter:NotAuthorized"));
    for (const std::string& body : {Device("GetDeviceInformation"), Device("GetScopes"),
                                    Media("GetProfiles"), testing::PtzBody("Stop")}) {
        const httpserve::Response refused = Send(body, false);
        EXPECT_EQ(refused.status, 401) << body;
        EXPECT_TRUE(Has(refused, "ter:NotAuthorized")) << refused.body;
        const std::vector<std::string> challenges = refused.HeaderValues("WWW-Authenticate");
        // An ASSERT, as the lines below index both entries.
        ASSERT_EQ(challenges.size(), 2U);
        // rfind with position 0 matches only at the very start, so this is a prefix test. It stops
        // at the opening quote of the nonce, whose value the test cannot foresee.
        EXPECT_EQ(challenges[0].rfind("Digest realm=\"ptzd\", qop=\"auth\", "
                                      "algorithm=SHA-256, nonce=\"",
                                      0),
                  0U)
            << challenges[0];
        // Order counts: HTTP Digest lists challenges by preference, so SHA-256 stands first and
        // MD5 is left for clients that know nothing better.
        EXPECT_NE(challenges[1].find("algorithm=MD5"), std::string::npos);
    }
    // Stop was among the refused requests, so this also shows that authentication comes before the
    // backend is commanded.
    EXPECT_TRUE(backend.Calls().empty());
}

// Plays the client's side of HTTP Digest: takes the challenge from a first 401, fills in its own
// fields, computes the response and sends the same unsigned envelope again. One fixed time serves
// the whole test, so the nonce does not age between the steps.
TEST_F(ServiceTest, HttpDigestStandsForTheToken) {
    const std::string body = testing::Envelope(Media("GetProfiles"));
    const auto now = std::chrono::system_clock::now();
    const httpserve::Response challenge = service.Handle(body, "http://127.0.0.1:8001", now);
    ASSERT_EQ(challenge.status, 401);
    // The first challenge is the SHA-256 one. Copying the parsed challenge carries its realm,
    // nonce and algorithm over into the credentials.
    const std::optional<DigestCredentials> offered =
        ParseDigest(challenge.HeaderValues("WWW-Authenticate").at(0));
    ASSERT_TRUE(offered);
    DigestCredentials credentials = *offered;
    credentials.username = "admin";
    credentials.uri = kMediaPath;
    credentials.nc = "00000001";
    credentials.cnonce = "c0ffee";
    // Computed last, since the digest covers the user name, realm, nonce, uri, count, cnonce and
    // method. Changing one of them afterwards makes the response wrong.
    credentials.response = DigestResponse(credentials, "pw", "POST");
    const auto header = [](const DigestCredentials& c) {
        return "Digest username=\"" + c.username + "\", realm=\"" + c.realm + "\", nonce=\"" +
               c.nonce + "\", uri=\"" + c.uri + "\", algorithm=" + c.algorithm +
               ", qop=auth, nc=" + c.nc + ", cnonce=\"" + c.cnonce + "\", response=\"" +
               c.response + "\"";
    };
    const std::string good = header(credentials);
    // The braces hold the method, the path requested and the Authorization header; calls without
    // them, as in Send, offer no HTTP digest at all.
    const auto send = [&](const std::string& authorization, const char* target = kMediaPath) {
        return service.Handle(body, "http://127.0.0.1:8001", now, {"POST", target, authorization});
    };
    const httpserve::Response answered = send(good);
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(send(good).status, 401);  // the same nonce and count again
    EXPECT_EQ(send(good, kPtzPath).status, 401);
    // A signed envelope beside a good digest must hold too.
    credentials.nc = "00000002";
    // The count has gone up, so the response must be computed anew. With the old count the request
    // would be refused as a repeat, and the bad token would not be what is tested.
    credentials.response = DigestResponse(credentials, "pw", "POST");
    const std::string wrongToken =
        testing::SecurityHeader("admin", "wrong", "n-1", FormatDateTime(now));
    // 400, the answer to a wrong token, and not the 401 that a missing or failed digest gets: the
    // valid digest does not make up for the bad token.
    EXPECT_EQ(service
                  .Handle(testing::Envelope(Media("GetProfiles"), wrongToken),
                          "http://127.0.0.1:8001", now, {"POST", kMediaPath, header(credentials)})
                  .status,
              400);
}

// The service addresses in the answers are built on the base URL handed to Handle, so a client is
// sent back to the host and port it reached the gateway by.
TEST_F(ServiceTest, DeviceAnswersPointAtTheAddressUsed) {
    const httpserve::Response services =
        Send(Device("GetServices", "<IncludeCapability>true</IncludeCapability>"));
    EXPECT_TRUE(Has(services, "<tds:XAddr>http://127.0.0.1:8001/onvif/ptz_service</tds:XAddr>"))
        << services.body;
    EXPECT_TRUE(Has(services, "MoveStatus=\"true\""));
    const httpserve::Response capabilities =
        Send(Device("GetCapabilities", "<Category>PTZ</Category>"));
    EXPECT_TRUE(Has(capabilities, "<tt:PTZ><tt:XAddr>http://127.0.0.1:8001/onvif/ptz_service"))
        << capabilities.body;
    // Asking for one category leaves the others out of the answer.
    EXPECT_FALSE(Has(capabilities, "<tt:Media>"));
    EXPECT_TRUE(
        Has(Send(Device("GetCapabilities", "<Category>Imaging</Category>")), "ter:NoSuchService"));
    EXPECT_TRUE(Has(Send(Device("GetScopes")), "onvif://www.onvif.org/name/gate"));
    EXPECT_TRUE(Has(Send(Device("GetDeviceInformation")), "<tds:SerialNumber>gate<"));
    EXPECT_TRUE(Has(Send(Device("GetNetworkInterfaces")), "<tt:Address>127.0.0.1</tt:Address>"));
    EXPECT_TRUE(Has(Send(Device("GetNetworkProtocols")), "<tt:Port>8001</tt:Port>"));
    EXPECT_TRUE(Has(Send(Device("GetHostname")), "<tt:Name>gate</tt:Name>"));
}

// Home Assistant keys a device on its hardware address: each camera of each
// gateway has its own, the same on every start, which no card was given.
TEST_F(ServiceTest, EachCameraHasAHardwareAddressOfItsOwn) {
    // Picked to catch a derivation that ignores part of its input: same gateway with another
    // camera, same camera with another gateway, one name that is the start of another, and both
    // names empty.
    const std::pair<const char*, const char*> cameras[] = {
        {"gw-a", "gate"}, {"gw-a", "yard"}, {"gw-b", "gate"}, {"gw-a", "gate2"}, {"", ""}};
    std::set<std::string> seen;
    for (const auto& [gateway, name] : cameras) {
        const std::string address = DerivedHardwareAddress(gateway, name);
        SCOPED_TRACE(address);
        // Six groups of two hex digits and five separators make 17 characters. It must hold before
        // the first two are cut out and parsed.
        ASSERT_EQ(address.size(), 17U);
        EXPECT_EQ(address, DerivedHardwareAddress(gateway, name));
        const unsigned long first = std::stoul(address.substr(0, 2), nullptr, 16);
        // The mask keeps the two lowest bits of the first byte: bit 1 must be set and bit 0 clear.
        // So 02, 06 or 0a pass, while 03 (multicast) and 00 (globally assigned) fail.
        EXPECT_EQ(first & 0x03UL, 0x02UL);  // locally administered, unicast
        // insert reports false for a value already in the set, so two cameras that share an
        // address fail here.
        EXPECT_TRUE(seen.insert(address).second);
    }
    const std::string derived = DerivedHardwareAddress(GatewayIdentity(), "gate");
    EXPECT_TRUE(Has(Send(Device("GetNetworkInterfaces")), "<tt:HwAddress>" + derived + "<"));
    // An address given in the camera's entry takes the place of the derived one.
    CameraEntry configured = camera;
    configured.hwAddress = "02:00:5e:10:00:01";
    DeviceService own{configured, backend, authenticator};
    const std::string header = testing::SecurityHeader(
        "admin", "pw", "own", FormatDateTime(std::chrono::system_clock::now()));
    const httpserve::Response answer =
        own.Handle(testing::Envelope(Device("GetNetworkInterfaces"), header),
                   "http://127.0.0.1:8001", std::chrono::system_clock::now());
    EXPECT_TRUE(Has(answer, "<tt:HwAddress>02:00:5e:10:00:01<")) << answer.body;
}

// Clients find PTZ through the media profile, so the profile itself must carry the PTZ
// configuration. The stream and snapshot addresses come back as the camera's entry has them.
TEST_F(ServiceTest, MediaProfileCarriesThePtzConfiguration) {
    const httpserve::Response profiles = Send(Media("GetProfiles"));
    EXPECT_TRUE(Has(profiles, "<trt:Profiles token=\"profile\" fixed=\"true\"><tt:Name>gate<"))
        << profiles.body;
    EXPECT_TRUE(Has(profiles, "<tt:PTZConfiguration token=\"ptz_configuration\">"));
    EXPECT_TRUE(
        Has(Send(Media("GetProfile", "<ProfileToken>other</ProfileToken>")), "ter:NoProfile"));
    const httpserve::Response uri =
        Send(Media("GetStreamUri", "<ProfileToken>profile</ProfileToken>"));
    EXPECT_TRUE(Has(uri, "<tt:Uri>rtsp://192.0.2.7/dome</tt:Uri>")) << uri.body;
    EXPECT_TRUE(Has(Send(Media("GetVideoSources")), "token=\"video_source\""));
    EXPECT_TRUE(Has(Send(Media("GetVideoSourceConfigurations")),
                    "<trt:Configurations token=\"video_source_configuration\">"));
    EXPECT_TRUE(Has(Send(Media("GetVideoEncoderConfigurations")), "<tt:Encoding>H264<"));
    const httpserve::Response snapshot =
        Send(Media("GetSnapshotUri", "<ProfileToken>profile</ProfileToken>"));
    EXPECT_TRUE(Has(snapshot, "<tt:Uri>http://192.0.2.7/still.jpg</tt:Uri>")) << snapshot.body;
    EXPECT_TRUE(Has(Send(Media("GetServiceCapabilities")), "SnapshotUri=\"true\""));

    // A camera with neither address set. The profile token is still the right one, so the refusal
    // is due to the missing address and not to an unknown profile.
    CameraEntry silent = camera;
    silent.streamUri.clear();
    silent.snapshotUri.clear();
    DeviceService bare(silent, backend, authenticator);
    // Each operation gets a nonce of its own, x-GetStreamUri and x-GetSnapshotUri, as both
    // requests go through the shared authenticator.
    for (const char* operation : {"GetStreamUri", "GetSnapshotUri"}) {
        const httpserve::Response refused = bare.Handle(
            testing::Envelope(
                Media(operation, "<ProfileToken>profile</ProfileToken>"),
                testing::SecurityHeader("admin", "pw", std::string("x-") + operation,
                                        FormatDateTime(std::chrono::system_clock::now()))),
            "http://127.0.0.1:8001", std::chrono::system_clock::now());
        EXPECT_EQ(refused.status, 500) << operation;
        EXPECT_TRUE(Has(refused, "ter:ActionNotSupported")) << operation;
    }
}

// The sign of a velocity becomes a direction of -1, 0 or 1, and its size a speed of 0 to 255,
// rounded: 0.5 × 255 = 127.5 gives 128, and 0.25 × 255 = 63.75 gives 64. The timeout becomes
// milliseconds, held between 100 and 60000.
TEST_F(ServiceTest, ContinuousMoveMapsVelocityAndTimeout) {
    struct Case {
        std::string inner;
        const char* what;
        Motion motion;
        int milliseconds;
    };
    // PT5M is 300000 ms and comes down to 60000; PT0.01S is 10 ms and goes up to 100. Without a
    // timeout the default applies. A velocity of 0.001 makes a speed of 0.255, which rounds to 0,
    // so it must stop the dome just as an explicit zero does, and not start a move without speed.
    const Case cases[] = {
        {"<Velocity><tt:PanTilt x=\"-0.5\" y=\"0.25\"/></Velocity><Timeout>PT2S</Timeout>",
         "move",
         {-1, 1, 128, 64},
         2000},
        {"<Velocity><tt:PanTilt x=\"1\" y=\"0\"/></Velocity>",
         "move",
         {1, 0, 255, 0},
         kDefaultTimeoutMs},
        {"<Velocity><tt:PanTilt x=\"0\" y=\"-1\"/></Velocity><Timeout>PT5M</Timeout>",
         "move",
         {0, -1, 0, 255},
         60000},
        {"<Velocity><tt:PanTilt x=\"0.5\" y=\"0\"/></Velocity><Timeout>PT0.01S</Timeout>",
         "move",
         {1, 0, 128, 0},
         100},
        {"<Velocity><tt:PanTilt x=\"0\" y=\"0\"/></Velocity>", "stop", {}, 0},
        {"<Velocity><tt:PanTilt x=\"0.001\" y=\"0\"/></Velocity>", "stop", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        // Emptied for each case, so the count of one below is this request's alone: one request,
        // one command.
        backend.calls.clear();
        const httpserve::Response answer = Ptz("ContinuousMove", c.inner);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const std::vector<testing::Call> calls = backend.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, c.what);
        EXPECT_EQ(calls[0].camera, "gate");
        EXPECT_EQ(calls[0].motion.pan, c.motion.pan);
        EXPECT_EQ(calls[0].motion.tilt, c.motion.tilt);
        EXPECT_EQ(calls[0].motion.panSpeed, c.motion.panSpeed);
        EXPECT_EQ(calls[0].motion.tiltSpeed, c.motion.tiltSpeed);
        EXPECT_EQ(calls[0].milliseconds, c.milliseconds);
    }
    // From here on the requests are refused. NaN needs its own case because it compares false with
    // both bounds, so a check for "below -1 or above 1" would let it through.
    backend.calls.clear();
    EXPECT_TRUE(Has(Ptz("ContinuousMove", "<Velocity><tt:PanTilt x=\"1.5\" y=\"0\"/></Velocity>"),
                    "ter:InvalidVelocity"));
    EXPECT_TRUE(Has(Ptz("ContinuousMove", "<Velocity><tt:PanTilt x=\"nan\" y=\"0\"/></Velocity>"),
                    "ter:InvalidVelocity"));
    EXPECT_TRUE(Has(Ptz("ContinuousMove",
                        "<Velocity><tt:PanTilt x=\"1\" y=\"0\" space=\"urn:mine\"/></Velocity>"),
                    "ter:InvalidVelocity"));
    // A year has no fixed length, so P1Y cannot be turned into milliseconds and is refused, not
    // cut down to the longest timeout as PT5M is.
    EXPECT_TRUE(Has(
        Ptz("ContinuousMove", "<Velocity><tt:PanTilt x=\"1\"/></Velocity><Timeout>P1Y</Timeout>"),
        "ter:TimeoutNotSupported"));
    EXPECT_TRUE(backend.Calls().empty());
}

// Follows presets through one sequence, where the later checks rest on the earlier steps: yard is
// stored as 3, 1 is renamed from entrance to gate, and 2 is removed before the list is read.
TEST_F(ServiceTest, PresetsAndHome) {
    const httpserve::Response stored = Ptz("SetPreset", "<PresetName>yard</PresetName>");
    EXPECT_TRUE(Has(stored, "<tptz:PresetToken>3</tptz:PresetToken>")) << stored.body;
    EXPECT_EQ(backend.status.presets.at(3), "yard");
    // Without a token a new preset is meant, so a name already in use is refused. With a token, as
    // in the next request, the preset is overwritten and may change its name.
    EXPECT_TRUE(Has(Ptz("SetPreset", "<PresetName>entrance</PresetName>"), "ter:PresetExist"));
    EXPECT_EQ(Ptz("SetPreset", "<PresetName>gate</PresetName><PresetToken>1</PresetToken>").status,
              200);
    EXPECT_EQ(backend.status.presets.at(1), "gate");
    EXPECT_TRUE(Has(Ptz("SetPreset", "<PresetToken>9</PresetToken>"), "ter:NoToken"));
    EXPECT_TRUE(Has(Ptz("GotoPreset", "<PresetToken>9</PresetToken>"), "ter:NoToken"));
    // The token must be a number to its last character; reading the leading 2 and dropping the x
    // would send the dome to a real preset.
    EXPECT_TRUE(Has(Ptz("GotoPreset", "<PresetToken>2x</PresetToken>"), "ter:NoToken"));
    EXPECT_EQ(Ptz("GotoPreset", "<PresetToken>2</PresetToken>").status, 200);
    EXPECT_EQ(Ptz("RemovePreset", "<PresetToken>2</PresetToken>").status, 200);
    EXPECT_EQ(Ptz("SetHomePosition").status, 200);
    EXPECT_EQ(Ptz("GotoHomePosition").status, 200);
    // Pan 270 is the same bearing as -90, and -90 / 180 = -0.5; tilt -45 / 90 = -0.5. Preset 3 is
    // given no position, so its entry must come without a PTZPosition element.
    backend.status.presetPositions = {{1, {270.0, -45.0}}, {255, {0.0, 0.0}}};
    const httpserve::Response listed = Ptz("GetPresets");
    EXPECT_TRUE(Has(listed,
                    "<tptz:Preset token=\"1\"><tt:Name>gate</tt:Name><tt:PTZPosition>"
                    "<tt:PanTilt x=\"-0.5\" y=\"-0.5\" space=\"http://www.onvif.org/"
                    "ver10/tptz/PanTiltSpaces/PositionGenericSpace\"/></tt:PTZPosition>"))
        << listed.body;
    EXPECT_TRUE(Has(listed, "<tptz:Preset token=\"3\"><tt:Name>yard</tt:Name></tptz:Preset>"));
    EXPECT_TRUE(Has(listed, "token=\"3\""));
    EXPECT_FALSE(Has(listed, "token=\"2\""));
    EXPECT_TRUE(Has(listed, "<tptz:Preset token=\"255\"><tt:Name>home</tt:Name>"));
    std::vector<std::string> trail;
    for (const testing::Call& call : backend.Calls()) {
        trail.push_back(call.what + " " + std::to_string(call.preset) + " " + call.name);
    }
    // Holds the accepted commands in order. The four refused requests and the listing left no
    // entry. Home is slot 255, and calls without a name end in a space because of how the trail is
    // joined.
    EXPECT_EQ(trail, (std::vector<std::string>{"store 3 yard", "store 1 gate", "goto 2 ",
                                               "remove 2 ", "store 255 home", "goto 255 "}));
}

// Clients that call a preset named "home" (Frigate's return_preset) find
// the home listed, stored or not; its token behaves as the home operations.
TEST_F(ServiceTest, TheHomeIsAListedPresetStoredOrNot) {
    // Off the origin, so that going to a home never stored takes a real move.
    backend.status.pan = 90.0;
    const httpserve::Response unset = Ptz("GetPresets");
    EXPECT_TRUE(Has(unset,
                    "<tptz:Preset token=\"255\"><tt:Name>home</tt:Name><tt:PTZPosition>"
                    "<tt:PanTilt x=\"0\" y=\"0\""))
        << unset.body;
    // The name counts as taken although no home is stored, because the list already shows it.
    EXPECT_TRUE(Has(Ptz("SetPreset", "<PresetName>home</PresetName>"), "ter:PresetExist"));
    // Never stored: the origin, as GotoHomePosition goes; nothing to forget.
    ASSERT_EQ(Ptz("GotoPreset", "<PresetToken>255</PresetToken>").status, 200);
    // Removing a home that was never stored succeeds but sends nothing, so the one call counted
    // below is the move.
    ASSERT_EQ(Ptz("RemovePreset", "<PresetToken>255</PresetToken>").status, 200);
    ASSERT_EQ(backend.Calls().size(), 1u);
    EXPECT_EQ(backend.Calls()[0].what, "timed");
    // From pan 90 back to 0 the short way is negative.
    EXPECT_EQ(backend.Calls()[0].motion.pan, -1);
    backend.calls.clear();
    // Without a name the home is stored as "home". The next request names it "gate home", and
    // SetHomePosition, which gives no name, must then keep that one, as the trail shows.
    ASSERT_EQ(Ptz("SetPreset", "<PresetToken>255</PresetToken>").status, 200);
    ASSERT_EQ(
        Ptz("SetPreset", "<PresetName>gate home</PresetName><PresetToken>255</PresetToken>").status,
        200);
    ASSERT_EQ(Ptz("SetHomePosition").status, 200);
    ASSERT_EQ(Ptz("GotoPreset", "<PresetToken>255</PresetToken>").status, 200);
    backend.status.presetPositions = {{255, {270.0, -45.0}}};
    EXPECT_TRUE(Has(Ptz("GetPresets"),
                    "<tptz:Preset token=\"255\"><tt:Name>gate home</tt:Name>"
                    "<tt:PTZPosition><tt:PanTilt x=\"-0.5\" y=\"-0.5\""));
    ASSERT_EQ(Ptz("RemovePreset", "<PresetToken>255</PresetToken>").status, 200);
    // Removed, the home is the origin again, wherever the dome kept it.
    EXPECT_TRUE(Has(Ptz("GetPresets"),
                    "<tptz:Preset token=\"255\"><tt:Name>home</tt:Name>"
                    "<tt:PTZPosition><tt:PanTilt x=\"0\" y=\"0\""));
    std::vector<std::string> trail;
    for (const testing::Call& call : backend.Calls()) {
        trail.push_back(call.what + " " + std::to_string(call.preset) + " " + call.name);
    }
    EXPECT_EQ(trail, (std::vector<std::string>{"store 255 home", "store 255 gate home",
                                               "store 255 gate home", "goto 255 ", "remove 255 "}));
    // One above the home's token: refused as unknown, not wrapped round to a low number.
    EXPECT_TRUE(Has(Ptz("GotoPreset", "<PresetToken>256</PresetToken>"), "ter:NoToken"));
}

// The kind of refusal picks the fault: one the client can act on, held or forbidden, is the
// sender's with 400, and a failure behind the gateway is the receiver's with 500. In each case the
// backend's own text must reach the client.
TEST_F(ServiceTest, ARefusedCommandSaysWhoseItIsToMend) {
    using Refusal = BackendResult::Refusal;
    struct Case {
        Refusal refusal;
        int status;
        const char* code;
        const char* subcode;
    };
    const Case cases[] = {
        {Refusal::Held, 400, "s:Sender", "ter:OperationProhibited"},
        {Refusal::Forbidden, 400, "s:Sender", "ter:NotAuthorized"},
        {Refusal::Failed, 500, "s:Receiver", "ter:Action"},
    };
    backend.failWith = "gate is controlled by ops until 2027-01-03T18:00:00Z";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subcode);
        backend.failAs = c.refusal;
        const httpserve::Response answer =
            Ptz("ContinuousMove", "<Velocity><tt:PanTilt x=\"0.5\" y=\"0\"/></Velocity>");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(Has(answer, std::string("<s:Value>") + c.code + "</s:Value>")) << answer.body;
        EXPECT_TRUE(Has(answer, std::string("<s:Value>") + c.subcode + "</s:Value>"));
        EXPECT_TRUE(Has(answer, "controlled by ops until"));
    }
}

// The subcode alone does not tell which number was wrong, so the fault text names the vector, the
// axis, the value and the range of the space. Speeds run from 0 to 1 only, as direction comes from
// the move itself.
TEST_F(ServiceTest, AVectorRefusedSaysWhy) {
    struct Case {
        std::string operation, inner, reason;
    };
    const Case cases[] = {
        {"AbsoluteMove", "<Position><tt:PanTilt x=\"0\" y=\"1.5\"/></Position>",
         "position y 1.5 is outside -1 to 1 of PositionGenericSpace"},
        {"RelativeMove",
         "<Translation><tt:PanTilt x=\"0.1\" y=\"0\" space=\"http://www.onvif.org/ver10/tptz/"
         "PanTiltSpaces/SphericalTranslationSpaceDegrees\"/></Translation>",
         "translation in space http://www.onvif.org/ver10/tptz/PanTiltSpaces/"
         "SphericalTranslationSpaceDegrees: only TranslationGenericSpace and TranslationSpaceFov "
         "are supported"},
        {"RelativeMove",
         "<Translation><tt:PanTilt x=\"1.5\" y=\"0\" space=\"http://www.onvif.org/ver10/tptz/"
         "PanTiltSpaces/TranslationSpaceFov\"/></Translation>",
         "translation x 1.5 is outside -1 to 1 of TranslationSpaceFov"},
        {"ContinuousMove", "<Velocity><tt:PanTilt x=\"fast\" y=\"0\"/></Velocity>",
         "velocity x is not a number"},
        {"GotoHomePosition", "<Speed><tt:PanTilt x=\"-0.5\"/></Speed>",
         "speed x -0.5 is outside 0 to 1 of GenericSpeedSpace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        const httpserve::Response answer = Ptz(c.operation, c.inner);
        EXPECT_EQ(answer.status, 400);
        EXPECT_TRUE(Has(answer, c.reason)) << answer.body;
    }
    EXPECT_TRUE(backend.Calls().empty());
}

TEST_F(ServiceTest, AuxiliaryCommandsSwitchTheAuxOutputs) {
    const httpserve::Response node = Ptz("GetNode", "<NodeToken>ptz_node</NodeToken>");
    // The literals join into one string, so this pins the order of the commands and that nothing
    // stands between them.
    EXPECT_TRUE(Has(node,
                    "<tt:HomeSupported>true</tt:HomeSupported>"
                    "<tt:AuxiliaryCommands>tt:Wiper|On</tt:AuxiliaryCommands>"
                    "<tt:AuxiliaryCommands>tt:Wiper|Off</tt:AuxiliaryCommands>"
                    "<tt:AuxiliaryCommands>tt:Washer|On</tt:AuxiliaryCommands>"
                    "<tt:AuxiliaryCommands>tt:Washer|Off</tt:AuxiliaryCommands>"
                    "<tt:AuxiliaryCommands>tt:Light|On</tt:AuxiliaryCommands>"
                    "<tt:AuxiliaryCommands>tt:Light|Off</tt:AuxiliaryCommands>"))
        << node.body;
    for (const char* command : {"tt:Wiper|On", "tt:Washer|Off", "tt:Light|On"}) {
        const httpserve::Response sent = Ptz(
            "SendAuxiliaryCommand", std::string("<AuxiliaryData>") + command + "</AuxiliaryData>");
        EXPECT_TRUE(Has(sent, std::string("<tptz:AuxiliaryResponse>") + command + "<"))
            << sent.body;
    }
    // The command must match exactly, case included: a state not listed, lower case, an empty
    // string and an output the node does not offer are each refused.
    for (const char* refused : {"tt:Wiper|Auto", "tt:wiper|on", "", "tt:IRLamp|On"}) {
        EXPECT_TRUE(Has(Ptz("SendAuxiliaryCommand",
                            std::string("<AuxiliaryData>") + refused + "</AuxiliaryData>"),
                        "ter:AuxiliaryDataNotSupported"))
            << refused;
    }
    std::vector<std::string> trail;
    for (const testing::Call& call : backend.Calls()) {
        trail.push_back(call.what + " " + std::to_string(call.preset) + " " + call.name);
    }
    // For these calls the preset field holds the aux output's number and the name its new state:
    // wiper 13, washer 14, light 15.
    EXPECT_EQ(trail, (std::vector<std::string>{"aux 13 on", "aux 14 off", "aux 15 on"}));
}

// Position is worked out from the model, so a move becomes a direction, speeds and a running time.
// The test turns these back into degrees and compares them with the turn asked for. Full scale is
// 180 degrees of pan and 90 of tilt.
TEST_F(ServiceTest, RelativeAndAbsoluteMovesAreTimedFromTheModel) {
    backend.status.pan = 350.0;
    backend.status.tilt = 10.0;
    struct Case {
        std::string operation, inner;
        double pan, tilt;  // the turn the timed move gives, in degrees
    };
    // From pan 350, tilt 10: relative x 0.5 is 90 degrees. Relative y 1 would be 90 but gives 80,
    // as tilt ends at 90. Absolute x 0.05 is pan 9, reached by +19 across zero and not by -341.
    // Absolute x 1 is pan 180, where -170 is shorter than +190.
    const Case cases[] = {
        {"RelativeMove", "<Translation><tt:PanTilt x=\"0.5\" y=\"-0.1\"/></Translation>", 90.0,
         -9.0},
        {"RelativeMove", "<Translation><tt:PanTilt x=\"-0.25\" y=\"1\"/></Translation>", -45.0,
         80.0},
        {"AbsoluteMove", "<Position><tt:PanTilt x=\"0.05\" y=\"0\"/></Position>", 19.0, -10.0},
        {"AbsoluteMove", "<Position><tt:PanTilt x=\"-0.5\" y=\"0.5\"/></Position>", -80.0, 35.0},
        {"AbsoluteMove",
         "<Position><tt:PanTilt x=\"1\" y=\"-1\"/></Position><Speed><tt:PanTilt x=\"1\" "
         "y=\"1\"/></Speed>",
         -170.0, -100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        backend.calls.clear();
        ASSERT_EQ(Ptz(c.operation, c.inner).status, 200);
        const std::vector<testing::Call> calls = backend.Calls();
        // Both axes travel in a single call with one running time, so their speeds must be matched
        // to finish together.
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].what, "timed");
        const double seconds = calls[0].milliseconds / 1000.0;
        const double pan =
            calls[0].motion.pan * DegreesPerSecond(calls[0].motion.panSpeed, 0.5) * seconds;
        const double tilt =
            calls[0].motion.tilt * DegreesPerSecond(calls[0].motion.tiltSpeed, 0.5) * seconds;
        // Within one speed step over the move's time, and a millisecond's turn.
        EXPECT_NEAR(pan, c.pan, 0.25 * seconds + 0.1);
        EXPECT_NEAR(tilt, c.tilt, 0.25 * seconds + 0.1);
    }
    // Each kind of vector has its own subcode: position, translation and speed.
    EXPECT_TRUE(Has(Ptz("AbsoluteMove", "<Position><tt:PanTilt x=\"2\" y=\"0\"/></Position>"),
                    "ter:InvalidPosition"));
    EXPECT_TRUE(
        Has(Ptz("RelativeMove", "<Translation><tt:PanTilt x=\"0\" y=\"-3\"/></Translation>"),
            "ter:InvalidTranslation"));
    EXPECT_TRUE(Has(Ptz("RelativeMove",
                        "<Translation><tt:PanTilt x=\"0.1\"/></Translation><Speed><tt:PanTilt "
                        "x=\"-1\"/></Speed>"),
                    "ter:InvalidSpeed"));
}

TEST_F(ServiceTest, StatusReportsModelPositionAndMotion) {
    backend.status.pan = 270.0;
    backend.status.tilt = -45.0;
    backend.status.moving = true;
    const httpserve::Response moving = Ptz("GetStatus");
    EXPECT_TRUE(Has(moving, "<tt:PanTilt x=\"-0.5\" y=\"-0.5\" space=")) << moving.body;
    EXPECT_TRUE(Has(moving, "<tt:MoveStatus><tt:PanTilt>MOVING</tt:PanTilt>"));
    backend.status.moving = false;
    EXPECT_TRUE(Has(Ptz("GetStatus"), "<tt:PanTilt>IDLE</tt:PanTilt>"));
    // Swaps the profile token that PtzBody puts in for an unknown one. The 9 is the length of
    // ">profile<", and the position found in a second, equal body holds for the first. If PtzBody
    // stopped writing that token, replace would throw.
    EXPECT_TRUE(
        Has(Send(testing::PtzBody("GetStatus")
                     .replace(testing::PtzBody("GetStatus").find(">profile<"), 9, ">nope<")),
            "ter:NoProfile"));
}

TEST_F(ServiceTest, NodesAndConfigurations) {
    EXPECT_TRUE(Has(Ptz("GetNodes"), "<tptz:PTZNode token=\"ptz_node\""));
    EXPECT_TRUE(Has(Ptz("GetNode", "<NodeToken>ptz_node</NodeToken>"), "<tt:HomeSupported>true<"));
    // An unknown node and an unknown configuration are told apart: NoEntity here, NoConfig below.
    EXPECT_TRUE(Has(Ptz("GetNode", "<NodeToken>x</NodeToken>"), "ter:NoEntity"));
    EXPECT_TRUE(Has(Ptz("GetConfigurations"), "<tt:DefaultPTZTimeout>PT10S<"));
    EXPECT_TRUE(Has(
        Ptz("GetConfiguration", "<PTZConfigurationToken>ptz_configuration</PTZConfigurationToken>"),
        "<tptz:PTZConfiguration token=\"ptz_configuration\">"));
    const httpserve::Response options = Ptz(
        "GetConfigurationOptions", "<ConfigurationToken>ptz_configuration</ConfigurationToken>");
    // The limits told to clients are the ones ContinuousMove holds timeouts to, 100 and 60000 ms;
    // change them together.
    EXPECT_TRUE(Has(options, "<tt:PTZTimeout><tt:Min>PT0.1S</tt:Min><tt:Max>PT60S</tt:Max>"))
        << options.body;
    EXPECT_TRUE(Has(Ptz("GetConfigurationOptions", "<ConfigurationToken>x</ConfigurationToken>"),
                    "ter:NoConfig"));
}

// Sets a failure text without choosing a kind of refusal: the answer must then be the receiver's
// fault and still carry the text.
TEST_F(ServiceTest, GatewayFailureIsAReceiverFault) {
    backend.failWith = "line roof is down";
    const httpserve::Response answer = Ptz("Stop");
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(Has(answer, "<s:Value>s:Receiver</s:Value>")) << answer.body;
    EXPECT_TRUE(Has(answer, "line roof is down"));
    backend.known = "other";
    EXPECT_EQ(Ptz("GetStatus").status, 500);
}

// Results are in milliseconds, so 1.5 seconds is 1500, and parts that are zero are accepted. The
// bad ones lack a number ("P", "PT", "PTS"), the leading P ("1S") or the unit ("PT1"), are
// negative, count in years, or have a digit left over ("PT1S2").
TEST(Durations, XsDuration) {
    EXPECT_EQ(ParseDuration("PT1.5S"), 1500);
    EXPECT_EQ(ParseDuration("PT1M"), 60000);
    EXPECT_EQ(ParseDuration("P0DT0H0M2S"), 2000);
    EXPECT_EQ(ParseDuration("PT0S"), 0);
    for (const char* bad : {"", "P", "PT", "1S", "PT-1S", "P1Y", "PT1", "PTS", "PT1S2"}) {
        EXPECT_FALSE(ParseDuration(bad)) << bad;
    }
}

}  // namespace
}  // namespace onvif
