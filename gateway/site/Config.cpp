/*
 * Turns the gateway's TOML text into a Config, gathering mistakes with their line numbers instead
 * of stopping at the first wrong value. LoadConfig reads a file and hands its text to ParseConfig,
 * which parses it and passes the tables to the section readers; a line's reader calls the camera
 * reader, which calls those for lens and function words. The readers share one Checker, which
 * fetches typed values and appends to the caller's error list. Rules that span sections or cameras
 * run last, and only if nothing has failed by then. FormatError turns one collected error into
 * text for display.
 */
#include "gateway/site/Config.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
// Errors come back as values: a bad file is reported, never thrown.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "bytelink/ByteLink.h"
#include "driver/CommandWords.h"
#include "gateway/TextCheck.h"
#include "gateway/picture/SourceAddress.h"

namespace gateway {
namespace {

// Typed access to TOML tables for the readers below. Each getter returns nullopt both for an
// absent key, silently, and for a bad value, after reporting it. Callers can therefore write "if
// there is a value, store it" and leave the default standing; one that must tell the two cases
// apart looks the key up again with table.get, as ReadCamera does for the address.
class Checker {
public:
    // Keeps a reference, so the vector must outlive the checker. ParseConfig also reads that same
    // vector to learn whether anything failed.
    explicit Checker(std::vector<ConfigError>& errors) : errors_(errors) {}

    void Fail(const toml::node* node, std::string message) {
        errors_.push_back({node != nullptr ? static_cast<int>(node->source().begin.line) : 0,
                           std::move(message)});
    }
    void Fail(const toml::table& table, std::string message) { Fail(&table, std::move(message)); }

    // Reports keys outside known: a misspelt key is a mistake, not a default.
    void OnlyKeys(const toml::table& table, const std::set<std::string>& known,
                  const std::string& where) {
        // Goes on after a hit, so several misspelt keys in one table are all reported in one run.
        for (const auto& [key, node] : table) {
            if (!known.contains(std::string(key.str()))) {
                Fail(&node, "unknown key \"" + std::string(key.str()) + "\" in " + where);
            }
        }
    }

    // An empty string counts as a value and is returned. Callers for which "" makes no sense test
    // for it themselves, as ReadServer does for the state file.
    std::optional<std::string> String(const toml::table& table, const char* key,
                                      const std::string& where) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_string()) {
            Fail(node, where + "." + key + " must be a string");
            return std::nullopt;
        }
        return node->value<std::string>();
    }

    // A string that names something: shown in the API, logs and pages.
    std::optional<std::string> Name(const toml::table& table, const char* key,
                                    const std::string& where) {
        std::optional<std::string> name = String(table, key, where);
        if (name && NameProblem(*name)) {
            Fail(table.get(key), where + "." + key + " " + *NameProblem(*name));
            return std::nullopt;
        }
        return name;
    }

