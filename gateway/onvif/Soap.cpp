/*
 * Reads request text into a checked Envelope and writes replies and faults as XML. Envelope::Parse
 * applies its limits in order (size, encoding, doctype, depth, SOAP version, header blocks) before
 * it exposes the body's single element. Names are matched by namespace, not by prefix, with each
 * prefix resolved from the node outwards. Nodes handed out point into the document that the
 * Envelope or Reply owns, so they are valid only while that object lives. Faults are written
 * through the same Reply as normal answers.
 */
#include "gateway/onvif/Soap.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "gateway/TextCheck.h"

namespace onvif {
namespace {

// The namespace bound to prefix in the scope of node, walking outwards.
std::string ResolvePrefix(pugi::xml_node node, std::string_view prefix) {
    // An empty prefix looks up the default namespace, "tds" looks up "xmlns:tds". The innermost
    // declaration wins, and a prefix that is not declared gives an empty string.
    const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    for (; node; node = node.parent()) {
        if (node.type() != pugi::node_element) continue;
        if (const pugi::xml_attribute bound = node.attribute(attribute.c_str())) {
            return bound.value();
        }
    }
    return {};
}

// The root counts as depth 1, so 32 nested elements pass and a 33rd level is refused.
bool WithinDepth(const pugi::xml_node& root) {
    // Iterative, so the check itself is not what a deep document overflows.
    struct Level {
        pugi::xml_node node;
        int depth;
    };
    std::vector<Level> pending{{root, 1}};
    while (!pending.empty()) {
        const Level level = pending.back();
        pending.pop_back();
        if (level.depth > kMaxDepth) return false;
        for (pugi::xml_node child = level.node.first_child(); child; child = child.next_sibling()) {
            // Text is not counted, since it cannot nest.
            if (child.type() == pugi::node_element) pending.push_back({child, level.depth + 1});
        }
    }
    return true;
}

// Header blocks that name a role other than ours are another node's to act on.
bool ForUs(const pugi::xml_node& block) {
    for (const pugi::xml_attribute& attribute : block.attributes()) {
        const std::string_view name = attribute.name();
        const size_t colon = name.find(':');
        // Without a colon, colon + 1 wraps to 0 and substr gives the whole name. The npos test
        // then rejects it: an attribute without a prefix is in no namespace, though
        // NamespaceOfQName would give it the default one.
        if (name.substr(colon + 1) != "role" || colon == std::string_view::npos ||
            NamespaceOfQName(block, name) != ns::kSoap) {
            continue;
        }
        const std::string_view role = attribute.value();
        return role == "http://www.w3.org/2003/05/soap-envelope/role/next" ||
               role == "http://www.w3.org/2003/05/soap-envelope/role/ultimateReceiver";
    }
    // A block that names no role is meant for the final receiver, which is us.
    return true;
}

// Every name, value and attribute: what a request carries ends up in JSON
// and in the state file, which hold UTF-8 alone.
bool AllUtf8(const pugi::xml_node& root) {
    // Starting from the document node takes in the XML declaration and not just the root element.
    std::vector<pugi::xml_node> pending{root};
    while (!pending.empty()) {
        const pugi::xml_node node = pending.back();
        pending.pop_back();
        if (!gateway::IsUtf8(node.name()) || !gateway::IsUtf8(node.value())) return false;
        for (const pugi::xml_attribute& attribute : node.attributes()) {
            if (!gateway::IsUtf8(attribute.name()) || !gateway::IsUtf8(attribute.value()))
                return false;
        }
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
            pending.push_back(child);
    }
    return true;
}

bool MustUnderstand(const pugi::xml_node& block) {
    for (const pugi::xml_attribute& attribute : block.attributes()) {
        const std::string_view name = attribute.name();
        const size_t colon = name.find(':');
        if (colon == std::string_view::npos || name.substr(colon + 1) != "mustUnderstand" ||
            NamespaceOfQName(block, name) != ns::kSoap) {
            continue;
        }
        const std::string_view value = attribute.value();
        // The two spellings of true in xs:boolean. Other values count as false, as does a missing
        // attribute.
        return value == "true" || value == "1";
    }
    return false;
}

// The header blocks we must understand and do not, for a MustUnderstand
// fault; null when there are none.
std::optional<Fault> NotUnderstood(const pugi::xml_node& header) {
    Fault fault;
    // A request without a Header passes a null node, the loop does not run and nothing is refused.
    for (pugi::xml_node block = header.first_child(); block; block = block.next_sibling()) {
        if (block.type() != pugi::node_element || !MustUnderstand(block) || !ForUs(block)) {
            continue;
        }
        const std::string space = NamespaceOf(block);
        if (space == ns::kSecurity || space == ns::kAddressing || space == ns::kAddressing10) {
            continue;
        }
        // Collects every such block instead of stopping at the first, so that FaultText can list
        // them all. The reason text names just the first.
        fault.notUnderstood.emplace_back(space, std::string(LocalName(block)));
    }
    if (fault.notUnderstood.empty()) return std::nullopt;
    fault.code = "MustUnderstand";
    fault.reason = "header " + fault.notUnderstood.front().second + " (" +
                   fault.notUnderstood.front().first + ") must be understood and is not";
    fault.httpStatus = 500;
    return fault;
}

bool SameLetters(std::string_view a, std::string_view b) {
    // The four-iterator form also compares lengths, so a mere prefix does not match. The casts are
    // needed because tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The encoding the XML declaration names, of those read here: UTF-8 (also
// when none is named, and US-ASCII, a part of it) and Latin-1, which is
// converted. Nullopt for any other.
std::optional<pugi::xml_encoding> DeclaredEncoding(const pugi::xml_document& document) {
    const pugi::xml_node declaration = document.first_child();
    // The XML declaration can stand only at the very start, so looking at the first node is
    // enough.
    if (declaration.type() != pugi::node_declaration) return pugi::encoding_utf8;
    const std::string_view name = declaration.attribute("encoding").value();
    if (name.empty() || SameLetters(name, "UTF-8") || SameLetters(name, "US-ASCII"))
        return pugi::encoding_utf8;
    if (SameLetters(name, "ISO-8859-1") || SameLetters(name, "latin1"))
        return pugi::encoding_latin1;
    return std::nullopt;
}

}  // namespace

Fault SenderFault(std::string subcode, std::string detailSubcode, std::string reason) {
    Fault fault;
    fault.code = "Sender";
    // The first subcode is stored even when empty, whereas an empty detail subcode is left out.
    fault.subcodes = {std::move(subcode)};
    if (!detailSubcode.empty()) fault.subcodes.push_back(std::move(detailSubcode));
    fault.reason = std::move(reason);
    fault.httpStatus = 400;
    return fault;
}

Fault ReceiverFault(std::string subcode, std::string detailSubcode, std::string reason) {
    // Builds on SenderFault for the subcodes, then changes the two fields that differ.
    Fault fault = SenderFault(std::move(subcode), std::move(detailSubcode), std::move(reason));
    fault.code = "Receiver";
    fault.httpStatus = 500;
    return fault;
}

std::string_view LocalName(const pugi::xml_node& node) {
    // The returned view points into the node's own name, so it must not outlive the document.
    const std::string_view name = node.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string NamespaceOf(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const size_t colon = name.find(':');
    return ResolvePrefix(
        node, colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon));
}

std::string NamespaceOfQName(const pugi::xml_node& node, std::string_view qualifiedName) {
    const size_t colon = qualifiedName.find(':');
    return ResolvePrefix(node, colon == std::string_view::npos ? std::string_view{}
                                                               : qualifiedName.substr(0, colon));
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name, std::string_view nsUri) {
    // A null parent has no children and gives null back, so calls can be nested, as for Security
    // and UsernameToken, without a check in between.
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && LocalName(child) == name &&
            NamespaceOf(child) == nsUri) {
            return child;
        }
    }
    return {};
}

