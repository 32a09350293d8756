// Drives one driver through an arbitrary sequence of operations and checks
// every frame it sends and every result it returns.
//
// Input: a sequence of operations, each an opcode byte and its argument
// bytes (missing argument bytes read as zero). Tours run with zero dwell and
// are always stopped before the input ends.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include "driver/PtzDrv.h"
#include "fuzz/FuzzInput.h"
#include "platform/test_hooks.h"

using fuzzing::InputReader;

namespace {

// What the send function checks frames against. The tour thread sends
// too, so frames from the host thread are counted apart.
std::atomic<void*> gDriver{nullptr};
std::atomic<std::thread::id> gHostThread{};
std::atomic<int> gHostFrames{0};
std::atomic<int> gTourFrames{0};
std::atomic<int32_t> gLastHostCode{0};  // decoded code of the latest host frame

int32_t CheckFrame(void* driver, int32_t portId, const uint8_t* bytes, int32_t length,
                   int32_t value) {
    EXPECT(driver != nullptr && driver == gDriver.load(), 0);
    EXPECT(length == ptz::kFrameSize, length);
    EXPECT(value == ptz::kSendValue, value);
    EXPECT(portId >= 0 && portId <= 0xFFFF, portId);
    ptz::ControlFrame frame{};
    std::memcpy(frame.data(), bytes, frame.size());
    EXPECT(frame[ptz::kFrameStart] == ptz::kStartByte, frame[ptz::kFrameStart]);
    EXPECT(frame[ptz::kFrameEnd] == ptz::kEndByte, frame[ptz::kFrameEnd]);
    EXPECT(frame[ptz::kFrameFixed] == ptz::kFixedByte, frame[ptz::kFrameFixed]);
    EXPECT(frame[ptz::kFrameChecksum] == ptz::FrameChecksum(frame), frame[ptz::kFrameChecksum]);
    const ptz::CommandSpec* command = ptz::DecodeCommand(frame);
    EXPECT(command != nullptr, frame[ptz::kFrameCommand2]);
    if (std::this_thread::get_id() == gHostThread.load()) {
        gLastHostCode.store(command->code);
        gHostFrames.fetch_add(1);
    } else {
        EXPECT(command->code == CMD_GOTO_PRESET, command->code);
        gTourFrames.fetch_add(1);
    }
    // Frames from a host's send function are deliberately odd on failure.
    return static_cast<int32_t>(frame[ptz::kFrameChecksum]) - 128;
}

// The code a frame of `code` decodes as: 9 shares the frame of 3.
int32_t WireCode(int32_t code) { return code == CMD_LEFT_ALT ? CMD_LEFT : code; }

// Interesting codes first, so one byte reaches each handled code.
constexpr int32_t kCodes[] = {1,  2,  3,  4,  5,   6,   7,   8,  9,   10,       11,       12,
                              13, 14, 15, 16, 17,  18,  19,  20, 23,  24,       25,       26,
                              0,  21, 22, 27, 159, 163, 255, -1, 256, 16 + 256, INT32_MIN};

class Session {
public:
    explicit Session(ptz::PtzDrv* drv) : drv_(drv) {}

    void Run(InputReader& in) {
        while (!in.Done()) {
            const uint8_t op = in.Byte();
            switch (op % 8) {
            case 0:
                Command(kCodes[in.Byte() % std::size(kCodes)], in);
                break;
            case 1:
                Command(in.Int32(), in);
                break;
            case 2:
                SetSpeed(in, (op & 0x80) != 0);
                break;
            case 3:
                StartTour(in, (op & 0x80) != 0, (op & 0xC0) == 0xC0);
                break;
            case 4:
                StopTour();
                break;
            case 5: {
                const int32_t port = in.Int32();
                const int32_t address = in.Int32();
                EXPECT(drv_->SetAddress(port, address, in.Int32()) == 0, 0);
                break;
            }
            case 6:
                GetParam(static_cast<int8_t>(in.Byte()));
                break;
            default:
                Reserved(in);
                break;
            }
        }
        StopTour();
    }

private:
    // A code other than 160 to 162, with a preset byte behind param.
    void Command(int32_t code, InputReader& in) {
        if (code == CMD_SET_SPEED || code == CMD_START_TOUR || code == CMD_STOP_TOUR) return;
        uint8_t param[2] = {in.Byte(), in.Byte()};
        const bool nullParam =
            (param[1] & 0x80) != 0 && code != CMD_GOTO_PRESET && code != CMD_SET_PRESET;
        const int before = gHostFrames.load();
        const int32_t result = drv_->Control(code, nullParam ? nullptr : param, in.Int32());
        const int sent = gHostFrames.load() - before;
        const ptz::CommandSpec* command = ptz::FindCommand(code);
        if (command == nullptr) {
            EXPECT(result == RESULT_NOT_HANDLED && sent == 0, result);
            return;
        }
        EXPECT(result == RESULT_DONE, result);
        if (code == CMD_STOP) {
            EXPECT(sent <= 1, sent);
        } else {
            EXPECT(sent == 1, sent);
            EXPECT(gLastHostCode.load() == WireCode(code), gLastHostCode.load());
        }
    }

