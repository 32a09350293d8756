// A serial device server in RFC 2217 mode: telnet with the COM-PORT-OPTION.
// The link sets the far port's baud rate, data size, parity and stop size,
// doubles every 0xFF it sends (a lone 0xFF is a telnet command and would be
// lost) and answers or strips the server's own telnet sequences.
#ifndef QUORVALE_BYTELINK_RFC2217_H
#define QUORVALE_BYTELINK_RFC2217_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytelink/ByteLink.h"

namespace bytelink {

// The telnet side of the link, without I/O, so it can be tested from tables.
class TelnetCodec {
public:
    // What the client says first: WILL COM-PORT-OPTION, binary both ways,
    // and the four port settings.
    static std::vector<uint8_t> Hello(const SerialSettings& settings);
    // Data as it goes on the connection: every 0xFF doubled.
    static std::vector<uint8_t> Escape(const uint8_t* data, size_t size);
    // Bytes from the server: the data in them is appended to data, the
    // answers the server is owed to replies. Sequences split across calls
    // are completed by the next.
    void Receive(const uint8_t* bytes, size_t size, std::vector<uint8_t>& data,
                 std::vector<uint8_t>& replies);
    // COM-PORT-OPTION answers seen (the server's echo of a setting).
    int acknowledgements() const { return acknowledgements_; }

private:
    enum class State { Data, Command, Option, Sub, SubCommand };
    void Negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies);

    State state_ = State::Data;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sub_;
    int acknowledgements_ = 0;
    // Options already answered, so a server repeating itself gets no loop.
    bool answered_[2][256] = {};
};

// "rfc2217://HOST:PORT": true with host and port set.
bool ParseRfc2217Url(const std::string& text, std::string& host, uint16_t& port);

// Wraps a connected TCP link. Sends the settings at once; null when that fails.
std::unique_ptr<ByteLink> OpenRfc2217(std::unique_ptr<ByteLink> connection,
                                      const SerialSettings& settings, std::string& error);

}  // namespace bytelink

#endif
