// ptzd: the cameras of one site behind an HTTP API, sharing their lines
// between many clients, with the module loaded as a surveillance host does.
#include <termios.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <tuple>

#include "cli/ParseOptions.h"
#include "gateway/Log.h"
#include "gateway/access/AuditLog.h"
#include "gateway/access/Credentials.h"
#include "gateway/access/PasswordHash.h"
#include "gateway/access/Tls.h"
#include "gateway/access/Users.h"
#include "gateway/daemon/Layout.h"
#include "gateway/daemon/Notify.h"
#include "gateway/daemon/Preflight.h"
#include "gateway/daemon/Signals.h"
#include "gateway/http/Api.h"
#include "gateway/http/Server.h"
#include "gateway/site/Config.h"
#include "gateway/site/Gateway.h"
#include "gateway/site/Pictures.h"
#include "gateway/site/StateStore.h"
#include "host/LoadedModule.h"

namespace {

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

// What a configuration names beside itself, read and checked: its users
// (the [server] file and the former [onvif] one) and its certificate.
struct Secrets {
    gateway::UserDirectory users;     // ONVIF's: both files
    gateway::UserDirectory apiUsers;  // the API's: [server] users alone
    // Null when the configuration names no certificate. The listener and the ONVIF service get
    // this object as a raw pointer, so a reload renews it in place and does not replace it.
    std::unique_ptr<gateway::TlsCertificate> tls;
};

// Fills secrets step by step and stops at the first failure, which may leave it half filled:
// callers discard it then. Apply loads into a fresh Secrets for that reason, so a bad file cannot
// touch the users in force.
bool LoadSecrets(const gateway::Config& config, Secrets& secrets, std::string& error) {
    if (!config.server.usersFile.empty() &&
        !gateway::LoadUsers(config.server.usersFile, secrets.apiUsers, error)) {
        return false;
    }
    // Copied before the former file is added, so that its users reach ONVIF's directory only.
    // Adding them first would give them the API as well.
    secrets.users = secrets.apiUsers;
    // The former file's users never had the API, and get none now.
    if (!config.onvif.usersFile.empty() &&
        !gateway::LoadNamePasswordLines(config.onvif.usersFile, secrets.users, error)) {
        return false;
    }
    if (config.onvif.enabled && secrets.users.empty()) {
        error = "ONVIF needs users: [server] users names none";
        return false;
    }
    for (const auto& [name, user] : secrets.users.all()) {
        if (config.onvif.enabled && user.password.empty()) {
            gateway::Log(gateway::LogLevel::Warn,
                         "user %s has only a password_hash: ONVIF refuses them, as its digests "
                         "need the password itself",
                         name.c_str());
        }
    }
    if (!config.server.tlsCert.empty()) {
        secrets.tls =
            gateway::TlsCertificate::Load(config.server.tlsCert, config.server.tlsKey, error);
        if (!secrets.tls) return false;
    }
    return true;
}

// The file, then what it needs from this machine; each error named.
int Check(const std::string& path, gateway::Config& config, std::string& token, Secrets& secrets) {
    std::vector<gateway::ConfigError> errors;
    if (gateway::LoadConfig(path, config, errors)) {
        // CheckMachine expects a configuration that UseCredentials has been through, so the order
        // of these two calls matters.
        gateway::UseCredentials(config);
        gateway::Preflight preflight =
            gateway::CheckMachine(config, WebRoot(config.server.webRoot));
        for (const gateway::ConfigError& warning : preflight.warnings) {
            gateway::Log(gateway::LogLevel::Warn, "%s: %s", path.c_str(), warning.message.c_str());
        }
        errors = std::move(preflight.errors);
        token = std::move(preflight.token);
        std::string error;
        if (errors.empty() && !LoadSecrets(config, secrets, error)) errors.push_back({0, error});
    }
    for (const gateway::ConfigError& error : errors) {
        gateway::Log(gateway::LogLevel::Error, "%s", gateway::FormatError(path, error).c_str());
    }
    // The status ptzd ends with: 2 for a configuration it refuses, while ServeSite uses 1 for its
    // other failures. Apply only asks whether it is 0.
    return errors.empty() ? 0 : 2;
}

// A file that cannot be opened reads as empty text, with no error. That suits its one use, telling
// whether a users file has changed; checking the files is LoadSecrets's task.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Decides whether a reload restarts ONVIF, so a new setting that the service reads at its start
// has to be compared here too, or a change to it is ignored until something else differs. caps is
// left out because Apply overwrites the new caps with the running ones.
bool SameOnvif(const gateway::OnvifSettings& a, const gateway::OnvifSettings& b) {
    return a.enabled == b.enabled && a.firstPort == b.firstPort && a.usersFile == b.usersFile &&
           a.discovery == b.discovery && a.discoveryPort == b.discoveryPort && a.host == b.host &&
           a.replayWindowSeconds == b.replayWindowSeconds && a.acceptedFile == b.acceptedFile;
}

// What the ONVIF service was started with: its settings, its users and the
// cameras it serves.
struct OnvifBasis {
    gateway::OnvifSettings settings;
    // The raw text of both users files, so any edit counts as a change, even one of white space.
    // Left empty while ONVIF is off.
    std::string users;
    std::vector<std::tuple<std::string, size_t, std::optional<uint16_t>, std::string, std::string,
                           double, std::string, camera::Lens>>
        cameras;

