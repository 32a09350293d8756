// --baud, --parity, --data-bits and --stop-bits, as every program that opens
// a serial line reads them: each one given overrides the module's framing;
// --baud 0 keeps the module's rate.
#ifndef QUORVALE_CLI_SERIAL_OPTIONS_H
#define QUORVALE_CLI_SERIAL_OPTIONS_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "bytelink/ByteLink.h"

namespace cli {

// note: added to the help of --parity, --data-bits and --stop-bits.
inline void AddSerialOptions(CLI::App& app, bytelink::SerialOverrides& overrides,
                             const std::string& note) {
    app.add_option_function<uint32_t>(
        "--baud",
        [&overrides](uint32_t baud) {
            if (baud != 0) overrides.baud = baud;
        },
        "Line speed in bit/s (default: the module's, 9600)");
    app.add_option_function<std::string>(
           "--parity", [&overrides](const std::string& parity) { overrides.parity = parity[0]; },
           "N, E or O" + note)
        ->check(CLI::IsMember({"N", "E", "O", "n", "e", "o"}));
    app.add_option_function<int>(
           "--data-bits", [&overrides](int bits) { overrides.dataBits = bits; }, "5-8" + note)
        ->check(CLI::Range(5, 8));
    app.add_option_function<int>(
           "--stop-bits", [&overrides](int bits) { overrides.stopBits = bits; }, "1 or 2" + note)
        ->check(CLI::IsMember({1, 2}));
}

}  // namespace cli

#endif