std::string ChildText(const pugi::xml_node& parent, std::string_view name, std::string_view nsUri) {
    // A missing child and an empty one both give an empty string. Callers that must tell them
    // apart use Child.
    return Child(parent, name, nsUri).child_value();
}

std::unique_ptr<Envelope> Envelope::Parse(std::string_view text, Fault& fault) {
    const auto malformed = [&fault](const char* why) {
        fault = SenderFault("ter:WellFormed", "", why);
        return nullptr;
    };
    // Comes before any parsing, so an oversized request costs no parsing work. Exactly 64 KiB
    // still passes.
    if (text.size() > kMaxEnvelopeBytes) return malformed("envelope too large");
    auto envelope = std::make_unique<Envelope>();
    // parse_doctype keeps the declaration as a node, so it can be refused;
    // parse_declaration the XML declaration, for the encoding it names.
    const unsigned options =
        (pugi::parse_default | pugi::parse_doctype | pugi::parse_declaration) & ~pugi::parse_pi;
    pugi::xml_document& document = envelope->document_;
    // Read as UTF-8 first just to reach the declaration, whose characters are the same bytes in
    // each encoding accepted here. load_buffer copies the text, so the envelope does not depend on
    // the caller's buffer.
    if (!document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8))
        return malformed("not well-formed XML");
    const std::optional<pugi::xml_encoding> encoding = DeclaredEncoding(document);
    if (!encoding) return malformed("only UTF-8 and ISO-8859-1 are read");
    // The second load replaces the first tree and converts as it reads: the Latin-1 byte E9
    // becomes the two bytes C3 A9.
    if (*encoding != pugi::encoding_utf8 &&
        !document.load_buffer(text.data(), text.size(), options, *encoding))
        return malformed("not well-formed XML");
    // pugixml does not validate UTF-8 itself. The check has to follow the second load, or accented
    // Latin-1 text would be refused.
    if (!AllUtf8(document)) return malformed("not valid UTF-8");
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_doctype)
            return malformed("document type declarations are refused");
    }
    const pugi::xml_node root = document.document_element();
    // Runs before the header and body are looked at, so later steps work on a tree of bounded
    // depth.
    if (!WithinDepth(root)) return malformed("nested too deeply");
    if (LocalName(root) != "Envelope") return malformed("not a SOAP envelope");
    const std::string rootNamespace = NamespaceOf(root);
    // A SOAP 1.1 envelope has the right local name but another namespace, and ends here.
    if (rootNamespace != ns::kSoap) {
        fault = SenderFault("", "", "SOAP 1.2 only");
        fault.code = "VersionMismatch";
        // SenderFault left one empty subcode, which FaultText would write out as an empty value.
        fault.subcodes.clear();
        return nullptr;
    }
    envelope->header_ = Child(root, "Header", ns::kSoap);
    if (std::optional<Fault> refused = NotUnderstood(envelope->header_)) {
        fault = std::move(*refused);
        return nullptr;
    }
    const pugi::xml_node body = Child(root, "Body", ns::kSoap);
    if (!body) return malformed("no Body");
    for (pugi::xml_node child = body.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        // The operation is chosen by the body's element, so a second one would make the choice
        // ambiguous. Whitespace around it is skipped above.
        if (envelope->operation_) return malformed("more than one element in the Body");
        envelope->operation_ = child;
    }
    if (!envelope->operation_) return malformed("empty Body");
    // Kept as a string because operationNamespace() returns a reference that callers such as
    // Dispatch hold on to.
    envelope->operationNamespace_ = NamespaceOf(envelope->operation_);
    return envelope;
}

