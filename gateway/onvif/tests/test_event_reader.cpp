// The gateway's typed events read as ONVIF's: what each kind raises, and
// that a preset call is known by its command's code, never by its words.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/ControlFrame.h"
#include "gateway/onvif/EventReader.h"
#include "quorvale_ptz.h"

namespace onvif {
// For the comparisons of whole lists below.
bool operator==(const Event& a, const Event& b) {
    // It has to stand in Event's own namespace: the vector comparison inside the standard library
    // finds it by argument-dependent lookup.
    return a.kind == b.kind && a.camera == b.camera && a.preset == b.preset && a.step == b.step;
}
// googletest finds this by the same lookup and uses it to print events when a comparison fails.
void PrintTo(const Event& event, std::ostream* out) {
    *out << "{kind " << static_cast<int>(event.kind) << ", " << event.camera << ", preset "
         << event.preset << ", step " << event.step << "}";
}
}  // namespace onvif

namespace gateway {
namespace {

using Kind = onvif::Event::Kind;

CameraInfo Info(std::string name, std::string line) {
    CameraInfo info;
    info.name = std::move(name);
    info.line = std::move(line);
    return info;
}

TourStep Step(uint8_t preset) {
    TourStep step;
    step.preset = preset;
    return step;
}

class EventReaderTest : public ::testing::Test {
protected:
    // One camera on each line, so a change on east concerns lobby alone. The reader carries state
    // from one Read to the next within a test.
    EventReader reader_{{Info("lobby", "east"), Info("dock", "west")}};

    static FrameSent Frame(int32_t code, uint8_t preset, std::string words) {
        // FindCommand's result is dereferenced unchecked, so code must be one the command table
        // knows.
        const ptz::ControlFrame frame = ptz::EncodeFrame(*ptz::FindCommand(code), 1, 0, preset);
        return {"east", "lobby", frame, code, std::move(words), 0};
    }
    static CameraChanged Camera(Activity activity, std::optional<TourState> tour = {}) {
        CameraState state;
        state.info.name = "lobby";
        state.activity = activity;
        state.tour = std::move(tour);
        return {state};
    }
    static LineChanged Line(LineState state) {
        LineView line{"east", {}};
        line.stats.state = state;
        return {line};
    }
};

TEST_F(EventReaderTest, PresetCallIsKnownByItsCodeWhateverItsWords) {
    for (const std::string words : {"go to preset 7", "", "aller au préréglage 7", "stop"}) {
        // A new reader for each wording keeps one call's state from colouring the next.
        EventReader reader{{Info("lobby", "east")}};
        // With lobby idle, the one frame yields both the start and the end of a move, each
        // carrying preset 7.
        EXPECT_EQ(reader.Read(Frame(CMD_GOTO_PRESET, 7, words)),
                  (std::vector<onvif::Event>{{Kind::MoveStarted, "lobby", 7, 0},
                                             {Kind::MoveEnded, "lobby", 7, 0}}))
            << words;
    }
}

TEST_F(EventReaderTest, OtherFramesRaiseNothingEvenWordedAsAPresetCall) {
    EXPECT_TRUE(reader_.Read(Frame(CMD_SET_PRESET, 7, "go to preset 7")).empty());
    EXPECT_TRUE(reader_.Read(Frame(CMD_STOP, 0, "go to preset 7")).empty());
    // Bytes and words still say preset call; with the code gone, nothing is raised.
    FrameSent unknown = Frame(CMD_GOTO_PRESET, 7, "go to preset 7");
    unknown.code.reset();  // a frame no row of the table matches
    EXPECT_TRUE(reader_.Read(unknown).empty());
}

TEST_F(EventReaderTest, PresetCallWhileMovingEndsTheMoveOnly) {
    // The activity change has already raised the start, so the frame adds the end alone, now with
    // its preset.
    ASSERT_EQ(reader_.Read(Camera(Activity::Moving)).size(), 1U);
    EXPECT_EQ(reader_.Read(Frame(CMD_GOTO_PRESET, 3, "")),
              (std::vector<onvif::Event>{{Kind::MoveEnded, "lobby", 3, 0}}));
}

TEST_F(EventReaderTest, TourStepsCountOnAndItsPresetCallsRaiseNoMoveEnd) {
    // Index 1 picks the second step, preset 9, and the event reports that same zero-based 1. The
    // start comes first because lobby was not moving before the tour.
    TourState tour{{Step(4), Step(9)}, 1};
    EXPECT_EQ(reader_.Read(Camera(Activity::Touring, tour)),
              (std::vector<onvif::Event>{{Kind::MoveStarted, "lobby", 0, 0},
                                         {Kind::TourStep, "lobby", 9, 1}}));
    // The call for preset 9 belongs to the tour's own travel. The move ends when the activity
    // turns Idle, with preset 0 since no single preset was called.
    EXPECT_TRUE(reader_.Read(Frame(CMD_GOTO_PRESET, 9, "")).empty());
    EXPECT_EQ(reader_.Read(Camera(Activity::Idle)),
              (std::vector<onvif::Event>{{Kind::MoveEnded, "lobby", 0, 0}}));
}

TEST_F(EventReaderTest, LineStateIsItsCamerasConnection) {
    // The event names the line east and the reader answers with the camera on it, lobby; dock, on
    // west, stays up.
    EXPECT_EQ(reader_.Read(Line(LineState::Down)),
              (std::vector<onvif::Event>{{Kind::LineLost, "lobby", 0, 0}}));
    EXPECT_FALSE(reader_.LineUp("lobby"));
    EXPECT_TRUE(reader_.LineUp("dock"));
    // A repeated Down is no change, so it raises nothing.
    EXPECT_TRUE(reader_.Read(Line(LineState::Down)).empty());
    EXPECT_EQ(reader_.Read(Line(LineState::Up)),
              (std::vector<onvif::Event>{{Kind::LineBack, "lobby", 0, 0}}));
}

TEST_F(EventReaderTest, UnknownCamerasAndOtherKindsRaiseNothing) {
    FrameSent elsewhere = Frame(CMD_GOTO_PRESET, 2, "");
    // The line is still east, which the reader knows; the unknown camera name is enough to drop
    // the frame.
    elsewhere.camera = "gone";
    EXPECT_TRUE(reader_.Read(elsewhere).empty());
    EXPECT_TRUE(reader_.Read(LineFailed{"east", "unplugged"}).empty());
    EXPECT_TRUE(reader_.Read(ControlChanged{"lobby", ControlHolder{"ann", 1, {}}}).empty());
}

}  // namespace
}  // namespace gateway
