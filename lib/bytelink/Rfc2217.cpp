/*
 * Carries a remote serial port over a byte link by speaking telnet with the COM-PORT option.
 * OpenRfc2217 wraps a connection and first sends the hello, which holds the option offers and the
 * line settings. After that, Write doubles each 255 in the data, while Read runs incoming bytes
 * through the codec, which separates data from telnet commands and produces the answers owed to
 * the server. Those answers leave only from within Read, so negotiation advances only while
 * someone is reading. Both directions of sending share one mutex.
 */
#include "bytelink/Rfc2217.h"

#include <algorithm>
#include <mutex>

namespace bytelink {
namespace {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

constexpr uint8_t kBinary = 0;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPortOption = 44;

// COM-PORT-OPTION commands, client to server; the server answers each + 100.
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kServerOffset = 100;

// Only value bytes are doubled when they equal 255, since a lone 255 would be taken for the start
// of the closing IAC SE. A baud rate of 65280 is 0, 0, 255, 0 and so travels as five bytes.
void SubNegotiation(std::vector<uint8_t>& out, uint8_t command, const std::vector<uint8_t>& value) {
    out.insert(out.end(), {kIac, kSb, kComPortOption, command});
    for (uint8_t byte : value) {
        out.push_back(byte);
        if (byte == kIac) out.push_back(kIac);
    }
    out.insert(out.end(), {kIac, kSe});
}

// We send as the client of the option and in binary; the server may echo.
bool WeWill(uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPortOption;
}
bool WeLetServer(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

}  // namespace

std::vector<uint8_t> TelnetCodec::Hello(const SerialSettings& settings) {
    std::vector<uint8_t> out = {kIac, kWill, kComPortOption,  kIac, kWill, kBinary,
                                kIac, kDo,   kBinary,         kIac, kWill, kSuppressGoAhead,
                                kIac, kDo,   kSuppressGoAhead};
    // Four bytes, highest first: 9600 goes out as 0, 0, 37, 128.
    SubNegotiation(
        out, kSetBaudRate,
        {static_cast<uint8_t>(settings.baud >> 24), static_cast<uint8_t>(settings.baud >> 16),
         static_cast<uint8_t>(settings.baud >> 8), static_cast<uint8_t>(settings.baud)});
    SubNegotiation(out, kSetDataSize, {static_cast<uint8_t>(settings.dataBits)});
    // No parity is 1, not 0, because a zero in this option asks the server for its current value
    // instead of setting one.
    const uint8_t parity = settings.parity == 'O' ? 2 : settings.parity == 'E' ? 3 : 1;
    SubNegotiation(out, kSetParity, {parity});
    SubNegotiation(out, kSetStopSize, {static_cast<uint8_t>(settings.stopBits == 2 ? 2 : 1)});
    return out;
}

std::vector<uint8_t> TelnetCodec::Escape(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size + size / 8 + 1);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(data[i]);
        if (data[i] == kIac) out.push_back(kIac);
    }
    return out;
}

void TelnetCodec::Negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies) {
    const bool asksUs = verb == kDo || verb == kDont;
    // One flag per option and direction: DO and DONT share the first row, WILL and WONT the
    // second. Only the first request of a pair is looked at, which keeps two ends from answering
    // each other forever. DO 24 gives 255 252 24 once, and nothing when repeated.
    bool& answered = answered_[asksUs ? 0 : 1][option];
    if (answered) return;
    answered = true;
    if (verb == kDo) {
        // Said in the hello already for the options we will.
        if (!WeWill(option)) replies.insert(replies.end(), {kIac, kWont, option});
    } else if (verb == kWill) {
        if (!WeLetServer(option)) replies.insert(replies.end(), {kIac, kDont, option});
    } else if (verb == kDont) {
        replies.insert(replies.end(), {kIac, kWont, option});
    } else if (verb == kWont) {
        replies.insert(replies.end(), {kIac, kDont, option});
    }
}

