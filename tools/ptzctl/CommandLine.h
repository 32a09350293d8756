// ptzctl's command language: one command per script line, or a run of
// commands as program arguments. Parsing only; nothing is sent from here.
#ifndef QUORVALE_TOOLS_COMMAND_LINE_H
#define QUORVALE_TOOLS_COMMAND_LINE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ptzctl {

struct Command {
    enum class Kind {
        Control,  // code and param go to the current camera's Control
        Camera,   // switch to address, with key when hasKey
        Wait,
        Echo,  // print text
        Info,
        Help,
        Quit,
    };
    Kind kind = Kind::Control;
    int32_t code = 0;
    std::vector<uint8_t> param;  // empty: a null param
    bool rawCode = false;        // given as "code N", so any result is shown
    double seconds = 0;          // Wait
    uint8_t address = 0;         // Camera
    uint64_t key = 0;
    bool hasKey = false;
    std::string text;  // the words it was parsed from; Echo: what to print
};

struct ParseResult {
    std::optional<Command> command;  // none for a blank or comment line
    std::string error;               // set when the line is not a command
};

// One line: "left", "tour 5:25,50:3 7:78,78:10", "# comment", "".
ParseResult ParseLine(const std::string& line);

struct ArgumentsResult {
    std::vector<Command> commands;
    std::string error;  // names the argument that is not understood
};

// Program arguments such as {"left", "wait", "2", "stop"}; each argument may
// also hold several words ("aux 13 on"), and ";" may separate commands.
ArgumentsResult ParseArguments(const std::vector<std::string>& arguments);

// A camera address (one byte on the wire) or a camera key (0 to 2^64-1),
// decimal or 0x hex; signs, exponents and anything out of range fail.
bool ParseAddress(const std::string& text, uint8_t& address);
bool ParseKey(const std::string& text, uint64_t& key);

// Empty when param holds every byte the module reads for code, otherwise
// the refusal, naming what the code needs.
std::string CheckParam(int32_t code, const std::vector<uint8_t>& param);

// Every command's first word, for completion at the prompt.
std::vector<std::string> CommandNames();

// The language, for "help" and --help.
const char* CommandSummary();

}  // namespace ptzctl

#endif
