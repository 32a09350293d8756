// Zoom through the PTZ service against a fake gateway: the zoom spaces, the
// moves and stops with a zoom part, the status, and field-of-view moves.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "gateway/onvif/Service.h"
#include "gateway/onvif/tests/FakeBackend.h"
#include "gateway/onvif/tests/OnvifRequests.h"
#include "gateway/site/MovePlan.h"

namespace onvif {
namespace {

constexpr const char* kZoomVelocity =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";

// Each test gets a fresh fixture, so recorded calls, status and nonces do not carry over between
// tests. Within one test they do, which is why OnlyCall clears the calls first.
class ZoomTest : public ::testing::Test {
protected:
    // Sends one PTZ operation through Handle as a client would, with its own token. The counter
    // gives every request a new nonce, so repeated operations in one test never present the same
    // one.
    httpserve::Response Ptz(const std::string& operation, const std::string& inner = "") {
        const std::string header =
            testing::SecurityHeader("admin", "pw", "nonce-" + std::to_string(++nonces),
                                    FormatDateTime(std::chrono::system_clock::now()));
        return service.Handle(testing::Envelope(testing::PtzBody(operation, inner), header),
                              "http://127.0.0.1:8001", std::chrono::system_clock::now());
    }
    static bool Has(const httpserve::Response& answer, const std::string& text) {
        return answer.body.find(text) != std::string::npos;
    }
    // The one call an operation made; an empty one when it made none.
    testing::Call OnlyCall(const std::string& operation, const std::string& inner) {
        backend.calls.clear();
        const httpserve::Response answer = Ptz(operation, inner);
        EXPECT_EQ(answer.status, 200) << answer.body;
        const std::vector<testing::Call> calls = backend.Calls();
        // At most one, not exactly one: a move to the present position and a Stop for the idle
        // axis are answered with 200 and no call. The empty Call returned then matches an expected
        // name of "".
        EXPECT_LE(calls.size(), 1u);
        return calls.empty() ? testing::Call{} : calls[0];
    }

