// ptzctl: a reference host for the Quorvale PTZ module. It loads the module
// as a surveillance host would and sends a camera's frames to a built-in
// simulated camera, to standard output as hex, or down a serial or TCP line.
#include <CLI/CLI.hpp>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "CommandLine.h"
#include "FrameOutput.h"
#include "Line.h"
#include "LoadedModule.h"
#include "Session.h"

namespace {

enum ExitCode { kOk = 0, kFailed = 1, kUsage = 2, kInterrupted = 130 };

std::atomic<ptzctl::Session*> gSession{nullptr};

void OnInterrupt() {
    // Tours stop and every driver goes before the process does.
    if (ptzctl::Session* session = gSession.load()) session->ReleaseAll();
    std::fflush(stdout);
    std::fputs("ptzctl: interrupted; tours stopped, drivers released\n", stderr);
    std::_Exit(kInterrupted);
}

struct Options {
    std::string modulePath;
    uint64_t key = 0;
    bool keyGiven = false;
    uint16_t port = 0;
    uint32_t address = 1;
    bool hex = false;
    std::string serial;
    std::string tcp;
    uint32_t baud = 0;
    std::string parity;
    int dataBits = 0;
    int stopBits = 0;
    std::string script;
    bool quiet = false;
    std::vector<std::string> commands;
};

// Where commands come from, with the name errors are reported under.
struct Source {
    std::string name;
    std::istream* in;
    bool interactive;
};

int RunLines(ptzctl::Session& session, const Source& source) {
    std::vector<std::string> history;
    std::string text;
    for (int number = 1;; ++number) {
        if (source.interactive) {
            const auto read = line::ReadPromptLine("ptz> ", history, text);
            if (read == line::PromptResult::End) return kOk;
            if (read == line::PromptResult::Interrupt) OnInterrupt();
            if (!text.empty() && (history.empty() || history.back() != text))
                history.push_back(text);
        } else if (!std::getline(*source.in, text)) {
            return kOk;
        }
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const ptzctl::ParseResult parsed = ptzctl::ParseLine(text);
        std::string error = parsed.error;
        ptzctl::Session::Outcome outcome = ptzctl::Session::Outcome::Continue;
        if (error.empty() && parsed.command) outcome = session.Execute(*parsed.command, error);
        if (outcome == ptzctl::Session::Outcome::Quit) return kOk;
        if (error.empty()) continue;
        if (source.interactive) {
            std::fprintf(stderr, "error: %s\n", error.c_str());
            continue;
        }
        std::fprintf(stderr, "%s:%d: %s\n", source.name.c_str(), number, error.c_str());
        return parsed.error.empty() ? kFailed : kUsage;
    }
}

// Reads and parses the whole script first, so a mistake anywhere sends nothing.
bool CheckScript(const std::string& path, std::string& contents) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "ptzctl: cannot read script %s\n", path.c_str());
        return false;
    }
    contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    std::istringstream lines(contents);
    std::string text;
    for (int number = 1; std::getline(lines, text); ++number) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const auto parsed = ptzctl::ParseLine(text);
        if (!parsed.error.empty()) {
            std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), number, parsed.error.c_str());
            return false;
        }
    }
    return true;
}

std::unique_ptr<ptzctl::FrameOutput> MakeOutput(const Options& options, host::LoadedModule& module,
                                                std::string& error) {
    if (options.hex) return std::make_unique<ptzctl::HexOutput>(stdout);
    if (options.serial.empty() && options.tcp.empty())
        return std::make_unique<ptzctl::SimulatedCamera>(stdout);

    ComParam record{};
    module.GetDefaultComParam(&record);
    line::SerialSettings settings = line::FromComParam(record);
    if (options.baud != 0) settings.baud = options.baud;
    if (!options.parity.empty())
        settings.parity = static_cast<char>(std::toupper(options.parity[0]));
    if (options.dataBits != 0) settings.dataBits = options.dataBits;
    if (options.stopBits != 0) settings.stopBits = options.stopBits;
    error = line::Check(settings);
    if (!error.empty()) return nullptr;

    std::unique_ptr<line::ByteLink> link;
    if (!options.serial.empty()) {
        link = line::OpenSerial(options.serial, settings, error);
    } else {
        std::string host;
        uint16_t port = 0;
        if (!line::ParseHostPort(options.tcp, host, port)) {
            error = "--tcp wants HOST:PORT, not " + options.tcp;
            return nullptr;
        }
        link = line::ConnectTcp(host, port, error);
    }
    if (!link) return nullptr;
    std::fprintf(stderr, "ptzctl: %s at %s\n",
                 options.serial.empty() ? options.tcp.c_str() : options.serial.c_str(),
                 line::Describe(settings).c_str());
    return std::make_unique<ptzctl::LinkOutput>(std::move(link),
                                                line::WireTime(settings, ptz::kFrameSize),
                                                options.quiet ? nullptr : stdout);
}

