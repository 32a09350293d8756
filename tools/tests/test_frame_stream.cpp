// The simulator's stream decoder: every frame of the encoder's vector table,
// and what a noisy line does to it.
#include <gtest/gtest.h>

#include "camera/FrameStream.h"
#include "quorvale_ptz.h"
#include "support/VectorTable.h"

// Pushes bytes through the frame decoder in pieces of chosen sizes and checks the events that come
// out: frames, bad frames and skipped bytes. FeedAll builds a new decoder for each call, so no
// bytes carry over between cases, and MergeSkipped evens out events that depend on where the
// pieces were cut. The input is either the encoder's vector table, hand-written hex, or frames
// built with the ptz functions and then altered. The table is declared outside the namespaces
// because inside them the name would refer to a different variable.
extern const char kFrameVectors[];

namespace camera {
namespace {

using Kind = StreamEvent::Kind;
using testing_support::ParseHex;
using testing_support::ParseTable;

// Returns the events in stream order. The chunk must be at least 1, or the loop would never
// advance.
std::vector<StreamEvent> FeedAll(const std::vector<uint8_t>& bytes, size_t chunk) {
    FrameStream stream;
    std::vector<StreamEvent> events;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        // The last piece may be short: 22 bytes in chunks of 7 are fed as 7, 7, 7 and 1.
        auto got = stream.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        events.insert(events.end(), got.begin(), got.end());
    }
    // Finish must come after the last Feed. A trailing "A0 01 01" could still become a frame until
    // then, and is reported as bad only when the input is known to have ended.
    auto rest = stream.Finish();
    events.insert(events.end(), rest.begin(), rest.end());
    return events;
}

// A run of skipped bytes may arrive split over several events.
std::vector<StreamEvent> MergeSkipped(const std::vector<StreamEvent>& events) {
    std::vector<StreamEvent> merged;
    for (const StreamEvent& event : events) {
        // The empty test has to come first, since back() on an empty vector is undefined. Only
        // neighbours are joined, so skipped runs on either side of a frame stay apart.
        if (event.kind == Kind::Skipped && !merged.empty() && merged.back().kind == Kind::Skipped) {
            merged.back().bytes.insert(merged.back().bytes.end(), event.bytes.begin(),
                                       event.bytes.end());
        } else {
            merged.push_back(event);
        }
    }
    return merged;
}

TEST(FrameStream, DecodesEveryFrameOfTheVectorTableToItsCode) {
    const auto rows = ParseTable(kFrameVectors);
    // Guards against a table that failed to load or parse, which would let the loop below pass
    // without checking anything.
    ASSERT_GT(rows.size(), 100u);
    int decoded = 0;
    for (const auto& row : rows) {
        // A dash in the frame column marks a row that has no frame to decode.
        if (row[4] == "-") continue;
        SCOPED_TRACE(row[0] + " " + row[4]);
        const auto bytes = ParseHex(row[4]);
        const auto events = FeedAll(bytes, bytes.size());
        // One event means that the frame was recognised whole and that Finish had nothing left to
        // report.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Kind::Frame);
        EXPECT_TRUE(events[0].checksumOk);
        ASSERT_NE(events[0].command, nullptr);
        // Code 9 sends the frame of code 3, and the wire cannot tell them apart.
        const int code = std::stoi(row[0]);
        EXPECT_EQ(events[0].command->code, code == 9 ? 3 : code);
        // The address column can be wider than the single byte on the wire, so just its low 8 bits
        // are compared: 257 would be sent as 1.
        EXPECT_EQ(events[0].bytes[ptz::kFrameAddress], std::stoi(row[2]) & 0xFF);
        ++decoded;
    }
    // Counts the rows that got past the dash test, so a table made up mostly of dashes cannot
    // pass.
    EXPECT_GT(decoded, 100);
}

TEST(FrameStream, TheWholeTableAsOneStreamGivesTheSameFramesInAnySplit) {
    std::vector<uint8_t> stream;
    size_t frames = 0;
    for (const auto& row : ParseTable(kFrameVectors)) {
        if (row[4] == "-") continue;
        const auto bytes = ParseHex(row[4]);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        ++frames;
    }
    // Frames are 11 bytes long. A chunk of 1 stops at every position, 7 drifts across the frame
    // boundaries, 11 lines up with them, and 64 holds five frames and part of a sixth.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{11}, size_t{64}, stream.size()}) {
        SCOPED_TRACE(chunk);
        const auto events = FeedAll(stream, chunk);
        // MergeSkipped is not used here on purpose: back-to-back frames must give no skipped bytes
        // at all.
        ASSERT_EQ(events.size(), frames);
        for (const auto& event : events) EXPECT_EQ(event.kind, Kind::Frame);
    }
}

