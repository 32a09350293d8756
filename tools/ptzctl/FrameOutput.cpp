#include "FrameOutput.h"

#include <thread>

#include "FrameStream.h"

namespace ptzctl {
namespace {

std::string Words(const uint8_t* frame, size_t size) {
    if (size != ptz::kFrameSize) return "not a frame (" + std::to_string(size) + " bytes)";
    ptz::ControlFrame bytes{};
    std::copy_n(frame, ptz::kFrameSize, bytes.begin());
    return "camera " + std::to_string(bytes[ptz::kFrameAddress]) + ": " +
           camera::DescribeCommand(bytes, ptz::DecodeCommand(bytes));
}

}  // namespace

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
        words = !ptz::IsWellFormed(bytes)
                    ? "bad frame"
                    : "camera " + std::to_string(bytes[ptz::kFrameAddress]) + ": " +
                          model_.Apply(bytes, ptz::DecodeCommand(bytes), t);
    }
    std::fprintf(out_, "%8.3f  %-58s %s\n", t, words.c_str(), camera::Hex(frame, size).c_str());
    std::fflush(out_);
}

void HexOutput::Send(const uint8_t* frame, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out_, "%s\n", camera::Hex(frame, size).c_str());
    std::fflush(out_);
}

LinkOutput::LinkOutput(std::unique_ptr<line::ByteLink> link, std::chrono::microseconds frameTime,
                       std::FILE* log)
    : link_(std::move(link)), frameTime_(frameTime), log_(log) {}

void LinkOutput::Send(const uint8_t* frame, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is held across the pause, so frames of a tour thread and of
    // the host queue up behind each other instead of crowding the line.
    std::this_thread::sleep_until(nextStart_);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = link_->Write(frame, size);
    nextStart_ = start + frameTime_;
    if (!ok && !failed_) {
        std::fprintf(stderr, "ptzctl: cannot write to the line: %s\n", link_->Error().c_str());
    }
    failed_ = !ok;
    if (log_ != nullptr) {
        std::fprintf(log_, "%s %-58s %s\n", ok ? "sent" : "LOST", Words(frame, size).c_str(),
                     camera::Hex(frame, size).c_str());
        std::fflush(log_);
    }
}

}  // namespace ptzctl
