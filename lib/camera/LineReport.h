// What ptzsim prints about a line: one entry per event, as text or as one
// JSON object per line, and the summary at the end. Kept apart from the
// input so it can be fed from memory.
#ifndef QUORVALE_CAMERA_LINE_REPORT_H
#define QUORVALE_CAMERA_LINE_REPORT_H

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camera/CameraModel.h"
#include "camera/FrameStream.h"

namespace camera {

struct LineCounts {
    uint64_t frames = 0;  // good frames, unknown commands included
    uint64_t badFrames = 0;
    uint64_t bytesSkipped = 0;
    uint64_t unknownCommands = 0;
};

struct ReportOptions {
    bool json = false;
    // Only this camera's frames and bad frames are shown; all are counted.
    std::optional<uint8_t> onlyAddress;
    // Set: times are shown as the wall clock, this instant plus t.
    std::optional<std::chrono::system_clock::time_point> clockStart;
};

class LineReport {
public:
    explicit LineReport(bool json) { options_.json = json; }
    explicit LineReport(ReportOptions options) : options_(options) {}
    // Bytes that arrived at time t (seconds since the start); the lines to print.
    std::vector<std::string> Feed(const uint8_t* data, size_t size, double t);
    // One sender's input ended (a TCP connection closed): an unfinished frame
    // is reported now, and the next bytes start afresh.
    std::vector<std::string> EndOfInput(double t);
    // End of all input: EndOfInput, then the summary line.
    std::vector<std::string> Finish(double t);
    const LineCounts& counts() const { return counts_; }
    // Frames and bad frames that carried each address.
    const std::map<uint8_t, LineCounts>& cameraCounts() const { return cameras_; }
    // The camera at an address as the model has it at time t.
    ModelState CameraAt(uint8_t address, double t) { return model_.StateAt(address, t); }

private:
    std::vector<std::string> Report(const std::vector<StreamEvent>& events, double t);
    std::string FrameLine(const StreamEvent& event, double t);
    std::string BadFrameLine(const StreamEvent& event, double t);
    std::string SkippedLine(const StreamEvent& event, double t);
    bool Shown(std::optional<uint8_t> address) const;
    std::string Stamp(double t) const;

    ReportOptions options_;
    FrameStream stream_;
    CameraModel model_;
    LineCounts counts_;
    std::map<uint8_t, LineCounts> cameras_;
};

// "1 frame", "2 frames".
std::string Counted(uint64_t count, const std::string& noun);

}  // namespace camera

#endif
