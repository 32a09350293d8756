// A run of failed writes to one file, told in the log once: its first
// failure, then the write that worked again. A full disk fails every call,
// and one line per call would fill what is left of it.
#ifndef QUORVALE_GATEWAY_WRITE_TROUBLE_H
#define QUORVALE_GATEWAY_WRITE_TROUBLE_H

#include <cstdint>
#include <string>
#include <utility>

#include "gateway/Log.h"

namespace gateway {

// Not thread-safe: its owner's lock guards it.
class WriteTrouble {
public:
    // what: "the state file ptzd.db"; meanwhile: what happens until it mends.
    WriteTrouble(std::string what, std::string meanwhile)
        : what_(std::move(what)), meanwhile_(std::move(meanwhile)) {}

    void Failed(const std::string& why) {
        if (failures_++ == 0) {
            Log(LogLevel::Error, "%s cannot be written (%s): %s; said once until it can",
                what_.c_str(), why.c_str(), meanwhile_.c_str());
        }
    }
    void Succeeded() {
        if (failures_ == 0) return;
        Log(LogLevel::Info, "%s is written again, after %llu failed writes", what_.c_str(),
            static_cast<unsigned long long>(failures_));
        failures_ = 0;
    }

private:
    const std::string what_;
    const std::string meanwhile_;
    uint64_t failures_ = 0;
};

}  // namespace gateway

#endif
