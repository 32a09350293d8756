/*
 * Carries each frame to one of three destinations: a simulated camera, hex text or a byte link.
 * Send holds the output's own mutex from taking the time to printing, so concurrent senders cannot
 * mix their lines or writes. When a link write fails, LinkOutput goes through Fail, which keeps
 * the first reason for later Failure calls and runs the callback set with OnFailure; the other two
 * outputs report no failures.
 */
#include "tools/ptzctl/FrameOutput.h"

#include <algorithm>
#include <thread>

#include "camera/Capture.h"
#include "camera/FrameStream.h"

namespace ptzctl {
namespace {

// The words of a frame take this much of a log line, so the hex beside them
// lines up from line to line.
constexpr size_t kWordsWidth = 58;

// The size is checked first because copy_n reads kFrameSize bytes whatever the caller passed.
std::string Words(const uint8_t* frame, size_t size) {
    if (size != ptz::kFrameSize) return "not a frame (" + std::to_string(size) + " bytes)";
    ptz::ControlFrame bytes{};
    std::copy_n(frame, ptz::kFrameSize, bytes.begin());
    return "camera " + std::to_string(bytes[ptz::kFrameAddress]) + ": " +
           camera::DescribeCommand(bytes, ptz::DecodeCommand(bytes));
}

}  // namespace

std::string FrameOutput::Failure() const {
    std::lock_guard<std::mutex> lock(failureMutex_);
    return failure_;
}

void FrameOutput::OnFailure(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    notify_ = std::move(notify);
}

// Later reasons are dropped, so the callback runs for the first failure only. It is copied out and
// run after the lock is released: a callback that called Failure() under the non-recursive mutex
// would deadlock.
void FrameOutput::Fail(const std::string& reason) {
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(failureMutex_);
        if (!failure_.empty()) return;
        failure_ = reason;
        notify = notify_;
    }
    if (notify) notify();
}

SimulatedCamera::SimulatedCamera(std::FILE* out) : out_(out) {}

void SimulatedCamera::Send(const uint8_t* frame, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string words;
    ptz::ControlFrame bytes{};
    if (size != ptz::kFrameSize) {
        words = "not a frame (" + std::to_string(size) + " bytes)";
    } else {
        std::copy_n(frame, ptz::kFrameSize, bytes.begin());
        // Only well-formed frames reach the model. It gets t as seconds since this output was
        // built, the same value the line is stamped with.
        words = !ptz::IsWellFormed(bytes)
                    ? "bad frame"
                    : "camera " + std::to_string(bytes[ptz::kFrameAddress]) + ": " +
                          model_.Apply(bytes, ptz::DecodeCommand(bytes), t);
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8.3f  ", t);
    bytelink::PrintAbovePrompt(
        out_, stamp + camera::Padded(words, kWordsWidth) + " " + camera::Hex(frame, size) + "\n");
}

void HexOutput::Send(const uint8_t* frame, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    bytelink::PrintAbovePrompt(out_, timestamps_ ? camera::FormatCaptureLine(t, frame, size)
                                                 : camera::Hex(frame, size) + "\n");
}

LinkOutput::LinkOutput(std::unique_ptr<bytelink::ByteLink> link,
                       std::chrono::microseconds frameTime, std::FILE* log)
    : link_(std::move(link)), frameTime_(frameTime), log_(log) {}

void LinkOutput::Send(const uint8_t* frame, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is held across the pause, so frames of a tour thread and of
    // the host queue up behind each other instead of crowding the line.
    std::this_thread::sleep_until(nextStart_);
    // The gap counts from the start of a write, not its end: with a frameTime_ of 10 ms and a
    // write taking 4 ms, the next frame waits 6 ms more. The first frame does not wait, as
    // nextStart_ begins at the clock's epoch.
    const auto start = std::chrono::steady_clock::now();
    const bool ok = link_->Write(frame, size);
    nextStart_ = start + frameTime_;
    if (log_ != nullptr) {
        bytelink::PrintAbovePrompt(log_, std::string(ok ? "sent " : "LOST ") +
                                             camera::Padded(Words(frame, size), kWordsWidth) + " " +
                                             camera::Hex(frame, size) + "\n");
    }
    // The callback runs with mutex_ still held, so it must not send on this output.
    if (!ok) Fail("cannot write to the line: " + link_->Error());
}

}  // namespace ptzctl