    // An array of strings, each of which problem (when given) finds sound.
    using Problem = std::optional<std::string> (*)(std::string_view);
    // All or nothing: the first element with a problem ends the reading and the whole list is
    // dropped, so a caller never receives a shortened list. With three origins of which the second
    // is bad, one error is reported and none of the three is stored.
    std::optional<std::vector<std::string>> Strings(const toml::table& table, const char* key,
                                                    const std::string& where, Problem problem) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        const toml::array* array = node->as_array();
        if (array == nullptr || !array->is_homogeneous(toml::node_type::string)) {
            Fail(node, where + "." + key + " must be an array of strings");
            return std::nullopt;
        }
        std::vector<std::string> strings;
        for (const toml::node& each : *array) {
            // The first star follows the pointer from as_string, the second unwraps the TOML
            // value. The pointer cannot be null here because the array was checked above to hold
            // strings alone.
            const std::string& text = **each.as_string();
            if (const auto found = problem(text)) {
                std::string message = where;
                message += "." + std::string(key) + ": \"" + text + "\" " + *found;
                Fail(&each, message);
                return std::nullopt;
            }
            strings.push_back(text);
        }
        return strings;
    }

    std::optional<bool> Bool(const toml::table& table, const char* key, const std::string& where) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_boolean()) {
            Fail(node, where + "." + key + " must be true or false");
            return std::nullopt;
        }
        return node->value<bool>();
    }

    // Both limits are inclusive, and the error message states them. The limits also make the
    // callers' narrowing casts sound: a port read with a high of 65535 fits uint16_t, an address
    // up to 255 fits uint8_t. Widening a range means checking the cast at the call.
    std::optional<int64_t> Integer(const toml::table& table, const char* key, int64_t low,
                                   int64_t high, const std::string& where) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        // The exact form takes TOML integers alone, so 8.0 is refused where 8 is accepted.
        const auto value = node->value_exact<int64_t>();
        if (!value || *value < low || *value > high) {
            Fail(node, where + "." + key + " must be a whole number from " + std::to_string(low) +
                           " to " + std::to_string(high));
            return std::nullopt;
        }
        return value;
    }

    std::optional<double> Number(const toml::table& table, const char* key, double low, double high,
                                 const std::string& where) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        // Unlike Integer, this converts, so a whole number such as 30 is accepted and becomes
        // 30.0.
        const auto value = node->value<double>();
        // Written as "not within" rather than "below or above" because TOML allows nan.
        // Comparisons with nan are false, so this form rejects it, while *value < low || *value >
        // high would let it through.
        if (!value || !(*value >= low && *value <= high)) {
            Fail(node,
                 where + "." + key + " must be a number from " + Text(low) + " to " + Text(high));
            return std::nullopt;
        }
        return value;
    }

private:
    // A stream prints 0.2 as "0.2"; std::to_string would put "0.200000" in the message.
    static std::string Text(double value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }
    std::vector<ConfigError>& errors_;
};

// A key left out keeps the value that server came in with. Reading goes on after an error, so one
// run reports the mistakes of the whole section.
void ReadServer(Checker& check, const toml::table& table, ServerConfig& server) {
    check.OnlyKeys(
        table,
        {"listen", "token_file", "users", "web_root", "control_hold_s", "tls_cert", "tls_key",
         "state", "audit_days", "audit_rows", "threads", "log_level", "max_connections",
         "max_connections_per_client", "origins", "hostnames", "picture_fps"},
        "[server]");
    if (auto listen = check.String(table, "listen", "server")) {
        if (!::bytelink::ParseHostPort(*listen, server.host, server.port)) {
            check.Fail(table.get("listen"),
                       "server.listen must be HOST:PORT, not \"" + *listen + "\"");
        }
    }
    if (auto token = check.String(table, "token_file", "server")) server.tokenFile = *token;
    if (auto root = check.String(table, "web_root", "server")) server.webRoot = *root;
    if (auto state = check.String(table, "state", "server")) {
        if (state->empty()) {
            check.Fail(table.get("state"), "server.state must name a file");
        } else {
            server.stateFile = *state;
        }
    }
    if (auto threads = check.Integer(table, "threads", 1, 64, "server")) {
        server.threads = static_cast<int>(*threads);
    }
    if (auto most = check.Integer(table, "max_connections", 1, 1000000, "server")) {
        server.maxConnections = static_cast<int>(*most);
    }
    if (auto most = check.Integer(table, "max_connections_per_client", 1, 1000000, "server")) {
        server.maxConnectionsPerClient = static_cast<int>(*most);
    }
    if (auto fps = check.Number(table, "picture_fps", 0.2, 30.0, "server"))
        server.pictureFps = *fps;
    if (auto users = check.String(table, "users", "server")) server.usersFile = *users;
    if (auto origins = check.Strings(table, "origins", "server", OriginProblem)) {
        server.origins = std::move(*origins);
    }
    if (auto names = check.Strings(table, "hostnames", "server", HostnameProblem)) {
        server.hostnames = std::move(*names);
    }
    if (auto hold = check.Integer(table, "control_hold_s", 0, 3600, "server")) {
        server.controlHoldSeconds = static_cast<int>(*hold);
    }
    if (auto cert = check.String(table, "tls_cert", "server")) server.tlsCert = *cert;
    if (auto key = check.String(table, "tls_key", "server")) server.tlsKey = *key;
    // True when exactly one of the two is empty. It looks at the stored fields, not at the keys,
    // so it has to come after both are read, and an empty string counts as not given.
    if (server.tlsCert.empty() != server.tlsKey.empty()) {
        check.Fail(table, "server.tls_cert and server.tls_key go together");
    }
    if (auto days = check.Integer(table, "audit_days", 1, 36500, "server")) {
        server.auditDays = static_cast<int>(*days);
    }
    if (auto rows = check.Integer(table, "audit_rows", 100, 1000000000, "server")) {
        server.auditRows = *rows;
    }
    if (auto level = check.String(table, "log_level", "server")) {
        if (!ParseLogLevel(*level, server.logLevel)) {
            check.Fail(
                table.get("log_level"),
                "server.log_level must be error, warn, info or debug, not \"" + *level + "\"");
        }
    }
}