// Names passed to Add are written as they are, so their prefixes must be among those declared
// here. Any other needs its own declaration, as "nu" has in FaultText.
Reply::Reply() {
    pugi::xml_node declaration = document_.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node envelope = document_.append_child("s:Envelope");
    envelope.append_attribute("xmlns:s") = ns::kSoap;
    envelope.append_attribute("xmlns:tt") = ns::kSchema;
    envelope.append_attribute("xmlns:tds") = ns::kDevice;
    envelope.append_attribute("xmlns:trt") = ns::kMedia;
    envelope.append_attribute("xmlns:tptz") = ns::kPtz;
    envelope.append_attribute("xmlns:ter") = ns::kError;
    envelope.append_attribute("xmlns:wsa") = ns::kAddressing;
    envelope.append_attribute("xmlns:d") = ns::kDiscovery;
    envelope.append_attribute("xmlns:dn") = ns::kNetwork;
    envelope.append_attribute("xmlns:tev") = ns::kEvents;
    envelope.append_attribute("xmlns:wsnt") = ns::kNotification;
    envelope.append_attribute("xmlns:wstop") = ns::kTopics;
    envelope.append_attribute("xmlns:wsa5") = ns::kAddressing10;
    envelope.append_attribute("xmlns:tns1") = ns::kOnvifTopics;
    envelope.append_attribute("xmlns:ptzd") = ns::kOwnTopics;
    header_ = envelope.append_child("s:Header");
    body_ = envelope.append_child("s:Body");
}

