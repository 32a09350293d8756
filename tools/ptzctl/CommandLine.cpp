#include "tools/ptzctl/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "quorvale_ptz.h"

namespace ptzctl {
namespace {

struct Direction {
    const char* word;
    int32_t code;
};
constexpr Direction kDirections[] = {
    {"up", CMD_UP},
    {"down", CMD_DOWN},
    {"left", CMD_LEFT},
    {"right", CMD_RIGHT},
    {"up-left", CMD_UP_LEFT},
    {"up-right", CMD_UP_RIGHT},
    {"down-left", CMD_DOWN_LEFT},
    {"down-right", CMD_DOWN_RIGHT},
    {"stop", CMD_STOP},
};

constexpr const char* kKeywords[] = {
    "up",     "down", "left", "right", "up-left", "up-right", "down-left", "down-right",
    "stop",   "aux",  "goto", "set",   "speed",   "tour",     "wait",      "code",
    "camera", "info", "help", "quit",  "exit",    "echo"};

bool IsKeyword(const std::string& word) {
    return std::ranges::any_of(kKeywords, [&](const char* keyword) { return word == keyword; });
}

// Decimal, or hexadecimal with 0x.
template <typename Integer>
bool ParseInteger(const std::string& text, Integer& value) {
    int base = 10;
    size_t skip = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        skip = 2;
    }
    if (text.size() == skip) return false;
    const char* first = text.data() + skip;
    const char* last = text.data() + text.size();
    // "-0x10" stays a decimal failure: a sign is only read in base 10.
    const auto [end, error] = std::from_chars(first, last, value, base);
    return error == std::errc() && end == last;
}

bool ParseByte(const std::string& text, uint8_t& value) {
    unsigned number = 0;
    if (!ParseInteger(text, number) || number > 255) return false;
    value = static_cast<uint8_t>(number);
    return true;
}

std::string Quote(const std::string& word) { return "'" + word + "'"; }

}  // namespace

bool ParseAddress(const std::string& text, uint8_t& address) { return ParseByte(text, address); }

bool ParseKey(const std::string& text, uint64_t& key) { return ParseInteger(text, key); }

std::string CheckParam(int32_t code, const std::vector<uint8_t>& param) {
    // No bytes at all is a null param, which the module refuses safely.
    if (param.empty()) return {};
    size_t needed = 0;
    std::string what;
    if (code == CMD_GOTO_PRESET || code == CMD_SET_PRESET) {
        needed = 1;
        what = "1 byte, the preset";
    } else if (code == CMD_SET_SPEED) {
        needed = 2;
        what = "2 bytes, PAN and TILT";
    } else if (code == CMD_START_TOUR) {
        needed = 1 + 4 * static_cast<size_t>(param[0]);
        what = "a count byte and 4 per step (PRESET PAN TILT DWELL): " + std::to_string(needed) +
               " bytes for " + std::to_string(param[0]) + (param[0] == 1 ? " step" : " steps");
    }
    if (param.size() >= needed) return {};
    return "code " + std::to_string(code) + " reads " + what + "; " + std::to_string(param.size()) +
           (param.size() == 1 ? " byte" : " bytes") + " given";
}

namespace {

// "5:25,50:3": preset, pan speed, tilt speed, dwell seconds.
bool ParseTourStep(const std::string& text, std::vector<uint8_t>& list, std::string& error) {
    const auto colon1 = text.find(':');
    const auto comma = text.find(',', colon1 == std::string::npos ? 0 : colon1);
    const auto colon2 = text.find(':', comma == std::string::npos ? 0 : comma);
    if (colon1 == std::string::npos || comma == std::string::npos || colon2 == std::string::npos) {
        error = "tour step " + Quote(text) + " is not PRESET:PAN,TILT:DWELL";
        return false;
    }
    uint8_t preset = 0, pan = 0, tilt = 0, dwell = 0;
    if (!ParseByte(text.substr(0, colon1), preset) ||
        !ParseByte(text.substr(colon1 + 1, comma - colon1 - 1), pan) ||
        !ParseByte(text.substr(comma + 1, colon2 - comma - 1), tilt) ||
        !ParseByte(text.substr(colon2 + 1), dwell)) {
        error = "tour step " + Quote(text) + ": each number must be 0 to 255";
        return false;
    }
    // Speed word little-endian: pan in the low byte.
    list.insert(list.end(), {preset, pan, tilt, dwell});
    return true;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) {
        // ";" separates commands even when written against a word.
        size_t start = 0;
        for (size_t semi = word.find(';'); semi != std::string::npos;
             semi = word.find(';', start)) {
            if (semi > start) words.push_back(word.substr(start, semi - start));
            words.emplace_back(";");
            start = semi + 1;
        }
        if (start < word.size()) words.push_back(word.substr(start));
    }
    return words;
}