void TelnetCodec::Receive(const uint8_t* bytes, size_t size, std::vector<uint8_t>& data,
                          std::vector<uint8_t>& replies) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = bytes[i];
        // The state, the verb and the collected sub-negotiation are members, so a sequence cut by
        // the end of one buffer continues in the next call.
        switch (state_) {
        case State::Data:
            if (byte == kIac) {
                state_ = State::Command;
            } else {
                data.push_back(byte);
            }
            break;
        case State::Command:
            if (byte == kIac) {
                data.push_back(kIac);
                state_ = State::Data;
            } else if (byte >= kWill && byte <= kDont) {
                verb_ = byte;
                state_ = State::Option;
            } else if (byte == kSb) {
                sub_.clear();
                state_ = State::Sub;
            } else {
                // NOP, GA, break and the like carry nothing for us.
                state_ = State::Data;
            }
            break;
        case State::Option:
            Negotiate(verb_, byte, replies);
            state_ = State::Data;
            break;
        case State::Sub:
            if (byte == kIac) {
                state_ = State::SubCommand;
            } else if (sub_.size() < 64) {
                // Bytes past 64 are dropped, which bounds memory if the closing IAC SE is long in
                // coming; parsing still goes on to find it.
                sub_.push_back(byte);
            }
            break;
        case State::SubCommand:
            if (byte == kSe) {
                // Counts server replies by command number alone, 101 for the baud rate for
                // instance; the value the server reports is not compared with what was asked.
                if (sub_.size() >= 2 && sub_[0] == kComPortOption && sub_[1] > kServerOffset) {
                    ++acknowledgements_;
                }
                state_ = State::Data;
            } else {
                // A doubled 255 is one value byte. Any other byte after IAC is discarded, and
                // collecting goes on.
                if (byte == kIac && sub_.size() < 64) sub_.push_back(kIac);
                state_ = State::Sub;
            }
            break;
        }
    }
}

bool ParseRfc2217Url(const std::string& text, std::string& host, uint16_t& port) {
    const std::string scheme = "rfc2217://";
    if (text.compare(0, scheme.size(), scheme) != 0) return false;
    return ParseHostPort(text.substr(scheme.size()), host, port);
}

namespace {

class Rfc2217Link : public ByteLink {
public:
    explicit Rfc2217Link(std::unique_ptr<ByteLink> connection)
        : connection_(std::move(connection)) {}

    bool Send(const std::vector<uint8_t>& bytes) {
        // Held for the whole write, so an answer sent by the reading thread cannot land inside a
        // frame or between the two halves of a doubled 255.
        std::lock_guard<std::mutex> lock(writeMutex_);
        return connection_->Write(bytes.data(), bytes.size());
    }
    bool Write(const uint8_t* data, size_t size) override {
        return Send(TelnetCodec::Escape(data, size));
    }
    long Read(uint8_t* data, size_t size) override {
        // A chunk may hold nothing but telnet commands. Returning 0 for it would mean end of input
        // to the caller, so reading goes on until there is data, the end or a failure.
        while (pending_.empty()) {
            uint8_t buffer[512];
            const long got = connection_->Read(buffer, sizeof buffer);
            if (got <= 0) return got;
            std::vector<uint8_t> replies;
            codec_.Receive(buffer, static_cast<size_t>(got), pending_, replies);
            if (!replies.empty() && !Send(replies)) return -1;
        }
        // What does not fit stays in pending_, and the next call hands it out without touching the
        // connection.
        const size_t count = std::min(size, pending_.size());
        std::copy_n(pending_.begin(), count, data);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        return static_cast<long>(count);
    }
    std::string Error() const override { return connection_->Error(); }

private:
    std::unique_ptr<ByteLink> connection_;
    std::mutex writeMutex_;  // the reader's telnet answers and the data share the connection
    // Used, like pending_, by Read alone and without a lock, so only one thread at a time may
    // read.
    TelnetCodec codec_;
    std::vector<uint8_t> pending_;
};

}  // namespace

std::unique_ptr<ByteLink> OpenRfc2217(std::unique_ptr<ByteLink> connection,
                                      const SerialSettings& settings, std::string& error) {
    auto link = std::make_unique<Rfc2217Link>(std::move(connection));
    // Sent with Send, not Write, which would double the IAC bytes that must stay single. The
    // server's acknowledgements are not awaited. On failure the link is destroyed on return, and
    // the connection it owns with it.
    if (!link->Send(TelnetCodec::Hello(settings))) {
        error = "RFC 2217: could not send the port settings: " + link->Error();
        return nullptr;
    }
    return link;
}

}  // namespace bytelink
