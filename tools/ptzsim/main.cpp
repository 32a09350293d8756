// ptzsim: the camera at the other end of the line. Reads a byte stream from a
// serial device, a TCP connection, standard input or a capture file, finds the
// frames in it, and reports what each camera address does.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "bytelink/ByteLink.h"
#include "camera/Capture.h"
#include "camera/LineReport.h"
#include "cli/ParseOptions.h"
#include "cli/SerialOptions.h"
#include "host/LoadedModule.h"
#include "tools/ptzsim/PictureServer.h"

namespace {

// Command-line mistakes share their status with the cli helpers; 130 is the shell's customary
// value for a program ended by Ctrl-C.
enum ExitCode { kOk = 0, kFailed = 1, kUsage = cli::kUsageStatus, kInterrupted = 130 };

// Guards the report, the capture file, gFinished and the order of lines on standard output. The
// reading loop, the interrupt handler and the picture threads all take it.
std::mutex gOutputMutex;
camera::LineReport* gReport = nullptr;
// Set during static initialization, so times count from the start of the process. A steady clock
// keeps them from jumping when the system time is changed.
const auto gStart = std::chrono::steady_clock::now();
// Once true, the summary is out: Deliver and EndOfInput do nothing more, and the picture threads
// no longer touch the report.
bool gFinished = false;
// Replay reports the capture's own times, so the camera model gives the
// positions it gave in the field.
std::atomic<double> gReplayTime{-1.0};

double Now() {
    const double replay = gReplayTime.load();
    if (replay >= 0) return replay;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - gStart).count();
}

// Callers hold gOutputMutex, so the lines of one event stay together. The flush shows them at once
// to a reader on a pipe, and leaves nothing buffered when OnInterrupt ends the process.
void Print(const std::vector<std::string>& lines) {
    for (const std::string& text : lines) std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

// End of input or a signal, whichever comes first, prints the summary once.
void Finish() {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    // A signal can arrive before Run has set gReport; there is then nothing to sum up.
    if (gFinished || gReport == nullptr) return;
    gFinished = true;
    Print(gReport->Finish(Now()));
}

void OnInterrupt() {
    Finish();
    // Ends the process without running destructors or exit handlers, since the main thread may
    // still be in a blocking read or using objects that these would tear down.
    std::_Exit(kInterrupted);
}

// Where the bytes go once read: the capture file, if any, then the report.
class Sink {
public:
    Sink(camera::LineReport& report, std::FILE* record) : report_(report), record_(record) {}

    // Takes one chunk as it was read, which may hold part of a frame or several. A chunk that
    // comes after the summary is dropped from the capture as well as from the report.
    void Deliver(const uint8_t* data, size_t size, double t) {
        std::lock_guard<std::mutex> lock(gOutputMutex);
        if (gFinished) return;
        // Adjusted before both uses, so the capture line and the report carry the same time for
        // the same bytes.
        t = camera::CaptureSeconds(t);
        if (record_ != nullptr) {
            const std::string line = camera::FormatCaptureLine(t, data, size);
            std::fwrite(line.data(), 1, line.size(), record_);
            // Flushed for each chunk, so the capture is complete up to the last chunk even when
            // the run ends through _Exit.
            std::fflush(record_);
        }
        Print(report_.Feed(data, size, t));
    }

    // Reports what the end of one input leaves but does not close the report: with
    // --keep-listening it runs once per connection, and the summary waits for Finish.
    void EndOfInput(double t) {
        std::lock_guard<std::mutex> lock(gOutputMutex);
        if (!gFinished) Print(report_.EndOfInput(t));
    }

    // Input that could not be read as bytes: reported, and the run then
    // ends with exit code 1.
    void Refuse(const std::string& message) {
        std::fprintf(stderr, "ptzsim: %s\n", message.c_str());
        // Never reset: one refused line anywhere makes Run return kFailed, though reading goes on.
        refused_ = true;
    }
    bool refused() const { return refused_; }

private:
    camera::LineReport& report_;
    std::FILE* record_;
    bool refused_ = false;
};

// Text such as ptzctl --hex prints, turned back into bytes line by line.
class HexText {
public:
    explicit HexText(Sink& sink) : sink_(sink) {}
    // A line may be spread over several reads, so its text is kept in text_ between calls. With
    // "A0 " in one read and "01\n" in the next, Line sees "A0 01" once.
    void Feed(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                Line();
            } else {
                text_ += static_cast<char>(data[i]);
                // Raw bytes fed by mistake carry no line ends.
                if (text_.size() >= kLongestLine) Line();
            }
        }
    }
    // For a last line that has no newline. Without this call its bytes would never reach the sink.
    void End() {
        if (!text_.empty()) Line();
    }

