#include "tools/ptzctl/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "driver/CommandWords.h"
#include "quorvale_ptz.h"

namespace ptzctl {
namespace {

// Decimal, or hexadecimal with 0x.
template <typename Integer>
bool ParseInteger(const std::string& text, Integer& value) {
    // A prefix needs at least one digit after it: a bare "0x" stays in base 10, where it stops at
    // the 'x' and fails.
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
    // The whole text must be used up, so "12a" fails although from_chars reads 12 from it; a value
    // too large for Integer comes back as an error.
    return error == std::errc() && end == last;
}

bool ParseByte(const std::string& text, uint8_t& value) {
    unsigned number = 0;
    // Read into a wider type first, so that 256 is refused rather than wrapped to 0.
    if (!ParseInteger(text, number) || number > 255) return false;
    value = static_cast<uint8_t>(number);
    return true;
}

std::string Quote(const std::string& word) { return "'" + word + "'"; }

}  // namespace

bool ParseAddress(const std::string& text, uint8_t& address) { return ParseByte(text, address); }

bool ParseKey(const std::string& text, uint64_t& key) { return ParseInteger(text, key); }

// Checks only for too few bytes: surplus bytes pass, and so does a code not listed here, whose
// needed stays 0.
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
        // The first byte is the step count. A count of 2 needs 1 + 4 * 2 = 9 bytes, so 2 5 25 50
        // 3, which is 5 bytes, is refused. Reading param[0] relies on the empty case having
        // returned above.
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
    // Each search starts at the separator before it, which enforces their order. In "5:25,50:3"
    // they are at 1, 4 and 7, giving "5", "25", "50" and "3". After a miss the next search starts
    // at 0, and the check below catches the miss.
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

// Splits at white space and makes each ';' a word of its own: "stop;left" becomes "stop", ";",
// "left".
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) {
        // ";" separates commands even when written against a word.
        size_t start = 0;
        for (size_t semi = word.find(';'); semi != std::string::npos;
             semi = word.find(';', start)) {
            // Skips the empty piece before a leading ';' or between two in a row.
            if (semi > start) words.push_back(word.substr(start, semi - start));
            words.emplace_back(";");
            start = semi + 1;
        }
        if (start < word.size()) words.push_back(word.substr(start));
    }
    return words;
}

// Joins words[from] up to but not including words[to] with single spaces, so the original spacing
// is lost.
std::string Join(const std::vector<std::string>& words, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i) text += (i > from ? " " : "") + words[i];
    return text;
}

// The words of a command and how far parsing has read them.
struct Cursor {
    const std::vector<std::string>& words;
    // A reference to the caller's position: what a parse function consumes, also before it fails,
    // shows in the caller and in its error text.
    size_t& at;

    bool Next(std::string& out) {
        if (at >= words.size()) return false;
        out = words[at++];
        return true;
    }
    // Whether the next word belongs to the command being read: not a
    // command of its own, not ';'.
    bool AtArgument() const;
};

// The command's kind is left at its default, Control, as in the other functions here that only
// fill in code and param.
bool ParseStop(const std::string&, Cursor&, Command& command, std::string&) {
    command.code = CMD_STOP;
    return true;
}

bool ParseAux(const std::string&, Cursor& cursor, Command& command, std::string& error) {
    std::string a, b;
    unsigned number = 0;
    if (!cursor.Next(a) || !ParseInteger(a, number) ||
        ptz::AuxCode(static_cast<int>(number), true) < 0) {
        error = "aux needs a switch number: " + ptz::AuxSwitchNumbers();
        return false;
    }
    if (!cursor.Next(b) || (b != "on" && b != "off")) {
        error = "aux " + std::to_string(number) + " needs 'on' or 'off'";
        return false;
    }
    command.code = ptz::AuxCode(static_cast<int>(number), b == "on");
    return true;
}

bool ParsePreset(const std::string& verb, Cursor& cursor, Command& command, std::string& error) {
    std::string a;
    uint8_t preset = 0;
    if (!cursor.Next(a) || !ParseByte(a, preset)) {
        error = verb + " needs a preset number, 0 to 255";
        return false;
    }
    // Both verbs share this function, so verb decides which one was meant.
    command.code = verb == "goto" ? CMD_GOTO_PRESET : CMD_SET_PRESET;
    command.param = {preset};
    return true;
}

