// The simulated camera: linear motion, presets, switches, and the words.
#include <gtest/gtest.h>

#include <cmath>

#include "bytelink/ByteLink.h"
#include "camera/CameraModel.h"
#include "camera/LineReport.h"

namespace camera {
namespace {

// Builds the frame for one command code. The result of FindCommand is dereferenced unchecked, so
// the code passed must be one that the table knows. The default speed word 0x4E4E holds 78 in both
// bytes, which goes on the wire as 49 for pan and for tilt.
ptz::ControlFrame Frame(int32_t code, uint8_t address = 1, uint16_t speed = 0x4E4E,
                        uint8_t preset = 0) {
    return ptz::EncodeFrame(*ptz::FindCommand(code), address, speed, preset);
}

// Sends a command to camera 1 at time t, in seconds, and drops the words that Apply returns. Tests
// that check those words, or need another address, build the frame and call the model themselves.
// For one camera the times passed to Apply and StateAt do not run backwards within a test.
void Apply(CameraModel& model, int32_t code, double t, uint16_t speed = 0x4E4E,
           uint8_t preset = 0) {
    const auto frame = Frame(code, 1, speed, preset);
    model.Apply(frame, ptz::DecodeCommand(frame), t);
}

TEST(CameraModel, TurnsAtHalfADegreePerSecondForEachSpeedStep) {
    CameraModel model;
    // 49 steps at half a degree each is 24.5 degrees per second, so two seconds give 49 degrees.
    Apply(model, CMD_RIGHT, 0.0);  // speed byte 49
    EXPECT_NEAR(model.StateAt(1, 2.0).position.pan, 49.0, 1e-9);
    Apply(model, CMD_STOP, 2.0);
    EXPECT_NEAR(model.StateAt(1, 10.0).position.pan, 49.0, 1e-9);

    // Pan stands at 49 and one second to the left takes off 80, which gives -31, reported as 329.
    // Pan wraps round while tilt has end stops.
    Apply(model, CMD_LEFT, 10.0, 0xFFFF);  // speed byte 160: 80 degrees per second
    EXPECT_NEAR(model.StateAt(1, 11.0).position.pan, 329.0, 1e-9) << "wraps below 0";

    // The tilt replaces the pan, so pan stays at 329 from here. Nine seconds at 24.5 degrees per
    // second would be 220.5, which the stop cuts to exactly 90, hence the exact comparison.
    Apply(model, CMD_UP, 11.0);
    EXPECT_EQ(model.StateAt(1, 20.0).position.tilt, 90.0) << "tilt stops at the top";
    // The low byte of the speed word is pan (0x32 is 50) and the high byte is tilt (0x64 is 100).
    // In one second pan gains 31 / 2 = 15.5 degrees and tilt loses 63 / 2 = 31.5.
    Apply(model, CMD_DOWN_RIGHT, 20.0, 0x6432);  // pan 50 -> 31, tilt 100 -> 63
    const ModelState& state = model.StateAt(1, 21.0);
    EXPECT_NEAR(state.position.pan, 329.0 + 15.5, 1e-9);
    EXPECT_NEAR(state.position.tilt, 90.0 - 31.5, 1e-9);
    EXPECT_EQ(state.motion, "down and right");
    EXPECT_EQ(state.panDirection, 1);
    EXPECT_EQ(state.tiltDirection, -1);
}

TEST(CameraModel, PresetsStoreAndRecallThePositionPerAddress) {
    CameraModel model;
    Apply(model, CMD_RIGHT, 0.0);
    Apply(model, CMD_SET_PRESET, 1.0, 0x4E4E, 5);  // at pan 24.5, still moving
    EXPECT_EQ(model.StateAt(1, 1.0).presets.at(5).pan, 24.5);
    // Without the recall the pan begun at 0.0 would have reached 73.5 by now. The recall is
    // immediate in this model: the reply already gives the stored position, and the later state
    // shows that it also ended the pan.
    const auto gotoFrame = Frame(CMD_GOTO_PRESET, 1, 0, 5);
    EXPECT_EQ(model.Apply(gotoFrame, ptz::DecodeCommand(gotoFrame), 3.0),
              "go to preset 5, now at pan 24.5, tilt 0.0");
    const ModelState& state = model.StateAt(1, 9.0);
    EXPECT_EQ(state.position.pan, 24.5);
    EXPECT_EQ(state.motion, "stopped");

    // Camera 2 has had no frame before this, so it starts at pan 0, tilt 0, and preset 5 of camera
    // 1 must not be visible to it. A recall of an empty preset leaves the position alone and says
    // so.
    const auto other = Frame(CMD_GOTO_PRESET, 2, 0, 5);
    EXPECT_EQ(model.Apply(other, ptz::DecodeCommand(other), 9.0),
              "go to preset 5: not stored, staying at pan 0.0, tilt 0.0");
}

// The default lens: 4 s from wide to tele whatever the speed bytes; a pan
// supersedes a zoom, as the module sends one code per frame.
TEST(CameraModel, ZoomRunsAtTheLensRateAndStopsAtItsEnds) {
    CameraModel model;
    const auto zoomIn = Frame(CMD_C2_BIT5);
    EXPECT_EQ(model.Apply(zoomIn, ptz::DecodeCommand(zoomIn), 0.0), "zoom in, from zoom 0.00");
    // One second of the four-second run is a quarter of the way. By 9.0 the sum would be 2.25, so
    // the exact 1.0 below comes from the end stop.
    EXPECT_NEAR(model.StateAt(1, 1.0).zoom, 0.25, 1e-9);
    EXPECT_EQ(model.StateAt(1, 1.0).motion, "zoom in");
    EXPECT_EQ(model.StateAt(1, 9.0).zoom, 1.0) << "stops at tele";
    Apply(model, CMD_C2_BIT6, 9.0, 0xFFFF);  // the speed bytes do not matter
    EXPECT_NEAR(model.StateAt(1, 10.0).zoom, 0.75, 1e-9);
    // Had the zoom out gone on through the pan, two more seconds would have brought it from 0.75
    // down to 0.25.
    Apply(model, CMD_RIGHT, 10.0);
    const ModelState& panning = model.StateAt(1, 12.0);
    EXPECT_NEAR(panning.zoom, 0.75, 1e-9) << "the pan ended the zoom";
    EXPECT_EQ(panning.zoomDirection, 0);
    EXPECT_NEAR(panning.position.pan, 49.0, 1e-9);
    // The reverse case: the zoom must end the running pan. It takes 0.25 off in the second before
    // the stop, hence 0.50 in the reply, which names the zoom because that is what was moving.
    Apply(model, CMD_C2_BIT6, 12.0);
    const auto stop = Frame(CMD_STOP);
    EXPECT_EQ(model.Apply(stop, ptz::DecodeCommand(stop), 13.0), "stop at zoom 0.50");
    EXPECT_NEAR(model.StateAt(1, 20.0).position.pan, 49.0, 1e-9) << "the zoom ended the pan";
    EXPECT_NEAR(model.StateAt(1, 20.0).zoom, 0.5, 1e-9);

    // The fields are the horizontal view at wide and at tele in degrees, the seconds from one end
    // to the other, and width over height. Lenses belong to an address, so camera 1 keeps the
    // default.
    model.DescribeLens(2, Lens{60.0, 6.0, 2.0, 1.5});
    // Zoom starts at 0, so zooming out for ten seconds must not take it below 0. The zoom in that
    // follows then begins from exactly 0, and one second of two gives 0.5.
    const auto wide = Frame(CMD_C2_BIT6, 2);
    model.Apply(wide, ptz::DecodeCommand(wide), 20.0);
    EXPECT_EQ(model.StateAt(2, 30.0).zoom, 0.0) << "stops at wide";
    const auto tele = Frame(CMD_C2_BIT5, 2);
    model.Apply(tele, ptz::DecodeCommand(tele), 30.0);
    EXPECT_NEAR(model.StateAt(2, 31.0).zoom, 0.5, 1e-9) << "its own 2 s run";
}

TEST(CameraModel, FieldOfViewShrinksGeometricallyFromWideToTele) {
    const Lens lens;
    EXPECT_NEAR(HorizontalFov(lens, 0.0), 58.0, 1e-9);
    EXPECT_NEAR(HorizontalFov(lens, 1.0), 2.6, 1e-9);
    // Halfway is the geometric mean, about 12.3 degrees. A linear run between the same ends would
    // give 30.3.
    EXPECT_NEAR(HorizontalFov(lens, 0.5), std::sqrt(58.0 * 2.6), 1e-9);
    // 16:9 at 58 degrees across: atan(tan(29) / 1.778) is 17.3, so 34.6 high.
    EXPECT_NEAR(VerticalFov(lens, 0.0), 34.63, 0.01);
    // With a width over height of 1 the two views are equal, so 90 degrees across is also 90 high.
    EXPECT_NEAR(VerticalFov(Lens{90.0, 10.0, 4.0, 1.0}, 0.0), 90.0, 1e-9);
}

TEST(CameraModel, AuxSwitchesFollowTheirFrames) {
    CameraModel model;
    Apply(model, CMD_AUX14_ON, 0);
    Apply(model, CMD_AUX13_ON, 0);
    Apply(model, CMD_AUX13_OFF, 0);
    // The map is keyed by switch number and the last frame wins. Switch 15 was never sent, so it
    // has no entry, which is different from being off.
    const auto& aux = model.StateAt(1, 0).aux;
    EXPECT_EQ(aux.at(14), true);
    EXPECT_EQ(aux.at(13), false);
    EXPECT_EQ(aux.count(15), 0u);
}

TEST(CameraModel, WordsSayWhatTheFrameAsks) {
    struct Case {
        int32_t code;
        // Pan in the low byte, tilt in the high one: 0x3219 is pan 25, sent as 15, and tilt 50,
        // sent as 31. A move on one axis names only that axis's speed, and a zoom names none.
        uint16_t speed;
        uint8_t preset;
        const char* words;
    } cases[] = {
        {CMD_LEFT, 0x4E4E, 0, "pan left, speed 49"},
        {CMD_UP, 0x6400, 0, "tilt up, speed 63"},
        {CMD_UP_LEFT, 0x3219, 0, "up and left, pan speed 15, tilt speed 31"},
        {CMD_AUX15_ON, 0, 0, "aux 15 on"},
        {CMD_SET_PRESET, 0, 7, "store preset 7"},
        {CMD_C1_BIT4, 0x4E4E, 0, "command1 bit 4, pan speed 49, tilt speed 49"},
        {CMD_C2_BIT5, 0x4E4E, 0, "zoom in"},
        {CMD_C2_BIT6, 0x4E4E, 0, "zoom out"},
    };
    for (const Case& c : cases) {
        const auto frame = Frame(c.code, 1, c.speed, c.preset);
        EXPECT_EQ(DescribeCommand(frame, ptz::DecodeCommand(frame)), c.words);
    }
}

TEST(LineReport, JsonCarriesTheFieldsAndTheSummaryCountsEverything) {
    // True selects JSON lines, false selects text.
    LineReport report(true);
    const auto left = Frame(CMD_LEFT);
    // Neither byte is the 0xA0 that opens a frame, so they come out together as one skipped run
    // ahead of the first frame.
    std::vector<uint8_t> bytes = {0x11, 0x22};
    bytes.insert(bytes.end(), left.begin(), left.end());
    bytes.insert(bytes.end(), left.begin(), left.end());
    bytes.back() ^= 1;  // bad checksum on the second
    const auto lines = report.Feed(bytes.data(), bytes.size(), 1.5);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"t\":1.5,\"event\":\"skipped\",\"bytes\":2,\"hex\":\"11 22\"}");
    EXPECT_NE(lines[1].find("\"address\":1,\"command\":\"CMD_LEFT\",\"code\":3"),
              std::string::npos);
    EXPECT_NE(lines[1].find("\"hex\":\"A0 01 01 00 04 31 31 44 FF AF 54\",\"checksum_ok\":true"),
              std::string::npos);
    EXPECT_NE(lines[1].find("\"state\":{\"motion\":\"pan left\""), std::string::npos);
    EXPECT_NE(lines[2].find("\"checksum_ok\":false"), std::string::npos);
    // The summary is the last line. A frame with a bad checksum counts under bad_frames, not under
    // frames or bytes_skipped, and is still charged to the camera whose address it carries.
    const auto end = report.Finish(2.0);
    EXPECT_EQ(end.back(),
              "{\"t\":2.0,\"event\":\"summary\",\"frames\":1,\"bad_frames\":1,"
              "\"bytes_skipped\":2,\"unknown_commands\":0,"
              "\"cameras\":{\"1\":{\"frames\":1,\"bad_frames\":1,\"unknown_commands\":0}}}");
}

TEST(LineReport, TextCountsAgreeInNumberAndSplitByCamera) {
    LineReport report(false);
    const auto left = Frame(CMD_LEFT);
    const auto right2 = Frame(CMD_RIGHT, 2);
    std::vector<uint8_t> bytes = {0x11};
    bytes.insert(bytes.end(), left.begin(), left.end());
    bytes.insert(bytes.end(), right2.begin(), right2.end());
    bytes.insert(bytes.end(), right2.begin(), right2.end());
    const auto lines = report.Feed(bytes.data(), bytes.size(), 0.0);
    ASSERT_EQ(lines.size(), 4u);
    // The blank after "byte" matters: without it, "1 bytes" would match as well.
    EXPECT_NE(lines[0].find("skipped 1 byte "), std::string::npos) << lines[0];
    EXPECT_EQ(report.Finish(1.0).back(),
              "summary: 3 frames (0 with unknown commands), 0 bad frames, 1 byte skipped; "
              "camera 1: 1 frame; camera 2: 2 frames");
}

TEST(LineReport, OneCameraShownAllCounted) {
    ReportOptions options;
    // The filter decides which lines are shown, not what is counted. The stray byte belongs to no
    // camera, so its line is held back too, yet both it and the frame of camera 1 appear in the
    // counts.
    options.onlyAddress = 2;
    LineReport report(options);
    const auto left = Frame(CMD_LEFT);
    const auto right2 = Frame(CMD_RIGHT, 2);
    std::vector<uint8_t> bytes = {0x11};
    bytes.insert(bytes.end(), left.begin(), left.end());
    bytes.insert(bytes.end(), right2.begin(), right2.end());
    const auto lines = report.Feed(bytes.data(), bytes.size(), 0.0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("camera 2: pan right"), std::string::npos) << lines[0];
    EXPECT_EQ(report.counts().frames, 2u);
    EXPECT_EQ(report.counts().bytesSkipped, 1u);
}

TEST(LineReport, AnInputThatEndsMidFrameIsReportedThenAndTheNextStartsClean) {
    LineReport report(false);
    const auto left = Frame(CMD_LEFT);
    // Four bytes could still become a frame, so they are held until more arrive or the input is
    // declared over.
    report.Feed(left.data(), 4, 0.0);
    const auto ended = report.EndOfInput(0.5);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("input ended inside a frame (4 of 11 bytes)"), std::string::npos);
    EXPECT_NE(ended[0].find("A0 01 01 00"), std::string::npos);
    // EndOfInput must have dropped the four held bytes. Left in place, they would run into this
    // frame, and the result would not be a single clean line for camera 1.
    const auto next = report.Feed(left.data(), left.size(), 1.0);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].find("camera 1: pan left"), std::string::npos) << next[0];
}

