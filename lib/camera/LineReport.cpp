#include "camera/LineReport.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace camera {
namespace {

using Json = nlohmann::ordered_json;

// Scales, rounds and scales back: 23.456 with 2 decimals goes through 2345.6 and 2346 to 23.46.
double Rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

Json StateJson(const ModelState& state) {
    Json presets = Json::object();
    for (const auto& [number, at] : state.presets)
        presets[std::to_string(number)] = {{"pan", Rounded(at.pan, 2)},
                                           {"tilt", Rounded(at.tilt, 2)}};
    Json aux = Json::object();
    for (const auto& [number, on] : state.aux) aux[std::to_string(number)] = on;
    return {{"motion", state.motion},
            {"pan_direction", state.panDirection},
            {"tilt_direction", state.tiltDirection},
            {"zoom_direction", state.zoomDirection},
            {"pan_speed", state.panSpeed},
            {"tilt_speed", state.tiltSpeed},
            {"pan", Rounded(state.position.pan, 2)},
            {"tilt", Rounded(state.position.tilt, 2)},
            {"zoom", Rounded(state.zoom, 3)},
            {"presets", presets},
            {"aux", aux}};
}

// Local wall-clock time: "14:03:27.118", or ISO 8601 with its offset.
std::string ClockText(std::chrono::system_clock::time_point start, double t, bool iso) {
    const auto at = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::duration<double>(t));
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    // The part beyond the whole second, cut and not rounded: 0.1189 seconds gives 118.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            at - std::chrono::system_clock::from_time_t(seconds))
                            .count();
    std::tm local{};
    // Copied at once, because localtime returns a shared buffer that a later call may overwrite.
    local = *std::localtime(&seconds);
    char whole[40];
    std::strftime(whole, sizeof whole, iso ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &local);
    char zone[8] = "";
    // The short form leaves zone empty, so the same format string below serves both.
    if (iso) std::strftime(zone, sizeof zone, "%z", &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%s", whole, static_cast<int>(millis), zone);
    return text;
}

// The opening every JSON event line shares, in this order.
Json Head(const ReportOptions& options, double t, const char* event) {
    Json line = {{"t", Rounded(t, 3)}};
    if (options.clockStart) line["clock"] = ClockText(*options.clockStart, t, true);
    line["event"] = event;
    return line;
}

// Only a full-length event has an address to go by. A bad frame cut short at an inner start byte,
// or by the end of input, gives none.
std::optional<uint8_t> AddressOf(const StreamEvent& event) {
    if (event.bytes.size() != ptz::kFrameSize) return std::nullopt;
    return event.bytes[ptz::kFrameAddress];
}

}  // namespace