void ReadOnvif(Checker& check, const toml::table& table, OnvifSettings& onvif) {
    check.OnlyKeys(
        table,
        {"enabled", "first_port", "users", "discovery", "discovery_port", "tls", "replay_window"},
        "[onvif]");
    if (auto enabled = check.Bool(table, "enabled", "onvif")) onvif.enabled = *enabled;
    // Port 0 is accepted here, whereas discovery_port below starts at 1.
    if (auto port = check.Integer(table, "first_port", 0, 65535, "onvif")) {
        onvif.firstPort = static_cast<uint16_t>(*port);
    }
    if (auto users = check.String(table, "users", "onvif")) onvif.usersFile = *users;
    if (auto discovery = check.Bool(table, "discovery", "onvif")) onvif.discovery = *discovery;
    if (auto tls = check.Bool(table, "tls", "onvif")) onvif.tls = *tls;
    if (auto port = check.Integer(table, "discovery_port", 1, 65535, "onvif")) {
        onvif.discoveryPort = static_cast<uint16_t>(*port);
    }
    if (auto window = check.Integer(table, "replay_window", 5, 300, "onvif")) {
        onvif.replayWindowSeconds = static_cast<int>(*window);
    }
}

// Six hex pairs split by ':' or '-', in lower case with ':'; empty for
// anything else, a group address or all zeros.
std::string NormalHardwareAddress(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Six pairs and five separators make 17 characters. Checking this first also makes the read of
    // text[2] in the loop valid.
    if (text.size() != 17) return {};
    std::string normal;
    unsigned first = 0;
    bool zero = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        // Indexes 2, 5, 8, 11 and 14 hold separators. Each must equal the first one, so
        // "02-00-5E-10-00-01" becomes "02:00:5e:10:00:01", but a mix of '-' and ':' is refused.
        if (i % 3 == 2) {
            if (c != text[2] || (c != ':' && c != '-')) return {};
            normal += ':';
            continue;
        }
        const char* digit = std::strchr(kDigits, c);
        // strchr also finds the terminating zero of kDigits, so a NUL character in the text would
        // pass as a digit without the separate test.
        if (c == '\0' || digit == nullptr) return {};
        // Builds the value of the first pair alone, since the test after the loop needs no other.
        if (i < 2) first = first * 16 + static_cast<unsigned>(digit - kDigits);
        zero = zero && c == '0';
        normal += c;
    }
    // The lowest bit of the first byte marks a group address. "02" gives 2, whose low bit is
    // clear, and passes; "01" gives 1 and is refused.
    if (zero || (first & 0x01) != 0) return {};
    return normal;
}