TEST(SerialSettings, WireTimeCountsStartParityAndStopBits) {
    bytelink::SerialSettings plain;                           // 9600 8N1: 10 bits a byte
    EXPECT_EQ(bytelink::WireTime(plain, 11).count(), 11459);  // 110 bits, rounded up
    // One start bit, 7 data, one parity and 2 stop bits make 11. Eleven bytes are 121 bits, which
    // at 2400 bit/s take 50416.7 microseconds, rounded up so that the wait is not shorter than the
    // wire time.
    bytelink::SerialSettings framed{2400, 'E', 7, 2};         // 11 bits a byte
    EXPECT_EQ(bytelink::WireTime(framed, 11).count(), 50417);
    EXPECT_EQ(bytelink::Describe(plain), "9600 bit/s, no parity, 8 data bits, 1 stop bit");
    EXPECT_EQ(bytelink::Describe(framed), "2400 bit/s, even parity, 7 data bits, 2 stop bits");
}

TEST(SerialSettings, HostPortNeedsBothParts) {
    std::string host;
    uint16_t port = 0;
    EXPECT_TRUE(bytelink::ParseHostPort("127.0.0.1:4001", host, port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 4001);
    // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
    // removed from the host.
    EXPECT_TRUE(bytelink::ParseHostPort("[::1]:4002", host, port));
    EXPECT_EQ(host, "::1");  // what the resolver takes
    EXPECT_EQ(port, 4002);
    // In turn: no port, no host, an empty port, a port one above what 16 bits hold (it would wrap
    // to 0), and a number with letters after it.
    for (const char* bad : {"127.0.0.1", ":4001", "host:", "host:65536", "host:12x"}) {
        EXPECT_FALSE(bytelink::ParseHostPort(bad, host, port)) << bad;
    }
}

}  // namespace
}  // namespace camera