bool ParseSpeed(const std::string&, Cursor& cursor, Command& command, std::string& error) {
    std::string a, b;
    uint8_t pan = 0, tilt = 0;
    // Both words are taken before either is checked, so an error in ParseArguments quotes the
    // pair.
    if (!cursor.Next(a) || !cursor.Next(b) || !ParseByte(a, pan) || !ParseByte(b, tilt)) {
        error = "speed needs PAN and TILT, each 0 to 255";
        return false;
    }
    command.code = CMD_SET_SPEED;
    command.param = {pan, tilt};
    return true;
}

bool ParseTour(const std::string&, Cursor& cursor, Command& command, std::string& error) {
    // Tested before the step loop, because "stop" is itself a command word and AtArgument would
    // end the list there. As arguments, "tour" followed by "stop" therefore ends the tour.
    if (cursor.at < cursor.words.size() && cursor.words[cursor.at] == "stop") {
        ++cursor.at;
        command.code = CMD_STOP_TOUR;
        return true;
    }
    // Byte 0 counts the steps and grows with each one; the steps follow at 4 bytes each. One step
    // 5:25,50:3 gives 1 5 25 50 3, the layout CheckParam expects.
    std::vector<uint8_t> list{0};
    while (cursor.AtArgument()) {
        // Checked before reading on, as a 256th step would wrap the count byte to 0.
        if (list[0] == 255) {
            error = "a tour has at most 255 steps";
            return false;
        }
        if (!ParseTourStep(cursor.words[cursor.at++], list, error)) return false;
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

bool ParseWait(const std::string&, Cursor& cursor, Command& command, std::string& error) {
    std::string a;
    double seconds = -1;
    if (cursor.Next(a)) {
        std::istringstream number(a);
        number >> seconds;
        // Without eof something is left over, as in "2s", and the number is refused.
        if (!number.eof() || number.fail()) seconds = -1;
    }
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // too.
    if (!(seconds >= 0 && seconds <= 86400)) {
        error = "wait needs SECONDS, 0 to 86400 (fractions allowed)";
        return false;
    }
    command.kind = Command::Kind::Wait;
    command.seconds = seconds;
    return true;
}

bool ParseCode(const std::string&, Cursor& cursor, Command& command, std::string& error) {
    std::string a;
    if (!cursor.Next(a) || !ParseInteger(a, command.code)) {
        error = "code needs a command code (a 32-bit integer)";
        return false;
    }
    command.rawCode = true;
    // Takes words until a ';', a command word or the end, so "code 5 7 left" is code 5 with the
    // byte 7, followed by a separate "left".
    while (cursor.AtArgument()) {
        uint8_t byte = 0;
        if (!ParseByte(cursor.words[cursor.at], byte)) {
            error = "code " + a + ": parameter byte " + Quote(cursor.words[cursor.at]) +
                    " is not 0 to 255";
            return false;
        }
        command.param.push_back(byte);
        ++cursor.at;
    }
    // Even raw codes are checked for length here, so a known code with too few bytes is an error
    // at parse time; with no bytes at all it passes.
    error = CheckParam(command.code, command.param);
    return error.empty();
}

bool ParseCamera(const std::string&, Cursor& cursor, Command& command, std::string& error) {
    std::string a;
    uint8_t address = 0;
    if (!cursor.Next(a) || !ParseAddress(a, address)) {
        error = "camera needs an ADDRESS, 0 to 255";
        return false;
    }
    command.kind = Command::Kind::Camera;
    command.address = address;
    // The default key, replaced below when another argument follows.
    command.key = address;
    // The next word is taken as the key unless it is a command word or ';'. After "camera 3",
    // "left" starts a new command, while "abc" is reported as a bad key.
    if (cursor.AtArgument()) {
        if (!ParseKey(cursor.words[cursor.at], command.key)) {
            error = "camera key " + Quote(cursor.words[cursor.at]) + " is not a number 0 to 2^64-1";
            return false;
        }
        command.hasKey = true;
        ++cursor.at;
    }
    return true;
}

// Used for program arguments, where the text runs to the next ';' and may contain command words:
// "echo left ; stop" prints "left" and then stops. ParseLine handles echo itself.
bool ParseEcho(const std::string&, Cursor& cursor, Command& command, std::string&) {
    command.kind = Command::Kind::Echo;
    const size_t from = cursor.at;
    while (cursor.at < cursor.words.size() && cursor.words[cursor.at] != ";") ++cursor.at;
    command.param.clear();
    command.text = Join(cursor.words, from, cursor.at);
    return true;
}

// Commands without arguments differ only in their kind; as a template each still fits the table's
// function pointer.
template <Command::Kind kKind>
bool ParseWord(const std::string&, Cursor&, Command& command, std::string&) {
    command.kind = kKind;
    return true;
}

// Every command but the moves (ptz::kDirectionWords), in the order the
// summary tells them. help: lines of "USAGE\tMEANING" (an empty USAGE goes
// on with the line above); null when the row above tells this one too.
struct CommandRow {
    const char* name;
    bool (*parse)(const std::string& verb, Cursor& cursor, Command& command, std::string& error);
    const char* help;
};

// A name added here also becomes a keyword: it ends the argument lists of tour, code and camera,
// and it shows up in CommandNames. A null help leaves the row out of the summary, not out of the
// language.
constexpr CommandRow kCommands[] = {
    {"stop", ParseStop, "stop\tend the movement"},
    {"aux", ParseAux, "aux 13|14|15 on|off\tswitch an auxiliary output"},
    {"goto", ParsePreset, "goto P / set P\tcall / store preset P (0-255)"},
    {"set", ParsePreset, nullptr},
    {"speed", ParseSpeed,
     "speed PAN TILT\tset the speed (0-255 each; 100 is the usual top),\n"
     "\ta movement in progress picks it up at once"},
    {"tour", ParseTour,
     "tour P:PAN,TILT:DWELL ...\tvisit presets in a loop, e.g. tour 5:25,50:3 7:78,78:10\n"
     "tour stop\tend the tour"},
    {"wait", ParseWait, "wait SECONDS\tpause; a running tour's steps show meanwhile"},
    {"code", ParseCode, "code N [BYTE ...]\tsend any command code, with raw parameter bytes"},
    {"camera", ParseCamera,
     "camera ADDRESS [KEY]\tswitch to (or add) the camera at ADDRESS (0-255),\n"
     "\tkey (0 to 2^64-1) default ADDRESS"},
    {"info", ParseWord<Command::Kind::Info>,
     "info\tthe module's description and serial parameters"},
    {"echo", ParseEcho, "echo TEXT\tprint TEXT (for scripts)"},
    {"help", ParseWord<Command::Kind::Help>, "help, quit"},
    {"quit", ParseWord<Command::Kind::Quit>, nullptr},
    {"exit", ParseWord<Command::Kind::Quit>, nullptr},
};

const CommandRow* FindRow(const std::string& word) {
    for (const CommandRow& row : kCommands) {
        if (word == row.name) return &row;
    }
    return nullptr;
}

bool IsKeyword(const std::string& word) {
    return ptz::FindDirection(word) != nullptr || FindRow(word) != nullptr;
}

// Defined down here because it needs kCommands, which needs the parse functions, which in turn
// need Cursor.
bool Cursor::AtArgument() const {
    return at < words.size() && !IsKeyword(words[at]) && words[at] != ";";
}

// Parses words[at...] as one command, consuming what belongs to it.
bool ParseOne(const std::vector<std::string>& words, size_t& at, Command& command,
              std::string& error) {
    // The caller ensures that at is in range. The verb is consumed even if it is unknown, so the
    // caller can quote it.
    const std::string& verb = words[at++];
    if (const ptz::DirectionWord* direction = ptz::FindDirection(verb)) {
        command.code = direction->code;
        return true;
    }
    if (const CommandRow* row = FindRow(verb)) {
        // Binds to the caller's at, which thereby moves past the arguments.
        Cursor cursor{words, at};
        return row->parse(verb, cursor, command, error);
    }
    error = "unknown command " + Quote(verb) + " (try 'help')";
    return false;
}

// One line of the summary: the usage in a column of its own.
void AddHelpLine(std::string& text, const std::string& usage, const std::string& meaning) {
    constexpr size_t kUsageColumn = 35;
    std::string line = "  " + usage;
    if (!meaning.empty()) {
        // Pads to column 37, or by one space when the usage is too long for its column. "  stop"
        // has 6 characters and gets 31 spaces.
        line.resize(std::max(line.size() + 1, 2 + kUsageColumn), ' ');
        line += meaning;
    }
    text += line + "\n";
}

std::string MakeSummary() {
    std::string text =
        "Commands (one per line in a script; several may follow each other as arguments):\n";
    // The moves: the four along one axis, then the four diagonals; the zoom.
    std::string axes, diagonals, zooms;
    for (const ptz::DirectionWord& row : ptz::kDirectionWords) {
        std::string& words = row.zoom != 0                   ? zooms
                             : row.pan == 0 || row.tilt == 0 ? axes
                                                             : diagonals;
        words += (words.empty() ? "" : ", ") + std::string(row.word);
    }
    AddHelpLine(text, axes + ",", "move at the current speed until the next command");
    AddHelpLine(text, diagonals, "");
    AddHelpLine(text, zooms, "zoom the lens until the next command");
    for (const CommandRow& row : kCommands) {
        if (row.help == nullptr) continue;
        std::istringstream lines(row.help);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t tab = line.find('\t');
            AddHelpLine(text, line.substr(0, tab),
                        tab == std::string::npos ? "" : line.substr(tab + 1));
        }
    }
    return text + "Numbers may be decimal or 0x hex; '#' starts a comment.";
}

}  // namespace

