// Envelopes as ONVIF clients write them, signed or not.
#ifndef QUORVALE_GATEWAY_ONVIF_TESTS_ONVIF_REQUESTS_H
#define QUORVALE_GATEWAY_ONVIF_TESTS_ONVIF_REQUESTS_H

#include <chrono>
#include <string>

#include "gateway/Encodings.h"
#include "gateway/onvif/Security.h"

namespace onvif::testing {

// The digest covers the raw nonce bytes while the Nonce element carries their Base64, so a
// receiver has to decode before it digests. Both the digest and the Created element take created
// exactly as given, which lets a test sign a text that is no time at all. Nothing is escaped for
// XML.
inline std::string SecurityHeader(const std::string& user, const std::string& password,
                                  const std::string& nonce, const std::string& created) {
    return "<Security s:mustUnderstand=\"1\" xmlns=\"" + std::string(ns::kSecurity) +
           "\"><UsernameToken><Username>" + user +
           "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           PasswordDigest(nonce, created, password) + "</Password><Nonce>" +
           gateway::Base64Encode(nonce) + "</Nonce><Created xmlns=\"" + ns::kUtility + "\">" +
           created + "</Created></UsernameToken></Security>";
}

// The header goes in as it stands; left empty, it gives an unsigned request.
inline std::string Envelope(const std::string& body, const std::string& header = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"" +
           std::string(ns::kSoap) + "\"><s:Header>" + header + "</s:Header><s:Body>" + body +
           "</s:Body></s:Envelope>";
}

// A body in the PTZ service's namespace; the profile token filled in.
inline std::string PtzBody(const std::string& operation, const std::string& inner = "") {
    // The default namespace covers the operation and unprefixed elements of inner, and inner may
    // use the tt prefix because it is bound here.
    return "<" + operation + " xmlns=\"" + ns::kPtz + "\" xmlns:tt=\"" + ns::kSchema +
           "\"><ProfileToken>profile</ProfileToken>" + inner + "</" + operation + ">";
}

}  // namespace onvif::testing

#endif
