/*
 * Sends SOAP requests, good and bad, to the envelope parser and to a whole DeviceService, and
 * checks the faults that come back. The hostile texts go through Handle, with a token put in where
 * the envelope has an empty header, so a request that parses gets as far as the dispatcher. The
 * encoding, namespace and header tests call Envelope::Parse directly: a null result means refusal,
 * and the Fault passed in then says why. The last test writes a Fault as text and parses that text
 * again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gateway/onvif/Service.h"
#include "gateway/onvif/Soap.h"
#include "gateway/onvif/tests/FakeBackend.h"
#include "gateway/onvif/tests/OnvifRequests.h"

namespace onvif {
namespace {

// Opening and closing tags grow together, so the result is balanced at any depth: Nested(2) puts
// two a elements, one inside the other, in GetProfiles. A WellFormed fault for it is therefore
// about depth, not about broken tags.
std::string Nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<a>";
        close += "</a>";
    }
    return testing::Envelope("<GetProfiles xmlns=\"" + std::string(ns::kMedia) + "\">" + open +
                             close + "</GetProfiles>");
}

// The envelope with another encoding in its XML declaration.
std::string Declared(std::string envelope, const std::string& encoding) {
    // The text must contain UTF-8: without it find gives npos and replace throws
    // std::out_of_range. Only the first match changes and the other bytes stay as they were, so
    // the caller supplies a body already in the declared encoding.
    return envelope.replace(envelope.find("UTF-8"), 5, encoding);
}

// One text and the fault it must get. The codes carry their prefixes because the test looks for
// them as the whole content of a Value element. The name also goes into the token's nonce, so
// distinct names keep the nonces distinct.
struct HostileCase {
    const char* name;
    std::string text;
    const char* code;     // the fault's code
    const char* subcode;  // its first subcode, "" for none
};

// Envelopes a client or an attacker may send: each gets its fault, fast, with
// nothing expanded or fetched.
TEST(Soap, HostileAndMalformedEnvelopesGetFaults) {
    // Expanded in full, c is ten b, each ten a, each ten letters: 10 * 10 * 10 = 1000 letters.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
        "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
        "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\">&c;</GetProfiles>"
        "</s:Body></s:Envelope>";
    // A parser that resolved this entity would copy a local file into the operation's text.
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
        "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\">&xxe;</GetProfiles>"
        "</s:Body></s:Envelope>";
    // A complete, known operation, so a case built on it fails for what surrounds it: a cut, the
    // size, the envelope's namespace, the encoding or a second operation.
    const std::string media = std::string("<GetProfiles xmlns=\"") + ns::kMedia + "\"/>";
    // Text that cannot be read, or a body without exactly one operation, gives WellFormed. A
    // readable Envelope root outside the SOAP 1.2 namespace gives VersionMismatch. A readable
    // request for an unknown name or namespace blames the receiver instead. Empty text stands
    // apart: it is answered as a missing login, not as bad XML.
    const HostileCase cases[] = {
        {"not xml", "hello", "s:Sender", "ter:WellFormed"},
        {"empty: a Digest client's first try", "", "s:Sender", "ter:NotAuthorized"},
        {"truncated", testing::Envelope(media).substr(0, 80), "s:Sender", "ter:WellFormed"},
        {"mismatched tags", "<s:Envelope xmlns:s=\"x\"><a></b></s:Envelope>", "s:Sender",
         "ter:WellFormed"},
        {"entity expansion", laughs, "s:Sender", "ter:WellFormed"},
        {"external entity", external, "s:Sender", "ter:WellFormed"},
        {"deep nesting", Nested(200), "s:Sender", "ter:WellFormed"},
        {"very deep nesting", Nested(20000), "s:Sender", "ter:WellFormed"},
        {"oversized", testing::Envelope(media + std::string(kMaxEnvelopeBytes, ' ')), "s:Sender",
         "ter:WellFormed"},
        {"not an envelope", "<s:Body xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>",
         "s:Sender", "ter:WellFormed"},
        {"unqualified envelope", "<Envelope/>", "s:VersionMismatch", ""},
        {"SOAP 1.1",
         "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>" + media +
             "</e:Body></e:Envelope>",
         "s:VersionMismatch", ""},
        {"no body", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>", "s:Sender",
         "ter:WellFormed"},
        {"empty body", testing::Envelope(""), "s:Sender", "ter:WellFormed"},
        {"two operations", testing::Envelope(media + media), "s:Sender", "ter:WellFormed"},
        {"unknown operation",
         testing::Envelope(std::string("<Reboot xmlns=\"") + ns::kDevice + "\"/>"), "s:Receiver",
         "ter:ActionNotSupported"},
        {"unknown namespace", testing::Envelope("<GetProfiles xmlns=\"urn:other\"/>"), "s:Receiver",
         "ter:ActionNotSupported"},
        {"unbound prefix", testing::Envelope("<x:GetProfiles/>"), "s:Receiver",
         "ter:ActionNotSupported"},
        {"a character past U+10FFFF",
         testing::Envelope("<GetProfiles xmlns=\"" + std::string(ns::kMedia) +
                           "\">x&#x110000;</GetProfiles>"),
         "s:Sender", "ter:WellFormed"},
        {"bytes that are not UTF-8",
         testing::Envelope("<GetProfiles xmlns=\"" + std::string(ns::kMedia) +
                           "\">caf\xE9</GetProfiles>"),
         "s:Sender", "ter:WellFormed"},
        {"an encoding not read", Declared(testing::Envelope(media), "Shift_JIS"), "s:Sender",
         "ter:WellFormed"},
    };
    testing::FakeBackend backend;
    // The name and password must match those given to SecurityHeader below, or the cases meant for
    // the dispatcher would stop at the login.
    Authenticator authenticator(Users{{"admin", "pw"}});
    DeviceService service(CameraEntry{"gate", 8000, "", 0.5, ""}, backend, authenticator);
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        // Operations that pass parsing need a token to reach the dispatcher.
        std::string text = c.text;
        const std::string header =
            testing::SecurityHeader("admin", "pw", std::string(c.name) + "-nonce",
                                    FormatDateTime(std::chrono::system_clock::now()));
        // The empty header is 10 + 11 = 21 characters, the length replaced below. Texts without
        // it, such as the handwritten envelopes, go out unchanged and without a token.
        const size_t slot = text.find("<s:Header></s:Header>");
        if (slot != std::string::npos)
            text.replace(slot, 21, "<s:Header>" + header + "</s:Header>");
        const httpserve::Response answer =
            service.Handle(text, "http://127.0.0.1:8000", std::chrono::system_clock::now());
        // One second for building the token and handling the request together; the deep, oversized
        // and entity cases are the ones likely to break it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_GE(answer.status, 400);
        EXPECT_NE(answer.body.find(std::string("<s:Value>") + c.code + "</s:Value>"),
                  std::string::npos)
            << answer.body;
        if (*c.subcode != '\0') {
            EXPECT_NE(answer.body.find(std::string("<s:Value>") + c.subcode + "</s:Value>"),
                      std::string::npos)
                << answer.body;
        }
        // A passwd file normally has a line starting with root:, so this text in the answer would
        // show that the external entity was read.
        EXPECT_EQ(answer.body.find("root:"), std::string::npos);
        // Twenty letters in a row need at least two expansions of a, which yields ten; the fault
        // may not echo them.
        EXPECT_EQ(answer.body.find("aaaaaaaaaaaaaaaaaaaa"), std::string::npos);
    }
    // Checked once for all cases: even the requests that parsed and carried a token must not have
    // reached the camera.
    EXPECT_TRUE(backend.Calls().empty());
}

// What the operation carries reaches the services as UTF-8 whatever the
// request declared.
TEST(Soap, DeclaredEncodingsAreReadAsUtf8) {
    // The lone byte E9 is an accented e in ISO-8859-1, but not valid UTF-8 before a tag. It has to
    // come out as the two bytes C3 A9.
    const std::string body =
        "<SetPreset xmlns=\"" + std::string(ns::kPtz) + "\"><PresetName>caf\xE9</PresetName>";
    // An alias and a lower-case spelling must be recognised as well as the registered name.
    for (const char* encoding : {"ISO-8859-1", "latin1", "iso-8859-1"}) {
        SCOPED_TRACE(encoding);
        Fault fault;
        const auto envelope =
            Envelope::Parse(Declared(testing::Envelope(body + "</SetPreset>"), encoding), fault);
        ASSERT_NE(envelope, nullptr) << fault.reason;
        EXPECT_EQ(ChildText(envelope->operation(), "PresetName", ns::kPtz), "caf\xC3\xA9");
    }
    Fault fault;
    const auto envelope = Envelope::Parse(
        testing::Envelope("<SetPreset xmlns=\"" + std::string(ns::kPtz) +
                          "\"><PresetName>caf\xC3\xA9 &#x2192;</PresetName></SetPreset>"),
        fault);
    ASSERT_NE(envelope, nullptr) << fault.reason;
    // The two bytes already in UTF-8 pass through unchanged, and the reference to U+2192 becomes
    // E2 86 92.
    EXPECT_EQ(ChildText(envelope->operation(), "PresetName", ns::kPtz), "caf\xC3\xA9 \xE2\x86\x92");
}

TEST(Soap, NamespacesResolveByBindingNotByPrefix) {
    Fault fault;
    // The prefixes differ from the usual ones, and p is bound on the Body rather than on the
    // operation, so the lookup has to climb to an ancestor.
    const std::string text =
        "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
        "<env:Body xmlns:p=\"http://www.onvif.org/ver20/ptz/wsdl\"><p:GetStatus>"
        "<p:ProfileToken>profile</p:ProfileToken></p:GetStatus></env:Body></env:Envelope>";
    const auto envelope = Envelope::Parse(text, fault);
    ASSERT_NE(envelope, nullptr) << fault.reason;
    EXPECT_EQ(envelope->operationNamespace(), ns::kPtz);
    EXPECT_EQ(envelope->operationName(), "GetStatus");
    EXPECT_EQ(ChildText(envelope->operation(), "ProfileToken", ns::kPtz), "profile");
    // The same local name asked for in another namespace gives an empty string, not the PTZ value.
    EXPECT_EQ(ChildText(envelope->operation(), "ProfileToken", ns::kMedia), "");
}

struct HeaderCase {
    const char* name;
    std::string block;  // one header block
    bool understood;
};

// A header block for us that must be understood is one we act on, or the
// request is refused before anything else is looked at.
TEST(Soap, HeadersThatMustBeUnderstoodAreOnesWeKnow) {
    const std::string s = ns::kSoap;
    const std::string other = " xmlns:x=\"urn:example:other\"";
    // A refusal needs three things at once: an unknown block, a mustUnderstand of true or 1 in the
    // SOAP namespace under any prefix, and a role that is absent or next. Each accepted Trace case
    // lacks one of them; the last two cases are blocks of known kinds.
    const HeaderCase cases[] = {
        {"unknown, must be understood", "<x:Trace s:mustUnderstand=\"true\"" + other + "/>", false},
        {"unknown, must be understood (1)", "<x:Trace s:mustUnderstand=\"1\"" + other + "/>",
         false},
        {"bound to another prefix",
         "<x:Trace e:mustUnderstand=\"true\" xmlns:e=\"" + s + "\"" + other + "/>", false},
        {"for the next node",
         "<x:Trace s:mustUnderstand=\"1\" s:role=\"" + s + "/role/next\"" + other + "/>", false},
        {"unknown, optional", "<x:Trace" + other + ">1</x:Trace>", true},
        {"unknown, mustUnderstand false", "<x:Trace s:mustUnderstand=\"false\"" + other + "/>",
         true},
        {"unknown, mustUnderstand 0", "<x:Trace s:mustUnderstand=\"0\"" + other + "/>", true},
        {"not in the SOAP namespace", "<x:Trace x:mustUnderstand=\"true\"" + other + "/>", true},
        {"for another role",
         "<x:Trace s:mustUnderstand=\"1\" s:role=\"urn:example:relay\"" + other + "/>", true},
        {"WS-Security", testing::SecurityHeader("admin", "pw", "n", "2026-12-22T04:30:00Z"), true},
        {"WS-Addressing",
         "<a:Action s:mustUnderstand=\"1\" xmlns:a=\"" + std::string(ns::kAddressing10) +
             "\">urn:x</a:Action>",
         true},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fault fault;
        const auto envelope = Envelope::Parse(
            testing::Envelope("<GetProfiles xmlns=\"" + std::string(ns::kMedia) + "\"/>", c.block),
            fault);
        EXPECT_EQ(envelope != nullptr, c.understood) << fault.reason;
        if (c.understood) continue;
        EXPECT_EQ(fault.code, "MustUnderstand");
        EXPECT_EQ(fault.httpStatus, 500);
        const std::string text = FaultText(fault);
        EXPECT_NE(text.find("<s:Value>s:MustUnderstand</s:Value>"), std::string::npos) << text;
        // The refused block is named through a prefix declared on the element itself, so the
        // answer does not depend on the x the request used.
        EXPECT_NE(text.find("<s:NotUnderstood qname=\"nu:Trace\" xmlns:nu=\"urn:example:other\"/>"),
                  std::string::npos)
            << text;
    }
}

TEST(Soap, FaultTextEscapesAndNests) {
    const Fault fault = SenderFault("ter:InvalidArgVal", "ter:NoProfile", "bad <token> & more");
    const std::string text = FaultText(fault);
    // The second code sits inside the first Subcode, after its Value, not beside it.
    EXPECT_NE(text.find("<s:Subcode><s:Value>ter:InvalidArgVal</s:Value><s:Subcode><s:Value>"
                        "ter:NoProfile</s:Value></s:Subcode></s:Subcode>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("bad &lt;token&gt; &amp; more"), std::string::npos) << text;
    // A fault is itself an envelope with one body element, so the parser must accept it; a missed
    // escape would break this.
    Fault parsedFault;
    EXPECT_NE(Envelope::Parse(text, parsedFault), nullptr);
}

}  // namespace
}  // namespace onvif
