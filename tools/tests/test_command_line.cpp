// ptzctl's command language: lines to commands, and the errors that name
// what is wrong.
#include <gtest/gtest.h>

#include "quorvale_ptz.h"
#include "tools/ptzctl/CommandLine.h"

namespace ptzctl {
namespace {

using Bytes = std::vector<uint8_t>;

// One accepted line and what it must become. The code and param are compared for Control rows
// only; in the other rows they are fillers.
struct GoodLine {
    const char* line;
    Command::Kind kind;
    int32_t code;
    Bytes param;
};

TEST(CommandLine, LinesThatAreCommands) {
    // Blanks around a line and anything from '#' on are ignored, and numbers may be decimal or
    // hex. A tour starts with its step count and then takes four bytes a step, so two steps make
    // nine bytes. The code form takes raw numbers, negative ones included, and passes its bytes
    // through in order.
    const GoodLine cases[] = {
        {"up", Command::Kind::Control, CMD_UP, {}},
        {"down", Command::Kind::Control, CMD_DOWN, {}},
        {"left", Command::Kind::Control, CMD_LEFT, {}},
        {"right", Command::Kind::Control, CMD_RIGHT, {}},
        {"up-left", Command::Kind::Control, CMD_UP_LEFT, {}},
        {"up-right", Command::Kind::Control, CMD_UP_RIGHT, {}},
        {"down-left", Command::Kind::Control, CMD_DOWN_LEFT, {}},
        {"  down-right  ", Command::Kind::Control, CMD_DOWN_RIGHT, {}},
        {"zoom-in", Command::Kind::Control, CMD_C2_BIT5, {}},
        {"zoom-out", Command::Kind::Control, CMD_C2_BIT6, {}},
        {"stop # end it", Command::Kind::Control, CMD_STOP, {}},
        {"aux 13 on", Command::Kind::Control, CMD_AUX13_ON, {}},
        {"aux 13 off", Command::Kind::Control, CMD_AUX13_OFF, {}},
        {"aux 14 on", Command::Kind::Control, CMD_AUX14_ON, {}},
        {"aux 14 off", Command::Kind::Control, CMD_AUX14_OFF, {}},
        {"aux 15 on", Command::Kind::Control, CMD_AUX15_ON, {}},
        {"aux 15 off", Command::Kind::Control, CMD_AUX15_OFF, {}},
        {"goto 5", Command::Kind::Control, CMD_GOTO_PRESET, {5}},
        {"goto 0", Command::Kind::Control, CMD_GOTO_PRESET, {0}},
        {"set 255", Command::Kind::Control, CMD_SET_PRESET, {255}},
        {"set 0x10", Command::Kind::Control, CMD_SET_PRESET, {16}},
        {"speed 25 50", Command::Kind::Control, CMD_SET_SPEED, {25, 50}},
        {"speed 255 0", Command::Kind::Control, CMD_SET_SPEED, {255, 0}},
        // Count, then preset, speed word little-endian (pan first), dwell.
        {"tour 5:25,50:3 7:78,78:10",
         Command::Kind::Control,
         CMD_START_TOUR,
         {2, 5, 25, 50, 3, 7, 78, 78, 10}},
        {"tour 0:0,0:0", Command::Kind::Control, CMD_START_TOUR, {1, 0, 0, 0, 0}},
        {"tour stop", Command::Kind::Control, CMD_STOP_TOUR, {}},
        {"code 21", Command::Kind::Control, 21, {}},
        {"code -1", Command::Kind::Control, -1, {}},
        {"code 0xA0 1 0xff", Command::Kind::Control, 160, {1, 255}},
        // No bytes is a null param, which the module refuses on its own.
        {"code 161", Command::Kind::Control, 161, {}},
        {"code 161 0", Command::Kind::Control, 161, {0}},
        {"code 161 1 5 50 50 1", Command::Kind::Control, 161, {1, 5, 50, 50, 1}},
        {"code 25 7 8", Command::Kind::Control, 25, {7, 8}},
        {"wait 2", Command::Kind::Wait, 0, {}},
        {"info", Command::Kind::Info, 0, {}},
        {"help", Command::Kind::Help, 0, {}},
        {"quit", Command::Kind::Quit, 0, {}},
        {"exit", Command::Kind::Quit, 0, {}},
    };
    for (const GoodLine& c : cases) {
        // Names the input line in any failure below, since every row runs through the same checks.
        SCOPED_TRACE(c.line);
        const ParseResult result = ParseLine(c.line);
        // The error is compared first so that a refused line prints its reason. The check after it
        // must come before the command is dereferenced, and being an ASSERT it leaves the test
        // when there is none.
        ASSERT_EQ(result.error, "");
        ASSERT_TRUE(result.command.has_value());
        EXPECT_EQ(result.command->kind, c.kind);
        if (c.kind == Command::Kind::Control) {
            EXPECT_EQ(result.command->code, c.code);
            EXPECT_EQ(result.command->param, c.param);
        }
    }
}

TEST(CommandLine, WaitAndCameraCarryTheirNumbers) {
    auto wait = ParseLine("wait 0.25");
    ASSERT_TRUE(wait.command);
    EXPECT_DOUBLE_EQ(wait.command->seconds, 0.25);

    // Echo keeps its text as written, so a semicolon is no separator here, but '#' still starts a
    // comment. Blanks at both ends are trimmed.
    auto echo = ParseLine("echo  Now a tour; two steps # not this");
    ASSERT_TRUE(echo.command);
    EXPECT_EQ(echo.command->kind, Command::Kind::Echo);
    EXPECT_EQ(echo.command->text, "Now a tour; two steps");

    // With no key given, the key takes the value of the address, and hasKey is the only way to
    // tell that from a key typed as 2.
    auto camera = ParseLine("camera 2");
    ASSERT_TRUE(camera.command);
    EXPECT_EQ(camera.command->kind, Command::Kind::Camera);
    EXPECT_EQ(camera.command->address, 2u);
    EXPECT_EQ(camera.command->key, 2u);
    EXPECT_FALSE(camera.command->hasKey);

    // The largest 64-bit value has to arrive digit for digit. Parsed by way of a double it would
    // be rounded.
    auto keyed = ParseLine("camera 255 18446744073709551615");
    ASSERT_TRUE(keyed.command);
    EXPECT_EQ(keyed.command->address, 255u);
    EXPECT_EQ(keyed.command->key, UINT64_MAX);
    EXPECT_TRUE(keyed.command->hasKey);
}

// Neither an error nor a command: a caller has to check for this third outcome before it uses the
// command.
TEST(CommandLine, BlankAndCommentLinesAreNoCommand) {
    for (const char* line : {"", "   ", "# just a note", "\t"}) {
        const ParseResult result = ParseLine(line);
        EXPECT_EQ(result.error, "") << line;
        EXPECT_FALSE(result.command.has_value()) << line;
    }
}

struct BadLine {
    const char* line;
    const char* errorPart;  // what the message must mention
};

TEST(CommandLine, LinesThatAreNotCommandsSayWhy) {
    // Case matters in command words, and a word too many is refused, not ignored. Numbers are
    // checked against their range before they are narrowed: 4294967296 would become 0 in a 32-bit
    // code. For code 161 the first byte is the step count, so a count of 2 needs 1 + 2 * 4 = 9
    // bytes.
    const BadLine cases[] = {
        {"lef", "unknown command 'lef'"},
        {"LEFT", "unknown command 'LEFT'"},
        {"left now", "unexpected 'now' after 'left'"},
        {"stop left", "unexpected 'left'"},
        {"aux", "13, 14 or 15"},
        {"aux 12 on", "13, 14 or 15"},
        {"aux 13", "'on' or 'off'"},
        {"aux 13 maybe", "'on' or 'off'"},
        {"goto", "preset number"},
        {"goto 256", "0 to 255"},
        {"goto -1", "0 to 255"},
        {"set five", "preset number"},
        {"speed 10", "PAN and TILT"},
        {"speed 10 256", "0 to 255"},
        {"speed 10 20 30", "unexpected '30'"},
        {"tour", "PRESET:PAN,TILT:DWELL"},
        {"tour 5", "'5' is not PRESET:PAN,TILT:DWELL"},
        {"tour 5:25:3", "not PRESET:PAN,TILT:DWELL"},
        {"tour 5:25,50:256", "0 to 255"},
        {"tour 5:25,50:3 stop", "unexpected 'stop'"},
        {"wait", "SECONDS"},
        {"wait -1", "SECONDS"},
        {"wait 2s", "SECONDS"},
        {"code", "command code"},
        {"code 4294967296", "command code"},
        {"code 3 300", "'300' is not 0 to 255"},
        {"camera", "ADDRESS"},
        {"camera 256", "ADDRESS, 0 to 255"},
        {"camera -1", "ADDRESS, 0 to 255"},
        {"camera 1 key", "key 'key'"},
        {"camera 1 -1", "key '-1'"},
        {"camera 1 1e3", "key '1e3'"},
        {"camera 1 18446744073709551616", "key '18446744073709551616'"},
        // Too few bytes for what the module reads: refused before sending.
        {"code 160 5", "code 160 reads 2 bytes, PAN and TILT; 1 byte given"},
        {"code 161 2 5 50 50 1", "9 bytes for 2 steps; 5 bytes given"},
        {"code 161 1 5 50 50", "5 bytes for 1 step; 4 bytes given"},
        {"left; stop", "one command"},
    };
    for (const BadLine& c : cases) {
        SCOPED_TRACE(c.line);
        const ParseResult result = ParseLine(c.line);
        EXPECT_FALSE(result.command.has_value());
        // Only a part of the message is matched, so its wording can change around that part. The
        // full message is printed on a failure.
        EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
    }
}

TEST(CommandLine, ArgumentsSplitIntoCommandsByTheirGrammar) {
    // The arguments carry no line ends, so each command takes the words its grammar allows. The
    // first "stop" belongs to "tour" and the second stands alone; a tour goes on while the words
    // look like steps; "camera" takes 9 as its key because it is a number. One argument may hold a
    // whole command, as "aux 14 on" does, or two split by a semicolon.
    const ArgumentsResult result = ParseArguments(
        {"left",      "wait",      "1.5",    "tour", "stop", "stop", "aux 14 on", "tour",
         "1:10,20:2", "2:30,40:0", "camera", "3",    "9",    "goto", "4",         "code",
         "21",        "up;down",   "echo",   "a",    "b;",   "stop"});
    ASSERT_EQ(result.error, "");
    std::vector<std::string> texts;
    // The text is the command's own words joined by single blanks, which shows where each one was
    // cut. For echo it is the message alone, ended here by the semicolon after "b".
    for (const Command& command : result.commands) texts.push_back(command.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"left", "wait 1.5", "tour stop", "stop", "aux 14 on",
                                               "tour 1:10,20:2 2:30,40:0", "camera 3 9", "goto 4",
                                               "code 21", "up", "down", "a b", "stop"}));
    // Index 6 is "camera 3 9"; the 9 must have been stored as the key, not just kept in the text.
    EXPECT_EQ(result.commands[6].key, 9u);
}

