// ptzd's configuration file (TOML): read whole and checked before anything
// starts, so a bad file never leaves a half-configured daemon.
#ifndef QUORVALE_GATEWAY_CONFIG_H
#define QUORVALE_GATEWAY_CONFIG_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camera/CameraModel.h"
#include "gateway/Log.h"
#include "gateway/site/CameraService.h"

namespace gateway {

struct CameraConfig {
    std::string name;
    // Its row in the state file; its name unless given, so a camera renamed
    // in the file can keep what it had.
    std::string stateKey;
    uint8_t address = 1;
    uint64_t key = 1;
    std::map<int, std::string> presets;
    std::optional<uint16_t> onvifPort;
    std::string streamUri;
    std::string snapshotUri;  // the encoder's still image: ptzd's picture, ONVIF's GetSnapshotUri
    std::string snapshotCredentials;  // a file of "user:password" for it; may be empty
    std::string snapshotCa;           // PEM certificates to trust for an https one
    std::string streamPage;           // a relay's player page, for the panel
    std::string hwAddress;            // ONVIF's hardware address, "02:..."; empty: derived
    double degreesPerSecondPerStep = camera::kDegreesPerSecondPerStep;
    camera::Lens lens;
    // Words for the command1 bits (codes 10 to 13): the camera's own table,
    // else its line's.
    std::map<std::string, int32_t> functions;
};

enum class LineKind { Simulated, Serial, Tcp, Rfc2217 };

struct LineConfig {
    std::string name;
    LineKind kind = LineKind::Simulated;
    std::string target;  // device path or HOST:PORT
    std::optional<uint32_t> baud;
    std::optional<char> parity;
    std::optional<int> dataBits;
    std::optional<int> stopBits;
    size_t queueLimit = 64;  // frames waiting on the line
    std::vector<CameraConfig> cameras;
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 8080;
    std::string tokenFile;
    std::string usersFile;  // [[user]] tables, owner-only
    std::string webRoot;    // empty: the built-in default
    int controlHoldSeconds = 10;
    std::string tlsCert;  // PEM; with tlsKey, the listener speaks HTTPS only
    std::string tlsKey;
    // What ptzd keeps across a restart (SQLite), the audit trail's table
    // too; relative to the working folder.
    std::string stateFile = "ptzd.db";
    int auditDays = 90;
    int64_t auditRows = 100000;          // the trail's entries, at most
    int threads = 0;                     // HTTP I/O threads; 0: the CPUs it may use, up to 4
    LogLevel logLevel = LogLevel::Info;  // --log-level wins over it
    // Open connections, in total and from one client address (the oldest
    // idle one is closed to make room).
    int maxConnections = 512;
    int maxConnectionsPerClient = 64;
    // Beside the gateway's own: the web pages (scheme://host[:port]) that
    // may use the API, and the names a request's Host may give beside
    // localhost and IP addresses.
    std::vector<std::string> origins;
    std::vector<std::string> hostnames;
    double pictureFps = 5.0;  // the most pictures a second taken from one source
};

struct Config {
    ServerConfig server;
    OnvifSettings onvif;
    std::vector<LineConfig> lines;
};

struct ConfigError {
    int line = 0;  // 1-based; 0 when no place applies
    std::string message;
};

// Parses and checks text read from path (path only names it in errors).
// Every problem found is in errors; config is meaningful only when none is.
bool ParseConfig(const std::string& text, const std::string& path, Config& config,
                 std::vector<ConfigError>& errors);
bool LoadConfig(const std::string& path, Config& config, std::vector<ConfigError>& errors);
// "FILE:LINE: message"
std::string FormatError(const std::string& path, const ConfigError& error);

// A camera's name goes in the API's paths as one segment, unencoded: 1 to
// 64 of A-Z a-z 0-9 . _ ~ -, and not "." or "..".
bool IsPathName(const std::string& name);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(const std::string& host);

}  // namespace gateway

#endif