private:
    // Bounds text_ when no newline comes. A longer line is parsed in pieces of this size, and each
    // piece counts as a line in the messages.
    static constexpr size_t kLongestLine = 4096;

    void Line() {
        ++number_;
        std::vector<uint8_t> bytes;
        std::string bad;
        int badCount = 0;
        if (!camera::ParseHexLine(text_, bytes, bad, badCount)) {
            sink_.Refuse(
                "hex input line " + std::to_string(number_) + ": '" + bad + "' is not hex bytes" +
                (badCount > 1 ? " (nor " + camera::Counted(badCount - 1, "more word") + ")" : "") +
                "; dropped");
        }
        // Tested apart from the parse result: a blank line delivers nothing, and after a refusal
        // any bytes the parser did return still go on.
        if (!bytes.empty()) sink_.Deliver(bytes.data(), bytes.size(), Now());
        text_.clear();
    }

    Sink& sink_;
    std::string text_;
    int number_ = 0;
};

// Up to the end of input; the caller reports what the end leaves (EndOfInput).
bool ReadAll(bytelink::ByteLink& link, Sink& sink, bool hexInput) {
    uint8_t buffer[4096];
    HexText text(sink);
    for (;;) {
        const long got = link.Read(buffer, sizeof buffer);
        if (got < 0) {
            std::fprintf(stderr, "ptzsim: read failed: %s\n", link.Error().c_str());
            return false;
        }
        if (got == 0) {
            // Only at a clean end; after a failed read an unfinished hex line is dropped.
            if (hexInput) text.End();
            return true;
        }
        if (hexInput) {
            text.Feed(buffer, static_cast<size_t>(got));
        } else {
            sink.Deliver(buffer, static_cast<size_t>(got), Now());
        }
    }
}

// Plays a capture back with its own timing.
bool Replay(std::istream& in, const std::string& name, Sink& sink) {
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    double last = 0;
    for (int number = 1; std::getline(in, text); ++number) {
        double seconds = 0;
        std::vector<uint8_t> bytes;
        switch (camera::ParseCaptureLine(text, seconds, bytes)) {
        case camera::CaptureLine::Blank:
            continue;
        case camera::CaptureLine::Bad:
            sink.Refuse(name + ":" + std::to_string(number) + ": '" + camera::Printable(text, 40) +
                        "' is not SECONDS HEX...; skipped");
            continue;
        case camera::CaptureLine::Bytes:
            break;
        }
        // Time never runs backwards for the camera model.
        last = std::max(last, seconds);
        // Waits until a point counted from the start, not for the gap since the last line, so time
        // spent on parsing and printing does not add up over a long capture.
        std::this_thread::sleep_until(start + std::chrono::duration<double>(last));
        // Set before Deliver, so Now() agrees with the time of the bytes being reported. It stays
        // at this value until the next line, and Finish uses it for the summary.
        gReplayTime.store(last);
        sink.Deliver(bytes.data(), bytes.size(), last);
    }
    sink.EndOfInput(last);
    return true;
}

// One connection at a time: while it is open, another is told so and
// closed, its bytes never read, so two hosts never mix on one decoder.
class Connections {
public:
    explicit Connections(std::shared_ptr<bytelink::TcpListener> listener)
        : listener_(std::move(listener)) {
        std::thread([listener = listener_, this] { AcceptLoop(*listener); }).detach();
    }

    // The next connection; null when accepting failed.
    std::unique_ptr<bytelink::ByteLink> Next(std::string& error) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return waiting_ != nullptr || !error_.empty(); });
        // The connection is looked at before the error, so a host accepted just before accepting
        // failed is still served.
        if (!waiting_) {
            error = error_;
            return nullptr;
        }
        // Set under the same lock that empties waiting_, so there is no moment at which AcceptLoop
        // could see the line as free.
        busy_ = true;
        return std::move(waiting_);
    }

    // Call once the link from Next is closed; until then every new host is refused.
    void Done() {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
    }

