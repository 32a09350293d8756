// ptzd: the cameras of one site behind an HTTP API, sharing their lines
// between many clients, with the module loaded as a surveillance host does.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Api.h"
#include "AuditLog.h"
#include "Config.h"
#include "Gateway.h"
#include "LoadedModule.h"
#include "ParseOptions.h"
#include "Server.h"
#include "Tls.h"

namespace {

// Fills config, or prints each error on standard error. Both --check and --config come through
// here, so they judge a file alike; the result is the exit status, 0 or 2.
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
    if (!gateway::OwnerOnly(path, "token file", error)) return false;
    std::ifstream file(path);
    // Only the first line counts. If it cannot be read the token stays empty and fails the length
    // test below.
    std::getline(file, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    // Measured after trimming, so trailing spaces or a carriage return do not count towards the
    // 16.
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
    // With an error_code, a path that cannot be examined means "not installed" and falls through
    // to the source tree instead of throwing.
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
    // Set before parsing, so it stands unless --module replaces it.
    std::string modulePath = host::ExecutableDir() + host::ModuleFileName();
    auto* configOption = app.add_option("--config", configPath, "Run the gateway from FILE");
    auto* checkOption = app.add_option("--check", checkPath, "Check FILE, name each error, exit");
    configOption->excludes(checkOption);
    app.add_option("--module", modulePath, "The driver module to load");
    app.set_version_flag("--version", std::string("ptzd ") + PTZ_VERSION);
    // A status here means the program is to end with it; without one, start-up goes on.
    if (const auto status = cli::ParseOptions(app, argc, argv, "ptzd")) return *status;

    gateway::Config config;
    if (!checkPath.empty()) {
        // --check ends in this block, so none of the start-up steps below run for it.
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
    // The token file is optional: without one, token stays empty and is handed to Auth that way.
    if (!config.server.tokenFile.empty() && !ReadToken(config.server.tokenFile, token, error)) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return 2;
    }
    gateway::UserDirectory users;
    if (!config.server.usersFile.empty() &&
        !gateway::LoadUsers(config.server.usersFile, users, error)) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return 2;
    }
    // The former file is loaded into the same directory as the [server] users, so the ONVIF check
    // below is content with names from either.
    if (!config.onvif.usersFile.empty()) {
        if (!gateway::LoadNamePasswordLines(config.onvif.usersFile, users, error)) {
            std::fprintf(stderr, "ptzd: %s\n", error.c_str());
            return 2;
        }
        std::fprintf(stderr,
                     "ptzd: [onvif] users is read for one release more: move its users to "
                     "[server] users\n");
    }
    if (config.onvif.enabled && users.empty()) {
        std::fprintf(stderr, "ptzd: ONVIF needs users: [server] users names none\n");
        return 2;
    }
    std::unique_ptr<gateway::TlsCertificate> tls;
    // Without a certificate tls stays null, and that null is what the HTTP server and the ONVIF
    // service are given.
    if (!config.server.tlsCert.empty()) {
        tls = gateway::TlsCertificate::Load(config.server.tlsCert, config.server.tlsKey, error);
        if (!tls) {
            std::fprintf(stderr, "ptzd: %s\n", error.c_str());
            return 2;
        }
    }
    // From here on a failure returns 1; the bad settings and credentials above return 2.
    std::unique_ptr<gateway::AuditLog> audit =
        gateway::AuditLog::Open(config.server.state, config.server.auditDays, error);
    if (!audit) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return 1;
    }
    host::LoadedModule module(modulePath);
    if (!module.ok()) {
        std::fprintf(stderr, "ptzd: %s\n", module.error().c_str());
        return 1;
    }
    // Declared after config and module, which it is built from, so it is destroyed before them.
    // The same holds for the objects below: each comes after what it uses.
    gateway::Gateway gateway(config, module);
    if (!gateway.Start(error)) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return 1;
    }
    gateway::Auth auth(users, token);
    const std::unique_ptr<gateway::ControlArbiter> arbiter =
        gateway::GatewayArbiter(gateway, std::chrono::seconds(config.server.controlHoldSeconds));
    // The ONVIF service and the API share this one object, so commands from both go through the
    // same arbiter and audit log.
    gateway::CameraAccess access(*arbiter, audit.get());
    std::unique_ptr<gateway::OnvifService> onvif;
    if (config.onvif.enabled) {
        onvif = gateway::StartOnvifService(gateway, config.onvif, users, access, tls.get(), error);
        if (!onvif) {
            std::fprintf(stderr, "ptzd: ONVIF: %s\n", error.c_str());
            // The gateway has already started by now, so this path has to shut it down before
            // leaving.
            gateway.Shutdown();
            return 1;
        }
    }
    gateway::Api api(gateway, auth, access);
    gateway::ServerOptions options;
    options.host = config.server.host;
    options.port = config.server.port;
    options.webRoot = WebRoot(config.server.webRoot);
    options.tls = tls.get();
    const bool served = gateway::Serve(
        gateway, api, options,
        [&] {
            onvif.reset();
            gateway.Shutdown();
        },
        error);
    // Runs whether or not Serve succeeded. ONVIF goes first because its backend refers to the
    // gateway and unsubscribes from its events when destroyed; on an empty pointer reset does
    // nothing.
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
    // Catching here guarantees that the stack unwinds and Run's objects are destroyed; for an
    // exception nobody catches, the language leaves that open.
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ptzd: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "ptzd: an unexpected failure\n");
    }
    return 1;
}