// Exactly one command per line. A blank or comment line gives neither a command nor an error, so
// callers have to test for both.
ParseResult ParseLine(const std::string& line) {
    ParseResult result;
    // Without a '#' find gives npos and substr keeps the whole line. The cut comes before echo is
    // handled, so echoed text ends at a '#' too.
    const std::string code = line.substr(0, line.find('#'));
    std::vector<std::string> words = Words(code);
    if (!words.empty() && words[0] == "echo") {
        // The rest of the line as written, ';' and all.
        Command command;
        command.kind = Command::Kind::Echo;
        // Works on the raw text, not on the words, so spacing inside the message survives. For a
        // bare "echo" ending in '\r', from lands on the '\r' and to on the 'o' before it; to >=
        // from fails and the text stays empty.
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
    // Words left over mean a second command or a stray argument: "left up" reports 'up' after
    // 'left'.
    if (at < words.size()) {
        result.error = "unexpected " + Quote(words[at]) + " after " + Quote(Join(words, 0, at));
        return result;
    }
    if (command.kind != Command::Kind::Echo) command.text = Join(words, 0, at);
    result.command = std::move(command);
    return result;
}

// All or nothing: the first error drops the commands already parsed, so a caller does not act on
// half a list.
ArgumentsResult ParseArguments(const std::vector<std::string>& arguments) {
    ArgumentsResult result;
    std::vector<std::string> words;
    for (const std::string& argument : arguments) {
        // Flattens the arguments into one word list, so "aux 13 on" as one argument equals three
        // separate ones, and a command may span several.
        for (std::string& word : Words(argument)) words.push_back(std::move(word));
    }
    size_t at = 0;
    while (at < words.size()) {
        // Separators are optional and may repeat; they matter mainly after echo, which would
        // otherwise take in the commands that follow.
        if (words[at] == ";") {
            ++at;
            continue;
        }
        const size_t start = at;
        Command command;
        std::string error;
        if (!ParseOne(words, at, command, error)) {
            // Quotes the words from the command's start up to where parsing stopped; a word that
            // was looked at but not consumed appears only in the message itself.
            result.error = "at " + Quote(Join(words, start, at)) + ": " + error;
            result.commands.clear();
            return result;
        }
        // Echo has already put its message in text, which must not be overwritten by the command's
        // words.
        if (command.kind != Command::Kind::Echo) command.text = Join(words, start, at);
        result.commands.push_back(std::move(command));
    }
    return result;
}

std::vector<std::string> CommandNames() {
    std::vector<std::string> names;
    for (const ptz::DirectionWord& row : ptz::kDirectionWords) names.emplace_back(row.word);
    for (const CommandRow& row : kCommands) names.emplace_back(row.name);
    return names;
}

const char* CommandSummary() {
    // Built on the first call and kept until the program exits, so the returned pointer stays
    // valid for callers.
    static const std::string summary = MakeSummary();
    return summary.c_str();
}

}  // namespace ptzctl
