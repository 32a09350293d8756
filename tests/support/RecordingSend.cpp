/*
 * Captures the frames a driver sends through a plain function pointer. Record, the static function
 * that Proc hands out, finds the current object in gCurrent and passes the call to OnSend, which
 * stores a copy and may then hold the sending thread. One mutex guards the frames, the delay and
 * the hold state, and one condition variable wakes both held sends and the test threads waiting
 * for them.
 */
#include "support/RecordingSend.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace testing_support {
namespace {
std::atomic<RecordingSend*> gCurrent{nullptr};
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        if (!text.empty()) text += ' ';
        text += pair;
    }
    return text;
}

RecordingSend::RecordingSend() { gCurrent.store(this); }

RecordingSend::~RecordingSend() {
    RecordingSend* self = this;
    // Clears the pointer only while it still names this object, so destroying an older recorder
    // leaves a newer one in charge.
    gCurrent.compare_exchange_strong(self, nullptr);
    // A send still held (a thread given up on) must leave before we go.
    std::unique_lock<std::mutex> lock(mutex_);
    blocked_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return inSend_ == 0; });
}

SendDataProc RecordingSend::Proc() { return &RecordingSend::Record; }

int32_t PTZ_CALL RecordingSend::Record(void* driver, int32_t portId, const uint8_t* frame,
                                       int32_t length, int32_t value) {
    RecordingSend* current = gCurrent.load();
    return current != nullptr ? current->OnSend(driver, portId, frame, length, value) : 0;
}

int32_t RecordingSend::OnSend(void* driver, int32_t portId, const uint8_t* frame, int32_t length,
                              int32_t value) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The frame is stored before any hold, so WaitFor and Frames can see it while its send is
    // still blocked.
    frames_.push_back({driver, portId, std::vector<uint8_t>(frame, frame + length), value,
                       std::chrono::steady_clock::now()});
    ++inSend_;
    changed_.notify_all();
    // The predicate is constantly false, so a notification meant for others cannot cut the delay
    // short. The wait gives up the mutex meanwhile, so Frames and Count still answer.
    if (delay_.count() > 0) changed_.wait_for(lock, delay_, [] { return false; });
    changed_.wait(lock, [this] { return !blocked_; });
    --inSend_;
    changed_.notify_all();
    // Any result at all: the driver ignores it.
    return -12345;
}

std::vector<SentFrame> RecordingSend::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

size_t RecordingSend::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

void RecordingSend::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
}

bool RecordingSend::WaitFor(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

void RecordingSend::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}

void RecordingSend::Block() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = true;
}

void RecordingSend::Unblock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocked_ = false;
    }
    changed_.notify_all();
}

bool RecordingSend::WaitInSend(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return inSend_ > 0; });
}

}  // namespace testing_support
