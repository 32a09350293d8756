// ptzd: the cameras of one site behind an HTTP API, sharing their lines
// between many clients, with the module loaded as a surveillance host does.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Api.h"
#include "Config.h"
#include "Gateway.h"
#include "LoadedModule.h"
#include "ParseOptions.h"
#include "Server.h"

namespace {

int Check(const std::string& path, gateway::Config& config) {
    std::vector<gateway::ConfigError> errors;
    if (gateway::LoadConfig(path, config, errors)) return 0;
    for (const gateway::ConfigError& error : errors) {
        std::fprintf(stderr, "%s\n", gateway::FormatError(path, error).c_str());
    }
    return 2;
}

// The token, from a file only its owner may read.
bool ReadToken(const std::string& path, std::string& token, std::string& error) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        error = "cannot read the token file " + path;
        return false;
    }
    if ((info.st_mode & 077) != 0 || info.st_uid != geteuid()) {
        error = "the token file " + path +
                " must belong to this user and be readable by no one "
                "else (chmod 600)";
        return false;
    }
    std::ifstream file(path);
    std::getline(file, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    if (token.size() < 16) {
        error = "the token in " + path + " is shorter than 16 characters";
        return false;
    }
    return true;
}

// The page's files: the configured folder, else the installed one beside
// the program, else the source tree's.
std::string WebRoot(const std::string& configured) {
    if (!configured.empty()) return configured;
    const std::filesystem::path installed =
        std::filesystem::path(host::ExecutableDir()) / ".." / PTZ_INSTALLED_WEB_ROOT;
    std::error_code error;
    if (std::filesystem::is_directory(installed, error))
        return installed.lexically_normal().string();
    return PTZ_SOURCE_WEB_ROOT;
}

}  // namespace

namespace {

int Run(int argc, char** argv) {
    CLI::App app{"ptzd: a camera gateway that shares PTZ lines between many clients"};
    std::string configPath;
    std::string checkPath;
    std::string modulePath = host::ExecutableDir() + host::ModuleFileName();
    auto* configOption = app.add_option("--config", configPath, "Run the gateway from FILE");
    auto* checkOption = app.add_option("--check", checkPath, "Check FILE, name each error, exit");
    configOption->excludes(checkOption);
    app.add_option("--module", modulePath, "The driver module to load");
    app.set_version_flag("--version", std::string("ptzd ") + PTZ_VERSION);
    if (const auto status = cli::ParseOptions(app, argc, argv, "ptzd")) return *status;

    gateway::Config config;
    if (!checkPath.empty()) {
        const int status = Check(checkPath, config);
        if (status == 0) std::printf("%s: good\n", checkPath.c_str());
        return status;
    }
    if (configPath.empty()) {
        std::fprintf(stderr, "ptzd: --config FILE is required (or --check FILE)\n");
        return 2;
    }
    if (const int status = Check(configPath, config); status != 0) return status;

    std::string token;
    std::string error;
    if (!config.server.tokenFile.empty() && !ReadToken(config.server.tokenFile, token, error)) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return 2;
    }
    host::LoadedModule module(modulePath);
    if (!module.ok()) {
        std::fprintf(stderr, "ptzd: %s\n", module.error().c_str());
        return 1;
    }
    gateway::Gateway gateway(config, module);
    if (!gateway.Start(error)) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<gateway::OnvifService> onvif;
    if (config.onvif.enabled) {
        onvif = gateway::StartOnvifService(gateway, config.onvif, error);
        if (!onvif) {
            std::fprintf(stderr, "ptzd: ONVIF: %s\n", error.c_str());
            gateway.Shutdown();
            return 1;
        }
    }
    gateway::Api api(gateway, token);
    gateway::ServerOptions options;
    options.host = config.server.host;
    options.port = config.server.port;
    options.webRoot = WebRoot(config.server.webRoot);
    options.threads = config.server.threads;
    const bool served = gateway::Serve(
        gateway, api, options,
        [&] {
            onvif.reset();
            gateway.Shutdown();
        },
        error);
    onvif.reset();
    gateway.Shutdown();
    if (!served) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ptzd: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "ptzd: an unexpected failure\n");
    }
    return 1;
}
