/*
 * Converts and checks serial line settings, and splits a host and port text. FromComParam turns
 * the driver's record into the base settings, Override lays a user's choices over them, and Check
 * then tells whether the outcome can be used; the first two reject nothing themselves. The
 * functions share no state, so they can be called from different threads on separate objects.
 */
#include "bytelink/ByteLink.h"

#include <cctype>
#include <charconv>

namespace bytelink {

SerialSettings FromComParam(const ComParam& record) {
    SerialSettings settings;
    settings.baud = record.baudRate;
    settings.parity = record.parity;
    settings.dataBits = record.dataBits;
    settings.stopBits = record.stopBits;
    return settings;
}

SerialSettings Override(SerialSettings settings, const SerialOverrides& overrides) {
    if (overrides.baud) settings.baud = *overrides.baud;
    if (overrides.parity) {
        // Raised to a capital because Check and WireTime compare capitals only: an 'n' left as it
        // is would fail the one and count as a parity bit in the other. The cast keeps a negative
        // char away from toupper, where it is undefined.
        settings.parity =
            static_cast<char>(std::toupper(static_cast<unsigned char>(*overrides.parity)));
    }
    if (overrides.dataBits) settings.dataBits = *overrides.dataBits;
    if (overrides.stopBits) settings.stopBits = *overrides.stopBits;
    return settings;
}

std::string Describe(const SerialSettings& settings) {
    const char* parity = settings.parity == 'E'   ? "even parity"
                         : settings.parity == 'O' ? "odd parity"
                                                  : "no parity";
    return std::to_string(settings.baud) + " bit/s, " + parity + ", " +
           std::to_string(settings.dataBits) + " data bits, " + std::to_string(settings.stopBits) +
           (settings.stopBits == 1 ? " stop bit" : " stop bits");
}

std::chrono::microseconds WireTime(const SerialSettings& settings, size_t bytes) {
    // One start bit, then data, parity if there is one, and stop bits. 8N1 gives 10, so 11 bytes
    // at 9600 baud are 110 bits: 11458.33 microseconds, returned as 11459.
    const uint64_t bitsPerChar = 1u + static_cast<unsigned>(settings.dataBits) +
                                 (settings.parity == 'N' ? 0u : 1u) +
                                 static_cast<unsigned>(settings.stopBits);
    const uint64_t baud = settings.baud == 0 ? 1 : settings.baud;
    // Rounded up: a frame is never spaced closer than its wire time.
    return std::chrono::microseconds((bytes * bitsPerChar * 1000000u + baud - 1) / baud);
}

std::string Check(const SerialSettings& settings) {
    if (settings.baud < 50 || settings.baud > 4000000) return "baud rate out of range";
    if (settings.parity != 'N' && settings.parity != 'E' && settings.parity != 'O')
        return "parity must be N, E or O";
    if (settings.dataBits < 5 || settings.dataBits > 8) return "data bits must be 5 to 8";
    if (settings.stopBits != 1 && settings.stopBits != 2) return "stop bits must be 1 or 2";
    return {};
}

bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    unsigned value = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    // An unsigned from_chars takes no sign or leading space, and end must reach the end of the
    // text, so "4001x" fails just as 70000 does. host and port are written only after this test; a
    // false result leaves both untouched.
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || value > 65535) return false;
    host = text.substr(0, colon);
    // "[::1]:4001": the brackets only set an IPv6 host apart from the port.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace bytelink