    // Describes the cameras as the gateway has them now, so on a reload it must run after
    // gateway.Reload; before it, List would still give the old ones and a needed restart would be
    // missed.
    static OnvifBasis Of(const gateway::Config& config, const gateway::Gateway& gateway) {
        const gateway::OnvifSettings& settings = config.onvif;
        OnvifBasis basis{settings, "", {}};
        if (settings.enabled) {
            // The NUL keeps the two texts apart. Without it "ab" with an empty file and "a" with
            // "b" would both give "ab", and a user moved from the end of the first file to the
            // start of the second would go unseen.
            basis.users = ReadAll(settings.usersFile) + '\0' + ReadAll(config.server.usersFile);
        }
        for (const gateway::CameraInfo& info : gateway.List()) {
            basis.cameras.emplace_back(info.name, info.index, info.onvifPort, info.streamUri,
                                       info.snapshotUri, info.degreesPerSecondPerStep,
                                       info.hwAddress, info.lens);
        }
        return basis;
    }
    bool operator==(const OnvifBasis& other) const {
        return SameOnvif(settings, other.settings) && users == other.users &&
               cameras == other.cameras;
    }
};

// --log-level wins over the file's [server] log_level.
void UseLogLevel(const std::optional<gateway::LogLevel>& option, const gateway::Config& config) {
    gateway::SetLogLevel(option.value_or(config.server.logLevel));
}

// The daemon between its start and its end; Reload is SIGHUP's.
struct Site {
    // The references are to ServeSite's locals, so a Site must not outlive that function. onvif
    // refers to the unique_ptr itself, so that a service put there by Apply is the one ServeSite
    // later ends. config is a copy of its own: the last configuration applied, against which the
    // next is compared.
    std::string path;
    std::optional<gateway::LogLevel> logLevelOption;
    gateway::Config config;
    gateway::Gateway& gateway;
    gateway::Pictures& pictures;
    gateway::Api& api;
    gateway::Auth& auth;
    gateway::CameraAccess& access;
    std::unique_ptr<gateway::OnvifService>& onvif;
    // The ONVIF service reads its users from here while it runs.
    Secrets& secrets;
    OnvifBasis onvifBasis;

    // NotifyReady follows even when Apply has refused the file, for the old configuration then
    // goes on serving and the reloading state has to end.
    void Reload() {
        gateway::Log(gateway::LogLevel::Info, "SIGHUP: reading %s again", path.c_str());
        gateway::NotifyReloading();
        Apply();
        gateway::NotifyReady();
    }