    testing::FakeBackend backend;
    Authenticator authenticator{Users{{"admin", "pw"}}};
    CameraEntry camera{"gate", 8001, "", 0.5, ""};
    // Members are built in the order they are declared, so the service must stay below the camera,
    // backend and authenticator it is given.
    DeviceService service{camera, backend, authenticator};
    int nonces = 0;
};

// One frame carries one code: the pan runs its time, then the zoom its own.
TEST_F(ZoomTest, APanAndAZoomAskedAtOnceRunOneAfterTheOther) {
    // From 0.25, a translation of -0.25 reaches the wide end. That is a quarter of the 4 s range,
    // hence the 1000 ms expected of the second call.
    backend.status.zoom = 0.25;
    ASSERT_EQ(Ptz("RelativeMove",
                  "<Translation><tt:PanTilt x=\"0.1\" y=\"0\"/><tt:Zoom x=\"-0.25\"/>"
                  "</Translation>")
                  .status,
              200);
    const std::vector<testing::Call> calls = backend.Calls();
    // An ASSERT, because the lines below index both calls.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "timed");
    EXPECT_EQ(calls[0].motion.pan, 1);
    EXPECT_EQ(calls[0].motion.zoom, 0);
    EXPECT_EQ(calls[1].what, "then");
    EXPECT_EQ(calls[1].motion.zoom, -1);
    EXPECT_EQ(calls[1].milliseconds, 1000);
}

TEST_F(ZoomTest, MovesWithAZoomPartZoom) {
    // Every row starts from 0.25, and the calls do not change it. At 4 s for the whole range, a
    // relative 0.5 takes 2000 ms and an absolute 1 covers 0.75 in 3000 ms. A relative -1 stops at
    // the wide end after 0.25, so 1000 ms, and an absolute 0.25 is already reached and calls
    // nothing.
    backend.status.zoom = 0.25;
    struct Case {
        const char* operation;
        std::string inner;
        const char* what;  // the backend call, "" for none
        int zoom, pan;
        int milliseconds;  // 4 s from wide to tele
    };
    // ContinuousMove without a Timeout runs for 10000 ms, and PT2S gives 2000. When it asks for
    // pan and zoom together only the pan is sent, unlike RelativeMove, which queues the zoom. A
    // zero velocity is a stop, and a zero pan beside a zoom leaves a plain zoom.
    const Case cases[] = {
        {"ContinuousMove", "<Velocity><tt:Zoom x=\"0.5\"/></Velocity>", "move", 1, 0, 10000},
        {"ContinuousMove", "<Velocity><tt:Zoom x=\"-1\"/></Velocity><Timeout>PT2S</Timeout>",
         "move", -1, 0, 2000},
        {"ContinuousMove", "<Velocity><tt:PanTilt x=\"1\" y=\"0\"/><tt:Zoom x=\"1\"/></Velocity>",
         "move", 0, 1, 10000},
        {"ContinuousMove", "<Velocity><tt:Zoom x=\"0\"/></Velocity>", "stop", 0, 0, 0},
        {"RelativeMove", "<Translation><tt:Zoom x=\"0.5\"/></Translation>", "timed", 1, 0, 2000},
        {"RelativeMove", "<Translation><tt:Zoom x=\"-1\"/></Translation>", "timed", -1, 0, 1000},
        {"AbsoluteMove", "<Position><tt:Zoom x=\"1\"/></Position>", "timed", 1, 0, 3000},
        {"AbsoluteMove", "<Position><tt:Zoom x=\"0.25\"/></Position>", "", 0, 0, 0},
        {"RelativeMove",
         "<Translation><tt:PanTilt x=\"0\" y=\"0\"/><tt:Zoom x=\"0.5\"/></Translation>", "timed", 1,
         0, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        const testing::Call call = OnlyCall(c.operation, c.inner);
        EXPECT_EQ(call.what, c.what);
        EXPECT_EQ(call.motion.zoom, c.zoom);
        EXPECT_EQ(call.motion.pan, c.pan);
        if (c.milliseconds >= 0) {
            EXPECT_EQ(call.milliseconds, c.milliseconds);
        }
    }
    // Out-of-range values are refused rather than clamped: an absolute position must lie within 0
    // to 1, and a velocity of 2 is too large. An unknown space is refused even when its value is
    // fine. Each operation has its own fault code, and nothing may reach the backend.
    for (const auto& [operation, inner, fault] : {
             std::tuple{"AbsoluteMove", "<Position><tt:Zoom x=\"1.5\"/></Position>",
                        "ter:InvalidPosition"},
             std::tuple{"AbsoluteMove", "<Position><tt:Zoom x=\"-0.1\"/></Position>",
                        "ter:InvalidPosition"},
             std::tuple{"RelativeMove",
                        "<Translation><tt:Zoom x=\"0.1\" space=\"urn:mine\"/></Translation>",
                        "ter:InvalidTranslation"},
             std::tuple{"ContinuousMove", "<Velocity><tt:Zoom x=\"2\"/></Velocity>",
                        "ter:InvalidVelocity"},
         }) {
        backend.calls.clear();
        EXPECT_TRUE(Has(Ptz(operation, inner), fault)) << inner;
        EXPECT_TRUE(backend.Calls().empty()) << inner;
    }
}

TEST_F(ZoomTest, StopEndsTheRunningMoveOnlyWhenItsAxisIsNamed) {
    struct Case {
        std::string inner;
        bool zooming;
        bool stops;
    };
    // An empty Stop names neither axis and counts as both. Otherwise the running move ends only if
    // its own axis is true: a zooming camera ignores a Stop for pan and tilt alone, and a panning
    // one ignores a Stop for zoom alone.
    const Case cases[] = {
        {"", true, true},
        {"<PanTilt>true</PanTilt><Zoom>false</Zoom>", true, false},
        {"<PanTilt>false</PanTilt><Zoom>true</Zoom>", true, true},
        {"<PanTilt>false</PanTilt><Zoom>true</Zoom>", false, false},
        {"<PanTilt>true</PanTilt><Zoom>false</Zoom>", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner + (c.zooming ? " zooming" : " panning"));
        // A move is running in every row; zooming tells which axis it uses.
        backend.status.moving = true;
        backend.status.zooming = c.zooming;
        EXPECT_EQ(OnlyCall("Stop", c.inner).what, c.stops ? "stop" : "");
    }
}

TEST_F(ZoomTest, StatusAndConfigurationNameTheZoom) {
    backend.status.zoom = 0.5;
    backend.status.moving = true;
    backend.status.zooming = true;
    const httpserve::Response status = Ptz("GetStatus");
    EXPECT_TRUE(Has(status,
                    "<tt:Zoom x=\"0.5\" space=\"http://www.onvif.org/ver10/tptz/ZoomSpaces/"
                    "PositionGenericSpace\"/>"))
        << status.body;
    // A running zoom must not make the pan and tilt look busy, so the two axes are reported
    // separately.
    EXPECT_TRUE(
        Has(status, "<tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>MOVING</tt:Zoom>"));
    EXPECT_TRUE(Has(Ptz("GetConfigurations"),
                    std::string("<tt:DefaultContinuousZoomVelocitySpace>") + kZoomVelocity));
    const httpserve::Response node = Ptz("GetNodes");
    EXPECT_TRUE(Has(node, "PanTiltSpaces/TranslationSpaceFov")) << node.body;
    EXPECT_TRUE(Has(node, "<tt:AbsoluteZoomPositionSpace>"));
}

// x = 1 turns by half the picture's width at the current zoom; y = 1 by
// half its height. The default lens: 58 degrees wide, 2.6 at tele, 16:9.
TEST_F(ZoomTest, FieldOfViewTranslationsTurnByHalfThePicture) {
    constexpr const char* kFov =
        "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov";
    struct Case {
        double zoom, x, y;
        double pan, tilt;  // degrees
    };
    // Half of 58 degrees is 29, so x = -0.5 gives -14.5; at tele, half of 2.6 is 1.3. The tilt
    // comes from VerticalFov with the default lens, and the sign of y carries over to the tilt.
    const Case cases[] = {
        {0.0, 1.0, 0.0, 29.0, 0.0},
        {0.0, -0.5, 1.0, -14.5, camera::VerticalFov({}, 0.0) / 2},
        {1.0, 1.0, -1.0, 1.3, -camera::VerticalFov({}, 1.0) / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        backend.status.zoom = c.zoom;
        const std::string inner = "<Translation><tt:PanTilt x=\"" + FormatNumber(c.x) + "\" y=\"" +
                                  FormatNumber(c.y) + "\" space=\"" + kFov +
                                  "\"/></Translation><Speed><tt:PanTilt x=\"0.1\" y=\"0.1\"/>"
                                  "</Speed>";
        const testing::Call call = OnlyCall("RelativeMove", inner);
        // Both axes must fit into one timed call. They share its duration, so each needs a speed
        // of its own to cover its angle.
        ASSERT_EQ(call.what, "timed");
        const double seconds = call.milliseconds / 1000.0;
        // Turns the call back into degrees: direction times speed times time. This tests where the
        // camera ends up and leaves the choice of speed and duration open.
        const double pan = call.motion.pan * DegreesPerSecond(call.motion.panSpeed, 0.5) * seconds;
        const double tilt =
            call.motion.tilt * DegreesPerSecond(call.motion.tiltSpeed, 0.5) * seconds;
        // A tenth of the angle plus 0.01: 29 degrees may be off by 2.91, while an axis with
        // nothing to do may drift by only 0.01.
        EXPECT_NEAR(pan, c.pan, std::fabs(c.pan) * 0.1 + 0.01);
        EXPECT_NEAR(tilt, c.tilt, std::fabs(c.tilt) * 0.1 + 0.01);
    }
}

}  // namespace
}  // namespace onvif
