// Where ptzctl's frames go: the built-in camera, hex lines, or a real line.
// Every output is entered from the host's thread and from tour threads, so
// each one writes a frame whole under its own lock.
#ifndef QUORVALE_TOOLS_FRAME_OUTPUT_H
#define QUORVALE_TOOLS_FRAME_OUTPUT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bytelink/ByteLink.h"
#include "camera/CameraModel.h"

namespace ptzctl {

class FrameOutput {
public:
    virtual ~FrameOutput() = default;
    virtual void Send(const uint8_t* frame, size_t size) = 0;
    // Empty while every frame got through; after, why the first did not.
    std::string Failure() const;
    // Runs once, on the sending thread, when the first frame is lost.
    void OnFailure(std::function<void()> notify);

protected:
    void Fail(const std::string& reason);

private:
    mutable std::mutex failureMutex_;
    std::string failure_;
    std::function<void()> notify_;
};

// Prints what the camera does with each frame, and the frame.
class SimulatedCamera : public FrameOutput {
public:
    explicit SimulatedCamera(std::FILE* out);
    void Send(const uint8_t* frame, size_t size) override;

private:
    std::mutex mutex_;
    std::FILE* out_;
    camera::CameraModel model_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// One frame per line, upper-case hex; with timestamps, each line starts
// with the seconds since the start, as ptzsim --record writes them.
class HexOutput : public FrameOutput {
public:
    HexOutput(std::FILE* out, bool timestamps) : out_(out), timestamps_(timestamps) {}
    void Send(const uint8_t* frame, size_t size) override;

private:
    std::mutex mutex_;
    std::FILE* out_;
    bool timestamps_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A serial line or a TCP link: frames in order, never interleaved, each
// starting no sooner than the previous one's wire time after it. log, when
// set, gets a line for each frame sent.
class LinkOutput : public FrameOutput {
public:
    LinkOutput(std::unique_ptr<bytelink::ByteLink> link, std::chrono::microseconds frameTime,
               std::FILE* log);
    void Send(const uint8_t* frame, size_t size) override;

private:
    std::mutex mutex_;
    std::unique_ptr<bytelink::ByteLink> link_;
    std::chrono::microseconds frameTime_;
    std::FILE* log_;
    std::chrono::steady_clock::time_point nextStart_{};
};

}  // namespace ptzctl

#endif