// A site's words for codes 10 to 13: lower-case letters, digits and '-', a
// letter first, never a direction word, one word a code.
void ReadFunctions(Checker& check, const toml::node& node, const std::string& where,
                   std::map<std::string, int32_t>& functions) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        check.Fail(&node, where + ".functions must be a table: { \"focus-near\" = 13 }");
        return;
    }
    // Words given here replace those already in the map instead of adding to them. ReadCamera
    // relies on this: a camera starts with its line's words, and its own functions table takes
    // their place entirely.
    functions.clear();
    std::set<int64_t> codes;
    for (const auto& [key, value] : *table) {
        const std::string word(key.str());
        std::string at = where;
        at += ".functions.\"" + word + "\"";
        // The empty test comes first so that word[0] is read only when there is a character.
        // "focus-near" passes; "Focus" and "-near" fail on their first character.
        const bool wordOk =
            !word.empty() && word.size() <= 32 && word[0] >= 'a' && word[0] <= 'z' &&
            word.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
        const std::optional<int64_t> code = value.value_exact<int64_t>();
        // The tests form one chain, so an entry gets at most one error. A code is claimed only in
        // the last test, after the word and the code themselves have passed, so an entry with a
        // bad word does not block its code for a good one. With "far" = 12 and "focus-far" = 12,
        // the second insert fails and that entry is reported.
        if (!wordOk) {
            check.Fail(&value, at + ": a word is 1 to 32 of a-z, 0-9 and '-', a letter first");
        } else if (ptz::FindDirection(word) != nullptr) {
            check.Fail(&value, at + " is a direction word already");
        } else if (!code || ptz::FunctionIndex(static_cast<int32_t>(*code)) < 0) {
            check.Fail(&value, at + " must be a code from 10 to 13");
        } else if (!codes.insert(*code).second) {
            check.Fail(&value, at + ": code " + std::to_string(*code) + " has a word already");
        } else {
            functions[word] = static_cast<int32_t>(*code);
        }
    }
}

// Keys left out keep the default lens's values.
void ReadLens(Checker& check, const toml::node& node, const std::string& where,
              camera::Lens& lens) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        check.Fail(&node, where + ".lens must be a table: { hfov_wide = 58.0, hfov_tele = 2.6 }");
        return;
    }
    const std::string inside = where + ".lens";
    check.OnlyKeys(*table, {"hfov_wide", "hfov_tele", "zoom_s", "aspect"}, inside);
    if (auto wide = check.Number(*table, "hfov_wide", 0.1, 179.0, inside)) lens.hfovWide = *wide;
    if (auto tele = check.Number(*table, "hfov_tele", 0.1, 179.0, inside)) lens.hfovTele = *tele;
    if (auto seconds = check.Number(*table, "zoom_s", 0.1, 600.0, inside)) {
        lens.zoomSeconds = *seconds;
    }
    if (auto aspect = check.Number(*table, "aspect", 0.2, 5.0, inside)) lens.aspect = *aspect;
    // Compares the resulting lens, not just the keys given. A table that sets only hfov_tele is
    // measured against the wide angle already in lens, so a lone value can fail here. Equal angles
    // pass.
    if (lens.hfovTele > lens.hfovWide) {
        check.Fail(table, inside + ".hfov_tele must not be wider than hfov_wide");
    }
}