int Run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    Options options;
    options.modulePath = host::ExecutableDir() + host::ModuleFileName();

    CLI::App app{
        "ptzctl: drive PTZ cameras through the Quorvale module, as a surveillance host does.\n"
        "Frames go to a built-in simulated camera unless --hex, --serial or --tcp says otherwise.",
        "ptzctl"};
    app.add_option("--module", options.modulePath, "The driver module to load")
        ->capture_default_str();
    auto* keyOption =
        app.add_option("--key", options.key, "Camera key for the speed setting (default: ADDRESS)");
    app.add_option("--port", options.port, "Port number handed to the driver")
        ->capture_default_str();
    app.add_option("--address", options.address, "Camera address on the line, 0-65535")
        ->check(CLI::Range(0u, 65535u))
        ->capture_default_str();
    auto* hexFlag = app.add_flag("--hex", options.hex, "Print each frame as hex, one per line");
    auto* serialOption =
        app.add_option("--serial", options.serial, "Send down a serial line (/dev/ttyUSB0, COM3)");
    auto* tcpOption =
        app.add_option("--tcp", options.tcp, "Send over TCP to HOST:PORT (a serial device server)");
    hexFlag->excludes(serialOption)->excludes(tcpOption);
    serialOption->excludes(tcpOption);
    app.add_option("--baud", options.baud, "Line speed in bit/s (default: the module's, 9600)");
    app.add_option("--parity", options.parity, "N, E or O (default: the module's)")
        ->check(CLI::IsMember({"N", "E", "O", "n", "e", "o"}));
    app.add_option("--data-bits", options.dataBits, "5-8 (default: the module's)")
        ->check(CLI::Range(5, 8));
    app.add_option("--stop-bits", options.stopBits, "1 or 2 (default: the module's)")
        ->check(CLI::IsMember({1, 2}));
    app.add_flag("-q,--quiet", options.quiet, "With --serial or --tcp: do not list frames sent");
    app.add_option("-f,--script", options.script,
                   "Run commands from this file, one per line (checked whole before any is sent)");
    app.add_option("commands", options.commands,
                   "Commands to run, e.g. left wait 2 stop; without them, commands come from\n"
                   "--script, standard input, or an interactive prompt");
    app.footer(std::string("\n") + ptzctl::CommandSummary() +
               "\n\nExamples:\n"
               "  ptzctl info\n"
               "  ptzctl --address 1 left wait 1 stop\n"
               "  ptzctl --serial /dev/ttyUSB0 --address 3 goto 5\n"
               "  ptzctl --tcp 192.0.2.10:4001 -f patrol.txt\n"
               "Exit status: 0 done, 1 a command or the line failed, 2 a command was not\n"
               "understood, 130 interrupted.");
    CLI11_PARSE(app, argc, argv);
    options.keyGiven = keyOption->count() > 0;
    if (!options.keyGiven) options.key = options.address;
    if (!options.script.empty() && !options.commands.empty()) {
        std::fputs("ptzctl: give commands as arguments or with --script, not both\n", stderr);
        return kUsage;
    }

    std::vector<ptzctl::Command> argumentCommands;
    if (!options.commands.empty()) {
        auto parsed = ptzctl::ParseArguments(options.commands);
        if (!parsed.error.empty()) {
            std::fprintf(stderr, "ptzctl: %s\n", parsed.error.c_str());
            return kUsage;
        }
        argumentCommands = std::move(parsed.commands);
    }
    std::string scriptText;
    if (!options.script.empty() && !CheckScript(options.script, scriptText)) return kUsage;

    // Before any thread exists, so the module's tour threads inherit it.
    line::WatchInterrupts(OnInterrupt);

    host::LoadedModule module(options.modulePath);
    if (!module.ok()) {
        std::fprintf(stderr, "ptzctl: %s\n", module.error().c_str());
        return kFailed;
    }
    std::string error;
    std::unique_ptr<ptzctl::FrameOutput> output = MakeOutput(options, module, error);
    if (!output) {
        std::fprintf(stderr, "ptzctl: %s\n", error.c_str());
        return kFailed;
    }

    int status = kOk;
    {
        ptzctl::Session session(module, options.modulePath, *output, options.port, stdout);
        if (!session.SelectCamera(options.address, options.key, true, error)) {
            std::fprintf(stderr, "ptzctl: %s\n", error.c_str());
            return kFailed;
        }
        gSession.store(&session);
        if (!argumentCommands.empty()) {
            for (const auto& command : argumentCommands) {
                const auto outcome = session.Execute(command, error);
                if (outcome == ptzctl::Session::Outcome::Quit) break;
                if (outcome == ptzctl::Session::Outcome::Failed) {
                    std::fprintf(stderr, "ptzctl: %s: %s\n", command.text.c_str(), error.c_str());
                    status = kFailed;
                    break;
                }
            }
        } else if (!options.script.empty()) {
            std::istringstream lines(scriptText);
            status = RunLines(session, {options.script, &lines, false});
        } else {
            const bool interactive = line::StandardInputIsTerminal();
            if (interactive) std::puts("ptzctl: type 'help' for the commands, 'quit' to leave");
            status = RunLines(session, {"stdin", &std::cin, interactive});
        }
        session.ReleaseAll();
        gSession.store(nullptr);
    }
    ptzctl::SetFrameOutput(nullptr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Out of memory is the only way here; say so rather than abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ptzctl: %s\n", error.what());
        return 1;
    }
}
