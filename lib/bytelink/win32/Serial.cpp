/*
 * Opens a COM port with the given line settings and wraps its handle in a blocking byte link.
 * OpenSerial sets the line parameters and then the time-outs, on which SerialLink's Read relies to
 * return early with few bytes. Errors are turned into text by SystemMessage.
 */
#include <windows.h>

#include "bytelink/ByteLink.h"

namespace bytelink {
namespace {

// Windows ends its messages with a line break, which is cut off so the text fits inside a longer
// one. A code without a message, say 9999, would give "error 9999".
std::string SystemMessage(DWORD code) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

// Owns the handle and closes it when destroyed.
class SerialLink : public ByteLink {
public:
    explicit SerialLink(HANDLE port) : port_(port) {}
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;
    ~SerialLink() override { CloseHandle(port_); }

    bool Write(const uint8_t* data, size_t size) override {
        // WriteFile may take only part of the data, so the rest is offered again until nothing is
        // left.
        while (size > 0) {
            DWORD written = 0;
            if (!WriteFile(port_, data, static_cast<DWORD>(size), &written, nullptr)) {
                error_ = SystemMessage(GetLastError());
                return false;
            }
            data += written;
            size -= written;
        }
        return true;
    }

    // Returns at least one byte or -1, never 0.
    long Read(uint8_t* data, size_t size) override {
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(port_, data, static_cast<DWORD>(size), &got, nullptr)) {
                error_ = SystemMessage(GetLastError());
                return -1;
            }
            // Zero is the read time-out, not the end: a serial line has none.
            if (got > 0) return static_cast<long>(got);
        }
    }

    std::string Error() const override { return error_; }

private:
    HANDLE port_;
    std::string error_;
};

}  // namespace

// "COM12" is opened as \\.\COM12, while a name that already starts with two backslashes is used as
// it is. The share mode of 0 keeps other programs from opening the port meanwhile.
std::unique_ptr<ByteLink> OpenSerial(const std::string& device, const SerialSettings& settings,
                                     std::string& error) {
    // COM10 and above open only by their device path.
    const std::string path = device.rfind("\\\\", 0) == 0 ? device : "\\\\.\\" + device;
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        error = device + ": " + SystemMessage(GetLastError());
        return nullptr;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Starts from the port's present state, so fields not set below keep their values.
    GetCommState(port, &dcb);
    dcb.BaudRate = settings.baud;
    dcb.ByteSize = static_cast<BYTE>(settings.dataBits);
    dcb.Parity = settings.parity == 'E'   ? EVENPARITY
                 : settings.parity == 'O' ? ODDPARITY
                                          : NOPARITY;
    dcb.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity != 'N';
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    // DTR and RTS are raised and stay on while the port is open; neither is used for flow control.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!SetCommState(port, &dcb)) {
        error = device + ": cannot set line parameters (" + SystemMessage(GetLastError()) + ")";
        CloseHandle(port);
        return nullptr;
    }
    // A read returns as soon as one byte is there.
    COMMTIMEOUTS timeouts{};
    // With the interval and the multiplier both at MAXDWORD, ReadFile returns at once with bytes
    // already received, or else waits for the first. The constant limits that wait and must be
    // below MAXDWORD: 4294967294 ms is about 49.7 days, after which Read simply asks again.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = MAXDWORD - 1;
    SetCommTimeouts(port, &timeouts);
    return std::make_unique<SerialLink>(port);
}

}  // namespace bytelink