void ReadCamera(Checker& check, const toml::table& table, const std::string& where,
                CameraConfig& camera) {
    check.OnlyKeys(table,
                   {"name", "state_key", "address", "key", "presets", "onvif_port", "stream_uri",
                    "snapshot_uri", "snapshot_credentials", "snapshot_ca", "stream_page",
                    "hw_address", "degrees_per_second_per_step", "lens", "functions"},
                   where);
    if (auto name = check.String(table, "name", where)) camera.name = *name;
    // Also reached when the name has the wrong type; String has then reported that already, and
    // this adds a second message.
    if (camera.name.empty()) {
        check.Fail(table, where + " needs a name");
    } else if (!IsPathName(camera.name)) {
        // A name that is not even text is not repeated: the log would show it as it is.
        const auto problem = NameProblem(camera.name);
        const std::string shown =
            problem ? "name, which " + *problem + "," : "name \"" + camera.name + "\"";
        check.Fail(table.get("name"), where + ": the " + shown +
                                          " cannot be used in the API's paths: use 1 to 64 "
                                          "letters, digits, '.', '_', '~' or '-'");
    }
    // The default has to be set after the name is read and before state_key is looked at, so that
    // a camera without a state_key uses its name.
    camera.stateKey = camera.name;
    if (auto key = check.String(table, "state_key", where)) {
        const bool control = std::any_of(key->begin(), key->end(), [](char c) {
            // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
            // negative, hence below 0x20, and accented letters would count as control characters.
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
        if (key->empty() || control) {
            check.Fail(table.get("state_key"),
                       where + ".state_key must be a name without control characters");
        } else {
            camera.stateKey = *key;
        }
    }
    if (auto address = check.Integer(table, "address", 0, 255, where)) {
        camera.address = static_cast<uint8_t>(*address);
    } else if (table.get("address") == nullptr) {
        check.Fail(table, where + " needs an address (0 to 255)");
    }
    // The key defaults to the address, so this must follow the reading of the address. The range
    // below stops at INT64_MAX because TOML integers are signed, although the field is unsigned.
    camera.key = camera.address;
    if (auto key = check.Integer(table, "key", 0, INT64_MAX, where)) {
        camera.key = static_cast<uint64_t>(*key);
    }
    if (const toml::node* presets = table.get("presets")) {
        if (const toml::table* names = presets->as_table()) {
            // TOML keys are text, so the preset in { 1 = "name" } arrives as "1" and has to be
            // parsed. A bad entry is reported and skipped while the others are still stored.
            for (const auto& [key, node] : *names) {
                const std::string number(key.str());
                const std::optional<int> preset = ParsePresetNumber(number);
                if (!preset) {
                    std::string message = where;
                    message += ".presets: \"" + number + "\" is not a preset number (1 to 255)";
                    check.Fail(&node, message);
                } else if (!node.is_string()) {
                    std::string message = where;
                    message += ".presets." + number + " must be a string";
                    check.Fail(&node, message);
                } else if (const auto problem = NameProblem(**node.as_string())) {
                    std::string message = where;
                    message += ".presets." + number + " " + *problem;
                    check.Fail(&node, message);
                } else {
                    camera.presets[*preset] = *node.value<std::string>();
                }
            }
        } else {
            check.Fail(presets, where + ".presets must be a table: { 1 = \"name\" }");
        }
    }
    if (auto port = check.Integer(table, "onvif_port", 1, 65535, where)) {
        camera.onvifPort = static_cast<uint16_t>(*port);
    }
    if (auto uri = check.String(table, "stream_uri", where)) camera.streamUri = *uri;
    if (auto uri = check.String(table, "snapshot_uri", where)) {
        std::string error;
        if (!picture::ParseSourceAddress(*uri, error)) check.Fail(table, where + ": " + error);
        // Stored even when the address was refused. Otherwise the test further down would find
        // snapshotUri empty and also complain that the credentials or CA have no snapshot_uri to
        // go with.
        camera.snapshotUri = *uri;
    }
    if (auto address = check.String(table, "hw_address", where)) {
        // Stored in normal form, so that CheckWhole can find duplicates by comparing strings:
        // "02-00-5E-10-00-01" and "02:00:5e:10:00:01" come out equal. A refused address leaves the
        // field empty.
        camera.hwAddress = NormalHardwareAddress(*address);
        if (camera.hwAddress.empty()) {
            check.Fail(table.get("hw_address"),
                       where + ".hw_address must be a unicast MAC address, \"02:00:5e:10:00:01\"");
        }
    }
    if (auto file = check.String(table, "snapshot_credentials", where)) {
        camera.snapshotCredentials = *file;
    }
    if (auto file = check.String(table, "snapshot_ca", where)) camera.snapshotCa = *file;
    if ((!camera.snapshotCredentials.empty() || !camera.snapshotCa.empty()) &&
        camera.snapshotUri.empty()) {
        check.Fail(table, where + ": snapshot_credentials and snapshot_ca go with a snapshot_uri");
    }
    if (auto page = check.String(table, "stream_page", where)) {
        if (page->rfind("http://", 0) != 0 && page->rfind("https://", 0) != 0) {
            check.Fail(table, where + ".stream_page must be an http:// or https:// address");
        }
        camera.streamPage = *page;
    }
    if (auto rate = check.Number(table, "degrees_per_second_per_step", 0.001, 100.0, where)) {
        camera.degreesPerSecondPerStep = *rate;
    }
    if (const toml::node* lens = table.get("lens")) ReadLens(check, *lens, where, camera.lens);
    if (const toml::node* functions = table.get("functions")) {
        ReadFunctions(check, *functions, where, camera.functions);
    }
}

void ReadLine(Checker& check, const toml::table& table, size_t index, LineConfig& line) {
    const std::string where = "line " + std::to_string(index + 1);
    check.OnlyKeys(table,
                   {"name", "simulated", "serial", "tcp", "rfc2217", "baud", "parity", "data_bits",
                    "stop_bits", "queue_limit", "camera", "functions"},
                   "[[line]]");
    if (auto name = check.Name(table, "name", where)) line.name = *name;
    if (line.name.empty()) check.Fail(table, where + " needs a name");
    // Counts the ways given to reach the line, so that none and several are caught by one test.
    // serial together with tcp makes 2 and fails; simulated = false adds nothing, so it may stand
    // beside serial.
    int kinds = 0;
    if (auto simulated = check.Bool(table, "simulated", where); simulated && *simulated) {
        line.kind = LineKind::Simulated;
        ++kinds;
    }
    const std::pair<const char*, LineKind> targets[] = {
        {"serial", LineKind::Serial}, {"tcp", LineKind::Tcp}, {"rfc2217", LineKind::Rfc2217}};
    for (const auto& [key, kind] : targets) {
        if (auto target = check.String(table, key, where)) {
            line.kind = kind;
            line.target = *target;
            ++kinds;
            // The parsed host and port serve only this check and are then dropped; the line keeps
            // the target as text. A serial target is a device name, so it skips the check.
            std::string host;
            uint16_t port = 0;
            if (kind != LineKind::Serial &&
                (!::bytelink::ParseHostPort(*target, host, port) || port == 0)) {
                check.Fail(table.get(key), where + "." + key + " must be HOST:PORT");
            }
        }
    }
    if (kinds != 1) {
        check.Fail(table, where + " needs exactly one of simulated = true, serial, tcp, rfc2217");
    }
    if (auto baud = check.Integer(table, "baud", 50, 4000000, where)) {
        line.baud = static_cast<uint32_t>(*baud);
    }
    if (auto parity = check.String(table, "parity", where)) {
        // The word or its capital letter is accepted, and a single letter is stored in both cases.
        if (*parity == "none" || *parity == "N") {
            line.parity = 'N';
        } else if (*parity == "even" || *parity == "E") {
            line.parity = 'E';
        } else if (*parity == "odd" || *parity == "O") {
            line.parity = 'O';
        } else {
            check.Fail(table.get("parity"),
                       where + ".parity must be \"none\", \"even\" or \"odd\"");
        }
    }
    if (auto bits = check.Integer(table, "data_bits", 5, 8, where)) {
        line.dataBits = static_cast<int>(*bits);
    }
    if (auto bits = check.Integer(table, "stop_bits", 1, 2, where)) {
        line.stopBits = static_cast<int>(*bits);
    }
    if (auto limit = check.Integer(table, "queue_limit", 8, 100000, where)) {
        line.queueLimit = static_cast<size_t>(*limit);
    }
    const toml::node* cameras = table.get("camera");
    // A line without cameras is accepted, and its reading ends here.
    if (cameras == nullptr) return;
    const toml::array* list = cameras->as_array();
    if (list == nullptr || !list->is_array_of_tables()) {
        check.Fail(cameras, where + ".camera must be [[line.camera]] tables");
        return;
    }
    std::map<std::string, int32_t> functions;
    if (const toml::node* node = table.get("functions")) {
        ReadFunctions(check, *node, where, functions);
    }
    for (size_t i = 0; i < list->size(); ++i) {
        CameraConfig camera;
        // Each camera gets its own copy of the line's words, which ReadCamera may then replace
        // without touching the other cameras.
        camera.functions = functions;
        // as_table cannot return null here, since the list was checked above to be an array of
        // tables.
        ReadCamera(check, *list->get(i)->as_table(), where + " camera " + std::to_string(i + 1),
                   camera);
        // Added even if the camera had errors, so that position i here stays position i in the
        // TOML array. CheckWhole pairs the two by index.
        line.cameras.push_back(std::move(camera));
    }
}

// Checks what a single table cannot show: names, keys and addresses used twice, and settings that
// depend on another section. It walks config and the TOML tree side by side, using the tree only
// for line numbers. It may run only after the readers found no error, because it uses the "line"
// and "camera" arrays without testing their types again.
void CheckWhole(Checker& check, const toml::table& root, const Config& config) {
    std::set<std::string> lineNames;
    std::set<std::string> cameraNames;
    std::map<std::string, std::string> stateKeys;  // to the camera that has it
    std::set<std::string> hwAddresses;
    const toml::array* lines = root.get_as<toml::array>("line");
    for (size_t i = 0; i < config.lines.size(); ++i) {
        const LineConfig& line = config.lines[i];
        const toml::table* lineTable = lines->get(i)->as_table();
        if (!line.name.empty() && !lineNames.insert(line.name).second) {
            check.Fail(*lineTable, "line name \"" + line.name + "\" is used twice");
        }
        // Made anew for each line, so two cameras may share an address if they are on different
        // lines. Camera names, state keys and hardware addresses are collected across all lines.
        std::set<int> addresses;
        const toml::array* cameras = lineTable->get_as<toml::array>("camera");
        for (size_t c = 0; c < line.cameras.size(); ++c) {
            const CameraConfig& camera = line.cameras[c];
            const toml::table* cameraTable = cameras->get(c)->as_table();
            if (!camera.name.empty() && !cameraNames.insert(camera.name).second) {
                // Tried only when the name is new: two cameras with the same name usually share
                // the default state key too, and would be reported twice. A real clash is camera
                // "a" with no state_key, stored under "a", and camera "b" with state_key = "a".
                check.Fail(*cameraTable, "camera name \"" + camera.name + "\" is used twice");
            } else if (const auto [other, added] = stateKeys.emplace(camera.stateKey, camera.name);
                       !added) {
                check.Fail(*cameraTable, "cameras \"" + other->second + "\" and \"" + camera.name +
                                             "\" have the same state key \"" + camera.stateKey +
                                             "\"");
            }
            if (!camera.hwAddress.empty() && !hwAddresses.insert(camera.hwAddress).second) {
                check.Fail(*cameraTable, "hw_address " + camera.hwAddress + " is used twice");
            }
            if (!addresses.insert(camera.address).second) {
                check.Fail(*cameraTable, "address " + std::to_string(camera.address) +
                                             " is used twice on line \"" + line.name + "\"");
            }
        }
    }
    if (config.lines.empty()) check.Fail(nullptr, "no [[line]]: there is nothing to serve");
    if (config.lines.size() > 65535) check.Fail(nullptr, "more than 65535 lines");
    if (!IsLoopback(config.server.host) && config.server.tokenFile.empty() &&
        config.server.usersFile.empty()) {
        // Without a [server] table the lookup gives null, and the error is shown without a line
        // number.
        check.Fail(root.get("server"), "server.listen \"" + config.server.host +
                                           "\" is not a loopback address: users or a "
                                           "token_file is required");
    }
    // Testing the certificate is enough, because ReadServer has already refused a certificate
    // without a key or a key without a certificate.
    if (config.onvif.tls && config.server.tlsCert.empty()) {
        check.Fail(root.get("onvif"), "onvif.tls needs server.tls_cert and server.tls_key");
    }
}

}  // namespace

// The characters allowed are those a URL path carries without percent-encoding. "." and ".." are
// made of such characters but mean "here" and "one up" in a path, so they are excluded by name.
// "yard-1" passes; "yard 1" and an empty name do not.
bool IsPathName(const std::string& name) {
    constexpr size_t kMostCharacters = 64;
    if (name.empty() || name.size() > kMostCharacters || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '~' || c == '-';
    });
}