std::string Join(const std::vector<std::string>& words, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i) text += (i > from ? " " : "") + words[i];
    return text;
}

// Parses words[at...] as one command, consuming what belongs to it.
bool ParseOne(const std::vector<std::string>& words, size_t& at, Command& command,
              std::string& error) {
    const std::string& verb = words[at++];
    auto next = [&](std::string& out) {
        if (at >= words.size()) return false;
        out = words[at++];
        return true;
    };
    std::string a, b;
    for (const Direction& direction : kDirections) {
        if (verb == direction.word) {
            command.code = direction.code;
            return true;
        }
    }
    if (verb == "aux") {
        unsigned number = 0;
        if (!next(a) || !ParseInteger(a, number) || number < 13 || number > 15) {
            error = "aux needs a switch number: 13, 14 or 15";
            return false;
        }
        if (!next(b) || (b != "on" && b != "off")) {
            error = "aux " + std::to_string(number) + " needs 'on' or 'off'";
            return false;
        }
        const bool on = b == "on";
        command.code = number == 13   ? (on ? CMD_AUX13_ON : CMD_AUX13_OFF)
                       : number == 14 ? (on ? CMD_AUX14_ON : CMD_AUX14_OFF)
                                      : (on ? CMD_AUX15_ON : CMD_AUX15_OFF);
        return true;
    }
    if (verb == "goto" || verb == "set") {
        uint8_t preset = 0;
        if (!next(a) || !ParseByte(a, preset)) {
            error = verb + " needs a preset number, 0 to 255";
            return false;
        }
        command.code = verb == "goto" ? CMD_GOTO_PRESET : CMD_SET_PRESET;
        command.param = {preset};
        return true;
    }
    if (verb == "speed") {
        uint8_t pan = 0, tilt = 0;
        if (!next(a) || !next(b) || !ParseByte(a, pan) || !ParseByte(b, tilt)) {
            error = "speed needs PAN and TILT, each 0 to 255";
            return false;
        }
        command.code = CMD_SET_SPEED;
        command.param = {pan, tilt};
        return true;
    }
    if (verb == "tour") {
        if (at < words.size() && words[at] == "stop") {
            ++at;
            command.code = CMD_STOP_TOUR;
            return true;
        }
        std::vector<uint8_t> list{0};
        while (at < words.size() && !IsKeyword(words[at]) && words[at] != ";") {
            if (list[0] == 255) {
                error = "a tour has at most 255 steps";
                return false;
            }
            if (!ParseTourStep(words[at++], list, error)) return false;
            ++list[0];
        }
        if (list[0] == 0) {
            error = "tour needs steps PRESET:PAN,TILT:DWELL ..., or 'stop'";
            return false;
        }
        command.code = CMD_START_TOUR;
        command.param = std::move(list);
        return true;
    }
    if (verb == "wait") {
        double seconds = -1;
        if (next(a)) {
            std::istringstream number(a);
            number >> seconds;
            if (!number.eof() || number.fail()) seconds = -1;
        }
        if (!(seconds >= 0 && seconds <= 86400)) {
            error = "wait needs SECONDS, 0 to 86400 (fractions allowed)";
            return false;
        }
        command.kind = Command::Kind::Wait;
        command.seconds = seconds;
        return true;
    }
    if (verb == "code") {
        if (!next(a) || !ParseInteger(a, command.code)) {
            error = "code needs a command code (a 32-bit integer)";
            return false;
        }
        command.rawCode = true;
        while (at < words.size() && !IsKeyword(words[at]) && words[at] != ";") {
            uint8_t byte = 0;
            if (!ParseByte(words[at], byte)) {
                error = "code " + a + ": parameter byte " + Quote(words[at]) + " is not 0 to 255";
                return false;
            }
            command.param.push_back(byte);
            ++at;
        }
        error = CheckParam(command.code, command.param);
        return error.empty();
    }
    if (verb == "camera") {
        uint8_t address = 0;
        if (!next(a) || !ParseAddress(a, address)) {
            error = "camera needs an ADDRESS, 0 to 255";
            return false;
        }
        command.kind = Command::Kind::Camera;
        command.address = address;
        command.key = address;
        if (at < words.size() && !IsKeyword(words[at]) && words[at] != ";") {
            if (!ParseKey(words[at], command.key)) {
                error = "camera key " + Quote(words[at]) + " is not a number 0 to 2^64-1";
                return false;
            }
            command.hasKey = true;
            ++at;
        }
        return true;
    }
    if (verb == "echo") {
        command.kind = Command::Kind::Echo;
        const size_t from = at;
        while (at < words.size() && words[at] != ";") ++at;
        command.param.clear();
        command.text = Join(words, from, at);
        return true;
    }
    if (verb == "info") {
        command.kind = Command::Kind::Info;
        return true;
    }
    if (verb == "help") {
        command.kind = Command::Kind::Help;
        return true;
    }
    if (verb == "quit" || verb == "exit") {
        command.kind = Command::Kind::Quit;
        return true;
    }
    error = "unknown command " + Quote(verb) + " (try 'help')";
    return false;
}

}  // namespace