pugi::xml_node Reply::Add(const char* qualifiedName) { return body_.append_child(qualifiedName); }

pugi::xml_node Reply::header() { return header_; }

std::string Reply::Text() const {
    std::ostringstream out;
    // Raw format adds no indentation or line breaks between elements.
    document_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

std::string FaultText(const Fault& fault) {
    Reply reply;
    for (const auto& [space, name] : fault.notUnderstood) {
        pugi::xml_node block = reply.header().append_child("s:NotUnderstood");
        // The name is a QName inside an attribute value, so its prefix must be bound on the block
        // itself. Each block binds "nu" anew, as namespaces may differ.
        block.append_attribute("qname") = ("nu:" + name).c_str();
        block.append_attribute("xmlns:nu") = space.c_str();
    }
    pugi::xml_node body = reply.Add("s:Fault");
    pugi::xml_node code = body.append_child("s:Code");
    AddText(code, "s:Value", "s:" + fault.code);
    pugi::xml_node parent = code;
    for (const std::string& subcode : fault.subcodes) {
        // Each subcode goes inside the one before it: ter:InvalidArgVal holds ter:NoProfile, which
        // is how SOAP 1.2 goes from general to specific.
        parent = parent.append_child("s:Subcode");
        AddText(parent, "s:Value", subcode);
    }
    pugi::xml_node text = AddText(body.append_child("s:Reason"), "s:Text", fault.reason);
    // The xml prefix is built into XML and needs no declaration.
    text.append_attribute("xml:lang") = "en";
    return reply.Text();
}

pugi::xml_node AddText(pugi::xml_node parent, const char* name, std::string_view text) {
    pugi::xml_node child = parent.append_child(name);
    // The copy supplies the terminating null that a string_view may lack. pugixml escapes markup
    // characters when it saves.
    child.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
    return child;
}

void AddTexts(pugi::xml_node parent, std::initializer_list<TextItem> items) {
    for (const auto& [name, text] : items) AddText(parent, name, text);
}

std::string FormatNumber(double value) {
    char text[32];
    // Six significant digits without trailing zeros: 0.5 stays "0.5" and a third becomes
    // "0.333333". The longest result is well within the buffer.
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::optional<int> ParseInt(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text, so "12a" is refused, and so is a value outside the
    // range of int.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Takes a C string because strtod needs the terminating null.
std::optional<double> ParseDouble(const char* text) {
    const std::string_view view(text);
    if (view.empty() || view.size() > 32) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Stopping early means trailing characters, as in "1.2.3". The finite test refuses "nan" and
    // also "1e999", which overflows to infinity.
    if (end != text + view.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<long long> ParseDuration(std::string_view text) {
    // A valid duration has at least the P and something after it.
    if (text.size() < 2 || text.size() > 40 || text[0] != 'P') return std::nullopt;
    double total = 0.0;
    bool inTime = false;
    bool any = false;
    size_t at = 1;
    while (at < text.size()) {
        if (text[at] == 'T') {
            // T may appear once. It switches the accepted units from days to hours, minutes and
            // seconds.
            if (inTime) return std::nullopt;
            inTime = true;
            ++at;
            continue;
        }
        size_t end = at;
        // Only digits and dots are taken, so no sign gets in and the total cannot be negative.
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) {
            ++end;
        }
        // Refuses a unit without a number, and a number without a unit as in "PT5".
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
        // "PT1M30.5S" adds 60 and then 30.5, and the result is 90500 milliseconds.
        total += *value * seconds;
        any = true;
        at = end + 1;
    }
    // "PT" has no parts and is refused. The cap of 1e9 seconds keeps the milliseconds at 1e12 or
    // less, well within long long.
    if (!any || total > 1e9) return std::nullopt;
    return std::llround(total * 1000.0);
}

}  // namespace onvif
