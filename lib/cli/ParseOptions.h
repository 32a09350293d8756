// The one way every tool reads its options with CLI11: help and --version
// print and end the run with 0, and anything else the parser refuses is one
// line naming the option and exit status 2, never one of CLI11's own codes.
#ifndef QUORVALE_CLI_PARSE_OPTIONS_H
#define QUORVALE_CLI_PARSE_OPTIONS_H

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>

namespace cli {

constexpr int kUsageStatus = 2;

// Empty when the run goes on; otherwise the exit status to end it with.
inline std::optional<int> ParseOptions(CLI::App& app, int argc, char** argv, const char* program) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program, error.what());
        return kUsageStatus;
    }
    return std::nullopt;
}

// A usage fault the parser cannot see, such as a value out of range: one
// line, and the status to end the run with.
inline int UsageError(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return kUsageStatus;
}

}  // namespace cli

#endif
