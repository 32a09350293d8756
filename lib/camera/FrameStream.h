// Finds frames in a byte stream as a camera on the line would. Pure over its
// input: the same bytes in any split give the same events, so it can be
// tested from tables and fuzzed.
#ifndef QUORVALE_CAMERA_FRAME_STREAM_H
#define QUORVALE_CAMERA_FRAME_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/ControlFrame.h"

namespace camera {

struct StreamEvent {
    enum class Kind {
        Frame,     // start, fixed, end byte and checksum right; command may be null
        BadFrame,  // reason says what was wrong
        Skipped,   // bytes outside any frame
    };
    Kind kind = Kind::Frame;
    std::vector<uint8_t> bytes;                 // the bytes this event takes from the stream
    std::vector<uint8_t> examined;              // BadFrame: every byte read to judge it
    std::string reason;                         // BadFrame only
    bool checksumOk = false;                    // Frame, and BadFrame of 11 bytes
    const ptz::CommandSpec* command = nullptr;  // Frame: null for unknown command bytes
    // Frame: it began inside the bad frame just before it, as when two
    // senders share the line.
    bool interleaved = false;

    ptz::ControlFrame Frame() const;  // bytes as a frame; Frame events only
};

class FrameStream {
public:
    std::vector<StreamEvent> Feed(const uint8_t* data, size_t size);
    // End of input: a frame begun and not finished is reported as bad.
    std::vector<StreamEvent> Finish();

private:
    std::vector<uint8_t> pending_;
    bool cutShort_ = false;  // the last event was a bad frame cut short by a start byte
};

// "A0 01 FF": upper-case pairs, single spaces.
std::string Hex(const uint8_t* data, size_t size);
inline std::string Hex(const std::vector<uint8_t>& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// Text widened with spaces to at least width, so what follows lines up.
std::string Padded(std::string text, size_t width);

}  // namespace camera

#endif
