// ptzctl: a reference host for the Quorvale PTZ module. It loads the module
// as a surveillance host would and sends a camera's frames to a built-in
// simulated camera, to standard output as hex, or down a serial or TCP line.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "bytelink/ByteLink.h"
#include "bytelink/Rfc2217.h"
#include "cli/ParseOptions.h"
#include "cli/SerialOptions.h"
#include "host/LoadedModule.h"
#include "tools/ptzctl/CommandLine.h"
#include "tools/ptzctl/FrameOutput.h"
#include "tools/ptzctl/Session.h"

namespace {

// 130 follows the shell convention of 128 plus the signal number, 2 for SIGINT.
enum ExitCode { kOk = 0, kFailed = 1, kUsage = cli::kUsageStatus, kInterrupted = 130 };

// The session the interrupt handler acts on; the mutex keeps it alive
// while the handler uses it.
std::mutex gSessionMutex;
// Null until the first camera is selected and again after the drivers are released; an interrupt
// at such a time has nothing to stop and just ends the process.
ptzctl::Session* gSession = nullptr;

// Blocks while OnInterrupt holds the mutex. If the handler is ending the process, the calling
// thread never gets past this point, so the session is not destroyed under it.
void SetSession(ptzctl::Session* session) {
    std::lock_guard<std::mutex> lock(gSessionMutex);
    gSession = session;
}
// Set while a command runs at the prompt: Ctrl-C then ends that command only.
std::atomic<bool> gPromptCommandRunning{false};

// Takes mutexes and uses stdio, which a raw signal handler may not do, so it has to be called from
// an ordinary thread.
void OnInterrupt() {
    std::lock_guard<std::mutex> lock(gSessionMutex);
    ptzctl::Session* session = gSession;
    // The prompt's own thread sends the stops once the command is cut short.
    if (session != nullptr && gPromptCommandRunning.load() && !bytelink::InterruptIsTermination()) {
        session->Interrupt();
        return;
    }
    // No camera is left moving and no tour running when the process goes.
    if (session != nullptr) {
        // The order matters: ReleaseAll empties the camera list and marks the session released,
        // after which StopMotion returns without sending a stop.
        session->StopMotion();
        session->ReleaseAll();
    }
    bytelink::RestoreTerminal();
    // _Exit runs no destructors and flushes no streams, so buffered output would be lost without
    // this.
    std::fflush(stdout);
    std::fputs("ptzctl: interrupted\n", stderr);
    std::_Exit(kInterrupted);
}

// Address and key stay text until Run parses them, so a bad value gets an error that quotes it. An
// empty serial, tcp or script means the option was not used.
struct Options {
    std::string modulePath;
    std::string key;
    uint16_t port = 0;
    std::string address = "1";
    bool hex = false;
    bool timestamps = false;
    std::string serial;
    std::string tcp;
    bytelink::SerialOverrides framing;
    std::string script;
    bool quiet = false;
    std::vector<std::string> commands;
};

// Where commands come from, with the name errors are reported under.
struct Source {
    std::string name;
    // Not owned, and not read when interactive is set: RunLines then takes its lines from the
    // prompt.
    std::istream* in;
    bool interactive;
};

// The end of a run that did not go as asked: nothing is left moving.
int Abandon(ptzctl::Session& session, int status) {
    // Used when a command is wrong or fails. A lost frame does not come here, since the stops
    // would have to go down the same line.
    session.StopMotion();
    return status;
}

// Runs one line at a time until the input ends, a quit, a lost frame or, outside the prompt, the
// first error. number counts blank lines too, so a reported position matches the source.
int RunLines(ptzctl::Session& session, const Source& source) {
    std::unique_ptr<bytelink::Prompt> prompt;
    if (source.interactive) prompt = bytelink::OpenPrompt("ptzctl", ptzctl::CommandNames());
    std::string text;
    for (int number = 1;; ++number) {
        if (prompt) {
            const std::string label = "ptz " + std::to_string(session.CurrentAddress()) + "> ";
            if (prompt->Read(label, text) == bytelink::PromptResult::End) return kOk;
        } else if (!std::getline(*source.in, text)) {
            return kOk;
        }
        // getline leaves the carriage return of a CRLF file, so "stop\r" has to become "stop"
        // before parsing.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const ptzctl::ParseResult parsed = ptzctl::ParseLine(text);
        std::string error = parsed.error;
        auto outcome = ptzctl::Session::Outcome::Continue;
        // A line can hold no command and no error, such as an empty one; it is passed over with
        // outcome still Continue.
        if (error.empty() && parsed.command) {
            // The old interrupt is cleared before the flag lets the handler call Interrupt(). The
            // other way round, a Ctrl-C arriving between the two steps would be wiped out.
            session.ClearInterrupt();
            gPromptCommandRunning.store(source.interactive);
            outcome = session.Execute(*parsed.command, error);
            gPromptCommandRunning.store(false);
            // Asks the session rather than the outcome: a Ctrl-C during a control command does not
            // change its result, which may be Continue, yet the camera it set moving must still be
            // stopped.
            if (source.interactive && session.Interrupted()) session.StopMotion();
        }
        switch (outcome) {
        case ptzctl::Session::Outcome::Quit:
            return kOk;
        case ptzctl::Session::Outcome::LineFailed:
            std::fprintf(stderr, "ptzctl: %s\n", error.c_str());
            return kFailed;
        case ptzctl::Session::Outcome::Interrupted:
            // Goes on to the next line, not just out of the switch: being cut short is no error to
            // report.
            continue;
        case ptzctl::Session::Outcome::Continue:
        case ptzctl::Session::Outcome::Failed:
            break;
        }
        // From here on error comes either from parsing or from a command that failed. The prompt
        // shows it and carries on; other sources end the run.
        if (error.empty()) continue;
        if (source.interactive) {
            std::fprintf(stderr, "error: %s\n", error.c_str());
            continue;
        }
        std::fprintf(stderr, "%s:%d: %s\n", source.name.c_str(), number, error.c_str());
        // parsed.error tells the two apart: a line that did not parse gives kUsage, a command that
        // parsed but failed gives kFailed.
        return Abandon(session, parsed.error.empty() ? kFailed : kUsage);
    }
}

// Reads a whole script ("-": standard input) and checks every line, so a
// mistake anywhere sends nothing and each one is reported.
bool ReadScript(const std::string& path, std::string& contents) {
    // The text is handed back in contents because standard input can be read only once: the lines
    // checked here are run later from that copy.
    const bool fromStdin = path == "-";
    const std::string name = fromStdin ? "stdin" : path;
    std::FILE* file = fromStdin ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "ptzctl: cannot read script %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may change errno.
    const int reason = errno;
    if (!fromStdin) std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "ptzctl: cannot read script %s: %s\n", path.c_str(),
                     std::strerror(reason));
        return false;
    }
    std::istringstream lines(contents);
    std::string text;
    bool ok = true;
    for (int number = 1; std::getline(lines, text); ++number) {
        // The same trimming and numbering as in RunLines, so a line is judged here just as it will
        // be when run.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const auto parsed = ptzctl::ParseLine(text);
        if (!parsed.error.empty()) {
            std::fprintf(stderr, "%s:%d: %s\n", name.c_str(), number, parsed.error.c_str());
            // The loop goes on after a bad line, so one run reports every mistake.
            ok = false;
        }
    }
    return ok;
}

