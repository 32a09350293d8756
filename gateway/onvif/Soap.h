// SOAP 1.2 envelopes: reading a request within fixed bounds, writing a
// reply or a fault. pugixml never expands an entity it was not born with,
// and a document type declaration is refused outright.
#ifndef QUORVALE_GATEWAY_ONVIF_SOAP_H
#define QUORVALE_GATEWAY_ONVIF_SOAP_H

#include <pugixml.hpp>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace onvif {

namespace ns {
inline constexpr const char* kSoap = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kSchema = "http://www.onvif.org/ver10/schema";
inline constexpr const char* kDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr const char* kMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr const char* kPtz = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr const char* kError = "http://www.onvif.org/ver10/error";
inline constexpr const char* kSecurity =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char* kUtility =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr const char* kAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr const char* kDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr const char* kNetwork = "http://www.onvif.org/ver10/network/wsdl";
inline constexpr const char* kEvents = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr const char* kNotification = "http://docs.oasis-open.org/wsn/b-2";
inline constexpr const char* kTopics = "http://docs.oasis-open.org/wsn/t-1";
inline constexpr const char* kAddressing10 = "http://www.w3.org/2005/08/addressing";
inline constexpr const char* kOnvifTopics = "http://www.onvif.org/ver10/topics";
inline constexpr const char* kOwnTopics = "urn:quorvale:ptzd:topics";
}  // namespace ns

inline constexpr size_t kMaxEnvelopeBytes = size_t{64} * 1024;
inline constexpr int kMaxDepth = 32;

struct Fault {
    std::string code = "Sender";        // Sender, Receiver, VersionMismatch, MustUnderstand
    std::vector<std::string> subcodes;  // "ter:InvalidArgVal", "ter:NoProfile"
    std::string reason;
    int httpStatus = 400;
    // MustUnderstand: the header blocks not understood, as (namespace, name).
    std::vector<std::pair<std::string, std::string>> notUnderstood;
};

Fault SenderFault(std::string subcode, std::string detailSubcode, std::string reason);
Fault ReceiverFault(std::string subcode, std::string detailSubcode, std::string reason);

// The local part of an element's name and the namespace its prefix is bound
// to in scope ("" when unbound).
std::string_view LocalName(const pugi::xml_node& node);
std::string NamespaceOf(const pugi::xml_node& node);
// The namespace of a QName written in node's text or attribute ("dn:Foo").
std::string NamespaceOfQName(const pugi::xml_node& node, std::string_view qualifiedName);
// First child element with this local name and namespace, or null.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name, std::string_view nsUri);
std::string ChildText(const pugi::xml_node& parent, std::string_view name, std::string_view nsUri);

class Envelope {
public:
    Envelope() = default;
    // Parses a request; on failure returns null and fills fault. A header
    // block for us with mustUnderstand is refused unless it is WS-Security
    // or WS-Addressing, the ones we act on.
    static std::unique_ptr<Envelope> Parse(std::string_view text, Fault& fault);

    pugi::xml_node header() const { return header_; }
    pugi::xml_node operation() const { return operation_; }
    const std::string& operationNamespace() const { return operationNamespace_; }
    std::string_view operationName() const { return LocalName(operation_); }

private:
    pugi::xml_document document_;
    pugi::xml_node header_;
    pugi::xml_node operation_;
    std::string operationNamespace_;
};

// A reply under construction: the envelope with the prefixes the services
// write declared once at the top.
class Reply {
public:
    Reply();
    // The body's one element, e.g. Add("tptz:GetStatusResponse").
    pugi::xml_node Add(const char* qualifiedName);
    pugi::xml_node header();
    std::string Text() const;

private:
    pugi::xml_document document_;
    pugi::xml_node header_;
    pugi::xml_node body_;
};

std::string FaultText(const Fault& fault);

// Helpers for writing: a child element with text, an attribute with a
// number in the shortest form that reads back the same.
pugi::xml_node AddText(pugi::xml_node parent, const char* name, std::string_view text);
// Children with text, in order: AddTexts(io, {{"tt:InputConnectors", "0"}, ...}).
using TextItem = std::pair<const char*, std::string_view>;
void AddTexts(pugi::xml_node parent, std::initializer_list<TextItem> items);
std::string FormatNumber(double value);

// Readers for the schema's simple types, null for anything malformed: a
// whole xs:int, a finite xs:double, and an xs:duration ("PT1.5S", "PT1M",
// "P0DT0H0M2S") in milliseconds, never negative.
std::optional<int> ParseInt(std::string_view text);
std::optional<double> ParseDouble(const char* text);
std::optional<long long> ParseDuration(std::string_view text);

}  // namespace onvif

#endif