ParseResult ParseLine(const std::string& line) {
    ParseResult result;
    const std::string code = line.substr(0, line.find('#'));
    std::vector<std::string> words = Words(code);
    if (!words.empty() && words[0] == "echo") {
        // The rest of the line as written, ';' and all.
        Command command;
        command.kind = Command::Kind::Echo;
        const auto from = code.find_first_not_of(" \t", code.find("echo") + 4);
        const auto to = code.find_last_not_of(" \t\r\n");
        if (from != std::string::npos && to != std::string::npos && to >= from)
            command.text = code.substr(from, to - from + 1);
        result.command = std::move(command);
        return result;
    }
    if (words.empty()) return result;
    if (words[0] == ";") {
        result.error = "a line holds one command; ';' is for program arguments";
        return result;
    }
    Command command;
    size_t at = 0;
    if (!ParseOne(words, at, command, result.error)) return result;
    if (at < words.size() && words[at] == ";") {
        result.error = "a line holds one command; ';' is for program arguments";
        return result;
    }
    if (at < words.size()) {
        result.error = "unexpected " + Quote(words[at]) + " after " + Quote(Join(words, 0, at));
        return result;
    }
    if (command.kind != Command::Kind::Echo) command.text = Join(words, 0, at);
    result.command = std::move(command);
    return result;
}

ArgumentsResult ParseArguments(const std::vector<std::string>& arguments) {
    ArgumentsResult result;
    std::vector<std::string> words;
    for (const std::string& argument : arguments) {
        for (std::string& word : Words(argument)) words.push_back(std::move(word));
    }
    size_t at = 0;
    while (at < words.size()) {
        if (words[at] == ";") {
            ++at;
            continue;
        }
        const size_t start = at;
        Command command;
        std::string error;
        if (!ParseOne(words, at, command, error)) {
            result.error = "at " + Quote(Join(words, start, at)) + ": " + error;
            result.commands.clear();
            return result;
        }
        if (command.kind != Command::Kind::Echo) command.text = Join(words, start, at);
        result.commands.push_back(std::move(command));
    }
    return result;
}

std::vector<std::string> CommandNames() { return {std::begin(kKeywords), std::end(kKeywords)}; }

const char* CommandSummary() {
    return R"(Commands (one per line in a script; several may follow each other as arguments):
  up, down, left, right,             move at the current speed until the next command
  up-left, up-right, down-left, down-right
  stop                               end the movement
  aux 13|14|15 on|off                switch an auxiliary output
  goto P / set P                     call / store preset P (0-255)
  speed PAN TILT                     set the speed (0-255 each; 100 is the usual top),
                                     a movement in progress picks it up at once
  tour P:PAN,TILT:DWELL ...          visit presets in a loop, e.g. tour 5:25,50:3 7:78,78:10
  tour stop                          end the tour
  wait SECONDS                       pause; a running tour's steps show meanwhile
  code N [BYTE ...]                  send any command code, with raw parameter bytes
  camera ADDRESS [KEY]               switch to (or add) the camera at ADDRESS (0-255),
                                     key (0 to 2^64-1) default ADDRESS
  info                               the module's description and serial parameters
  echo TEXT                          print TEXT (for scripts)
  help, quit
Numbers may be decimal or 0x hex; '#' starts a comment.)";
}

}  // namespace ptzctl
