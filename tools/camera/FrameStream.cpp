/*
 * Cuts a byte stream that arrives in pieces of any size into whole control frames, bad frames and
 * runs of bytes that lie outside a frame. Feed appends to pending_, turns what it can into events
 * and keeps an unfinished tail for the next call. Finish reports that tail as a bad frame, so it
 * belongs after the last Feed. By then each byte fed has gone into exactly one event, in input
 * order.
 */
#include "FrameStream.h"

#include <algorithm>
#include <cstdio>

namespace camera {
namespace {

std::string HexByte(uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

StreamEvent Event(StreamEvent::Kind kind, std::vector<uint8_t> bytes) {
    StreamEvent event;
    event.kind = kind;
    event.bytes = std::move(bytes);
    return event;
}

}  // namespace

// A bad frame may hold fewer bytes than a frame; the missing ones read as zero.
ptz::ControlFrame StreamEvent::Frame() const {
    ptz::ControlFrame frame{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), frame.size()), frame.begin());
    return frame;
}

std::vector<StreamEvent> FrameStream::Feed(const uint8_t* data, size_t size) {
    pending_.insert(pending_.end(), data, data + size);
    std::vector<StreamEvent> events;
    size_t at = 0;
    while (at < pending_.size()) {
        if (pending_[at] != ptz::kStartByte) {
            // With no start byte ahead the run takes the whole buffer, so noise spread over two
            // calls gives two Skipped events.
            size_t end = at;
            while (end < pending_.size() && pending_[end] != ptz::kStartByte) ++end;
            events.push_back(Event(StreamEvent::Kind::Skipped,
                                   {pending_.begin() + static_cast<std::ptrdiff_t>(at),
                                    pending_.begin() + static_cast<std::ptrdiff_t>(end)}));
            at = end;
            continue;
        }
        // Leaves at on the start byte, so the next Feed resumes with this same frame.
        if (pending_.size() - at < ptz::kFrameSize) break;
        ptz::ControlFrame frame{};
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at), ptz::kFrameSize,
                    frame.begin());
        StreamEvent event = Event(StreamEvent::Kind::Frame, {frame.begin(), frame.end()});
        const uint8_t expected = ptz::FrameChecksum(frame);
        event.checksumOk = frame[ptz::kFrameChecksum] == expected;
        // The first failed check gives the reason. A missing end byte also clears checksumOk, even
        // if the sum matched; a wrong fixed byte leaves it true.
        if (frame[ptz::kFrameEnd] != ptz::kEndByte) {
            event.reason = "no end byte: " + HexByte(frame[ptz::kFrameEnd]) + " where 0xAF belongs";
            event.checksumOk = false;
        } else if (!event.checksumOk) {
            event.reason = "checksum " + HexByte(frame[ptz::kFrameChecksum]) + ", expected " +
                           HexByte(expected);
        } else if (frame[ptz::kFrameFixed] != ptz::kFixedByte) {
            event.reason = "byte 2 is " + HexByte(frame[ptz::kFrameFixed]) + ", expected 0x01";
        }
        if (event.reason.empty()) {
            event.command = ptz::DecodeCommand(frame);
            at += ptz::kFrameSize;
        } else {
            // A bad frame gives up its bytes only up to the next start byte
            // inside it, so a real frame that a false start ran into is
            // still found.
            size_t length = 1;
            while (length < ptz::kFrameSize && frame[length] != ptz::kStartByte) ++length;
            event.kind = StreamEvent::Kind::BadFrame;
            event.bytes.resize(length);
            // With a second start byte at offset 4, the event keeps 4 bytes and the scan resumes
            // there. Length is at least 1, so the loop moves on.
            at += length;
        }
        events.push_back(std::move(event));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return events;
}

std::vector<StreamEvent> FrameStream::Finish() {
    std::vector<StreamEvent> events;
    if (!pending_.empty()) {
        StreamEvent bad = Event(StreamEvent::Kind::BadFrame, pending_);
        bad.reason =
            "input ended inside a frame (" + std::to_string(pending_.size()) + " of 11 bytes)";
        events.push_back(std::move(bad));
        // A second Finish then reports nothing.
        pending_.clear();
    }
    return events;
}

// Bytes A0 and 01 give "A0 01"; size 0 gives an empty string.
std::string Hex(const uint8_t* data, size_t size) {
    std::string text;
    text.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", data[i]);
        if (i > 0) text += ' ';
        text += pair;
    }
    return text;
}

}  // namespace camera