private:
    void AcceptLoop(bytelink::TcpListener& listener) {
        for (;;) {
            std::string error;
            // Accept blocks, so it is called without the lock; otherwise Next and Done could not
            // run while no host is calling.
            std::unique_ptr<bytelink::ByteLink> link = listener.Accept(error);
            std::lock_guard<std::mutex> lock(mutex_);
            if (!link) {
                error_ = error.empty() ? "accept failed" : error;
                ready_.notify_all();
                return;
            }
            if (busy_ || waiting_) {
                static const char kBusy[] = "ptzsim: busy, another host is connected\r\n";
                // The minus one leaves out the string's closing zero byte. The refused link closes
                // when it goes out of scope at the continue.
                link->Write(reinterpret_cast<const uint8_t*>(kBusy), sizeof kBusy - 1);
                std::fputs("ptzsim: refused a second connection while one is open\n", stderr);
                std::fflush(stderr);
                continue;
            }
            waiting_ = std::move(link);
            ready_.notify_all();
        }
    }

    std::shared_ptr<bytelink::TcpListener> listener_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::unique_ptr<bytelink::ByteLink> waiting_;
    bool busy_ = false;
    std::string error_;
};

// Serial framing as the module sets it by default.
bool ModuleDefaults(const std::string& modulePath, bool given, bytelink::SerialSettings& settings) {
    host::LoadedModule module(modulePath);
    ComParam record{};
    if (module.ok() && module.GetDefaultComParam(&record) != nullptr) {
        settings = bytelink::FromComParam(record);
        return true;
    }
    if (given) {
        std::fprintf(stderr, "ptzsim: %s\n", module.error().c_str());
        return false;
    }
    std::fprintf(stderr, "ptzsim: %s; using 9600 8N1\n", module.error().c_str());
    return true;
}

int UsageError(const std::string& message) { return cli::UsageError("ptzsim", message); }

// What ParseArguments fills in. An empty serial, listen or replayPath means that this input was
// not chosen, and ReadInput picks the input by that test.
struct Options {
    std::string serial, listen, modulePath = host::ExecutableDir() + host::ModuleFileName();
    std::string recordPath, replayPath, picture;
    // Needed because modulePath has a default: its text alone does not tell whether the user asked
    // for that module.
    bool moduleGiven = false;
    bytelink::SerialOverrides framing;
    bool keepListening = false, hexInput = false, clock = false;
    std::string host;  // --listen's, split
    uint16_t port = 0;
    std::string pictureHost;  // --picture's, split
    uint16_t picturePort = 0;
    camera::ReportOptions report;
};