    // Everything is read into locals and checked before anything in use is touched, so a refused
    // file leaves the site as it was. After that the order counts: the gateway takes the new
    // cameras, the logins follow, holds are ended against the new users, and ONVIF comes last
    // because its basis is built from the reloaded gateway.
    void Apply() {
        gateway::Config next;
        std::string token;
        std::string error;
        Secrets nextSecrets;
        // A reload refuses what a start would refuse.
        if (Check(path, next, token, nextSecrets) != 0) {
            gateway::Log(gateway::LogLevel::Error,
                         "%s has errors: the configuration in use is kept", path.c_str());
            return;
        }
        // These were handed to Serve or opened at the start and are not set again here. For TLS
        // only going on or off counts: with a certificate before and after, the one in use is
        // reloaded below.
        if (next.server.host != config.server.host || next.server.port != config.server.port ||
            next.server.webRoot != config.server.webRoot ||
            next.server.stateFile != config.server.stateFile ||
            next.server.tlsCert.empty() != config.server.tlsCert.empty() ||
            next.server.origins != config.server.origins ||
            next.server.hostnames != config.server.hostnames ||
            next.onvif.caps.total != config.onvif.caps.total ||
            next.onvif.caps.perClient != config.onvif.caps.perClient) {
            gateway::Log(gateway::LogLevel::Warn,
                         "[server] listen, web_root, state, max_connections, "
                         "max_connections_per_client, origins, hostnames and whether to use TLS "
                         "change at the next start only");
        }
        // The API's caps were set at the start: an ONVIF service started
        // again keeps the same.
        next.onvif.caps = config.onvif.caps;
        if (secrets.tls != nullptr && !next.server.tlsCert.empty()) {
            // In place: the listener holds this one.
            if (secrets.tls->ReloadCertificate(error)) {
                gateway::Log(gateway::LogLevel::Info, "TLS certificate loaded again");
            } else {
                gateway::Log(gateway::LogLevel::Error, "%s; the certificate in use is kept",
                             error.c_str());
            }
        }
        std::vector<std::string> report;
        gateway.Reload(next, report);
        pictures.Configure(next);
        auth.Replace(nextSecrets.apiUsers, token);
        // The holds of users gone from the files, or no longer allowed to
        // move a camera, end now rather than run out.
        access.arbiter().Release([&](const gateway::Control& held) {
            // The shared token is not looked up among the users but judged apart: its holds end
            // only if the new configuration has no token. A token that merely changed leaves them.
            if (held.user == gateway::kTokenUser) return token.empty();
            // nextSecrets.users has both files' users, as a hold may come through the API or
            // ONVIF. It has to be searched here, before the move into secrets further down empties
            // it.
            const gateway::User* user = nextSecrets.users.Find(held.user);
            return user == nullptr || user->role < gateway::Role::Operator;
        });
        UseLogLevel(logLevelOption, next);
        for (const std::string& done : report) {
            gateway::Log(gateway::LogLevel::Info, "%s", done.c_str());
        }
        const OnvifBasis basis = OnvifBasis::Of(next, gateway);
        // Restarted only for a difference the service would notice: a SIGHUP after, say, a new log
        // level leaves ONVIF running.
        if (!(basis == onvifBasis)) {
            // Ended before the next line, which would otherwise swap the users under a running
            // service.
            onvif.reset();
            secrets.users = std::move(nextSecrets.users);
            if (next.onvif.enabled) {
                onvif = gateway::StartOnvifService(gateway, gateway, next.onvif, secrets.users,
                                                   access, secrets.tls.get(), error);
                if (!onvif) gateway::Log(gateway::LogLevel::Error, "ONVIF: %s", error.c_str());
            }
            gateway::Log(gateway::LogLevel::Info, "ONVIF service %s",
                         onvif ? "restarted" : "not running");
        }
        onvifBasis = basis;
        config = std::move(next);
        gateway::Log(gateway::LogLevel::Info, "%s in use, log level %s", path.c_str(),
                     gateway::LogLevelName(logLevelOption.value_or(config.server.logLevel)));
    }

