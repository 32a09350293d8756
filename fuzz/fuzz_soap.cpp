// The ONVIF service's SOAP handling on arbitrary input: a whole request as
// it came off the wire, an operation wrapped in a correctly signed envelope
// (so the fuzzer reaches past the UsernameToken check), an HTTP Digest
// Authorization header, or a discovery datagram. Every answer must be a well-formed envelope with a
// status the service gives, and never carry the password.
//
// Input: one byte choosing the path, then the text.
#include <chrono>
#include <string>

#include "fuzz/FuzzInput.h"
#include "gateway/onvif/Discovery.h"
#include "gateway/onvif/Security.h"
#include "gateway/onvif/Service.h"
#include "gateway/onvif/Soap.h"
#include "gateway/onvif/tests/OnvifRequests.h"

namespace {

constexpr const char* kPassword = "pw-8c1f0e";

class QuietBackend : public onvif::Backend {
public:
    onvif::BackendResult Move(const onvif::Caller&, const std::string& camera,
                              const onvif::Motion& motion, int ms) override {
        EXPECT(camera == "gate", 0);
        EXPECT(motion.pan >= -1 && motion.pan <= 1 && motion.tilt >= -1 && motion.tilt <= 1, 0);
        EXPECT(motion.panSpeed >= 0 && motion.panSpeed <= 255, motion.panSpeed);
        EXPECT(ms >= 100 && ms <= 60000, ms);
        return {};
    }
    onvif::BackendResult TimedMove(const onvif::Caller&, const std::string& camera,
                                   const onvif::Motion& motion, int ms) override {
        EXPECT(camera == "gate", 0);
        EXPECT(motion.panSpeed >= 0 && motion.panSpeed <= 255, motion.panSpeed);
        EXPECT(motion.tiltSpeed >= 0 && motion.tiltSpeed <= 255, motion.tiltSpeed);
        EXPECT(ms > 0 && ms <= 60000, ms);
        return {};
    }
    onvif::BackendResult TimedMoves(const onvif::Caller&, const std::string& camera,
                                    const onvif::Motion&, int firstMs, const onvif::Motion&,
                                    int secondMs) override {
        EXPECT(camera == "gate" && firstMs >= 0 && secondMs >= 0, 0);
        return {};
    }
    onvif::BackendResult Stop(const onvif::Caller&, const std::string&) override { return {}; }
    onvif::BackendResult GotoPreset(const onvif::Caller&, const std::string&, int preset) override {
        EXPECT(preset >= 1 && preset <= 255, preset);
        return {};
    }
    onvif::BackendResult StorePreset(const onvif::Caller&, const std::string&, int preset,
                                     const std::string&) override {
        EXPECT(preset >= 1 && preset <= 255, preset);
        return {};
    }
    onvif::BackendResult RemovePreset(const onvif::Caller&, const std::string&,
                                      int preset) override {
        EXPECT(preset >= 1 && preset <= 255, preset);
        return {};
    }
    onvif::BackendResult SetAux(const onvif::Caller&, const std::string&, int aux, bool) override {
        EXPECT(aux >= 13 && aux <= 15, aux);
        return {};
    }
    std::optional<onvif::CameraStatus> Status(const std::string&) override {
        onvif::CameraStatus status;
        status.pan = 123.0;
        status.tilt = -20.0;
        status.presets = {{1, "entrance"}, {255, "home"}};
        status.presetPositions = {{1, {10.0, 5.0}}};
        return status;
    }
    uint64_t Watch(EventListener) override { return 1; }
    void Unwatch(uint64_t) override {}
};

bool GivenStatus(int status) {
    return status == 200 || status == 400 || status == 401 || status == 500 || status == 503;
}

void CheckAnswer(const std::string& text) {
    onvif::Fault fault;
    EXPECT(onvif::Envelope::Parse(text, fault) != nullptr, text.size());
    EXPECT(text.find(kPassword) == std::string::npos, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuietBackend backend;
    static onvif::Authenticator authenticator(onvif::Users{{"admin", kPassword}});
    static onvif::DeviceService service(
        {"gate", 8000, "rtsp://192.0.2.7/gate", 0.5, "http://192.0.2.7/still.jpg"}, backend,
        authenticator);
    static unsigned long long nonce = 0;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A clock a second further on each input: every signed request is
    // remembered while its Created is accepted, so real time would fill
    // the per-user nonce memory within seconds and refuse all the rest.
    static const auto start = std::chrono::system_clock::now();
    const auto now = start + std::chrono::seconds(nonce);
    switch (data[0] % 4) {
    case 0: {
        const httpserve::Response answer = service.Handle(text, "http://127.0.0.1:8000", now);
        EXPECT(GivenStatus(answer.status), answer.status);
        CheckAnswer(answer.body);
        break;
    }
    case 3: {
        // The text as an Authorization header, on a request that needs one.
        const std::string request = onvif::testing::Envelope(std::string("<GetProfiles xmlns=\"") +
                                                             onvif::ns::kMedia + "\"/>");
        const httpserve::Response answer = service.Handle(request, "http://127.0.0.1:8000", now,
                                                          {"POST", onvif::kMediaPath, text});
        EXPECT(answer.status == 401 || answer.status == 503, answer.status);
        const size_t challenges = answer.HeaderValues("WWW-Authenticate").size();
        EXPECT(answer.status != 401 || challenges == 2, challenges);
        CheckAnswer(answer.body);
        break;
    }
    case 1: {
        const std::string created = onvif::FormatDateTime(now);
        const std::string id = std::to_string(++nonce);
        const std::string request =
            std::string("<s:Envelope xmlns:s=\"") + onvif::ns::kSoap + "\" xmlns:tt=\"" +
            onvif::ns::kSchema + "\" xmlns:tptz=\"" + onvif::ns::kPtz + "\" xmlns:trt=\"" +
            onvif::ns::kMedia + "\" xmlns:tds=\"" + onvif::ns::kDevice + "\"><s:Header>" +
            onvif::testing::SecurityHeader("admin", kPassword, id, created) +
            "</s:Header><s:Body>" + text + "</s:Body></s:Envelope>";
        const httpserve::Response answer = service.Handle(request, "http://127.0.0.1:8000", now);
        EXPECT(GivenStatus(answer.status), answer.status);
        // Subscriptions have addresses of their own, so no pull here waits.
        EXPECT(!answer.pending, 0);
        CheckAnswer(answer.body);
        break;
    }
    default:
        for (const std::string& answer :
             onvif::AnswerProbe(text, {{"gate", 8000, "", 0.5, ""}}, "127.0.0.1")) {
            CheckAnswer(answer);
        }
        break;
    }
    return 0;
}
