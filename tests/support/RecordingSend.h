// A SendDataProc that records every frame it is given, for tests. It can be
// told to hold each send for a while, or until released, to play a slow or
// hung serial line.
#ifndef QUORVALE_RECORDING_SEND_H
#define QUORVALE_RECORDING_SEND_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quorvale_ptz.h"

namespace testing_support {

struct SentFrame {
    void* driver;
    int32_t portId;
    std::vector<uint8_t> bytes;
    int32_t value;
    std::chrono::steady_clock::time_point at;
};

std::string Hex(const std::vector<uint8_t>& bytes);

class RecordingSend {
public:
    RecordingSend();
    ~RecordingSend();
    RecordingSend(const RecordingSend&) = delete;
    RecordingSend& operator=(const RecordingSend&) = delete;

    // The send function to hand to FactroyCXDrv; frames go to the latest
    // RecordingSend alive.
    static SendDataProc Proc();

    std::vector<SentFrame> Frames() const;
    size_t Count() const;
    void Clear();
    // Waits until at least n frames came in; false on time-out.
    bool WaitFor(size_t n, std::chrono::milliseconds timeout) const;

    // Each send sleeps this long before it returns.
    void SetDelay(std::chrono::milliseconds delay);
    // Sends block until Unblock(); InSend tells whether one is blocked now.
    void Block();
    void Unblock();
    bool WaitInSend(std::chrono::milliseconds timeout) const;

private:
    static int32_t PTZ_CALL Record(void* driver, int32_t portId, const uint8_t* frame,
                                   int32_t length, int32_t value);
    int32_t OnSend(void* driver, int32_t portId, const uint8_t* frame, int32_t length,
                   int32_t value);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SentFrame> frames_;
    std::chrono::milliseconds delay_{0};
    bool blocked_ = false;
    int inSend_ = 0;
};

}  // namespace testing_support

#endif