    // False once the process is to end.
    bool OnSignal() {
        int number = 0;
        switch (gateway::TakeSignal(number)) {
        case gateway::SignalRequest::Stop:
            gateway::Log(gateway::LogLevel::Info, "%s: stopping every camera",
                         gateway::SignalName(number).c_str());
            gateway::NotifyStopping();
            // ONVIF ends first, so that no client of it can start a camera again after Shutdown
            // has stopped it.
            onvif.reset();
            gateway.Shutdown();
            return false;
        case gateway::SignalRequest::Reload:
            Reload();
            return true;
        case gateway::SignalRequest::None:
            return true;
        }
        return true;
    }
};

// From a terminal, asked twice and not shown; otherwise the first line of
// standard input. Never from the command line, which others may read.
bool ReadNewPassword(std::string& password, std::string& error) {
    // error has to come in empty, since the result is whether it still is. Input from a pipe gets
    // no prompt and is read once, with no second line to compare.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios shown{};
    if (terminal && ::tcgetattr(STDIN_FILENO, &shown) == 0) {
        termios hidden = shown;
        // Only echo is turned off, and in a copy, so that shown keeps the state to go back to.
        // TCSAFLUSH also drops what was typed before the prompt.
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    std::string again;
    // Prompts go to standard error: standard output carries only the hash, which may be piped into
    // a file.
    if (terminal) std::fputs("Password: ", stderr);
    bool read = static_cast<bool>(std::getline(std::cin, password));
    if (terminal && read) {
        std::fputs("\nAgain: ", stderr);
        read = static_cast<bool>(std::getline(std::cin, again));
        std::fputs("\n", stderr);
    }
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &shown);
    // A line ending in CR LF leaves its CR after getline; kept, it would become part of the hashed
    // password, and the password typed at a login would not match.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (!read) {
        error = "no password on standard input";
    } else if (terminal && again != password) {
        error = "the two passwords differ";
    } else if (password.size() < 8) {
        error = "a password needs 8 characters or more";
    }
    return error.empty();
}

// --hash-password: the value for a user's password_hash, on standard output.
int PrintPasswordHash(const std::string& schemeName) {
    std::string password;
    std::string error;
    if (!ReadNewPassword(password, error)) {
        gateway::Log(gateway::LogLevel::Error, "%s", error.c_str());
        return 2;
    }
    // ParseHashScheme is dereferenced unchecked: the name is the default or has passed IsMember in
    // AddHashOptions. A scheme added there must be one it knows.
    const std::optional<gateway::PasswordHash> hash =
        gateway::HashPassword(password, *gateway::ParseHashScheme(schemeName));
    if (!hash) {
        gateway::Log(gateway::LogLevel::Error, "libcrypto could not hash the password");
        return 1;
    }
    std::printf("%s\n", gateway::FormatPasswordHash(*hash).c_str());
    return 0;
}

struct HashOptions {
    bool wanted = false;
    std::string scheme = "pbkdf2-sha512";
};

// --hash-password and --hash-scheme; the first returned.
CLI::Option* AddHashOptions(CLI::App& app, HashOptions& options) {
    CLI::Option* wanted =
        app.add_flag("--hash-password", options.wanted,
                     "Read a password from standard input, print its password_hash value, exit");
    app.add_option("--hash-scheme", options.scheme, "With --hash-password: pbkdf2-sha512 or scrypt")
        ->check(CLI::IsMember({"pbkdf2-sha512", "scrypt"}))
        ->needs(wanted);
    return wanted;
}

}  // namespace

