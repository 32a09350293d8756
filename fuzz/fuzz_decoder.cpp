// The simulator's stream decoder on a stream of noise and planted frames,
// fed in arbitrary pieces. Every planted frame must come out as a frame at
// its offset, every byte must be accounted for once, and the events must not
// depend on how the stream was split.
//
// Input: a 4-byte seed for the piece sizes, then parts: an odd byte plants a
// frame (table row, address, speed word, preset), an even byte adds noise
// (length, then the bytes).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "camera/FrameStream.h"
#include "driver/ControlFrame.h"
#include "fuzz/FuzzInput.h"

using fuzzing::InputReader;

namespace {

struct Planted {
    size_t offset;
    ptz::ControlFrame frame;
    int32_t code;  // as the wire shows it
};

// Adjacent skipped runs merged: how they are cut depends on the pieces.
std::vector<camera::StreamEvent> Normalised(std::vector<camera::StreamEvent> events) {
    std::vector<camera::StreamEvent> out;
    for (auto& event : events) {
        if (!out.empty() && event.kind == camera::StreamEvent::Kind::Skipped &&
            out.back().kind == camera::StreamEvent::Kind::Skipped) {
            out.back().bytes.insert(out.back().bytes.end(), event.bytes.begin(), event.bytes.end());
        } else {
            out.push_back(std::move(event));
        }
    }
    return out;
}

// Clears each start byte in the noise (from `noiseStart`) before `frame`
// that would open a well-formed frame overlapping it.
void RemoveFalseFrames(std::vector<uint8_t>& stream, size_t noiseStart,
                       const ptz::ControlFrame& frame) {
    const size_t first = std::max(noiseStart, stream.size() >= 10 ? stream.size() - 10 : 0);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = first; i < stream.size(); ++i) {
            if (stream[i] != ptz::kStartByte) continue;
            ptz::ControlFrame candidate{};
            for (size_t k = 0; k < candidate.size(); ++k) {
                const size_t at = i + k;
                candidate[k] = at < stream.size() ? stream[at] : frame[at - stream.size()];
            }
            if (ptz::IsWellFormed(candidate)) {
                stream[i] = 0;
                changed = true;
            }
        }
    }
}

std::vector<camera::StreamEvent> Decode(const std::vector<uint8_t>& stream, uint32_t seed) {
    camera::FrameStream decoder;
    std::vector<camera::StreamEvent> events;
    size_t at = 0;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = seed == 0 ? stream.size() : (seed >> 16) % 24;
        const size_t take = std::min(piece, stream.size() - at);
        auto more = decoder.Feed(stream.data() + at, take);
        events.insert(events.end(), std::make_move_iterator(more.begin()),
                      std::make_move_iterator(more.end()));
        at += take;
    }
    auto rest = decoder.Finish();
    events.insert(events.end(), std::make_move_iterator(rest.begin()),
                  std::make_move_iterator(rest.end()));
    return Normalised(std::move(events));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader in(data, size);
    uint32_t seed = 0;
    for (int i = 0; i < 4; ++i) seed = seed << 8 | in.Byte();

    std::vector<uint8_t> stream;
    std::vector<Planted> planted;
    while (!in.Done()) {
        if ((in.Byte() & 1) != 0) {
            const ptz::CommandSpec& command =
                ptz::kCommandTable[in.Byte() % std::size(ptz::kCommandTable)];
            const uint8_t address = in.Byte();
            const auto speed = static_cast<uint16_t>(in.Byte() | in.Byte() << 8);
            const ptz::ControlFrame frame = ptz::EncodeFrame(command, address, speed, in.Byte());
            // Noise may hold a start byte just before the frame, but not
            // one that opens a well-formed false frame running into it: then
            // the line itself is ambiguous and no decoder could find it.
            RemoveFalseFrames(stream, planted.empty() ? 0 : planted.back().offset + ptz::kFrameSize,
                              frame);
            planted.push_back({stream.size(), frame, ptz::DecodeCommand(frame)->code});
            stream.insert(stream.end(), frame.begin(), frame.end());
        } else {
            const size_t length = in.Byte() % 40;
            for (size_t i = 0; i < length; ++i) stream.push_back(in.Byte());
        }
    }

    const auto whole = Decode(stream, 0);
    const auto pieces = Decode(stream, seed | 1);

    EXPECT(whole.size() == pieces.size(), whole.size());
    size_t offset = 0;
    size_t next = 0;  // the next planted frame to meet
    for (size_t i = 0; i < whole.size(); ++i) {
        const camera::StreamEvent& a = whole[i];
        const camera::StreamEvent& b = pieces[i];
        EXPECT(a.kind == b.kind && a.bytes == b.bytes && a.command == b.command &&
                   a.checksumOk == b.checksumOk && a.reason == b.reason,
               i);
        EXPECT(!a.bytes.empty(), i);
        // Each byte once, in order.
        EXPECT(offset + a.bytes.size() <= stream.size(), offset);
        EXPECT(std::equal(a.bytes.begin(), a.bytes.end(), stream.begin() + offset), offset);
        if (a.kind == camera::StreamEvent::Kind::Frame) {
            EXPECT(a.bytes.size() == ptz::kFrameSize, a.bytes.size());
            EXPECT(a.checksumOk && ptz::IsWellFormed(a.Frame()), offset);
        }
        if (next < planted.size() && planted[next].offset == offset) {
            EXPECT(a.kind == camera::StreamEvent::Kind::Frame, offset);
            EXPECT(a.Frame() == planted[next].frame, offset);
            EXPECT(a.command != nullptr && a.command->code == planted[next].code, offset);
            ++next;
        }
        // No event may start inside a planted frame or run into one.
        EXPECT(next >= planted.size() || offset + a.bytes.size() <= planted[next].offset, offset);
        offset += a.bytes.size();
    }
    EXPECT(offset == stream.size(), offset);
    EXPECT(next == planted.size(), next);
    return 0;
}
