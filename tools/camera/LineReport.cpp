/*
 * Turns camera bytes into report lines, as padded text or as one JSON object per line, depending
 * on json_. Feed passes the bytes to stream_ and makes one line per event; a good frame is also
 * applied to model_, which supplies the words and the state shown. counts_ adds up over all calls.
 * Finish reports what stream_ still holds and then the totals, so it comes after the last Feed.
 * The caller supplies the time, and all lines of one call share it.
 */
#include "LineReport.h"

#include <cstdio>

namespace camera {
namespace {

// Fixed notation, no exponent: 1.5 with 2 decimals gives "1.50".
std::string Number(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Makes a JSON string literal. Bytes from 0x20 up, other than the quote and backslash, pass
// unchanged, so UTF-8 text survives.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Preset and aux numbers become quoted keys, since JSON allows only strings there. An empty map
// gives {}.
std::string StateJson(const CameraState& state) {
    std::string json = "{\"motion\":" + Quoted(state.motion) +
                       ",\"pan_direction\":" + std::to_string(state.panDirection) +
                       ",\"tilt_direction\":" + std::to_string(state.tiltDirection) +
                       ",\"pan_speed\":" + std::to_string(state.panSpeed) +
                       ",\"tilt_speed\":" + std::to_string(state.tiltSpeed) +
                       ",\"pan\":" + Number(state.position.pan, 2) +
                       ",\"tilt\":" + Number(state.position.tilt, 2) + ",\"presets\":{";
    bool first = true;
    for (const auto& [number, at] : state.presets) {
        json += (first ? "\"" : ",\"") + std::to_string(number) +
                "\":{\"pan\":" + Number(at.pan, 2) + ",\"tilt\":" + Number(at.tilt, 2) + "}";
        first = false;
    }
    json += "},\"aux\":{";
    // Set again for the second map, or its first entry would start with a comma.
    first = true;
    for (const auto& [number, on] : state.aux) {
        json += (first ? "\"" : ",\"") + std::to_string(number) + "\":" + (on ? "true" : "false");
        first = false;
    }
    return json + "}}";
}

// 1.5 becomes "[    1.500] ". The columns line up until the number needs more than 9 characters.
std::string Stamp(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "[%9.3f] ", t);
    return text;
}

// Longer text is never cut; the hex after it just moves right.
std::string Padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

std::vector<std::string> LineReport::Feed(const uint8_t* data, size_t size, double t) {
    return Report(stream_.Feed(data, size), t);
}

std::vector<std::string> LineReport::Finish(double t) {
    // Must run before the summary is built, because a leftover tail still raises badFrames here.
    std::vector<std::string> lines = Report(stream_.Finish(), t);
    if (json_) {
        lines.push_back("{\"t\":" + Number(t, 3) +
                        ",\"event\":\"summary\",\"frames\":" + std::to_string(counts_.frames) +
                        ",\"bad_frames\":" + std::to_string(counts_.badFrames) +
                        ",\"bytes_skipped\":" + std::to_string(counts_.bytesSkipped) +
                        ",\"unknown_commands\":" + std::to_string(counts_.unknownCommands) + "}");
    } else {
        lines.push_back("summary: " + std::to_string(counts_.frames) + " frames (" +
                        std::to_string(counts_.unknownCommands) + " with unknown commands), " +
                        std::to_string(counts_.badFrames) + " bad frames, " +
                        std::to_string(counts_.bytesSkipped) + " bytes skipped");
    }
    return lines;
}

// Keeps the order of the events: each frame changes model_, and its line shows the state at that
// point.
std::vector<std::string> LineReport::Report(const std::vector<StreamEvent>& events, double t) {
    std::vector<std::string> lines;
    for (const StreamEvent& event : events) {
        switch (event.kind) {
        case StreamEvent::Kind::Frame:
            lines.push_back(FrameLine(event, t));
            break;
        case StreamEvent::Kind::BadFrame:
            lines.push_back(BadFrameLine(event, t));
            break;
        case StreamEvent::Kind::Skipped:
            lines.push_back(SkippedLine(event, t));
            break;
        }
    }
    return lines;
}

std::string LineReport::FrameLine(const StreamEvent& event, double t) {
    ++counts_.frames;
    // Such a frame counts in frames too, so the unknown ones are a part of that total, not an
    // addition to it.
    if (event.command == nullptr) ++counts_.unknownCommands;
    const ptz::ControlFrame frame = event.Frame();
    const uint8_t address = frame[ptz::kFrameAddress];
    // Runs in text mode as well, and before StateAt below, so that the JSON state already includes
    // this frame.
    const std::string words = model_.Apply(frame, event.command, t);
    const std::string hex = Hex(event.bytes);
    if (!json_) {
        return Stamp(t) + Padded("camera " + std::to_string(address) + ": " + words, 64) + " " +
               hex;
    }
    const std::string command = event.command != nullptr ? Quoted(event.command->name) : "null";
    const std::string code =
        event.command != nullptr ? std::to_string(event.command->code) : "null";
    // checksum_ok can be a constant, as FrameStream keeps the Frame kind only for frames that
    // passed all its checks.
    return "{\"t\":" + Number(t, 3) +
           ",\"event\":\"frame\",\"address\":" + std::to_string(address) +
           ",\"command\":" + command + ",\"code\":" + code + ",\"words\":" + Quoted(words) +
           ",\"hex\":" + Quoted(hex) +
           ",\"checksum_ok\":true,\"state\":" + StateJson(model_.StateAt(address, t)) + "}";
}

// Leaves model_ alone, so a damaged frame moves no camera and its state is null.
std::string LineReport::BadFrameLine(const StreamEvent& event, double t) {
    ++counts_.badFrames;
    const std::string hex = Hex(event.bytes);
    if (!json_) return Stamp(t) + Padded("bad frame: " + event.reason, 64) + " " + hex;
    // The address is given only when all bytes of the frame were kept. A frame cut at an inner
    // start byte, or by the end of input, gives null even if its address byte is there.
    const std::string address = event.bytes.size() == ptz::kFrameSize
                                    ? std::to_string(event.bytes[ptz::kFrameAddress])
                                    : "null";
    return "{\"t\":" + Number(t, 3) + ",\"event\":\"bad_frame\",\"address\":" + address +
           ",\"command\":null,\"reason\":" + Quoted(event.reason) + ",\"hex\":" + Quoted(hex) +
           ",\"checksum_ok\":" + (event.checksumOk ? "true" : "false") + ",\"state\":null}";
}

std::string LineReport::SkippedLine(const StreamEvent& event, double t) {
    // Counts bytes, not runs: runs of 3 and 5 bytes add 8.
    counts_.bytesSkipped += event.bytes.size();
    const std::string hex = Hex(event.bytes);
    if (!json_) {
        return Stamp(t) + Padded("skipped " + std::to_string(event.bytes.size()) + " bytes", 64) +
               " " + hex;
    }
    return "{\"t\":" + Number(t, 3) +
           ",\"event\":\"skipped\",\"bytes\":" + std::to_string(event.bytes.size()) +
           ",\"hex\":" + Quoted(hex) + "}";
}

}  // namespace camera
