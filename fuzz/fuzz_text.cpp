// Text from outside through every way it enters ptzd: an API body, a
// WebSocket command, a SOAP request in a declared encoding, the
// configuration, the users file and a state file row. Whatever is taken
// must be a sound name, and every camera's JSON must still be writable
// with the library's strict handler (its type_error.316 used to end ptzd).
//
// Input: one byte choosing the way in, one byte of detail, then the text.
#include <sqlite3.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/FuzzInput.h"
#include "fuzz/GatewaySite.h"
#include "gateway/TextCheck.h"
#include "gateway/access/Users.h"
#include "gateway/http/ApiJson.h"
#include "gateway/http/EventCommands.h"
#include "gateway/onvif/Soap.h"
#include "gateway/site/StateStore.h"

namespace {

constexpr const char* kPtzNamespace = "http://www.onvif.org/ver20/ptz/wsdl";

void ExpectName(const std::string& name) { EXPECT(!gateway::NameProblem(name), name.size()); }

void ExpectCamerasWritable() {
    for (const gateway::CameraState& state : fuzzing::TheGateway().States()) {
        for (const auto& [number, name] : state.presets) ExpectName(name);
        try {
            (void)gateway::ToJson(state).dump();
        } catch (const nlohmann::json::exception& failure) {
            EXPECT(false, failure.id);
        }
    }
}

void ThroughTheApi(uint8_t detail, const std::string& text) {
    gateway::HttpRequest request;
    const int preset = 1 + detail % 8;
    request.method = detail & 0x80 ? "POST" : "PUT";
    request.target =
        "/api/cameras/gate/presets/" + std::to_string(preset) + (detail & 0x80 ? "/store" : "");
    request.body = "{\"name\": \"" + text + "\"}";
    fuzzing::TheApi().Handle(request);
}

void ThroughTheWebSocket(uint8_t detail, const std::string& text) {
    const std::string message =
        detail & 1 ? text : "{\"type\": \"stop\", \"camera\": \"" + text + "\", \"id\": 1}";
    gateway::SocketHolds holds;
    const std::string reply = gateway::RunEventCommand(fuzzing::TheApi(), message, "s", {}, holds);
    if (!reply.empty()) EXPECT(!nlohmann::json::parse(reply, nullptr, false).is_discarded(), 0);
}

// As the ONVIF service takes a SetPreset: the name the envelope carries
// once parsed is what the gateway is asked to keep.
void ThroughSoap(uint8_t detail, const std::string& text) {
    constexpr const char* kEncodings[] = {"UTF-8", "ISO-8859-1", "latin1", "Shift_JIS"};
    const std::string envelope = std::string("<?xml version=\"1.0\" encoding=\"") +
                                 kEncodings[detail % 4] +
                                 "\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/"
                                 "soap-envelope\"><s:Body><SetPreset xmlns=\"" +
                                 kPtzNamespace + "\"><PresetName>" + text +
                                 "</PresetName></SetPreset></s:Body></s:Envelope>";
    onvif::Fault fault;
    const auto parsed = onvif::Envelope::Parse(envelope, fault);
    if (!parsed) return;
    const std::string name = onvif::ChildText(parsed->operation(), "PresetName", kPtzNamespace);
    EXPECT(gateway::IsUtf8(name), name.size());
    fuzzing::TheGateway().RenamePreset("gate", 1 + detail % 8, name);
}

// The text as one TOML basic string, its \uXXXX escapes kept: what a name
// can carry through a file. Kept inside the string, since toml++ 3.3 meets
// undefined behaviour on some non-ASCII characters where it looks for
// white space (its issue 295), which is not what this target is after.
std::string TomlString(const std::string& text) {
    std::string quoted = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool escape = byte == '\\' && i + 1 < text.size() && text[i + 1] == 'u';
        if (byte == '"' || (byte == '\\' && !escape)) {
            quoted += '\\';
            quoted += static_cast<char>(byte);
        } else if (byte < 0x20 || byte == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04X", byte);
            quoted += hex;
        } else {
            quoted += static_cast<char>(byte);
        }
    }
    return quoted + "\"";
}

void ThroughTheConfiguration(uint8_t detail, const std::string& text) {
    const std::string quoted = TomlString(text);
    std::string site =
        "[[line]]\nname = " + (detail % 3 == 0 ? quoted : "\"roof\"") +
        "\nsimulated = true\n[[line.camera]]\nname = " + (detail % 3 == 1 ? quoted : "\"gate\"") +
        "\naddress = 1\n";
    if (detail % 3 == 2) site += "presets = { 1 = " + quoted + " }\n";
    gateway::Config config;
    std::vector<gateway::ConfigError> errors;
    if (!gateway::ParseConfig(site, "site", config, errors)) return;
    for (const gateway::LineConfig& line : config.lines) {
        ExpectName(line.name);
        for (const gateway::CameraConfig& camera : line.cameras) {
            ExpectName(camera.name);
            for (const auto& [number, name] : camera.presets) ExpectName(name);
        }
    }
}

void ThroughTheUsersFile(const std::string& text) {
    gateway::UserDirectory users;
    std::string error;
    const std::string file = "[[user]]\nname = " + TomlString(text) +
                             "\npassword = \"long enough\"\nrole = \"viewer\"\n";
    if (!gateway::ParseUsers(file, "users", users, error)) return;
    for (const auto& [name, user] : users.all()) ExpectName(name);
}

// A row as a hand or an older ptzd may have left it. The file is made in
// the working folder, which fuzz/run.sh makes fresh for each target.
void ThroughTheStateFile(const std::string& text) {
    static std::unique_ptr<gateway::StateStore> store = [] {
        std::string error;
        auto opened = gateway::StateStore::Open("fuzz-state.db", error);
        EXPECT(opened != nullptr, 0);
        return opened;
    }();
    static sqlite3* db = [] {
        sqlite3* opened = nullptr;
        EXPECT(sqlite3_open("fuzz-state.db", &opened) == SQLITE_OK, 0);
        return opened;
    }();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO preset(camera, number, name) "
                       "VALUES ('gate', 1, CAST(? AS TEXT))",
                       -1, &insert, nullptr);
    sqlite3_bind_blob(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    EXPECT(sqlite3_step(insert) == SQLITE_DONE, 0);
    sqlite3_finalize(insert);
    gateway::KeptCamera kept;
    store->Load("gate", kept);
    for (const auto& [number, name] : kept.presets) ExpectName(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    gateway::SetLogLevel(gateway::LogLevel::Error);  // a skipped row's warning, each run
    const uint8_t detail = data[1];
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (data[0] % 6) {
    case 0:
        ThroughTheApi(detail, text);
        break;
    case 1:
        ThroughTheWebSocket(detail, text);
        break;
    case 2:
        ThroughSoap(detail, text);
        break;
    case 3:
        ThroughTheConfiguration(detail, text);
        break;
    case 4:
        ThroughTheUsersFile(text);
        break;
    default:
        ThroughTheStateFile(text);
        break;
    }
    ExpectCamerasWritable();
    return 0;
}
