// What ptzsim prints about a line: one entry per event, as text or as one
// JSON object per line, and the summary at the end. Kept apart from the
// input so it can be fed from memory.
#ifndef QUORVALE_TOOLS_LINE_REPORT_H
#define QUORVALE_TOOLS_LINE_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "CameraModel.h"
#include "FrameStream.h"

namespace camera {

struct LineCounts {
    uint64_t frames = 0;  // good frames, unknown commands included
    uint64_t badFrames = 0;
    uint64_t bytesSkipped = 0;
    uint64_t unknownCommands = 0;
};

class LineReport {
public:
    explicit LineReport(bool json) : json_(json) {}
    // Bytes that arrived at time t (seconds since the start); the lines to print.
    std::vector<std::string> Feed(const uint8_t* data, size_t size, double t);
    // End of input: an unfinished frame, then the summary line.
    std::vector<std::string> Finish(double t);
    const LineCounts& counts() const { return counts_; }

private:
    std::vector<std::string> Report(const std::vector<StreamEvent>& events, double t);
    std::string FrameLine(const StreamEvent& event, double t);
    std::string BadFrameLine(const StreamEvent& event, double t);
    std::string SkippedLine(const StreamEvent& event, double t);

    bool json_;
    FrameStream stream_;
    CameraModel model_;
    LineCounts counts_;
};

}  // namespace camera

#endif