// The options read and checked; the status to end with when they are not.
std::optional<int> ParseArguments(int argc, char** argv, Options& options) {
    std::string address;
    CLI::App app{
        "ptzsim: a simulated PTZ camera on the far end of a line. It finds the frames in what\n"
        "it reads, reports bad frames and skipped bytes, and keeps the state of every camera\n"
        "address. Without --serial, --listen or --replay it reads standard input.",
        "ptzsim"};
    app.set_version_flag("--version", std::string("ptzsim ") + PTZ_VERSION);
    auto* serialOption = app.add_option("--serial", options.serial,
                                        "Read a serial line (/dev/ttyUSB0, COM3), opened raw");
    auto* listenOption =
        app.add_option("--listen", options.listen,
                       "Accept TCP connections on HOST:PORT (port 0: any free one), one at a time");
    auto* replayOption =
        app.add_option("--replay", options.replayPath,
                       "Play back a capture (--record, ptzctl --hex --timestamps; '-':\n"
                       "standard input) with its own timing");
    // These three each name an input, so any two of them together are refused.
    serialOption->excludes(listenOption)->excludes(replayOption);
    listenOption->excludes(replayOption);
    app.add_flag("--keep-listening", options.keepListening,
                 "With --listen: accept the next connection after one ends, until interrupted")
        ->needs(listenOption);
    app.add_option("--record", options.recordPath,
                   "Also write every byte read, with its arrival time, to this capture file");
    app.add_option("--picture", options.picture,
                   "Also serve each camera's drawn picture on HOST:PORT (port 0: any free one),\n"
                   "at /cameras/{address}.jpg and .mjpeg");
    app.add_flag("--json", options.report.json, "One JSON object per line instead of text");
    app.add_flag("--hex-input", options.hexInput,
                 "Input is hex text (as ptzctl --hex prints it: 'A0 01', 'A001', '0xA0,0x01'),\n"
                 "not raw bytes")
        ->excludes(replayOption);
    app.add_option("--address", address, "Show only the camera at this address, 0-255");
    app.add_flag("--clock", options.clock,
                 "Show wall-clock times instead of seconds since the start");
    auto* moduleOption = app.add_option("--module", options.modulePath,
                                        "Module whose default serial parameters to use")
                             ->capture_default_str();
    cli::AddSerialOptions(app, options.framing, "");
    app.footer(
        "\nEach event is a line with a timestamp in seconds: a frame and what the camera did,\n"
        "a bad frame and why, or bytes skipped between frames. --json lines carry t, event,\n"
        "address, command, code, words, hex, checksum_ok and the camera's state. At the end\n"
        "of input, or on Ctrl-C or SIGTERM, a summary counts frames, bad frames and bytes\n"
        "skipped, in all and per camera address.\n\n"
        "Examples:\n"
        "  ptzsim --serial /dev/ttyUSB1 --record site.cap\n"
        "  ptzsim --replay site.cap --address 3\n"
        "  ptzsim --listen 127.0.0.1:4001 --json\n"
        "  ptzctl --hex left stop | ptzsim --hex-input\n"
        "Exit status: 0 done, 1 the line failed or some input was refused, 2 an option was\n"
        "not understood, 130 interrupted.");
    // A value here means the run is over before it began, and is the exit status to use.
    if (const auto status = cli::ParseOptions(app, argc, argv, "ptzsim")) return *status;
    options.moduleGiven = moduleOption->count() > 0;
    if (!address.empty()) {
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(address.data(), address.data() + address.size(), value);
        // The whole text has to be the number: "3x" stops early and "256" is too large, so both
        // are refused rather than shortened to something valid.
        if (error != std::errc() || end != address.data() + address.size() || value > 255)
            return UsageError("--address: '" + address + "' is not a camera address, 0 to 255");
        options.report.onlyAddress = static_cast<uint8_t>(value);
    }
    // Empty strings have to be caught here: ReadInput takes an empty value for an option not
    // given, and --serial "" would quietly read standard input.
    if (serialOption->count() > 0 && options.serial.empty())
        return UsageError("--serial: needs a device, such as /dev/ttyUSB1 or COM3");
    if (listenOption->count() > 0 && options.listen.empty())
        return UsageError("--listen: needs HOST:PORT");
    if (replayOption->count() > 0 && options.replayPath.empty())
        return UsageError("--replay: needs a capture file, or '-'");
    if (!options.listen.empty() &&
        !bytelink::ParseHostPort(options.listen, options.host, options.port))
        return UsageError("--listen wants HOST:PORT, not " + options.listen);
    if (!options.picture.empty() &&
        !bytelink::ParseHostPort(options.picture, options.pictureHost, options.picturePort))
        return UsageError("--picture wants HOST:PORT, not " + options.picture);
    return std::nullopt;
}

// One connection after another on --listen's port, each read to its end.
bool ReadConnections(const Options& options, Sink& sink) {
    std::string error;
    std::shared_ptr<bytelink::TcpListener> listener =
        bytelink::ListenTcp(options.host, options.port, error);
    if (!listener) {
        std::fprintf(stderr, "ptzsim: %s\n", error.c_str());
        return false;
    }
    // Reports the listener's own port, which differs from options.port when that is 0. Flushed so
    // that a script waiting for this line can connect.
    std::fprintf(stderr, "ptzsim: listening on %s:%u\n", options.host.c_str(), listener->Port());
    std::fflush(stderr);
    Connections connections(listener);
    bool ok = true;
    do {
        auto link = connections.Next(error);
        if (!link) {
            std::fprintf(stderr, "ptzsim: %s\n", error.c_str());
            return false;
        }
        std::fprintf(stderr, "ptzsim: connected\n");
        std::fflush(stderr);
        // ReadAll stands first so that it runs even after an earlier connection failed; the other
        // way round, && would skip it.
        ok = ReadAll(*link, sink, options.hexInput) && ok;
        // Closed before Done() frees the place, so two hosts are never connected as the current
        // one.
        link.reset();
        // Free for the next host before its half frame is told.
        connections.Done();
        // Still ahead of any bytes from the next host, because those are read by this same thread
        // after the next call to Next.
        sink.EndOfInput(Now());
        std::fprintf(stderr, "ptzsim: connection closed\n");
        std::fflush(stderr);
    } while (options.keepListening);
    return ok;
}