// Only a count of one drops the s: "0 frames", "1 frame", "2 frames".
std::string Counted(uint64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Frames completed by the same chunk all get the time t, including one whose first bytes came in
// an earlier chunk.
std::vector<std::string> LineReport::Feed(const uint8_t* data, size_t size, double t) {
    return Report(stream_.Feed(data, size), t);
}

// Reports a frame left unfinished but writes no summary and keeps the counts, so input can go on
// afterwards.
std::vector<std::string> LineReport::EndOfInput(double t) { return Report(stream_.Finish(), t); }

std::vector<std::string> LineReport::Finish(double t) {
    // Has to come first, so that a frame cut off by the end of input is in the totals below.
    std::vector<std::string> lines = EndOfInput(t);
    if (options_.json) {
        Json cameras = Json::object();
        // The address filter is not applied here, so cameras whose lines were held back are listed
        // as well.
        for (const auto& [address, counts] : cameras_) {
            cameras[std::to_string(address)] = {{"frames", counts.frames},
                                                {"bad_frames", counts.badFrames},
                                                {"unknown_commands", counts.unknownCommands}};
        }
        Json summary = {{"t", Rounded(t, 3)},
                        {"event", "summary"},
                        {"frames", counts_.frames},
                        {"bad_frames", counts_.badFrames},
                        {"bytes_skipped", counts_.bytesSkipped},
                        {"unknown_commands", counts_.unknownCommands},
                        {"cameras", cameras}};
        lines.push_back(summary.dump());
        return lines;
    }
    // Frames with unknown commands are part of the frame count, not an addition to it.
    std::string text = "summary: " + Counted(counts_.frames, "frame") + " (" +
                       std::to_string(counts_.unknownCommands) + " with unknown commands), " +
                       Counted(counts_.badFrames, "bad frame") + ", " +
                       Counted(counts_.bytesSkipped, "byte") + " skipped";
    for (const auto& [address, counts] : cameras_) {
        text += "; camera " + std::to_string(address) + ": " + Counted(counts.frames, "frame");
        if (counts.badFrames > 0) text += ", " + Counted(counts.badFrames, "bad frame");
    }
    lines.push_back(text);
    return lines;
}

// With a filter set, an event without an address does not match and stays hidden; with no filter
// everything passes.
bool LineReport::Shown(std::optional<uint8_t> address) const {
    return !options_.onlyAddress || address == options_.onlyAddress;
}

std::vector<std::string> LineReport::Report(const std::vector<StreamEvent>& events, double t) {
    std::vector<std::string> lines;
    for (const StreamEvent& event : events) {
        std::string line;
        switch (event.kind) {
        case StreamEvent::Kind::Frame:
            line = FrameLine(event, t);
            break;
        case StreamEvent::Kind::BadFrame:
            line = BadFrameLine(event, t);
            break;
        case StreamEvent::Kind::Skipped:
            line = SkippedLine(event, t);
            break;
        }
        // An empty string is how the line functions say that an event was counted but is not to be
        // shown.
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

std::string LineReport::FrameLine(const StreamEvent& event, double t) {
    ++counts_.frames;
    const ptz::ControlFrame frame = event.Frame();
    const uint8_t address = frame[ptz::kFrameAddress];
    LineCounts& camera = cameras_[address];
    ++camera.frames;
    // An unknown command still arrived in a well-formed frame, so it counts as a frame and not as
    // a bad one.
    if (event.command == nullptr) {
        ++counts_.unknownCommands;
        ++camera.unknownCommands;
    }
    // The model follows every camera, shown or not.
    std::string words = model_.Apply(frame, event.command, t);
    if (event.interleaved) words += " (began inside the bad frame before: two senders?)";
    // Comes after the counts and the model update, which must happen for hidden cameras too.
    if (!Shown(address)) return {};
    const std::string hex = Hex(event.bytes);
    if (!options_.json) {
        // Padding to 64 characters lines up the hex from row to row; longer text is not cut and
        // pushes its hex to the right.
        return Stamp(t) + Padded("camera " + std::to_string(address) + ": " + words, 64) + " " +
               hex;
    }
    Json line = Head(options_, t, "frame");
    line["address"] = address;
    // Unknown command bytes have no table row, so name and code are null; the words still give the
    // two bytes.
    line["command"] = event.command != nullptr ? Json(event.command->name) : Json(nullptr);
    line["code"] = event.command != nullptr ? Json(event.command->code) : Json(nullptr);
    line["words"] = words;
    line["hex"] = hex;
    // An event becomes a Frame only after its checksum has passed, so no test is needed.
    line["checksum_ok"] = true;
    if (event.interleaved) line["interleaved"] = true;
    // Shows the state with this command already in force. Apply has brought the position up to the
    // same t, so asking again does not move it further.
    line["state"] = StateJson(model_.StateAt(address, t));
    return line.dump();
}

std::string LineReport::BadFrameLine(const StreamEvent& event, double t) {
    ++counts_.badFrames;
    const std::optional<uint8_t> address = AddressOf(event);
    // The address byte comes from a frame that failed its checks, so this can add an entry for a
    // camera that has sent no good frame; the summary then lists it with 0 frames.
    if (address) ++cameras_[*address].badFrames;
    if (!Shown(address)) return {};
    // Every byte read to judge it, so the reason's bytes are in sight.
    const std::string hex = Hex(event.examined);
    if (!options_.json) return Stamp(t) + Padded("bad frame: " + event.reason, 64) + " " + hex;
    Json line = Head(options_, t, "bad_frame");
    // Json(nullptr) keeps the key in the line, so readers find the same fields with or without an
    // address.
    line["address"] = address ? Json(*address) : Json(nullptr);
    line["command"] = nullptr;
    line["reason"] = event.reason;
    line["hex"] = hex;
    line["checksum_ok"] = event.checksumOk;
    // A bad frame is not passed to the model, so there is no resulting state to give.
    line["state"] = nullptr;
    return line.dump();
}

std::string LineReport::SkippedLine(const StreamEvent& event, double t) {
    counts_.bytesSkipped += event.bytes.size();
    // Skipped bytes belong to no camera, so any filter hides them, though they are already in the
    // total.
    if (options_.onlyAddress) return {};
    const std::string hex = Hex(event.bytes);
    if (!options_.json)
        return Stamp(t) + Padded("skipped " + Counted(event.bytes.size(), "byte"), 64) + " " + hex;
    Json line = Head(options_, t, "skipped");
    line["bytes"] = event.bytes.size();
    line["hex"] = hex;
    return line.dump();
}

std::string LineReport::Stamp(double t) const {
    // The wall clock is used if a start time was given, otherwise the seconds themselves. Those
    // are padded to nine characters, so stamps keep one width up to 99999.999.
    if (options_.clockStart) return "[" + ClockText(*options_.clockStart, t, false) + "] ";
    char text[32];
    std::snprintf(text, sizeof text, "[%9.3f] ", t);
    return text;
}

}  // namespace camera
