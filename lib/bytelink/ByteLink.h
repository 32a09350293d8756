// The byte links the programs talk over (a serial port, a TCP connection,
// standard input) and the few console services they need. One
// implementation per platform under posix/ and win32/.
#ifndef QUORVALE_BYTELINK_BYTE_LINK_H
#define QUORVALE_BYTELINK_BYTE_LINK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvale_ptz.h"

namespace bytelink {

// Serial framing: what the module's ComParam says, after any override.
struct SerialSettings {
    uint32_t baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    int dataBits = 8;   // 5 to 8
    int stopBits = 1;   // 1 or 2
};

SerialSettings FromComParam(const ComParam& record);

// What a user asks for instead of the module's framing (options, a
// configuration file); each field left empty keeps the module's.
struct SerialOverrides {
    std::optional<uint32_t> baud;
    std::optional<char> parity;  // 'N', 'E' or 'O', either case
    std::optional<int> dataBits;
    std::optional<int> stopBits;
};
// The module's settings with every override given put over them.
SerialSettings Override(SerialSettings settings, const SerialOverrides& overrides);
// "9600 bit/s, no parity, 8 data bits, 1 stop bit"
std::string Describe(const SerialSettings& settings);
// Time that `bytes` characters take on the wire, start and stop bits included.
std::chrono::microseconds WireTime(const SerialSettings& settings, size_t bytes);
// Empty when the settings can be used, otherwise what is wrong.
std::string Check(const SerialSettings& settings);

// "HOST:PORT" or "[HOST]:PORT" (host without the brackets); false when the
// text is not one.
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
// How long a socket link, when it goes, waits for its peer to close in turn
// (it reads meanwhile, so no answer left unread resets the connection).
constexpr std::chrono::milliseconds kSocketCloseWait{500};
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

// Calls onInterrupt on a thread of its own at each Ctrl-C or request to
// terminate. Call before any other thread starts.
void WatchInterrupts(std::function<void()> onInterrupt);
// Inside onInterrupt: true for a request to terminate (SIGTERM, SIGHUP, the
// console window closing), false for Ctrl-C.
bool InterruptIsTermination();

bool StandardInputIsTerminal();

enum class PromptResult { Line, End };

// The interactive prompt: libedit on POSIX (emacs keys, history kept in the
// user's home folder, Tab completing the first word), the console's own line
// input on Windows. One at a time.
class Prompt {
public:
    virtual ~Prompt() = default;
    // Reads one line; End at Ctrl-D (Ctrl-Z Enter on Windows) or end of input.
    virtual PromptResult Read(const std::string& prompt, std::string& text) = 0;
};
// name: the program's, for its history file and editrc section.
std::unique_ptr<Prompt> OpenPrompt(const std::string& name, std::vector<std::string> completions);

// Writes text to stream whole; while a prompt is being read, above the typed
// line, which is then drawn again, so output from other threads never lands
// inside it.
void PrintAbovePrompt(std::FILE* stream, const std::string& text);

// The terminal as it was before any prompt, for leaving from another thread.
void RestoreTerminal();

}  // namespace bytelink

#endif
