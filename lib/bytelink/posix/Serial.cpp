/*
 * Opens a serial device as a raw byte line and hands it over as a DescriptorLink. The baud rate is
 * looked up before the device is opened, so an unsupported rate never touches the port. After
 * that, each failure closes the descriptor, sets error and returns null.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bytelink/ByteLink.h"
#include "bytelink/posix/DescriptorLink.h"

namespace bytelink {
namespace {

// termios takes speeds as constants, so only the exact rates in this table work. On false, out is
// left as it was.
bool BaudConstant(uint32_t baud, speed_t& out) {
    static const struct {
        uint32_t baud;
        speed_t constant;
    } kRates[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},
                  {150, B150},       {200, B200},       {300, B300},       {600, B600},
                  {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
                  {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                  {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto& rate : kRates) {
        if (rate.baud == baud) {
            out = rate.constant;
            return true;
        }
    }
    return false;
}

}  // namespace

std::unique_ptr<ByteLink> OpenSerial(const std::string& device, const SerialSettings& settings,
                                     std::string& error) {
    speed_t speed{};
    if (!BaudConstant(settings.baud, speed)) {
        error = "baud rate " + std::to_string(settings.baud) + " is not supported here";
        return nullptr;
    }
    // O_NOCTTY keeps the device from becoming the process's controlling terminal.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = device + ": " + std::strerror(errno);
        return nullptr;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        error = device + ": not a serial device (" + std::strerror(errno) + ")";
        close(fd);
        return nullptr;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // Cleared first, because the lines below only add bits to whatever the device had before.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // dataBits must be 5 to 8, as it picks the table entry: 8 - 5 = 3 gives CS8. CLOCAL ignores
    // the modem control lines and CREAD turns the receiver on.
    tio.c_cflag |= kSizes[settings.dataBits - 5] | CLOCAL | CREAD;
    if (settings.parity != 'N') tio.c_cflag |= PARENB;
    // Odd parity needs both bits; PARENB alone means even.
    if (settings.parity == 'O') tio.c_cflag |= PARODD;
    if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A read waits without limit for the first byte, then returns what is there.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // TCSANOW: bytes that already arrived are kept, not flushed.
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = device + ": cannot set line parameters (" + std::strerror(errno) + ")";
        close(fd);
        return nullptr;
    }
    // From here the link owns the descriptor and closes it.
    return std::make_unique<DescriptorLink>(fd, DescriptorLink::Kind::Device);
}

}  // namespace bytelink
