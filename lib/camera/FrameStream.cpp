#include "camera/FrameStream.h"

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

// For a frame of the right shape, decoded to the row its bytes fit (null
// when none): what is wrong with its data. Empty when the data fit, or when
// no row has those command bytes (an unknown command, not a fault).
std::string DataFault(const ptz::ControlFrame& frame, const ptz::CommandSpec* decoded) {
    if (decoded == nullptr) {
        // Only the command bytes now, to tell bad data from an unknown
        // command; the aux rows share theirs, and the first says the kind.
        const ptz::CommandSpec* row = nullptr;
        for (const ptz::CommandSpec& command : ptz::kCommandTable) {
            if (command.command1 == frame[ptz::kFrameCommand1] &&
                command.command2 == frame[ptz::kFrameCommand2]) {
                row = &command;
                break;
            }
        }
        if (row == nullptr) return {};
        const std::string what = std::string(" for ") + row->words;
        switch (row->kind) {
        case ptz::FrameKind::Motion:
            return "data3 is " + HexByte(frame[ptz::kFrameData3]) + ", expected 0x44" + what;
        case ptz::FrameKind::Preset:
            return "data3 is " + HexByte(frame[ptz::kFrameData3]) + ", expected 0xFF" + what;
        case ptz::FrameKind::Switch:
            return "data1 and data2 are " + HexByte(frame[ptz::kFrameData1]) + " " +
                   HexByte(frame[ptz::kFrameData2]) + ": no aux switch and state";
        }
    }
    if (frame[ptz::kFrameData4] != 0xFF)
        return "data4 is " + HexByte(frame[ptz::kFrameData4]) + ", expected 0xFF";
    return {};
}

}  // namespace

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
            size_t end = at;
            while (end < pending_.size() && pending_[end] != ptz::kStartByte) ++end;
            events.push_back(Event(StreamEvent::Kind::Skipped,
                                   {pending_.begin() + static_cast<std::ptrdiff_t>(at),
                                    pending_.begin() + static_cast<std::ptrdiff_t>(end)}));
            cutShort_ = false;
            at = end;
            continue;
        }
        if (pending_.size() - at < ptz::kFrameSize) break;
        ptz::ControlFrame frame{};
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at), ptz::kFrameSize,
                    frame.begin());
        StreamEvent event = Event(StreamEvent::Kind::Frame, {frame.begin(), frame.end()});
        const ptz::FrameFault fault = ptz::CheckFrame(frame);
        event.checksumOk = fault == ptz::FrameFault::None || fault == ptz::FrameFault::FixedByte;
        switch (fault) {
        case ptz::FrameFault::None:
        case ptz::FrameFault::StartByte:  // cannot be: the frame opens at a start byte
            break;
        case ptz::FrameFault::EndByte:
            event.reason = "no end byte: " + HexByte(frame[ptz::kFrameEnd]) + " where 0xAF belongs";
            break;
        case ptz::FrameFault::Checksum:
            event.reason = "checksum " + HexByte(frame[ptz::kFrameChecksum]) + ", expected " +
                           HexByte(ptz::FrameChecksum(frame));
            break;
        case ptz::FrameFault::FixedByte:
            event.reason = "byte 2 is " + HexByte(frame[ptz::kFrameFixed]) + ", expected 0x01";
            break;
        }
        const ptz::CommandSpec* command = nullptr;
        if (event.reason.empty()) {
            command = ptz::DecodeCommand(frame);
            event.reason = DataFault(frame, command);
        }
        if (event.reason.empty()) {
            event.command = command;
            event.interleaved = cutShort_;
            cutShort_ = false;
            at += ptz::kFrameSize;
        } else if (fault == ptz::FrameFault::None) {
            // Right in shape, wrong in its data: the whole frame goes.
            event.kind = StreamEvent::Kind::BadFrame;
            event.examined = event.bytes;
            cutShort_ = false;
            at += ptz::kFrameSize;
        } else {
            // A bad frame gives up its bytes only up to the next start byte
            // inside it, so a real frame that a false start ran into is
            // still found.
            size_t length = 1;
            while (length < ptz::kFrameSize && frame[length] != ptz::kStartByte) ++length;
            event.kind = StreamEvent::Kind::BadFrame;
            event.examined = event.bytes;
            event.bytes.resize(length);
            cutShort_ = length < ptz::kFrameSize;
            if (cutShort_)
                event.reason +=
                    "; read again from the start byte at byte " + std::to_string(length);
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
        bad.examined = pending_;
        bad.reason =
            "input ended inside a frame (" + std::to_string(pending_.size()) + " of 11 bytes)";
        events.push_back(std::move(bad));
        pending_.clear();
    }
    cutShort_ = false;
    return events;
}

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

std::string Padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace camera
