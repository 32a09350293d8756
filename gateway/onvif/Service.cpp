/*
 * Handle turns one SOAP request into one HTTP response. The text is parsed into an Envelope,
 * Refusal checks the credentials, and Dispatch picks a handler by the namespace of the body's
 * element. Handlers leave their outcome in the reply, the fault or the pending pull that the
 * OperationCall carries, and Handle reads these in a fixed order. A pending pull becomes a
 * response whose callback enters Resume until there is an answer, so the service must outlive the
 * responses it gives out.
 */
#include "gateway/onvif/Service.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace onvif {

httpserve::Response SoapResponse(int status, std::string body,
                                 const std::vector<std::string>& challenges) {
    // An empty body gets no content type. Handle relies on this for the placeholder of a pending
    // pull. Each challenge becomes a header of its own.
    httpserve::Response response;
    response.status = status;
    response.contentType = body.empty() ? "" : "application/soap+xml; charset=utf-8";
    response.body = std::move(body);
    for (const std::string& challenge : challenges) {
        response.headers.emplace_back("WWW-Authenticate", challenge);
    }
    return response;
}

// events_ reads camera_.name, which works because camera_ is declared, and so initialized, before
// it. The backend and authenticator are held by reference and must outlive the service.
DeviceService::DeviceService(CameraEntry camera, Backend& backend, Authenticator& authenticator)
    : camera_(std::move(camera)),
      backend_(backend),
      authenticator_(authenticator),
      events_(camera_.name, backend) {}

bool OpenToAll(std::string_view nsUri, std::string_view operation) {
    // Open in whatever namespace it is asked for, while the names below are open in the device
    // namespace alone: GetCapabilities sent to the media namespace needs credentials.
    if (operation == "GetServiceCapabilities") return true;
    static constexpr std::string_view kOpen[] = {"GetSystemDateAndTime", "GetCapabilities",
                                                 "GetServices",          "GetWsdlUrl",
                                                 "GetHostname",          "GetEndpointReference"};
    return nsUri == ns::kDevice && std::ranges::find(kOpen, operation) != std::end(kOpen);
}

namespace {

// Checked in Refusal unless the operation is open: the name is the
// caller's own, from the digest or the token.
std::string CallerName(const Envelope& envelope, const HttpRequest& http) {
    // The HTTP header wins when a token is present too. If it does not parse the name is empty,
    // not the token's.
    if (!http.authorization.empty()) {
        const auto digest = ParseDigest(http.authorization);
        return digest ? digest->username : std::string();
    }
    return ChildText(
        Child(Child(envelope.header(), "Security", ns::kSecurity), "UsernameToken", ns::kSecurity),
        "Username", ns::kSecurity);
}

}  // namespace

httpserve::Response DeviceService::Handle(std::string_view request, const std::string& baseUrl,
                                          std::chrono::system_clock::time_point now,
                                          const HttpRequest& http, const std::string& peer) {
    if (request.empty() && http.authorization.empty()) {
        // A Digest client's first try (curl --digest) holds back the body.
        Fault refused = NotAuthorized("Sender not authorized: no HTTP Digest");
        refused.httpStatus = 401;
        return SoapResponse(refused.httpStatus, FaultText(refused),
                            authenticator_.Challenges(now, false));
    }
    Fault fault;
    const std::unique_ptr<Envelope> envelope = Envelope::Parse(request, fault);
    if (!envelope) return SoapResponse(fault.httpStatus, FaultText(fault));
    // Must come before Dispatch, so that no handler runs for a refused caller.
    if (std::optional<httpserve::Response> refusal = Refusal(*envelope, http, now)) return *refusal;
    Reply reply;
    std::optional<Fault> failed;
    std::optional<PendingPull> pending;
    OperationCall call{
        *envelope, http.target, baseUrl, now,     camera_,
        backend_,  reply,       failed,  pending, {CallerName(*envelope, http), peer}};
    if (!Dispatch(call)) {
        // Replaces whatever fault a handler may have set before returning false.
        failed = ReceiverFault("ter:ActionNotSupported", "", "Optional Action Not Implemented");
    }
    // A fault is looked at first, so a half-built reply or a pending pull is dropped when the
    // operation failed.
    if (failed) return SoapResponse(failed->httpStatus, FaultText(*failed));
    if (!pending) return SoapResponse(200, reply.Text());
    httpserve::Response waiting = SoapResponse(200, {});
    waiting.pending = std::make_shared<const httpserve::Pending>(httpserve::Pending{
        pending->until, [this, pull = *pending](std::chrono::system_clock::time_point at) {
            return Resume(pull, at);
        }});
    return waiting;
}

std::optional<httpserve::Response> DeviceService::Refusal(
    const Envelope& envelope, const HttpRequest& http, std::chrono::system_clock::time_point now) {
    if (std::optional<Fault> refused = AtMostOneToken(envelope.header())) {
        return SoapResponse(refused->httpStatus, FaultText(*refused));
    }
    // Each credential given must hold, on an open operation too (so a
    // client learns of a wrong password at its first call); with none, an
    // operation that is not open gets the Digest challenge.
    const bool open = OpenToAll(envelope.operationNamespace(), envelope.operationName());
    const bool token =
        Child(Child(envelope.header(), "Security", ns::kSecurity), "UsernameToken", ns::kSecurity);
    if (open && !token && http.authorization.empty()) return std::nullopt;
    bool stale = false;
    std::optional<Fault> refused;
    if (!http.authorization.empty()) {
        refused = authenticator_.CheckDigest(http, now, stale);
    } else if (!token) {
        refused = NotAuthorized("Sender not authorized: no UsernameToken or HTTP Digest");
        refused->httpStatus = 401;
    }
    // With both a digest and a token, the token is checked only after the digest has passed, and
    // both must hold.
    if (!refused && token) refused = authenticator_.Check(envelope.header(), now);
    if (!refused) return std::nullopt;
    std::vector<std::string> challenges;
    // Only a 401 invites another try. The stale flag carries over from CheckDigest into the new
    // challenges.
    if (refused->httpStatus == 401) challenges = authenticator_.Challenges(now, stale);
    return SoapResponse(refused->httpStatus, FaultText(*refused), challenges);
}

std::optional<httpserve::Response> DeviceService::Resume(
    const PendingPull& pull, std::chrono::system_clock::time_point now) {
    Reply reply;
    std::optional<Fault> fault;
    // Nullopt keeps the client waiting. A fault ends the wait just as a reply does.
    if (!events_.Resume(pull, now, reply, fault)) return std::nullopt;
    if (fault) return SoapResponse(fault->httpStatus, FaultText(*fault));
    return SoapResponse(200, reply.Text());
}

bool DeviceService::Dispatch(OperationCall& call) {
    const std::string& space = call.request.operationNamespace();
    if (space == ns::kDevice) return HandleDevice(call);
    if (space == ns::kMedia) return HandleMedia(call);
    if (space == ns::kPtz) return HandlePtz(call);
    // Event operations come under two namespaces, and one service answers both.
    if (space == ns::kEvents || space == ns::kNotification) return events_.Handle(call);
    return false;
}

}  // namespace onvif