    void SetSpeed(InputReader& in, bool nullParam) {
        uint8_t param[2] = {in.Byte(), in.Byte()};
        const int before = gHostFrames.load();
        const int32_t result = drv_->Control(CMD_SET_SPEED, nullParam ? nullptr : param, 2);
        EXPECT(result == RESULT_DONE || result == RESULT_NOT_HANDLED, result);
        EXPECT(gHostFrames.load() - before <= 1, gHostFrames.load() - before);
        if (!nullParam && !touring_) {
            const auto* speed = static_cast<const uint16_t*>(drv_->GetParam(PARAM_SPEED, 0));
            EXPECT(*speed == (param[0] | param[1] << 8), *speed);
        }
    }

    void StartTour(InputReader& in, bool nullParam, bool awaitStep) {
        const uint8_t count = in.Byte();
        // The waits are skipped here, but each tour thread still costs its
        // start and join: two per input cover a restart and stay cheap.
        if (!touring_ && threadsStarted_ == kMaxTourThreads) return;
        std::vector<uint8_t> list(1 + sizeof(ptz::TourEntry) * count);
        list[0] = count;
        for (size_t i = 0; i < count; ++i) {
            uint8_t* entry = &list[1 + i * sizeof(ptz::TourEntry)];
            entry[0] = in.Byte();
            entry[1] = in.Byte();
            entry[2] = in.Byte();
            entry[3] = 0;  // dwell: zero seconds keeps the run short
        }
        const int32_t result = drv_->Control(CMD_START_TOUR, nullParam ? nullptr : list.data(), 0);
        EXPECT(result == RESULT_DONE || result == RESULT_EMPTY_TOUR ||
                   result == RESULT_TOUR_START_FAILED,
               result);
        if (nullParam || count == 0) {
            EXPECT(result == RESULT_EMPTY_TOUR, result);
        }
        if (result == RESULT_DONE && !touring_) {
            touring_ = true;
            ++threadsStarted_;
        }
        // Seeing the tour thread send means waiting for it to be scheduled,
        // so once per input at most.
        if (result == RESULT_DONE && awaitStep && !awaited_) {
            awaited_ = true;
            const int before = gTourFrames.load();
            // With no start delay the frame comes within microseconds: yield,
            // do not sleep a whole millisecond, but give up after 500 ms.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (gTourFrames.load() == before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            EXPECT(gTourFrames.load() > before, 0);
        }
    }

    void StopTour() {
        EXPECT(drv_->Control(CMD_STOP_TOUR, nullptr, 0) == RESULT_DONE, 0);
        touring_ = false;
        void* const* thread = static_cast<void* const*>(drv_->GetParam(PARAM_TOUR_THREAD, 0));
        EXPECT(thread != nullptr && *thread == nullptr, 0);
        // The thread is gone: nothing may send from now on.
        const int before = gTourFrames.load();
        std::this_thread::yield();
        EXPECT(gTourFrames.load() == before, 0);
    }

    void GetParam(int32_t type) {
        void* address = drv_->GetParam(type, type);
        if (type == PARAM_SPEED || type == PARAM_TOUR_THREAD) {
            EXPECT(address != nullptr, type);
        } else {
            EXPECT(address == nullptr, type);
        }
    }

    void Reserved(InputReader& in) {
        const int32_t a = in.Int32();
        const int32_t b = in.Int32();
        drv_->Reserved1();
        EXPECT(drv_->Reserved4(a, b) == 1, 4);
        EXPECT(drv_->Reserved5(a, b) == 1, 5);
        EXPECT(drv_->Reserved6(a, b) == 0, 6);
        EXPECT(drv_->GetModuleInstance() == platform::ModuleHandle(), 0);
    }

    ptz::PtzDrv* drv_;
    static constexpr int kMaxTourThreads = 2;
    bool touring_ = false;
    int threadsStarted_ = 0;
    bool awaited_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No stop pause and no start delay: a tour costs its thread, not 10 to
    // 70 ms of sleeping.
    platform::SkipTourWaits(true);
    // Speed stores go to .\ini\PTZ.ini; with no such folder they write nothing.
    std::error_code error;
    if (std::filesystem::exists("ini", error)) {
        std::fprintf(stderr, "fuzz_control: run me in a folder without an \"ini\" folder\n");
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gHostThread.store(std::this_thread::get_id());
    ptz::PtzDrv* drv = ptz::PtzDrv::Create(0x0123456789ABCDEFULL, CheckFrame, 0);
    if (drv == nullptr) return 0;
    gDriver.store(static_cast<PtzDriver*>(drv));
    InputReader in(data, size);
    Session(drv).Run(in);
    drv->Release();
    gDriver.store(nullptr);
    return 0;
}