struct NoisyLine {
    const char* name;
    const char* hex;
    std::vector<Kind> kinds;  // after merging runs of skipped bytes
    const char* reason;       // of the first bad frame, in part
};

// After a bad frame the decoder starts again at the next A0, even one inside the bytes it just
// refused. In the row with checksum 0x77, the A0 bytes at offsets 5 and 6 are each tried as a
// start, which gives three bad frames before the good one. With the right checksum, 0x76, the same
// bytes are a single frame, so A0 is not special inside a valid one.
TEST(FrameStream, ResynchronisesAfterNoiseAndStillDecodesTheNextFrame) {
    // A0 01 01 00 04 31 31 44 FF AF 54 is "left" to camera 1.
    const NoisyLine cases[] = {
        {"garbage before",
         "00 13 FF A0 01 01 00 04 31 31 44 FF AF 54",
         {Kind::Skipped, Kind::Frame},
         ""},
        {"false start byte",
         "A0 42 A0 01 01 00 04 31 31 44 FF AF 54",
         {Kind::BadFrame, Kind::Frame},
         "no end byte"},
        {"bad checksum",
         "A0 01 01 00 04 31 31 44 FF AF 55 A0 01 01 00 04 31 31 44 FF AF 54",
         {Kind::BadFrame, Kind::Frame},
         "checksum 0x55, expected 0x54"},
        {"bad fixed byte",
         "A0 01 02 00 04 31 31 44 FF AF 53 A0 01 01 00 04 31 31 44 FF AF 54",
         {Kind::BadFrame, Kind::Frame},
         "byte 2 is 0x02"},
        {"frame cut short",
         "A0 01 01 00 04 A0 01 01 00 04 31 31 44 FF AF 54",
         {Kind::BadFrame, Kind::Frame},
         "no end byte"},
        {"garbage after",
         "A0 01 01 00 04 31 31 44 FF AF 54 12 34",
         {Kind::Frame, Kind::Skipped},
         ""},
        {"input ends inside a frame",
         "A0 01 01 00 04 31 31 44 FF AF 54 A0 01 01",
         {Kind::Frame, Kind::BadFrame},
         "input ended inside a frame (3 of 11 bytes)"},
        {"bad checksum with a start byte inside",
         "A0 01 01 00 04 A0 A0 44 FF AF 77 A0 01 01 00 04 31 31 44 FF AF 54",
         {Kind::BadFrame, Kind::BadFrame, Kind::BadFrame, Kind::Frame},
         "checksum 0x77, expected 0x76"},
        {"speed bytes that look like a start byte",
         "A0 01 01 00 04 A0 A0 44 FF AF 76",
         {Kind::Frame},
         ""},
    };
    for (const NoisyLine& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = ParseHex(c.hex);
        // The cut points must not change the outcome, so each row runs byte by byte, in threes and
        // in one piece.
        for (size_t chunk : {size_t{1}, size_t{3}, bytes.size()}) {
            SCOPED_TRACE(chunk);
            const auto events = MergeSkipped(FeedAll(bytes, chunk));
            std::vector<Kind> kinds;
            kinds.reserve(events.size());
            for (const auto& event : events) kinds.push_back(event.kind);
            // Stops the test on a mismatch, which also ensures that events is not empty when
            // back() is used below.
            ASSERT_EQ(kinds, c.kinds);
            for (const auto& event : events) {
                if (event.kind == Kind::BadFrame) {
                    EXPECT_NE(event.reason.find(c.reason), std::string::npos) << event.reason;
                    // Only the first bad frame has an expected reason; later ones come from the
                    // restarts and have reasons of their own. Rows with an empty reason contain no
                    // bad frame.
                    break;
                }
            }
            // Finds the good frame whether or not something follows it. "garbage after" ends in
            // Frame, Skipped, so the event before the last is taken; the size test keeps the index
            // from wrapping below zero.
            const auto& last = events.back().kind == Kind::Frame ? events.back()
                               : events.size() > 1 && events[events.size() - 2].kind == Kind::Frame
                                   ? events[events.size() - 2]
                                   : events.front();
            if (last.kind == Kind::Frame) {
                ASSERT_NE(last.command, nullptr);
                EXPECT_EQ(last.command->code, 3);
            }
        }
    }
}