// Picks hex first, then the simulated camera when no line was named, and otherwise opens a link. A
// null result means the run cannot start.
std::unique_ptr<ptzctl::FrameOutput> MakeOutput(const Options& options, host::LoadedModule& module,
                                                std::string& error) {
    if (options.hex) return std::make_unique<ptzctl::HexOutput>(stdout, options.timestamps);
    if (options.serial.empty() && options.tcp.empty())
        return std::make_unique<ptzctl::SimulatedCamera>(stdout);

    ComParam record{};
    module.GetDefaultComParam(&record);
    // The module's own defaults, with the framing options given on the command line laid over
    // them. The result is checked before a device is opened or a connection made.
    const bytelink::SerialSettings settings =
        bytelink::Override(bytelink::FromComParam(record), options.framing);
    error = bytelink::Check(settings);
    if (!error.empty()) return nullptr;

    std::unique_ptr<bytelink::ByteLink> link;
    if (!options.serial.empty()) {
        link = bytelink::OpenSerial(options.serial, settings, error);
    } else {
        std::string host;
        uint16_t port = 0;
        // The URL form is tried first. For a plain "device:4001" it does not match, and
        // ParseHostPort fills in host and port instead.
        const bool rfc2217 = bytelink::ParseRfc2217Url(options.tcp, host, port);
        if (!rfc2217 && !bytelink::ParseHostPort(options.tcp, host, port)) {
            error = "--tcp wants HOST:PORT or rfc2217://HOST:PORT, not " + options.tcp;
            return nullptr;
        }
        link = bytelink::ConnectTcp(host, port, error);
        // Only an RFC 2217 link is given the serial settings. Over plain TCP they serve just for
        // the description and the pacing below, so they need to match what the device server is
        // set to.
        if (link && rfc2217) link = bytelink::OpenRfc2217(std::move(link), settings, error);
    }
    if (!link) return nullptr;
    std::fprintf(stderr, "ptzctl: %s at %s\n",
                 options.serial.empty() ? options.tcp.c_str() : options.serial.c_str(),
                 bytelink::Describe(settings).c_str());
    // The wire time of one frame becomes the least distance between frame starts. A null log is
    // how --quiet silences the list of frames.
    return std::make_unique<ptzctl::LinkOutput>(std::move(link),
                                                bytelink::WireTime(settings, ptz::kFrameSize),
                                                options.quiet ? nullptr : stdout);
}

