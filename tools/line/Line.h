// The byte links the tools talk over (a serial port, a TCP connection,
// standard input) and the few console services they need. One
// implementation per platform under posix/ and win32/.
#ifndef QUORVALE_TOOLS_LINE_H
#define QUORVALE_TOOLS_LINE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvale_ptz.h"

namespace line {

// Serial framing: what the module's ComParam says, after any override.
struct SerialSettings {
    uint32_t baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    int dataBits = 8;   // 5 to 8
    int stopBits = 1;   // 1 or 2
};

SerialSettings FromComParam(const ComParam& record);
// "9600 bit/s, no parity, 8 data bits, 1 stop bit"
std::string Describe(const SerialSettings& settings);
// Time that `bytes` characters take on the wire, start and stop bits included.
std::chrono::microseconds WireTime(const SerialSettings& settings, size_t bytes);
// Empty when the settings can be used, otherwise what is wrong.
std::string Check(const SerialSettings& settings);

// "HOST:PORT"; false when the text is not one.
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port);

class ByteLink {
public:
    virtual ~ByteLink() = default;
    // Writes all of data; false on failure, with the reason in Error().
    virtual bool Write(const uint8_t* data, size_t size) = 0;
    // Blocks for input: the number of bytes read, 0 at end of input, -1 on
    // failure (reason in Error()).
    virtual long Read(uint8_t* data, size_t size) = 0;
    virtual std::string Error() const = 0;
};

// A serial device ("/dev/ttyUSB0", "COM3") opened raw with these settings.
std::unique_ptr<ByteLink> OpenSerial(const std::string& device, const SerialSettings& settings,
                                     std::string& error);
std::unique_ptr<ByteLink> ConnectTcp(const std::string& host, uint16_t port, std::string& error);
// Standard input, read as bytes.
std::unique_ptr<ByteLink> OpenStandardInput();

class TcpListener {
public:
    virtual ~TcpListener() = default;
    // The port bound to, useful when 0 was asked for.
    virtual uint16_t Port() const = 0;
    // Waits for one connection; null on failure.
    virtual std::unique_ptr<ByteLink> Accept(std::string& error) = 0;
};
std::unique_ptr<TcpListener> ListenTcp(const std::string& host, uint16_t port, std::string& error);

// Calls onInterrupt once, on a thread of its own, at Ctrl-C or a request to
// terminate. Call before any other thread starts.
void WatchInterrupts(std::function<void()> onInterrupt);

bool StandardInputIsTerminal();

enum class PromptResult { Line, End, Interrupt };
// Reads one line at a terminal; history holds earlier lines, newest last,
// for recall with the arrow keys where the platform's console lacks it.
PromptResult ReadPromptLine(const std::string& prompt, const std::vector<std::string>& history,
                            std::string& text);

}  // namespace line

#endif