// Whichever input the options name, read to its end: false when it failed.
bool ReadInput(const Options& options, const bytelink::SerialSettings& settings,
               std::ifstream& replayFile, Sink& sink) {
    if (!options.serial.empty()) {
        // What the user gave replaces the module's values first; the check then judges the
        // combination that will really be used.
        const bytelink::SerialSettings framed = bytelink::Override(settings, options.framing);
        std::string error = bytelink::Check(framed);
        // The port is opened only when the check found nothing. Either way error holds the reason
        // when link is null.
        auto link = error.empty() ? bytelink::OpenSerial(options.serial, framed, error) : nullptr;
        if (!link) {
            std::fprintf(stderr, "ptzsim: %s\n", error.c_str());
            return false;
        }
        std::fprintf(stderr, "ptzsim: reading %s at %s\n", options.serial.c_str(),
                     bytelink::Describe(framed).c_str());
        const bool ok = ReadAll(*link, sink, options.hexInput);
        // Also after a failed read, so that what arrived before the failure is still reported.
        sink.EndOfInput(Now());
        return ok;
    }
    if (!options.listen.empty()) return ReadConnections(options, sink);
    if (!options.replayPath.empty()) {
        return options.replayPath == "-" ? Replay(std::cin, "stdin", sink)
                                         : Replay(replayFile, options.replayPath, sink);
    }
    auto link = bytelink::OpenStandardInput();
    const bool ok = ReadAll(*link, sink, options.hexInput);
    sink.EndOfInput(Now());
    return ok;
}

int Run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    Options options;
    if (const auto status = ParseArguments(argc, argv, options)) return *status;

    bytelink::SerialSettings settings;
    // Framing matters only to a serial line, so the other inputs do not need the module. A module
    // named explicitly is loaded all the same, and a bad one ends the run even with --replay.
    if ((options.moduleGiven || !options.serial.empty()) &&
        !ModuleDefaults(options.modulePath, options.moduleGiven, settings))
        return kFailed;

    std::ifstream replayFile;
    if (!options.replayPath.empty() && options.replayPath != "-") {
        replayFile.open(options.replayPath, std::ios::binary);
        if (!replayFile) {
            std::fprintf(stderr, "ptzsim: cannot read capture %s: %s\n", options.replayPath.c_str(),
                         std::strerror(errno));
            return kFailed;
        }
    }
    std::FILE* record = nullptr;
    if (!options.recordPath.empty()) {
        // Opening for writing empties an existing file, so it comes after the checks on the module
        // and the replay file: a mistake there leaves an old capture intact.
        record = std::fopen(options.recordPath.c_str(), "wb");
        if (record == nullptr) {
            std::fprintf(stderr, "ptzsim: cannot write capture %s: %s\n",
                         options.recordPath.c_str(), std::strerror(errno));
            return kFailed;
        }
        std::fputs("# ptzsim capture: seconds since the start, then the bytes read\n", record);
    }

    bytelink::WatchInterrupts(OnInterrupt);
    if (options.clock) options.report.clockStart = std::chrono::system_clock::now();
    camera::LineReport report(options.report);
    {
        // The interrupt watch is already running, so the pointer is set under the mutex that
        // Finish takes.
        std::lock_guard<std::mutex> lock(gOutputMutex);
        gReport = &report;
    }
    if (!options.picture.empty()) {
        std::string error;
        // The picture threads outlive the report: once it is summed up they
        // draw a camera at rest.
        const auto cameraAt = [&report](uint8_t address) {
            // The same lock as Deliver, so a picture never shows a camera in the middle of an
            // update.
            std::lock_guard<std::mutex> lock(gOutputMutex);
            return gFinished ? camera::ModelState{} : report.CameraAt(address, Now());
        };
        if (!ptzsim::ServePictures(options.pictureHost, options.picturePort, cameraAt, error)) {
            std::fprintf(stderr, "ptzsim: %s\n", error.c_str());
            return kFailed;
        }
    }
    Sink sink(report, record);
    const bool ok = ReadInput(options, settings, replayFile, sink);
    // Has to run before report goes out of scope: it sets gFinished, which keeps the detached
    // picture threads off the report from then on. If a signal came first, this call prints
    // nothing.
    Finish();
    // Closed after Finish, since from then on Deliver returns before it reaches the file.
    if (record != nullptr) std::fclose(record);
    // Success needs both an input that was read to its end and no refused line.
    return ok && !sink.refused() ? kOk : kFailed;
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