int UsageError(const std::string& message) { return cli::UsageError("ptzctl", message); }

// Commands given as arguments: the first failure ends the run.
int RunArguments(ptzctl::Session& session, const std::vector<ptzctl::Command>& commands) {
    // A lost frame returns at once, while a failed command goes through Abandon so that cameras
    // set moving by earlier arguments are stopped.
    std::string error;
    for (const auto& command : commands) {
        switch (session.Execute(command, error)) {
        case ptzctl::Session::Outcome::Quit:
            return kOk;
        case ptzctl::Session::Outcome::LineFailed:
            std::fprintf(stderr, "ptzctl: %s: %s\n", command.text.c_str(), error.c_str());
            return kFailed;
        case ptzctl::Session::Outcome::Failed:
            std::fprintf(stderr, "ptzctl: %s: %s\n", command.text.c_str(), error.c_str());
            return Abandon(session, kFailed);
        // Ctrl-C does not lead to Interrupted here, as the prompt flag is never set during this
        // run; the handler ends the process instead.
        case ptzctl::Session::Outcome::Continue:
        case ptzctl::Session::Outcome::Interrupted:
            break;
        }
    }
    return kOk;
}

// Options, argument commands and script are all checked before the module is loaded, so a usage
// error never leaves a camera half way through a sequence.
int Run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    Options options;
    // Set before the option is added, because capture_default_str records the value held at that
    // moment for the help text.
    options.modulePath = host::ExecutableDir() + host::ModuleFileName();

    CLI::App app{
        "ptzctl: drive PTZ cameras through the Quorvale module, as a surveillance host does.\n"
        "Frames go to a built-in simulated camera unless --hex, --serial or --tcp says otherwise.",
        "ptzctl"};
    app.set_version_flag("--version", std::string("ptzctl ") + PTZ_VERSION);
    app.add_option("--module", options.modulePath, "The driver module to load")
        ->capture_default_str();
    auto* keyOption = app.add_option(
        "--key", options.key, "Camera key for the speed setting, 0 to 2^64-1 (default: ADDRESS)");
    // This number goes to the driver through Session and SetAddress; it has nothing to do with the
    // TCP port in --tcp.
    app.add_option("--port", options.port, "Port number handed to the driver")
        ->capture_default_str();
    app.add_option("--address", options.address, "Camera address on the line, 0-255")
        ->capture_default_str();
    auto* hexFlag = app.add_flag("--hex", options.hex, "Print each frame as hex, one per line");
    app.add_flag("--timestamps", options.timestamps,
                 "With --hex: start each line with the seconds since the start (ptzsim's\n"
                 "capture format, for ptzsim --replay)")
        ->needs(hexFlag);
    auto* serialOption =
        app.add_option("--serial", options.serial, "Send down a serial line (/dev/ttyUSB0, COM3)");
    auto* tcpOption = app.add_option(
        "--tcp", options.tcp,
        "Send over TCP to HOST:PORT (a serial device server), or to rfc2217://HOST:PORT");
    // Makes the three destinations exclude one another, which is why MakeOutput can test them in
    // turn without looking for conflicts.
    hexFlag->excludes(serialOption)->excludes(tcpOption);
    serialOption->excludes(tcpOption);
    cli::AddSerialOptions(app, options.framing, " (default: the module's)");
    app.add_flag("-q,--quiet", options.quiet, "With --serial or --tcp: do not list frames sent");
    app.add_option("-f,--script", options.script,
                   "Run commands from this file ('-': standard input), one per line, checked\n"
                   "whole before any is sent");
    app.add_option("commands", options.commands,
                   "Commands to run, e.g. left wait 2 stop; without them, commands come from\n"
                   "--script, standard input, or an interactive prompt");
    app.footer(std::string("\n") + ptzctl::CommandSummary() +
               "\n\nExamples:\n"
               "  ptzctl info\n"
               "  ptzctl --address 1 left wait 1 stop\n"
               "  ptzctl --serial /dev/ttyUSB0 --address 3 goto 5\n"
               "  ptzctl --tcp 192.0.2.10:4001 -f patrol.txt\n"
               "Ctrl-C, SIGTERM and SIGHUP stop each moving camera and each tour first.\n"
               "Exit status: 0 done, 1 a command or the line failed, 2 a command or an\n"
               "option was not understood, 130 interrupted.");
    // A status here means the run is already settled, and it is returned as it is.
    if (const auto status = cli::ParseOptions(app, argc, argv, "ptzctl")) return *status;
    uint8_t address = 0;
    if (!ptzctl::ParseAddress(options.address, address))
        return UsageError("--address: '" + options.address + "' is not a camera address, 0 to 255");
    // Without --key the key equals the address: --address 3 alone gives key 3.
    uint64_t key = address;
    if (keyOption->count() > 0 && !ptzctl::ParseKey(options.key, key))
        return UsageError("--key: '" + options.key + "' is not a camera key, 0 to 2^64-1");
    // Without this test an empty device name would look like an option not given, and MakeOutput
    // would choose the simulated camera. The same goes for --tcp below.
    if (serialOption->count() > 0 && options.serial.empty())
        return UsageError("--serial: needs a device, such as /dev/ttyUSB0 or COM3");
    if (tcpOption->count() > 0 && options.tcp.empty()) return UsageError("--tcp: needs HOST:PORT");
    if (!options.script.empty() && !options.commands.empty())
        return UsageError("give commands as arguments or with --script, not both");

    std::vector<ptzctl::Command> argumentCommands;
    if (!options.commands.empty()) {
        auto parsed = ptzctl::ParseArguments(options.commands);
        if (!parsed.error.empty()) return UsageError(parsed.error);
        argumentCommands = std::move(parsed.commands);
    }
    std::string scriptText;
    if (!options.script.empty() && !ReadScript(options.script, scriptText)) return kUsage;

    // Before any thread exists, so the module's tour threads inherit it.
    bytelink::WatchInterrupts(OnInterrupt);

    // Declared before the output and the session, so it is destroyed after both: the session's
    // destructor may still call drivers this module made.
    host::LoadedModule module(options.modulePath);
    if (!module.ok()) {
        std::fprintf(stderr, "ptzctl: %s\n", module.error().c_str());
        return kFailed;
    }
    std::string error;
    // Lives outside the session's block because the session and its drivers use it to the end.
    std::unique_ptr<ptzctl::FrameOutput> output = MakeOutput(options, module, error);
    if (!output) {
        std::fprintf(stderr, "ptzctl: %s\n", error.c_str());
        return kFailed;
    }

    int status = kOk;
    {
        // With --hex, standard output is for frames only.
        ptzctl::Session session(module, options.modulePath, *output, options.port,
                                options.hex ? stderr : stdout);
        if (!session.SelectCamera(address, key, true, error)) {
            std::fprintf(stderr, "ptzctl: %s\n", error.c_str());
            return kFailed;
        }
        // Published only once the first camera exists, so the handler never meets a session that
        // is still being set up.
        SetSession(&session);
        if (!argumentCommands.empty()) {
            status = RunArguments(session, argumentCommands);
        } else if (!options.script.empty()) {
            // Runs the text ReadScript checked rather than the file, so a change to the file in
            // between has no effect.
            std::istringstream lines(scriptText);
            status = RunLines(session,
                              {options.script == "-" ? "stdin" : options.script, &lines, false});
        } else {
            // Piped input takes the non-interactive path too, but is checked only as it is read:
            // lines before a mistake have already been carried out.
            const bool interactive = bytelink::StandardInputIsTerminal();
            if (interactive)
                std::puts("ptzctl: type 'help' for the commands, Tab to complete, Ctrl-D to leave");
            status = RunLines(session, {"stdin", &std::cin, interactive});
        }
        // A one-shot "ptzctl left" is a real use: the camera keeps moving.
        if (status == kOk) {
            // Asked before ReleaseAll, which empties the camera list.
            for (const std::string& camera : session.StillMoving())
                std::fprintf(stderr, "ptzctl: %s is still moving; 'stop' ends it\n",
                             camera.c_str());
        }
        // The session stays published during the release, so a Ctrl-C at this moment still finds
        // it; a second ReleaseAll returns at once.
        session.ReleaseAll();
        SetSession(nullptr);
    }
    // The output is destroyed when Run returns, so the global pointer to it is cleared first.
    ptzctl::SetFrameOutput(nullptr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Out of memory is the only way here; say so rather than abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        // The status equals kFailed. Run's locals have been destroyed by now, in reverse order of
        // declaration.
        std::fprintf(stderr, "ptzctl: %s\n", error.what());
        return 1;
    }
}
