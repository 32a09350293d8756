// ptzsim: the camera at the other end of the line. Reads a byte stream from a
// serial device, a TCP connection or standard input, finds the frames in it,
// and reports what each camera address does.
#include <CLI/CLI.hpp>

#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <mutex>

#include "Line.h"
#include "LineReport.h"
#include "LoadedModule.h"

namespace {

std::mutex gOutputMutex;
camera::LineReport* gReport = nullptr;
const auto gStart = std::chrono::steady_clock::now();
bool gFinished = false;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - gStart).count();
}

void Print(const std::vector<std::string>& lines) {
    for (const std::string& text : lines) std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

// End of input or a signal, whichever comes first, prints the summary once.
void Finish() {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    if (gFinished || gReport == nullptr) return;
    gFinished = true;
    Print(gReport->Finish(Now()));
}

void OnInterrupt() {
    Finish();
    std::_Exit(0);
}

// Serial framing as the module sets it by default; 9600 8N1 without one.
line::SerialSettings ModuleDefaults(const std::string& modulePath) {
    host::LoadedModule module(modulePath);
    ComParam record{};
    if (module.ok() && module.GetDefaultComParam(&record) != nullptr) {
        return line::FromComParam(record);
    }
    std::fprintf(stderr, "ptzsim: %s; using 9600 8N1\n", module.error().c_str());
    return {};
}

// Text such as ptzctl --hex prints, turned back into bytes: whitespace
// separates byte values; a word that is not one is reported and dropped.
class HexText {
public:
    std::vector<uint8_t> Feed(const uint8_t* data, size_t size) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < size; ++i) {
            if (std::isspace(data[i])) {
                Flush(bytes);
            } else {
                word_ += static_cast<char>(data[i]);
            }
        }
        return bytes;
    }
    void Flush(std::vector<uint8_t>& bytes) {
        if (word_.empty()) return;
        if (word_.size() <= 2 &&
            word_.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(word_, nullptr, 16)));
        } else {
            std::fprintf(stderr, "ptzsim: '%s' is not a hex byte; dropped\n", word_.c_str());
        }
        word_.clear();
    }

private:
    std::string word_;
};

bool ReadAll(line::ByteLink& link, camera::LineReport& report, bool hexInput) {
    uint8_t buffer[4096];
    HexText text;
    for (;;) {
        const long got = link.Read(buffer, sizeof buffer);
        if (got < 0) {
            std::fprintf(stderr, "ptzsim: read failed: %s\n", link.Error().c_str());
            return false;
        }
        std::vector<uint8_t> bytes(buffer, buffer + got);
        if (hexInput) {
            bytes = text.Feed(buffer, static_cast<size_t>(got));
            if (got == 0) text.Flush(bytes);
        }
        if (!bytes.empty()) {
            std::lock_guard<std::mutex> lock(gOutputMutex);
            Print(report.Feed(bytes.data(), bytes.size(), Now()));
        }
        if (got == 0) return true;
    }
}

int Run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::string serial, listen, modulePath = host::ExecutableDir() + host::ModuleFileName();
    std::string parity;
    uint32_t baud = 0;
    int dataBits = 0, stopBits = 0;
    bool json = false, keepListening = false, hexInput = false;

    CLI::App app{
        "ptzsim: a simulated PTZ camera on the far end of a line. It finds the frames in what\n"
        "it reads, reports bad frames and skipped bytes, and keeps the state of every camera\n"
        "address. Without --serial or --listen it reads standard input.",
        "ptzsim"};
    auto* serialOption =
        app.add_option("--serial", serial, "Read a serial line (/dev/ttyUSB0, COM3), opened raw");
    auto* listenOption = app.add_option(
        "--listen", listen, "Accept one TCP connection on HOST:PORT (port 0: any free one)");
    serialOption->excludes(listenOption);
    app.add_flag("--keep-listening", keepListening,
                 "With --listen: accept the next connection after one ends, until interrupted");
    app.add_flag("--json", json, "One JSON object per line instead of text");
    app.add_flag("--hex-input", hexInput,
                 "Input is hex text (as ptzctl --hex prints it), not raw bytes");
    app.add_option("--module", modulePath, "Module whose default serial parameters to use")
        ->capture_default_str();
    app.add_option("--baud", baud, "Line speed in bit/s (default: the module's, 9600)");
    app.add_option("--parity", parity, "N, E or O")
        ->check(CLI::IsMember({"N", "E", "O", "n", "e", "o"}));
    app.add_option("--data-bits", dataBits, "5-8")->check(CLI::Range(5, 8));
    app.add_option("--stop-bits", stopBits, "1 or 2")->check(CLI::IsMember({1, 2}));
    app.footer(
        "\nEach event is a line with a timestamp in seconds: a frame and what the camera did,\n"
        "a bad frame and why, or bytes skipped between frames. --json lines carry t, event,\n"
        "address, command, code, words, hex, checksum_ok and the camera's state. At the end\n"
        "of input, or on Ctrl-C or SIGTERM, a summary counts frames, bad frames and bytes\n"
        "skipped.\n\n"
        "Examples:\n"
        "  ptzsim --serial /dev/ttyUSB1\n"
        "  ptzsim --listen 127.0.0.1:4001 --json\n"
        "  ptzctl --hex left stop | ptzsim --hex-input");
    CLI11_PARSE(app, argc, argv);

    line::WatchInterrupts(OnInterrupt);
    camera::LineReport report(json);
    {
        std::lock_guard<std::mutex> lock(gOutputMutex);
        gReport = &report;
    }
    std::string error;
    bool ok = true;
    if (!serial.empty()) {
        line::SerialSettings settings = ModuleDefaults(modulePath);
        if (baud != 0) settings.baud = baud;
        if (!parity.empty()) settings.parity = static_cast<char>(std::toupper(parity[0]));
        if (dataBits != 0) settings.dataBits = dataBits;
        if (stopBits != 0) settings.stopBits = stopBits;
        error = line::Check(settings);
        auto link = error.empty() ? line::OpenSerial(serial, settings, error) : nullptr;
        if (!link) {
            std::fprintf(stderr, "ptzsim: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "ptzsim: reading %s at %s\n", serial.c_str(),
                     line::Describe(settings).c_str());
        ok = ReadAll(*link, report, hexInput);
    } else if (!listen.empty()) {
        std::string host;
        uint16_t port = 0;
        if (!line::ParseHostPort(listen, host, port)) {
            std::fprintf(stderr, "ptzsim: --listen wants HOST:PORT, not %s\n", listen.c_str());
            return 2;
        }
        auto listener = line::ListenTcp(host, port, error);
        if (!listener) {
            std::fprintf(stderr, "ptzsim: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "ptzsim: listening on %s:%u\n", host.c_str(), listener->Port());
        std::fflush(stderr);
        do {
            auto link = listener->Accept(error);
            if (!link) {
                std::fprintf(stderr, "ptzsim: %s\n", error.c_str());
                ok = false;
                break;
            }
            std::fprintf(stderr, "ptzsim: connected\n");
            ok = ReadAll(*link, report, hexInput) && ok;
            std::fprintf(stderr, "ptzsim: connection closed\n");
        } while (keepListening);
    } else {
        auto link = line::OpenStandardInput();
        ok = ReadAll(*link, report, hexInput);
    }
    Finish();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Out of memory is the only way here; say so rather than abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ptzsim: %s\n", error.what());
        return 1;
    }
}