namespace {

struct Options {
    std::string configPath;
    std::string checkPath;
    std::string modulePath = gateway::DefaultModulePath();
    std::optional<gateway::LogLevel> logLevel;
    HashOptions hash;
};

// The command line read; the status to end with when it cannot be.
std::optional<int> ReadOptions(int argc, char** argv, Options& options) {
    CLI::App app{"ptzd: a camera gateway that shares PTZ lines between many clients"};
    auto* configOption =
        app.add_option("--config", options.configPath, "Run the gateway from FILE");
    auto* checkOption =
        app.add_option("--check", options.checkPath, "Check FILE, name each error, exit");
    // Each of --config, --check and --hash-password rules out the other two, so the order in which
    // Run tests them does not matter.
    configOption->excludes(checkOption);
    AddHashOptions(app, options.hash)->excludes(configOption)->excludes(checkOption);
    app.add_option("--module", options.modulePath, "The driver module to load");
    std::string logLevelName;
    app.add_option("--log-level", logLevelName, "error, warn, info or debug (over the file's)")
        ->check(CLI::IsMember({"error", "warn", "info", "debug"}));
    app.set_version_flag("--version", std::string("ptzd ") + PTZ_VERSION);
    if (const auto status = cli::ParseOptions(app, argc, argv, "ptzd")) return status;
    // Set at once, so that what Check logs before the file's own level is known already follows
    // the option.
    if (gateway::LogLevel level{}; gateway::ParseLogLevel(logLevelName, level)) {
        options.logLevel = level;
        gateway::SetLogLevel(level);
    }
    return std::nullopt;
}

// ptzd serving the configuration until a signal ends it.
int ServeSite(const Options& given) {
    // Builds the site from the bottom up: signals, configuration, module, stores, gateway, logins,
    // ONVIF, pictures, API. Later locals are given pointers or references to earlier ones, and C++
    // destroys them in reverse, so a declaration moved up or down can leave one using another that
    // is gone.
    const std::string& configPath = given.configPath;
    const std::string& modulePath = given.modulePath;
    const std::optional<gateway::LogLevel>& logLevelOption = given.logLevel;
    gateway::Config config;
    std::string token;
    std::string error;
    // Before any thread: from here on no signal ends ptzd without its stops.
    if (!gateway::CatchSignals(error)) {
        gateway::Log(gateway::LogLevel::Error, "%s", error.c_str());
        return 1;
    }
    Secrets secrets;
    if (const int status = Check(configPath, config, token, secrets); status != 0) return status;
    UseLogLevel(logLevelOption, config);
    gateway::Log(gateway::LogLevel::Info, "version %s starting from %s", PTZ_VERSION,
                 configPath.c_str());
    host::LoadedModule module(modulePath);
    if (!module.ok()) {
        gateway::Log(gateway::LogLevel::Error, "%s", module.error().c_str());
        return 1;
    }
    // Kept across restarts; a file that cannot be used is an error, never
    // an empty state in place of the kept one.
    std::unique_ptr<gateway::StateStore> store =
        gateway::StateStore::Open(config.server.stateFile, error);
    if (!store) {
        gateway::Log(gateway::LogLevel::Error, "%s", error.c_str());
        return 1;
    }
    std::unique_ptr<gateway::AuditLog> audit = gateway::AuditLog::Open(
        config.server.stateFile, config.server.auditDays, config.server.auditRows, error);
    if (!audit) {
        gateway::Log(gateway::LogLevel::Error, "%s", error.c_str());
        return 1;
    }
    gateway::Gateway gateway(config, module, {}, store.get());
    if (!gateway.Start(error)) {
        gateway::Log(gateway::LogLevel::Error, "%s", error.c_str());
        return 1;
    }
    if (!config.onvif.usersFile.empty()) {
        gateway::Log(gateway::LogLevel::Warn,
                     "[onvif] users is read for one release more: move its users to "
                     "[server] users");
    }
    gateway::Auth auth(secrets.apiUsers, token);
    const std::unique_ptr<gateway::ControlArbiter> arbiter =
        gateway::GatewayArbiter(gateway, std::chrono::seconds(config.server.controlHoldSeconds));
    // One arbiter and one audit trail serve both the API and ONVIF, so a camera held through one
    // is held for the other too.
    gateway::CameraAccess access(*arbiter, audit.get());
    std::unique_ptr<gateway::OnvifService> onvif;
    if (config.onvif.enabled) {
        onvif = gateway::StartOnvifService(gateway, gateway, config.onvif, secrets.users, access,
                                           secrets.tls.get(), error);
        if (!onvif) {
            gateway::Log(gateway::LogLevel::Error, "ONVIF: %s", error.c_str());
            gateway.Shutdown();
            return 1;
        }
    }
    gateway::Pictures pictures(gateway,
                               [&gateway](const std::string& camera, const std::string& why) {
                                   gateway.SetPictureError(camera, why);
                               });
    pictures.Configure(config);
    gateway::Api api(gateway, auth, access);
    api.SetPictures(&pictures);
    gateway::ServerOptions options;
    options.host = config.server.host;
    options.port = config.server.port;
    options.webRoot = WebRoot(config.server.webRoot);
    options.threads = config.server.threads;
    options.caps = config.onvif.caps;  // [server]'s, the same for both
    options.names = {config.server.origins, config.server.hostnames};
    options.wakeDescriptor = gateway::SignalWakeDescriptor();
    // Readiness is told only once the server listens, so whoever waits for it can connect at once.
    options.onListening = [](const std::string& url) {
        gateway::Log(gateway::LogLevel::Info, "version %s running: the API and the page on %s",
                     PTZ_VERSION, url.c_str());
        gateway::NotifyReady();
    };
    options.tls = secrets.tls.get();
    // Positional: the values have to follow the order of Site's fields. The last, the empty basis,
    // is filled by the next statement.
    Site site{configPath, logLevelOption, config, gateway, pictures, api,
              auth,       access,         onvif,  secrets, {}};
    // Without it the basis would stay empty, and the first SIGHUP would find a difference and
    // restart an ONVIF service whose settings had not changed.
    site.onvifBasis = OnvifBasis::Of(config, gateway);
    const bool served = gateway::Serve(
        gateway, api, options, [&site] { return site.OnSignal(); }, error);
    // Both again for the case that Serve returns without a signal, as on a failure; after a stop
    // signal OnSignal has done them already.
    onvif.reset();
    gateway.Shutdown();
    if (!served) {
        gateway::Log(gateway::LogLevel::Error, "%s", error.c_str());
        return 1;
    }
    gateway::Log(gateway::LogLevel::Info, "version %s stopped", PTZ_VERSION);
    return 0;
}

// Picks one of three modes. Hashing and checking return before ServeSite, so they load no module,
// start no gateway and leave the signals as they were.
int Run(int argc, char** argv) {
    Options options;
    if (const auto status = ReadOptions(argc, argv, options)) return *status;
    if (options.hash.wanted) return PrintPasswordHash(options.hash.scheme);
    if (!options.checkPath.empty()) {
        gateway::Config config;
        std::string token;
        Secrets secrets;
        const int status = Check(options.checkPath, config, token, secrets);
        if (status == 0) std::printf("%s: good\n", options.checkPath.c_str());
        return status;
    }
    if (options.configPath.empty()) {
        gateway::Log(gateway::LogLevel::Error, "--config FILE is required (or --check FILE)");
        return 2;
    }
    return ServeSite(options);
}

}  // namespace

// Catching here makes the stack unwind: an exception that left main uncaught would call
// std::terminate, and the destructors of ServeSite's locals might not run.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        gateway::Log(gateway::LogLevel::Error, "%s", failure.what());
    } catch (...) {
        gateway::Log(gateway::LogLevel::Error, "an unexpected failure");
    }
    return 1;
}