TEST(CommandLine, AnArgumentErrorNamesTheWordsAndKeepsNoCommand) {
    // The first word is a valid command, but one error discards the whole list, so a caller cannot
    // run half of it. There is no line to point to, so the message quotes the words at fault.
    const ArgumentsResult result = ParseArguments({"left", "goto", "x", "stop"});
    EXPECT_TRUE(result.commands.empty());
    EXPECT_NE(result.error.find("'goto x'"), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("preset number"), std::string::npos) << result.error;
}

TEST(CommandLine, AddressesAndKeysAreRefusedRatherThanWrapped) {
    uint8_t address = 0;
    EXPECT_TRUE(ParseAddress("0xFF", address));
    EXPECT_EQ(address, 255u);
    // Cut to 8 bits, 256 would turn into 0, 300 into 44 and -1 into 255, each a valid address of
    // some other camera. A prefix with no digits, an empty text and a leading blank are refused as
    // well.
    for (const char* bad : {"256", "300", "-1", "1e3", "", "0x", " 1"})
        EXPECT_FALSE(ParseAddress(bad, address)) << bad;
    uint64_t key = 0;
    EXPECT_TRUE(ParseKey("18446744073709551615", key));
    EXPECT_EQ(key, UINT64_MAX);
    // The first value is one above the 64-bit maximum and would wrap to 0. Signs, fractions and
    // exponents are refused even where the value itself would fit.
    for (const char* bad : {"18446744073709551616", "-1", "1e3", "1.0", "+1"})
        EXPECT_FALSE(ParseKey(bad, key)) << bad;
}

}  // namespace
}  // namespace ptzctl