// Compares text and looks nothing up. Another spelling of the same address, such as
// "0:0:0:0:0:0:0:1", counts as not loopback, so CheckWhole then asks for users or a token_file.
bool IsLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Expects errors to be empty and config to hold no lines yet. Errors already in the vector would
// skip CheckWhole and make the result false, and lines already in config would shift the indexes
// by which CheckWhole finds the tables. On false, config may be partly filled.
bool ParseConfig(const std::string& text, const std::string& path, Config& config,
                 std::vector<ConfigError>& errors) {
    toml::parse_result parsed = toml::parse(text, path);
    // A syntax error leaves no tree to read, so it is the sole error reported. Mistakes in values,
    // by contrast, are collected.
    if (!parsed) {
        const toml::parse_error& failure = parsed.error();
        errors.push_back(
            {static_cast<int>(failure.source().begin.line), std::string(failure.description())});
        return false;
    }
    const toml::table& root = parsed.table();
    Checker check(errors);
    check.OnlyKeys(root, {"server", "onvif", "line"}, "the file");
    if (const toml::node* server = root.get("server")) {
        if (server->is_table()) {
            ReadServer(check, *server->as_table(), config.server);
        } else {
            check.Fail(server, "server must be a [server] table");
        }
    }
    if (const toml::node* onvif = root.get("onvif")) {
        if (onvif->is_table()) {
            ReadOnvif(check, *onvif->as_table(), config.onvif);
        } else {
            check.Fail(onvif, "onvif must be an [onvif] table");
        }
    }
    // These values are taken over from the server settings, so they must follow ReadServer. They
    // stand outside the [onvif] branch and are set even when the file has no such section. A state
    // file "gateway.state" gives "gateway.state-onvif".
    config.onvif.host = config.server.host;
    config.onvif.acceptedFile = config.server.stateFile + "-onvif";
    config.onvif.caps = {config.server.maxConnections, config.server.maxConnectionsPerClient};
    const toml::node* lines = root.get("line");
    if (lines != nullptr && (!lines->is_array() || !lines->as_array()->is_array_of_tables())) {
        check.Fail(lines, "line must be [[line]] tables");
        return false;
    }
    if (lines != nullptr) {
        const toml::array& list = *lines->as_array();
        for (size_t i = 0; i < list.size(); ++i) {
            LineConfig line;
            ReadLine(check, *list.get(i)->as_table(), i, line);
            // Added with or without errors, for the same pairing by index as the cameras.
            config.lines.push_back(std::move(line));
        }
    }
    // A file without a [[line]] gets this far with no error and is refused inside CheckWhole.
    if (errors.empty()) CheckWhole(check, root, config);
    return errors.empty();
}

bool LoadConfig(const std::string& path, Config& config, std::vector<ConfigError>& errors) {
    // Binary mode keeps the bytes as they are in the file, with no line-end translation before the
    // parser sees them.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        errors.push_back({0, "cannot open the file"});
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return ParseConfig(text.str(), path, config, errors);
}

std::string FormatError(const std::string& path, const ConfigError& error) {
    if (error.line <= 0) return path + ": " + error.message;
    return path + ":" + std::to_string(error.line) + ": " + error.message;
}

}  // namespace gateway
