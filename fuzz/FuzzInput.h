// What every fuzz target shares: a reader over the input that yields zeros
// past its end, and a check that aborts with the failed condition, so
// libFuzzer keeps the input that broke an invariant.
#ifndef QUORVALE_FUZZ_INPUT_H
#define QUORVALE_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzzing {

[[noreturn]] inline void Fail(const char* what, long long detail) {
    std::fprintf(stderr, "invariant broken: %s (%lld)\n", what, detail);
    std::abort();
}

#define EXPECT(cond, detail)                                                 \
    do {                                                                     \
        if (!(cond)) ::fuzzing::Fail(#cond, static_cast<long long>(detail)); \
    } while (false)

class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    int32_t Int32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Byte()) << (8 * i);
        return static_cast<int32_t>(value);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzzing

#endif
