/*
 * Checks how cameras answer discovery probes and announce themselves, with no socket involved: a
 * probe goes in as text and the answers come back as strings. The tests share two cameras, one on
 * plain HTTP and one on HTTPS. Answers are read back with Envelope::Parse where their content
 * matters and merely counted where the filter does.
 */
#include <gtest/gtest.h>

#include "gateway/onvif/Discovery.h"
#include "gateway/onvif/Service.h"
#include "gateway/onvif/Soap.h"

namespace onvif {
namespace {

// The probe npm's onvif package sends, as it sends it.
std::string Probe(const std::string& types, const std::string& scopes = "<Scopes />") {
    // The default namespace changes from SOAP to discovery at the Probe element, so unprefixed
    // Types and Scopes fall in the latter. dn is bound on the outermost element, so it has to be
    // resolved through the ancestors of Types.
    return "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><Header>"
           "<wsa:MessageID xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
           "urn:uuid:0f2a</wsa:MessageID>"
           "<wsa:To xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
           "urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To></Header><Body>"
           "<Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">" +
           types + scopes + "</Probe></Body></Envelope>";
}

// The yard dome's port speaks HTTPS, and its address says so.
const std::vector<CameraEntry> kCameras = {{"gate", 8000, "", 0.5, "", false},
                                           {"yard dome", 8001, "", 0.5, "", true}};

TEST(Discovery, OneProbeMatchPerCamera) {
    const std::vector<std::string> answers =
        AnswerProbe(Probe("<Types>dn:NetworkVideoTransmitter</Types>"), kCameras, "192.0.2.5");
    // Has to stop the test on a mismatch, since the loop uses the answer's index to pick the
    // camera, which also pins the order of the answers.
    ASSERT_EQ(answers.size(), 2u);
    for (size_t i = 0; i < answers.size(); ++i) {
        Fault fault;
        const auto envelope = Envelope::Parse(answers[i], fault);
        ASSERT_NE(envelope, nullptr) << answers[i];
        EXPECT_EQ(ChildText(envelope->header(), "RelatesTo", ns::kAddressing), "urn:uuid:0f2a");
        const pugi::xml_node match = Child(envelope->operation(), "ProbeMatch", ns::kDiscovery);
        EXPECT_EQ(ChildText(match, "XAddrs", ns::kDiscovery),
                  std::string(i == 0 ? "http" : "https") +
                      "://192.0.2.5:" + std::to_string(kCameras[i].port) + kDevicePath);
        EXPECT_EQ(ChildText(Child(match, "EndpointReference", ns::kAddressing), "Address",
                            ns::kAddressing),
                  EndpointAddress(kCameras[i].name));
    }
    // The endpoint address must tell cameras apart and stay the same from call to call, so that a
    // client recognises a camera it has seen.
    EXPECT_NE(EndpointAddress("gate"), EndpointAddress("yard dome"));
    EXPECT_EQ(EndpointAddress("gate"), EndpointAddress("gate"));
}

TEST(Discovery, TypesAndScopesFilter) {
    const auto count = [](const std::string& probe) {
        return AnswerProbe(probe, kCameras, "h").size();
    };
    // A probe without types matches every camera.
    EXPECT_EQ(count(Probe("")), 2u);
    EXPECT_EQ(
        count(Probe(
            "<Types xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">tds:Device</Types>")),
        2u);
    EXPECT_EQ(count(Probe("<Types xmlns:p=\"urn:printers\">p:Printer</Types>")), 0u);
    EXPECT_EQ(count(Probe("<Types>NetworkVideoTransmitter</Types>")),
              0u);  // unqualified: no namespace
    EXPECT_EQ(count(Probe("", "<Scopes>onvif://www.onvif.org/name/gate</Scopes>")), 1u);
    // The space in the camera's name is percent-encoded in its scope.
    EXPECT_EQ(count(Probe("", "<Scopes>onvif://www.onvif.org/name/yard%20dome</Scopes>")), 1u);
    // Scopes match by whole path segments: "type" is a leading part of a scope both cameras have,
    // whereas "ty" cuts a segment short and matches none.
    EXPECT_EQ(count(Probe("", "<Scopes>onvif://www.onvif.org/type</Scopes>")), 2u);
    EXPECT_EQ(count(Probe("", "<Scopes>onvif://www.onvif.org/ty</Scopes>")), 0u);
    // The same scope matched both cameras above, so it is the unknown matching rule alone that
    // leaves this probe unanswered.
    EXPECT_EQ(
        count(Probe("", "<Scopes MatchBy=\"urn:custom\">onvif://www.onvif.org/type</Scopes>")), 0u);
    // Input that is no probe gets no answer instead of a fault: first text that is not XML, then a
    // valid envelope carrying a Hello.
    EXPECT_EQ(count("not a probe"), 0u);
    EXPECT_EQ(count(std::string("<Envelope xmlns=\"") + ns::kSoap + "\"><Body><Hello xmlns=\"" +
                    ns::kDiscovery + "\"/></Body></Envelope>"),
              0u);
}

TEST(Discovery, HelloAndByeNameTheCamera) {
    for (const std::string& text :
         {HelloMessage(kCameras[0], "192.0.2.5", 1), ByeMessage(kCameras[0], 2)}) {
        Fault fault;
        const auto envelope = Envelope::Parse(text, fault);
        ASSERT_NE(envelope, nullptr) << text;
        EXPECT_NE(text.find(EndpointAddress("gate")), std::string::npos);
        EXPECT_NE(Child(envelope->header(), "AppSequence", ns::kDiscovery), pugi::xml_node());
    }
    // Only Hello carries the service address; ByeMessage is not even given a host.
    EXPECT_NE(HelloMessage(kCameras[0], "192.0.2.5", 1)
                  .find("http://192.0.2.5:8000/onvif/device_service"),
              std::string::npos);
}

}  // namespace
}  // namespace onvif