TEST(FrameStream, EveryByteIsAccountedForOnce) {
    // The 17 bytes split into 3 skipped, 3 of a frame cut off by the next A0, and 11 of a good
    // frame. The bad frame holds just A0 05 06, because the bytes from the next A0 on belong to
    // the frame that follows.
    const auto events =
        MergeSkipped(FeedAll(ParseHex("01 02 03 A0 05 06 A0 01 01 00 04 31 31 44 FF AF 54"), 2));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::Skipped);
    EXPECT_EQ(events[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(events[1].kind, Kind::BadFrame);
    EXPECT_EQ(events[1].bytes, (std::vector<uint8_t>{0xA0, 5, 6}));
    EXPECT_EQ(events[2].kind, Kind::Frame);
}

TEST(FrameStream, AWellFormedFrameWithUnknownCommandBytesIsAFrameWithoutCommand) {
    // The final 0 holds the place of the checksum, which can be computed only once the other bytes
    // are set.
    ptz::ControlFrame frame = {0xA0, 0x01, 0x01, 0x40, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xAF, 0};
    frame[ptz::kFrameChecksum] = ptz::FrameChecksum(frame);
    const auto events = FeedAll({frame.begin(), frame.end()}, 11);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Frame);
    EXPECT_TRUE(events[0].checksumOk);
    // A Frame event can have a null command, so users must test the pointer even when the checksum
    // is good.
    EXPECT_EQ(events[0].command, nullptr);
}

TEST(FrameStream, DataBytesThatFitNoRowOfTheirCommandAreNamed) {
    const struct {
        const char* name;
        size_t offset;
        uint8_t value;
        const char* reason;
    } cases[] = {
        {"motion data3", ptz::kFrameData3, 0x45, "data3 is 0x45, expected 0x44 for pan left"},
        {"data4", ptz::kFrameData4, 0x00, "data4 is 0x00, expected 0xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a valid frame and changes one byte, so that byte is the only thing left to
        // complain about.
        ptz::ControlFrame frame = ptz::EncodeFrame(*ptz::FindCommand(CMD_LEFT), 1, 0x4E4E, 0);
        frame[c.offset] = c.value;
        // Recomputed after the change; otherwise the frame would carry a stale checksum and be
        // wrong in two ways.
        frame[ptz::kFrameChecksum] = ptz::FrameChecksum(frame);
        const auto events = FeedAll({frame.begin(), frame.end()}, 11);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Kind::BadFrame);
        EXPECT_EQ(events[0].reason, c.reason);
        EXPECT_EQ(events[0].bytes.size(), 11u);
    }
    // For aux, data1 and data2 are judged as a pair, so changing data1 alone gives a reason that
    // names both bytes.
    ptz::ControlFrame aux = ptz::EncodeFrame(*ptz::FindCommand(CMD_AUX13_ON), 1, 0, 0);
    aux[ptz::kFrameData1] = 0x0C;
    aux[ptz::kFrameChecksum] = ptz::FrameChecksum(aux);
    const auto events = FeedAll({aux.begin(), aux.end()}, 11);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, "data1 and data2 are 0x0C 0x01: no aux switch and state");
}

TEST(FrameStream, AFrameThatBeganInsideACutShortOneIsMarkedInterleaved) {
    // Camera 1's frame, cut after 4 bytes by camera 2's whole frame, then its rest.
    const auto events = FeedAll(ParseHex("A0 01 01 00 A0 02 01 00 02 31 31 44 FF AF 55 "
                                         "04 31 31 44 FF AF 54"),
                                3);
    // Camera 1's leftover bytes contain no A0 and follow as skipped bytes, possibly in several
    // events, so only a minimum is fixed.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::BadFrame);
    EXPECT_EQ(events[0].bytes.size(), 4u);
    // The decoder looked at 11 bytes but gave up only the 4 before the second A0; the other 7 are
    // read again as the start of camera 2's frame.
    EXPECT_EQ(events[0].examined.size(), 11u);
    EXPECT_NE(events[0].reason.find("read again from the start byte at byte 4"), std::string::npos)
        << events[0].reason;
    EXPECT_EQ(events[1].kind, Kind::Frame);
    EXPECT_TRUE(events[1].interleaved);
    EXPECT_EQ(events[1].bytes[ptz::kFrameAddress], 2);
    // A frame after a whole bad one is not.
    const auto apart =
        FeedAll(ParseHex("A0 01 01 00 04 31 31 44 FF AF 55 A0 01 01 00 04 31 31 44 FF AF 54"), 5);
    ASSERT_EQ(apart.size(), 2u);
    // The bad frame fills bytes 0 to 10 and the good one starts at byte 11, outside it, so this is
    // plain corruption and not two senders overlapping.
    EXPECT_FALSE(apart[1].interleaved);
}

TEST(FrameStream, HexIsUpperCaseWithSingleSpaces) {
    EXPECT_EQ(Hex(ParseHex("a0 01 0f ff")), "A0 01 0F FF");
    // No bytes give an empty string, with no stray separator.
    EXPECT_EQ(Hex(std::vector<uint8_t>{}), "");
}

}  // namespace
}  // namespace camera
