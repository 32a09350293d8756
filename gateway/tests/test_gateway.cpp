// The gateway's parts without a daemon: the configuration reader, the line
// scheduler, the state file, and the RFC 2217 telnet codec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "bytelink/Rfc2217.h"
#include "camera/CameraModel.h"
#include "driver/CommandWords.h"
#include "gateway/Log.h"
#include "gateway/http/Api.h"
#include "gateway/http/CameraListJson.h"
#include "gateway/http/EventCommands.h"
#include "gateway/site/Config.h"
#include "gateway/site/Gateway.h"
#include "gateway/site/LineScheduler.h"
#include "gateway/site/StateStore.h"
#include "gateway/tests/support/EarlierLayouts.h"
#include "host/LoadedModule.h"

namespace {

// --- Configuration: every error named with its line.

struct BadConfig {
    const char* text;
    // Counted from 1; 0 stands for an error that belongs to the file as a whole, such as having no
    // line at all.
    int line;
    // A part of the message to look for. The empty string is found in any message, so the case
    // with the syntax error checks just the line number.
    const char* words;
};

// The line expected is that of the key when its value is wrong, and that of the table's header
// when something is missing, contradictory or used twice. In the case of address 1 used twice, the
// second [[line.camera]] is the seventh line and is the one named, not the address below it. The
// two spellings of one MAC address, upper case with colons and lower case with hyphens, have to be
// recognised as the same.
const BadConfig kBadConfigs[] = {
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 256\n", 6,
     "address must be a whole number from 0 to 255"},
    {"[[line]]\nname = \"a\"\n\n[[line.camera]]\nname = \"c\"\naddress = 1\n", 1, "exactly one of"},
    {"[[line]]\nname = \"a\"\nsimulated = true\ntcp = \"h:1\"\n", 1, "exactly one of"},
    {"[[line]]\nname = \"a\"\ntcp = \"nohost\"\n", 3, "HOST:PORT"},
    {"[server]\nlisten = \"0.0.0.0:80\"\n[[line]]\nname = \"a\"\nsimulated = true\n", 1,
     "token_file is required"},
    {"[server]\nlisten = 8080\n", 2, "must be a string"},
    {"[[line]]\nname = \"a\"\nsimulated = true\nbuad = 9600\n", 4, "unknown key \"buad\""},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "presets = { 0 = \"x\" }\n",
     7, "not a preset number"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "[[line.camera]]\nname = \"d\"\naddress = 1\n",
     7, "address 1 is used twice"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "[[line]]\nname = \"b\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 2\n",
     10, "camera name \"c\" is used twice"},
    {"[[line]]\nname = \"a\"\nsimulated = true\nparity = \"mark\"\n", 4, "parity"},
    {"[[line]]\nname = = \"a\"\n", 2, ""},
    {"[server]\n", 0, "no [[line]]"},
    {"[onvif]\nenabled = \"yes\"\n[[line]]\nname = \"a\"\nsimulated = true\n", 2, "true or false"},
    {"[server]\nthreads = 0\n[[line]]\nname = \"a\"\nsimulated = true\n", 2, "from 1 to 64"},
    {"[server]\nlog_level = \"verbose\"\n[[line]]\nname = \"a\"\nsimulated = true\n", 2,
     "error, warn, info or debug"},
    {"[server]\naudit_rows = 10\n[[line]]\nname = \"a\"\nsimulated = true\n", 2,
     "audit_rows must be a whole number from 100"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "state_key = \"\"\n",
     7, "state_key must be a name"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "[[line.camera]]\nname = \"d\"\naddress = 2\nstate_key = \"c\"\n",
     7, "cameras \"c\" and \"d\" have the same state key \"c\""},
    {"[onvif]\nreplay_window = 3600\n[[line]]\nname = \"a\"\nsimulated = true\n", 2,
     "from 5 to 300"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "hw_address = \"03:00:00:00:00:01\"\n",
     7, "unicast MAC address"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "hw_address = \"00:00:00:00:00:00\"\n",
     7, "unicast MAC address"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "hw_address = \"02:00:5e:10:00\"\n",
     7, "unicast MAC address"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "hw_address = \"02:00-5e:10:00:01\"\n",
     7, "unicast MAC address"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "hw_address = \"02:00:5e:10:00:0g\"\n",
     7, "unicast MAC address"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "hw_address = \"02:00:5E:10:00:01\"\n[[line.camera]]\nname = \"d\"\naddress = 2\n"
     "hw_address = \"02-00-5e-10-00-01\"\n",
     8, "hw_address 02:00:5e:10:00:01 is used twice"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "lens = 58\n",
     7, "lens must be a table"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "lens = { hfov_wide = 58.0, hfov_tel = 2.6 }\n",
     7, "unknown key \"hfov_tel\""},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "lens = { zoom_s = 0 }\n",
     7, "zoom_s must be a number from 0.1 to 600"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "lens = { hfov_wide = 20.0, hfov_tele = 30.0 }\n",
     7, "hfov_tele must not be wider than hfov_wide"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "functions = { \"focus-near\" = 14 }\n",
     7, "must be a code from 10 to 13"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "functions = { \"Focus\" = 13 }\n",
     7, "a letter first"},
    {"[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\nname = \"c\"\naddress = 1\n"
     "functions = { \"zoom-in\" = 13 }\n",
     7, "is a direction word already"},
    {"[[line]]\nname = \"a\"\nsimulated = true\nfunctions = { iris = 12, focus = 12 }\n"
     "[[line.camera]]\nname = \"c\"\naddress = 1\n",
     4, "code 12 has a word already"},
    {"[[line]]\nname = \"a\"\nsimulated = true\nfunctions = 12\n[[line.camera]]\nname = \"c\"\n"
     "address = 1\n",
     4, "functions must be a table"},
};

// Each is one path segment as a client writes it, or not.
TEST(Config, ACameraNameIsOneSegmentOfTheApisPaths) {
    // Three dots make an ordinary name, while "." and ".." below are refused: in a path those two
    // mean the current and the parent folder, and clients may resolve them away before sending.
    for (const char* good : {"gate", "Gate-2", "a.b_c~d", "x", "...", "0"}) {
        EXPECT_TRUE(gateway::IsPathName(good)) << good;
    }
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "a/b", "a b", "50%", "what?", "#3", "a\tb",
                                  "caf\xc3\xa9", "a+b", "a:b", std::string(65, 'x')}) {
        EXPECT_FALSE(gateway::IsPathName(bad)) << bad;
        gateway::Config config;
        std::vector<gateway::ConfigError> errors;
        // dump() quotes and escapes the name, so that a tab or a slash reaches the configuration
        // reader as part of a well-formed string and the refusal is about the name, not about the
        // syntax.
        const std::string text =
            "[[line]]\nname = \"a\"\nsimulated = true\n[[line.camera]]\n"
            "address = 1\nname = " +
            nlohmann::json(bad).dump() + "\n";
        EXPECT_FALSE(gateway::ParseConfig(text, "site.toml", config, errors)) << bad;
        ASSERT_FALSE(errors.empty()) << bad;
        // An empty name has a message of its own. Either message must be the first error, since
        // errors[0] is what is looked at.
        const std::string words =
            bad.empty() ? "needs a name" : "cannot be used in the API's paths";
        EXPECT_NE(errors[0].message.find(words), std::string::npos) << errors[0].message;
    }
}

// A text may give more than one error, so it is enough that one of them has both the expected line
// and the expected words; the same error must have both.
TEST(Config, NamesEachErrorWithItsLine) {
    for (const BadConfig& bad : kBadConfigs) {
        gateway::Config config;
        std::vector<gateway::ConfigError> errors;
        EXPECT_FALSE(gateway::ParseConfig(bad.text, "site.toml", config, errors)) << bad.text;
        ASSERT_FALSE(errors.empty()) << bad.text;
        bool found = false;
        for (const gateway::ConfigError& error : errors) {
            found |= error.line == bad.line && error.message.find(bad.words) != std::string::npos;
        }
        EXPECT_TRUE(found) << bad.text << "\nfirst error: line " << errors[0].line << ": "
                           << errors[0].message;
    }
}

// --- The log: one line per message, in the format its reader expects.

TEST(Log, FormatsEachLevelForTheJournalAndForAPerson) {
    using gateway::LogLevel;
    using gateway::LogStyle;
    // The number in angle brackets is the syslog priority, which the journal strips from the line
    // and uses as its level. In the plain style Info and Debug look alike, as neither names its
    // level.
    const struct {
        LogLevel level;
        const char* journal;
        const char* plain;
    } cases[] = {
        {LogLevel::Error, "<3>the line\n", "ptzd: error: the line\n"},
        {LogLevel::Warn, "<4>the line\n", "ptzd: warning: the line\n"},
        {LogLevel::Info, "<6>the line\n", "ptzd: the line\n"},
        {LogLevel::Debug, "<7>the line\n", "ptzd: the line\n"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(gateway::FormatLogLine(LogStyle::Journal, each.level, "the line"), each.journal);
        EXPECT_EQ(gateway::FormatLogLine(LogStyle::Plain, each.level, "the line"), each.plain);
    }
    // A quoted newline would start a line at the journal's default priority.
    EXPECT_EQ(gateway::FormatLogLine(LogStyle::Journal, LogLevel::Warn, "a\n<3>b\r"),
              "<4>a <3>b \n");
}

// Tries each of the four set levels against each of the four asked ones. The comparison of enum
// values holds only while LogLevel runs from Error up to Debug in order of detail.
TEST(Log, ShowsALevelAndTheOnesAboveIt) {
    using gateway::LogLevel;
    const LogLevel levels[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug};
    for (const LogLevel set : levels) {
        gateway::SetLogLevel(set);
        for (const LogLevel asked : levels) {
            EXPECT_EQ(gateway::Logs(asked), static_cast<int>(asked) <= static_cast<int>(set))
                << gateway::LogLevelName(set) << " asked " << gateway::LogLevelName(asked);
        }
    }
    // The level is shared by the whole process, so the loop's last setting, Debug, would otherwise
    // stay in force for the tests that run after this one.
    gateway::SetLogLevel(LogLevel::Info);
    for (const LogLevel level : levels) {
        LogLevel parsed = LogLevel::Info;
        EXPECT_TRUE(gateway::ParseLogLevel(gateway::LogLevelName(level), parsed));
        EXPECT_EQ(parsed, level);
    }
    // A name that is refused must leave the output as it was. Names are matched exactly: upper
    // case, a trailing space and "warning" fail, though "warning" is the word the plain style
    // prints.
    LogLevel unchanged = LogLevel::Debug;
    for (const char* bad : {"", "ERROR", "warning", "info ", "trace"}) {
        EXPECT_FALSE(gateway::ParseLogLevel(bad, unchanged)) << bad;
    }
    EXPECT_EQ(unchanged, LogLevel::Debug);
}

// systemd describes a service's stream as "device:inode" in an environment variable. A temporary
// file stands in for the stream here: its own numbers from fstat must match, and near misses must
// not, among them the next inode, the two numbers swapped, the device alone and trailing text.
TEST(Log, KnowsTheJournalByItsStreamsDeviceAndInode) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ptzd-log-" + std::to_string(getpid()));
    std::ofstream(path) << "";
    const int descriptor = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    struct stat status {};
    ASSERT_EQ(fstat(descriptor, &status), 0);
    const std::string device = std::to_string(status.st_dev);
    const std::string inode = std::to_string(status.st_ino);
    const std::string same = device + ':' + inode;
    const std::string otherInode = device + ':' + std::to_string(status.st_ino + 1);
    const std::string swapped = inode + ':' + device;
    EXPECT_TRUE(gateway::IsJournalStream(same.c_str(), descriptor));
    for (const std::string& not_it :
         {otherInode, swapped, device, same + 'x', same + ":1", ':' + inode, std::string()}) {
        EXPECT_FALSE(gateway::IsJournalStream(not_it.c_str(), descriptor)) << not_it;
    }
    // A null text is what getenv gives when the variable is not set.
    EXPECT_FALSE(gateway::IsJournalStream(nullptr, descriptor));
    ::close(descriptor);
    std::filesystem::remove(path);
}

// One text with a value for most kinds of key, read back from the parsed structure. Some values
// come out in another form than they went in: the IPv6 host loses its brackets, "even" becomes
// 'E', and the MAC address is put in lower case, the form in which duplicates are compared.
TEST(Config, ReadsAWholeSite) {
    const char* text = R"(
[server]
listen = "[::1]:0"
token_file = "/etc/ptzd/token"
threads = 3
log_level = "warn"
[[line]]
name = "roof"
rfc2217 = "192.0.2.1:4002"
baud = 4800
parity = "even"
functions = { "focus-near" = 13, "focus-far" = 12 }
[[line.camera]]
name = "gate"
address = 3
presets = { 1 = "entrance", 12 = "car park" }
onvif_port = 8001
hw_address = "02:00:5E:10:00:01"
lens = { hfov_tele = 4.0, aspect = 1.333 }
[onvif]
replay_window = 30
)";
    gateway::Config config;
    std::vector<gateway::ConfigError> errors;
    // Has to be an ASSERT, like the count of lines below: the checks that follow index into lines
    // and cameras, which a failed parse may have left empty.
    ASSERT_TRUE(gateway::ParseConfig(text, "site.toml", config, errors)) << errors.front().message;
    EXPECT_EQ(config.server.host, "::1");
    EXPECT_EQ(config.server.port, 0);
    EXPECT_EQ(config.server.threads, 3);
    EXPECT_EQ(config.server.logLevel, gateway::LogLevel::Warn);
    ASSERT_EQ(config.lines.size(), 1u);
    EXPECT_EQ(config.lines[0].kind, gateway::LineKind::Rfc2217);
    EXPECT_EQ(config.lines[0].parity, 'E');
    const gateway::CameraConfig& camera = config.lines[0].cameras.at(0);
    EXPECT_EQ(camera.key, 3u);  // the address when not given
    EXPECT_EQ(camera.presets.at(12), "car park");
    EXPECT_EQ(camera.onvifPort, 8001);
    EXPECT_EQ(camera.hwAddress, "02:00:5e:10:00:01");
    EXPECT_EQ(config.onvif.replayWindowSeconds, 30);
    // Keys a lens leaves out keep the default 22x dome's.
    EXPECT_EQ(camera.lens, (camera::Lens{58.0, 4.0, 4.0, 1.333}));
    // The line's function words, as the camera names none of its own.
    EXPECT_EQ(camera.functions,
              (std::map<std::string, int32_t>{{"focus-near", 13}, {"focus-far", 12}}));
}

// --- Line scheduler: whole frames, per-camera order, supersession, bound.

class GatedLink : public gateway::LineLink {
public:
    bool Open(std::string& /*error*/) override { return true; }
    // Records the frame and then blocks until the gate opens, which makes "a frame is on the wire"
    // a state that a test can hold for as long as it needs. The notice goes out before the wait,
    // so WaitFor sees the frame while its writer is still stuck here.
    bool Write(const uint8_t* data, size_t size, std::string& /*error*/) override {
        std::unique_lock<std::mutex> lock(mutex_);
        written_.emplace_back(data, data + size);
        changed_.notify_all();
        // The wait gives up the mutex, which lets Release, Hold and WaitFor in while a writer is
        // blocked. With the gate already open it returns without giving the mutex up.
        changed_.wait(lock, [this] { return open_; });
        return true;
    }
    void Close() override {}
    // The gate stays open for later writes too, until Hold shuts it again.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Affects a write that has yet to pass the gate; one that has passed it goes on.
    void Hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    // Gives back whatever has been written after ten seconds at the latest, even if that is fewer
    // than count. A caller that depends on the number has to check the result.
    std::vector<std::vector<uint8_t>> WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return written_.size() >= count; });
        return written_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<uint8_t>> written_;
    // Shut at first, so a test that holds its first frame needs no call to Hold.
    bool open_ = false;
};

ptz::ControlFrame Frame(int32_t code, uint8_t address, uint8_t preset = 0) {
    // Both bytes of the speed word 0x4E4E are 78. The looked-up command is dereferenced at once,
    // so code must be one that FindCommand knows.
    return ptz::EncodeFrame(*ptz::FindCommand(code), address, 0x4E4E, preset);
}

std::vector<uint8_t> Bytes(const ptz::ControlFrame& frame) { return {frame.begin(), frame.end()}; }

// An idle line's first frame is written by the thread that queues it, so the
// gate holds that thread: it gets one of its own, joined once the gate opens.
std::thread HoldOnTheWire(gateway::LineScheduler& line, GatedLink& gate,
                          const ptz::ControlFrame& frame, size_t camera = 0,
                          size_t writtenBefore = 0) {
    // The frame and camera are captured by value because this function returns while the thread
    // may still be running. The scheduler is captured by reference and has to outlive the thread.
    std::thread first([&line, frame, camera] { EXPECT_TRUE(line.Enqueue(camera, frame)); });
    // Returns once the frame is on the wire, so that what the caller queues next really waits
    // behind it. writtenBefore is the number of frames already recorded by the link. The caller
    // must open the gate before joining, as the thread cannot finish until then.
    gate.WaitFor(writtenBefore + 1);
    return first;
}

// Cameras are numbered from 0 and sit at address camera + 1.
struct QueuedCall {
    size_t camera;
    int32_t code;
    uint8_t preset = 0;
};

// One round of the scheduler's choice: a history of turns, the frames that wait at the same
// moment, and the order in which they must leave.
struct ServingCase {
    const char* what;
    // Each of these cameras had a frame on the wire, oldest first; the last
    // one's frame is still on it while the calls queue.
    std::vector<size_t> turns;
    std::vector<QueuedCall> queued;
    std::vector<QueuedCall> wire;  // after the frame on the wire
    // Queued frames that a later one replaced; they do not appear in wire.
    uint64_t superseded = 0;
};

// In the second case the turns went to 5, 1 and 2, so camera 5 has waited longest and leaves first
// although it queued last. In the final case camera 0's right move is replaced by its stop, which
// lines up behind preset 5, and camera 1's up by its down: two superseded. Camera 0 was on the
// wire, so camera 1 goes next; then preset 5 leaves and the stop after it. A stop gets its
// priority when it reaches the head of its camera's queue.
const ServingCase kServingCases[] = {
    {"the camera on the wire waits for the others, though it queued first",
     {0},
     {{0, CMD_GOTO_PRESET, 1}, {1, CMD_GOTO_PRESET, 1}},
     {{1, CMD_GOTO_PRESET, 1}, {0, CMD_GOTO_PRESET, 1}}},
    {"a camera quiet the longest goes before the busy ones, whenever it queued",
     {5, 1, 2},
     {{1, CMD_LEFT}, {2, CMD_RIGHT}, {5, CMD_UP}},
     {{5, CMD_UP}, {1, CMD_LEFT}, {2, CMD_RIGHT}}},
    {"cameras that never had a turn go in the order they queued",
     {0},
     {{3, CMD_UP}, {1, CMD_DOWN}, {2, CMD_LEFT}},
     {{3, CMD_UP}, {1, CMD_DOWN}, {2, CMD_LEFT}}},
    {"a stop goes before anything, and stops among themselves by turn",
     {3, 2, 0},
     {{1, CMD_GOTO_PRESET, 1}, {2, CMD_STOP}, {3, CMD_STOP}},
     {{3, CMD_STOP}, {2, CMD_STOP}, {1, CMD_GOTO_PRESET, 1}}},
    {"a camera's own frames keep their order, with the others' between",
     {0},
     {{1, CMD_GOTO_PRESET, 1},
      {1, CMD_GOTO_PRESET, 2},
      {1, CMD_GOTO_PRESET, 3},
      {2, CMD_GOTO_PRESET, 1},
      {2, CMD_GOTO_PRESET, 2}},
     {{1, CMD_GOTO_PRESET, 1},
      {2, CMD_GOTO_PRESET, 1},
      {1, CMD_GOTO_PRESET, 2},
      {2, CMD_GOTO_PRESET, 2},
      {1, CMD_GOTO_PRESET, 3}}},
    {"a stop behind its camera's preset call goes first once that call is out",
     {0},
     {{1, CMD_GOTO_PRESET, 5}, {1, CMD_STOP}, {2, CMD_LEFT}},
     {{1, CMD_GOTO_PRESET, 5}, {1, CMD_STOP}, {2, CMD_LEFT}}},
    {"a newer move or stop replaces its camera's queued move, at the back of its queue",
     {0},
     {{0, CMD_RIGHT}, {0, CMD_GOTO_PRESET, 5}, {1, CMD_UP}, {0, CMD_STOP}, {1, CMD_DOWN}},
     {{1, CMD_DOWN}, {0, CMD_GOTO_PRESET, 5}, {0, CMD_STOP}},
     2},
};

ptz::ControlFrame FrameOf(const QueuedCall& call) {
    return Frame(call.code, static_cast<uint8_t>(call.camera + 1), call.preset);
}

// The bytes expected on the link, one entry per frame, in the form in which GatedLink records
// them.
std::vector<std::vector<uint8_t>> WireOf(const std::vector<QueuedCall>& calls) {
    std::vector<std::vector<uint8_t>> wire;
    wire.reserve(calls.size());
    for (const QueuedCall& call : calls) wire.push_back(Bytes(FrameOf(call)));
    return wire;
}

// Plays the earlier turns through an open gate, shuts it, holds the last turn's frame on the wire
// and queues the case's calls behind it. Opening the gate again lets the scheduler choose among
// frames that are all waiting, so the order on the link depends on its rules and not on timing.
TEST(LineScheduler, ServesAStopFirstThenTheCameraLongestWithoutATurn) {
    for (const ServingCase& c : kServingCases) {
        SCOPED_TRACE(c.what);
        auto link = std::make_unique<GatedLink>();
        // The scheduler takes ownership of the link below, so the test keeps a plain pointer to
        // it, good for as long as line lives.
        GatedLink* gate = link.get();
        ::bytelink::SerialSettings fast;
        // A very high rate keeps the time reserved for a frame short, and the cases run quickly.
        fast.baud = 4000000;
        gateway::LineScheduler line("roof", fast, 16, std::move(link), {});
        line.Start();
        gate->Release();
        std::vector<QueuedCall> turns;
        for (size_t camera : c.turns) turns.push_back({camera, CMD_GOTO_PRESET, 9});
        // Covers the turns but the last, which is held on the wire further down. Writing i + 1 <
        // size instead of subtracting from an unsigned size is also right for an empty list.
        // Waiting after each frame fixes the order of the turns before the next one is queued.
        for (size_t i = 0; i + 1 < turns.size(); ++i) {
            ASSERT_TRUE(line.Enqueue(turns[i].camera, FrameOf(turns[i])));
            gate->WaitFor(i + 1);
        }
        // The earlier frames cannot be caught by this: with the gate open, Write records a frame
        // and passes the gate under one hold of the mutex, and WaitFor has seen them recorded.
        gate->Hold();
        std::thread first = HoldOnTheWire(line, *gate, FrameOf(turns.back()), turns.back().camera,
                                          turns.size() - 1);
        for (const QueuedCall& call : c.queued) {
            ASSERT_TRUE(line.Enqueue(call.camera, FrameOf(call)));
        }
        // Read while the gate is still shut: replacement happens when the newer frame is queued,
        // not when the older one's turn comes.
        EXPECT_EQ(line.Stats().framesSuperseded, c.superseded);
        gate->Release();
        first.join();
        std::vector<std::vector<uint8_t>> expected = WireOf(turns);
        const std::vector<std::vector<uint8_t>> after = WireOf(c.wire);
        expected.insert(expected.end(), after.begin(), after.end());
        // Compares the whole history of the link, earlier turns included, so a frame lost,
        // repeated or out of place shows up.
        EXPECT_EQ(gate->WaitFor(expected.size()), expected);
        // WaitFor returns as soon as the link has recorded the last frame, which is before that
        // Write has returned. Stopping the scheduler first lets its counters settle before they
        // are compared.
        line.Stop(std::chrono::seconds(1));
        const gateway::LineStats stats = line.Stats();
        // Each frame accepted was either sent or replaced by a newer one; none may vanish.
        EXPECT_EQ(stats.framesQueued, stats.framesSent + stats.framesSuperseded);
        EXPECT_EQ(stats.bytesSent, expected.size() * ptz::kFrameSize);
    }
}

// The bound is 8 and the frame on the wire does not count toward it, so nine preset calls get in:
// one held by the link and eight queued. Preset calls are used because they do not replace one
// another as moves do.
TEST(LineScheduler, AFullQueueRefusesAndNeverGrows) {
    auto link = std::make_unique<GatedLink>();
    GatedLink* gate = link.get();
    gateway::LineScheduler line("roof", {}, 8, std::move(link), {});
    line.Start();
    std::thread first = HoldOnTheWire(line, *gate, Frame(CMD_GOTO_PRESET, 1, 1));
    for (uint8_t i = 0; i < 8; ++i) EXPECT_TRUE(line.Enqueue(0, Frame(CMD_GOTO_PRESET, 1, i)));
    // Asking with Admit is not counted as a refusal; after the failed Enqueue below it the counter
    // stands at 1.
    EXPECT_EQ(line.Admit(1), gateway::LineScheduler::Admission::Full);
    EXPECT_FALSE(line.Enqueue(1, Frame(CMD_GOTO_PRESET, 2, 1)));
    EXPECT_EQ(line.Stats().queueDepth, 8u);
    EXPECT_EQ(line.Stats().framesRefused, 1u);
    // A stop is never refused: it replaces its camera's queued motion, so a
    // full queue grows by at most one frame per camera.
    EXPECT_FALSE(line.Enqueue(1, Frame(CMD_LEFT, 2)));
    // The stop gets in over the bound, depth 9. The second stop replaces the first, so the depth
    // stays at 9, and the counter of 2 covers the preset call and the move refused earlier.
    EXPECT_TRUE(line.Enqueue(1, Frame(CMD_STOP, 2)));
    EXPECT_TRUE(line.Enqueue(1, Frame(CMD_STOP, 2)));
    EXPECT_EQ(line.Stats().queueDepth, 9u);
    EXPECT_EQ(line.Stats().framesRefused, 2u);
    gate->Release();
    first.join();
    line.Stop(std::chrono::seconds(0));
}

// With two cameras on a queue of 16 the share is 8 each. The frame on the wire is outside that
// count, so camera 0 can queue eight more behind it.
TEST(LineScheduler, ACameraHoldsItsShareOfTheQueueAndNoMore) {
    auto link = std::make_unique<GatedLink>();
    GatedLink* gate = link.get();
    gateway::LineScheduler line("roof", {}, 16, std::move(link), {});
    line.SetCameras(2);
    line.Start();
    std::thread first = HoldOnTheWire(line, *gate, Frame(CMD_GOTO_PRESET, 1, 1));
    for (uint8_t i = 0; i < 8; ++i) {
        ASSERT_EQ(line.Admit(0, 1), gateway::LineScheduler::Admission::Ok) << int{i};
        ASSERT_TRUE(line.Enqueue(0, Frame(CMD_GOTO_PRESET, 1, i)));
    }
    // Camera 0 has its half: refused there, while camera 1 still gets a move in.
    EXPECT_EQ(line.Admit(0, 1), gateway::LineScheduler::Admission::Full);
    EXPECT_EQ(line.Admit(1, 4), gateway::LineScheduler::Admission::Ok);
    // With one argument Admit asks about room for that many frames in the queue as a whole: 8 are
    // waiting, so 8 more make 16 and fit, while 9 would make 17.
    EXPECT_EQ(line.Admit(8), gateway::LineScheduler::Admission::Ok);
    EXPECT_EQ(line.Admit(9), gateway::LineScheduler::Admission::Full);
    // Many cameras on a short queue: each may still queue one whole move.
    line.SetCameras(12);
    // An even share of 16 among 12 cameras would be a single frame, yet the four frames asked for
    // here are admitted, even with eight of the other camera's waiting.
    EXPECT_EQ(line.Admit(1, 4), gateway::LineScheduler::Admission::Ok);
    gate->Release();
    first.join();
    line.Stop(std::chrono::seconds(0));
}

// Notes who wrote each frame, and when.
class ThreadNotingLink : public gateway::LineLink {
public:
    struct Noted {
        std::thread::id thread;
        gateway::Clock::time_point time;
    };
    bool Open(std::string& /*error*/) override { return true; }
    // Returns without blocking, so the thread noted is simply the one in which the scheduler chose
    // to write.
    bool Write(const uint8_t* /*data*/, size_t /*size*/, std::string& /*error*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back({std::this_thread::get_id(), gateway::Clock::now()});
        changed_.notify_all();
        return true;
    }
    void Close() override {}
    std::vector<Noted> WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return writes_.size() >= count; });
        return writes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Noted> writes_;
};

// The first frame finds the line idle and is written within Enqueue. The second arrives while the
// first one's time on the wire is still running, so it has to be queued and sent later by the
// scheduler's own thread; Enqueue returns without waiting for that.
TEST(LineScheduler, AnIdleLineWritesFromTheCallerAndAFrameInsideTheSlotWaitsItsTurn) {
    auto link = std::make_unique<ThreadNotingLink>();
    ThreadNotingLink* noted = link.get();
    ::bytelink::SerialSettings slow;
    slow.baud = 110;  // a frame's slot is a whole second
    gateway::LineScheduler line("roof", slow, 8, std::move(link), {});
    line.Start();
    ASSERT_TRUE(line.Enqueue(0, Frame(CMD_LEFT, 1)));
    // Waiting for 0 frames returns at once, so finding one here proves that it was written before
    // Enqueue came back.
    ASSERT_EQ(noted->WaitFor(0).size(), 1u);  // written before Enqueue returned
    ASSERT_TRUE(line.Enqueue(1, Frame(CMD_UP, 2)));
    EXPECT_EQ(line.Stats().queueDepth, 1u);
    const auto writes = noted->WaitFor(2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].thread, std::this_thread::get_id());
    EXPECT_NE(writes[1].thread, std::this_thread::get_id());
    // The link itself returns immediately, so this gap comes from the scheduler, which leaves each
    // frame the time it needs at the line's rate before starting the next.
    EXPECT_GE(writes[1].time - writes[0].time, line.frameTime());
    line.Stop(std::chrono::seconds(1));
    EXPECT_EQ(line.Stats().framesSent, 2u);
}

// --- The gateway over the built module: a stop always reaches the wire.

class RecordingLink : public gateway::LineLink {
public:
    bool Open(std::string& /*error*/) override { return true; }
    bool Write(const uint8_t* data, size_t size, std::string& /*error*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ptz::ControlFrame frame{};
        // Copies at most one frame's length into a zeroed frame: a shorter write would be padded
        // with zeros, and thus differ from the frame that a test expects unless the missing bytes
        // were zero.
        std::copy_n(data, std::min(size, frame.size()), frame.begin());
        written_.push_back(frame);
        changed_.notify_all();
        return true;
    }
    void Close() override {}
    // How many times frame went out, once that is count (or after 5 s).
    size_t WaitFor(const ptz::ControlFrame& frame, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Reads written_ without locking, so it may be called just while the mutex is held, as it
        // is inside wait_for and right after it.
        auto seen = [&] {
            return static_cast<size_t>(std::count(written_.begin(), written_.end(), frame));
        };
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen() >= count; });
        // The result can be larger than count when more frames are there already, so a test that
        // compares it for equality notices an extra frame too.
        return seen();
    }
    // How many frames of command code went out, once that is count (or after 5 s).
    size_t WaitForCommand(int32_t code, size_t count) {
        // Goes by the decoded command alone. Address, speed and preset number are ignored, so
        // storing presets 4 and 9 counts as two frames of one code.
        std::unique_lock<std::mutex> lock(mutex_);
        auto seen = [&] {
            return static_cast<size_t>(
                std::count_if(written_.begin(), written_.end(), [&](const ptz::ControlFrame& f) {
                    const ptz::CommandSpec* decoded = ptz::DecodeCommand(f);
                    // DecodeCommand can give null for a frame that it does not know; such a frame
                    // is not counted.
                    return decoded && decoded->code == code;
                }));
        };
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen() >= count; });
        return seen();
    }
    std::vector<ptz::ControlFrame> Written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ptz::ControlFrame> written_;
};

// Runs a real Gateway over the built module with one line and one camera, "gate" at address 3, and
// replaces the line's link with one that records frames. Tests act through site_ and then look at
// link_ for what went out.
class GatewayOnTheModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module_.ok()) << module_.error();
        gateway::Config config;
        std::vector<gateway::ConfigError> errors;
        ASSERT_TRUE(
            gateway::ParseConfig("[[line]]\nname = \"roof\"\nsimulated = true\n"
                                 "baud = 4000000\n[[line.camera]]\nname = \"gate\"\n"
                                 "address = 3\n",
                                 "site.toml", config, errors));
        // The gateway takes the link over, so link_ is a borrowed pointer that ends with site_ in
        // TearDown.
        auto link = std::make_unique<RecordingLink>();
        link_ = link.get();
        // One link for each line of the configuration, here a single one.
        std::vector<std::unique_ptr<gateway::LineLink>> links;
        links.push_back(std::move(link));
        site_ = std::make_unique<gateway::Gateway>(config, module_, std::move(links));
        std::string error;
        ASSERT_TRUE(site_->Start(error)) << error;
    }
    void TearDown() override { site_.reset(); }

    // Declared before site_ so that it is destroyed after it: the gateway is given the module and
    // uses it while it lives.
    host::LoadedModule module_{host::ExecutableDir() + host::ModuleFileName()};
    RecordingLink* link_ = nullptr;
    std::unique_ptr<gateway::Gateway> site_;
};

// Puts other commands between a move and its stop, because an auxiliary or preset frame in that
// place could make the gateway or the module take the camera as already stopped and leave the stop
// out.
TEST_F(GatewayOnTheModule, EveryStopReachesTheWireWhateverCameBetween) {
    // At start, before anything else: the module's own stop frame, as it
    // sends it after a move.
    const ptz::ControlFrame stop = ptz::EncodeFrame(*ptz::FindCommand(CMD_STOP), 3, 0x4E4E, 0);
    ASSERT_EQ(link_->WaitFor(stop, 1), 1u);
    ASSERT_EQ(link_->Written().at(0), stop);
    const std::function<gateway::Result()> between[] = {
        [&] { return site_->SetAux("gate", 13, true); },
        [&] { return site_->StorePreset("gate", 4, std::nullopt); },
        [&] { return site_->SetAux("gate", 15, false); },
        [] { return gateway::Result::Ok(); },
    };
    for (size_t i = 0; i < std::size(between); ++i) {
        gateway::MoveRequest move;
        // A minute, far longer than the test takes, so that the move cannot time out and send a
        // stop of its own, which would spoil the count.
        move.timeoutMs = 60000;
        ASSERT_TRUE(site_->Move("gate", move).ok());
        ASSERT_TRUE(between[i]().ok());
        ASSERT_TRUE(site_->Stop("gate").ok());
        // The stop may replace the move while both wait in the queue; it
        // never stays off the wire.
        EXPECT_EQ(link_->WaitFor(stop, i + 2), i + 2) << i;
        EXPECT_EQ(link_->Written().back(), stop) << i;
        gateway::CameraState state;
        ASSERT_TRUE(site_->State("gate", state).ok());
        EXPECT_EQ(state.activity, gateway::Activity::Idle);
    }
}

// Clients build their direction controls from this list: each word listed
// is one the API's move takes, with its signs, and nothing else is listed.
TEST_F(GatewayOnTheModule, ListsTheDirectionWordsTheMoveTakes) {
    // Uses the API's own handler without a socket: the list is fetched, and each of its words is
    // then sent back as a move.
    gateway::Api api(*site_, "");
    gateway::HttpRequest request;
    request.method = "GET";
    request.target = "/api/directions";
    const gateway::HttpResponse listed = api.Handle(request);
    ASSERT_EQ(listed.status, 200);
    const auto list = nlohmann::json::parse(listed.body);
    // The same length as the table, together with the lookup of each name below, ties the list to
    // kDirectionWords. A word added to the table has to appear in the list too.
    ASSERT_EQ(list.size(), std::size(ptz::kDirectionWords));
    for (const auto& row : list) {
        const ptz::DirectionWord* word = ptz::FindDirection(row.at("name").get<std::string>());
        ASSERT_NE(word, nullptr) << row;
        EXPECT_EQ(row.at("pan"), word->pan) << row;
        EXPECT_EQ(row.at("tilt"), word->tilt) << row;
        EXPECT_EQ(row.at("zoom"), word->zoom) << row;
        gateway::HttpRequest move;
        move.method = "POST";
        move.target = "/api/cameras/gate/move";
        // The name goes into the body just as the list gave it, which is what a client building
        // its controls from the list would do.
        move.body = nlohmann::json{{"direction", row.at("name")}, {"timeout_ms", 1000}}.dump();
        EXPECT_EQ(api.Handle(move).status, 204) << row;
    }
    gateway::HttpRequest stop;
    stop.method = "POST";
    stop.target = "/api/cameras/gate/stop";
    EXPECT_EQ(api.Handle(stop).status, 204);
    request.method = "POST";
    EXPECT_EQ(api.Handle(request).status, 405);
}

// Every path of the API answers the methods its rows give it, and a method
// it does not take with 405 and the ones it does, in the tables' order.
TEST_F(GatewayOnTheModule, EachPathAnswersItsMethodsAndNamesThemOtherwise) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* allowed;  // the Allow header of a 405
    };
    // The camera is looked up before the method: GET on the tour of "gate" is a 405 with the
    // methods allowed, while the same call for "nobody" is a 404. A path that does not exist is
    // likewise a 404, whatever the method.
    const Case cases[] = {
        {"GET", "/metrics", 200, ""},
        {"POST", "/metrics", 405, "GET"},
        {"GET", "/api/session", 200, ""},
        {"PUT", "/api/session", 405, "GET, POST, DELETE"},
        {"POST", "/api/session", 404, ""},  // signing in needs users
        {"GET", "/api/audit", 404, ""},     // no trail kept
        {"GET", "/api/cameras", 200, ""},
        {"DELETE", "/api/cameras", 405, "GET"},
        {"GET", "/api/lines", 200, ""},
        {"POST", "/api/directions", 405, "GET"},
        {"POST", "/api/events", 426, ""},
        {"GET", "/api/cameras/gate", 200, ""},
        {"GET", "/api/cameras/gate/tour", 405, "POST, DELETE"},
        {"GET", "/api/cameras/nobody/tour", 404, ""},
        {"GET", "/api", 404, ""},
        {"GET", "/api/nothing", 404, ""},
        {"GET", "/metrics/more", 404, ""},
    };
    gateway::Api api(*site_, "");
    for (const Case& c : cases) {
        gateway::HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        const gateway::HttpResponse response = api.Handle(request);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        // Stays empty when the response has no Allow header, so the comparison also makes sure
        // that answers other than 405 do not carry one.
        std::string allowed;
        for (const auto& [name, value] : response.headers) {
            if (name == "Allow") allowed = value;
        }
        EXPECT_EQ(allowed, c.allowed) << c.method << " " << c.target;
    }
}

// One frame carries one code: a follow-up move takes over when the first
// one's time is up, in place of its stop; a stop before then drops it.
TEST_F(GatewayOnTheModule, AFollowUpMoveTakesOverFromTheStopAndAStopDropsIt) {
    // The frame as the module builds it for camera address 3, to be compared byte for byte with
    // those recorded.
    const auto frame = [](int32_t code) {
        return ptz::EncodeFrame(*ptz::FindCommand(code), 3, 0x4E4E, 0);
    };
    // Translates everything written so far into command codes, so that the order of the frames can
    // be compared as a list.
    const auto codes = [&] {
        std::vector<int32_t> sent;
        for (const ptz::ControlFrame& written : link_->Written()) {
            sent.push_back(ptz::DecodeCommand(written)->code);
        }
        return sent;
    };
    // The stop sent at start must be out first, or it could land in the middle of the sequence
    // that follows.
    ASSERT_EQ(link_->WaitFor(frame(CMD_STOP), 1), 1u);
    gateway::MoveRequest move;
    move.direction = gateway::Direction::Left;
    move.timeoutMs = 100;
    auto zoom = std::make_shared<gateway::MoveRequest>();
    zoom->direction = gateway::Direction::ZoomIn;
    zoom->timeoutMs = 100;
    // A move carries its follow-up as a further request. Each has its own 100 ms, so the stop
    // comes about 200 ms after the first begins.
    move.then = zoom;
    ASSERT_TRUE(site_->Move("gate", move).ok());
    ASSERT_EQ(link_->WaitFor(frame(CMD_STOP), 2), 2u);
    // The left move is followed directly by the zoom's code; there is no stop between them, as a
    // frame that starts the zoom takes the left move's place on the camera.
    EXPECT_EQ(codes(), (std::vector<int32_t>{CMD_STOP, CMD_LEFT, CMD_C2_BIT5, CMD_STOP}));

    ASSERT_TRUE(site_->Move("gate", move).ok());
    // On the wire before the stop: a stop queued behind it would supersede it.
    ASSERT_EQ(link_->WaitFor(frame(CMD_LEFT), 2), 2u);
    ASSERT_TRUE(site_->Stop("gate").ok());
    // Longer than both moves together, 200 ms, so a follow-up that had survived the stop would be
    // on the wire by now and in the list below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(codes(), (std::vector<int32_t>{CMD_STOP, CMD_LEFT, CMD_C2_BIT5, CMD_STOP, CMD_LEFT,
                                             CMD_STOP}));
    gateway::CameraState state;
    ASSERT_TRUE(site_->State("gate", state).ok());
    EXPECT_EQ(state.activity, gateway::Activity::Idle);
}

// A vector of states kept from call to call is written over in place: what
// a camera no longer has (a tour, a direction, presets) must go with it.
TEST_F(GatewayOnTheModule, StatesWrittenOverInPlaceMatchFreshOnes) {
    std::vector<gateway::CameraState> kept;
    // Fills the kept vector again, asks for a new one and expects them to be equal. A field that
    // the in-place version forgets to clear stays behind in kept and shows as a difference, named
    // by the step that came before.
    auto same = [&](const char* after) {
        site_->States(kept);
        std::vector<gateway::CameraState> fresh = site_->States();
        // A moving camera's estimate, and a tour's step, move on between the two.
        ASSERT_EQ(kept.size(), fresh.size()) << after;
        for (size_t i = 0; i < kept.size(); ++i) {
            // Time passes between the two calls, so the position and the tour's step are copied
            // over before comparing. A tour present on one side alone is left as it is and still
            // fails.
            fresh[i].position = kept[i].position;
            if (fresh[i].tour && kept[i].tour) fresh[i].tour->step = kept[i].tour->step;
        }
        EXPECT_EQ(kept, fresh) << after;
    };
    same("start");
    gateway::MoveRequest move;
    move.timeoutMs = 60000;
    ASSERT_TRUE(site_->Move("gate", move).ok());
    same("a move");
    ASSERT_TRUE(site_->StorePreset("gate", 4, std::string("bins")).ok());
    ASSERT_TRUE(site_->StorePreset("gate", 9, std::nullopt).ok());
    // The camera's model learns a preset's place from its frame on the wire.
    ASSERT_EQ(link_->WaitForCommand(CMD_SET_PRESET, 2), 2u);
    same("two presets stored");
    ASSERT_TRUE(site_->StartTour("gate", {{4, 10, 10, 2}, {9, 20, 20, 2}}).ok());
    same("a tour");
    ASSERT_TRUE(site_->Stop("gate").ok());
    ASSERT_TRUE(site_->RemovePreset("gate", 4).ok());
    ASSERT_TRUE(site_->SetAux("gate", 14, true).ok());
    same("stopped, a preset gone, an aux on");
    // Comparing the lists shows that they agree, not that they are right. These lines check
    // directly that the move and the tour are gone.
    EXPECT_EQ(kept.at(0).activity, gateway::Activity::Idle);
    EXPECT_FALSE(kept.at(0).tour.has_value());
    EXPECT_FALSE(kept.at(0).direction.has_value());
}

// A command's reply is the text of its JSON object as the library writes
// it, whatever the id and the error hold; a quiet one that is done has none.
TEST_F(GatewayOnTheModule, EventCommandRepliesAreTheirObjectsText) {
    gateway::Api api(*site_, "");
    gateway::Caller caller;
    caller.role = gateway::Role::Admin;
    using nlohmann::json;
    // The id comes back with the type it was sent with, be it a number, a fraction or text with
    // quotes and a newline, and is left out when the command had none. A null here means that no
    // reply is expected.
    const struct {
        const char* message;
        json expected;  // without "type"
    } cases[] = {
        {R"({"type":"move","camera":"gate","direction":"left","id":1})",
         {{"id", 1}, {"status", 204}}},
        {R"({"type":"move","camera":"gate","direction":"left","pan_speed":9,"id":"say \"renew\"\n"})",
         {{"id", "say \"renew\"\n"}, {"status", 204}}},
        {R"({"type":"stop","camera":"gate"})", {{"status", 204}}},
        {R"({"type":"move","camera":"gaet","direction":"left","id":2.5})",
         {{"id", 2.5}, {"status", 404}, {"error", "no camera \"gaet\""}}},
        {R"({"type":"move","camera":"gate","direction":"left","speed":3})",
         {{"status", 400}, {"error", "unknown field \"speed\""}}},
        {R"({"type":"move","camera":"gate","direction":"left","pan_speed":256})",
         {{"status", 400}, {"error", "\"pan_speed\" must be a whole number from 0 to 255"}}},
        {R"({"type":"move","camera":"gate","id":3})",
         {{"id", 3}, {"status", 400}, {"error", "\"direction\" is missing"}}},
        {R"([1])", {{"status", 400}, {"error", "a command is a JSON object"}}},
        // Quiet: nothing back when it is done, the failure as ever.
        {R"({"type":"move","camera":"gate","direction":"left","quiet":true,"id":4})", nullptr},
        {R"({"type":"stop","camera":"gate","quiet":true})", nullptr},
        {R"({"type":"move","camera":"gate","direction":"left","quiet":false,"id":5})",
         {{"id", 5}, {"status", 204}}},
        {R"({"type":"move","camera":"gaet","direction":"left","quiet":true,"id":6})",
         {{"id", 6}, {"status", 404}, {"error", "no camera \"gaet\""}}},
        {R"({"type":"stop","camera":"gate","quiet":1,"id":7})",
         {{"id", 7}, {"status", 400}, {"error", "\"quiet\" must be true or false"}}},
        // A press and its renewal; an older press's renewal is stale.
        {R"({"type":"move","camera":"gate","direction":"left","hold":3,"id":8})",
         {{"id", 8}, {"status", 204}}},
        {R"({"type":"move","camera":"gate","direction":"left","hold":3,"id":9})",
         {{"id", 9}, {"status", 204}}},
        {R"({"type":"move","camera":"gate","direction":"up","hold":2,"id":10})",
         {{"id", 10}, {"status", 410}, {"error", "a renewal of a hold that has already run out"}}},
        {R"({"type":"move","camera":"gate","direction":"up","hold":"4"})",
         {{"status", 400}, {"error", "\"hold\" must be a whole number"}}},
    };
    // Shared by the cases, which makes their order matter: hold 3 is pressed and renewed first,
    // and that is why hold 2, an older press, is answered with 410 afterwards.
    gateway::SocketHolds holds;
    for (const auto& each : cases) {
        json expected = each.expected;
        // Adds the field common to the replies. The comparison is one of text, so the reply must
        // have its keys in the sorted order that dump() writes: error, id, status, type.
        if (!expected.is_null()) expected["type"] = "reply";
        EXPECT_EQ(gateway::RunEventCommand(api, each.message, "s1", caller, holds),
                  expected.is_null() ? "" : expected.dump())
            << each.message;
    }
}

// --- A query's names: each known, each once.

TEST(Api, AQueryNamesOnlyWhatTheCallTakesAndEachOnce) {
    // Names are compared after percent decoding, so "%63amera" is camera. A trailing "&" and a
    // name without "=" are accepted, but "=x" has an empty name, which is unknown.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/audit", ""},
        {"/api/audit?", ""},
        {"/api/audit?camera=gate&limit=3&", ""},
        {"/api/audit?camera=&user=ann", ""},
        {"/api/audit?%63amera=gate", ""},
        {"/api/audit?camera=a&camera=b", "parameter \"camera\" given twice"},
        {"/api/audit?limt=4", "unknown parameter \"limt\""},
        {"/api/audit?limit", ""},
        {"/api/audit?=x", "unknown parameter \"\""},
        {"/api/audit?%zz=1", "not valid"},
    };
    for (const auto& [target, words] : cases) {
        const std::string wrong = gateway::QueryNamesOutside(target, {"camera", "user", "limit"});
        // Empty words mean that the query has to be accepted. They need a branch of their own,
        // because a search for an empty string succeeds in any error text.
        if (*words == '\0') {
            EXPECT_EQ(wrong, "") << target;
        } else {
            EXPECT_NE(wrong.find(words), std::string::npos) << target << ": " << wrong;
        }
    }
}

// A socket's presses: what counts as a stale renewal.
TEST(SocketHolds, ARenewalAfterItsPressRanOutOrOfAnOlderPressIsStale) {
    using std::chrono::milliseconds;
    // The time is passed in, so the steps run on invented moments and the test need not wait for
    // any of them.
    const gateway::SocketHolds::Clock::time_point t0{};
    const milliseconds second{1000};
    // With a limit of 1000 ms, the renewal at 1300 comes exactly 1000 ms after the one at 300 and
    // still counts. The next, at 2301, is 1001 ms later and is stale. The one at 2400 follows just
    // 99 ms after that and is stale as well: a late renewal must not bring the press back to life.
    // Only a higher number starts the camera again.
    const struct {
        const char* camera;
        int64_t hold;
        milliseconds at;
        bool stale;
    } steps[] = {
        {"gate", 1, milliseconds(0), false},     // a press
        {"gate", 1, milliseconds(300), false},   // its renewals, in time
        {"gate", 1, milliseconds(1300), false},  // just in time
        {"dock", 1, milliseconds(1300), false},  // another camera's own
        {"gate", 1, milliseconds(2301), true},   // late: the dead-man stopped it
        {"gate", 1, milliseconds(2400), true},   // and it stays ended
        {"gate", 2, milliseconds(5000), false},  // a new press moves
        {"gate", 1, milliseconds(5100), true},   // an older press's renewal
        {"gate", 2, milliseconds(5200), false},
    };
    // One object for the whole sequence, since each answer depends on the steps before it. Cameras
    // are kept apart: "dock" with hold 1 does not disturb "gate".
    gateway::SocketHolds holds;
    for (const auto& step : steps) {
        EXPECT_EQ(holds.Stale(step.camera, step.hold, second, t0 + step.at), step.stale)
            << step.camera << " hold " << step.hold << " at " << step.at.count() << " ms";
    }
}

// --- The state file.

struct FileNameCase {
    std::map<int, std::string> names;   // as clients left them
    std::map<int, std::string> before;  // the file's, when last applied
    std::map<int, std::string> after;   // the file's now
    std::map<int, std::string> expected;
};

// Three sets of names decide the result. Where the file says the same as before, the client's
// state stands, even a removal: preset 2 of the first case does not return. Where the file has
// changed, its new name is taken. A name gone from the file is removed if the client still had the
// file's old one, so "entrance" goes and "mine" stays.
TEST(StateStore, NamesTheFileChangedFollowItAndClientsNamesStay) {
    const FileNameCase cases[] = {
        // Nothing in the file changed: renames, removals and additions stay.
        {{{1, "front"}, {5, "dock"}},
         {{1, "entrance"}, {2, "car park"}},
         {{1, "entrance"}, {2, "car park"}},
         {{1, "front"}, {5, "dock"}}},
        // A name changed in the file wins over a client's rename.
        {{{1, "front"}}, {{1, "entrance"}}, {{1, "main"}}, {{1, "main"}}},
        // A name new in the file comes in, over a stored unnamed preset too.
        {{{4, ""}}, {}, {{3, "roof"}, {4, "gate"}}, {{3, "roof"}, {4, "gate"}}},
        // A name dropped from the file goes, unless a client renamed it.
        {{{1, "entrance"}, {2, "mine"}}, {{1, "entrance"}, {2, "car park"}}, {}, {{2, "mine"}}},
    };
    for (const FileNameCase& test : cases) {
        // A copy, because FollowFile changes the names in place.
        std::map<int, std::string> names = test.names;
        gateway::FollowFile(names, test.before, test.after);
        EXPECT_EQ(names, test.expected);
    }
}

// Gives each test a folder of its own, removed with its contents afterwards. Stores opened in a
// test's body are closed by then, as its local variables end before TearDown runs.
class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number and the test's name keep runs that happen at the same time from
        // sharing a state file, which the lock would refuse.
        folder_ = std::filesystem::temp_directory_path() /
                  ("ptzd-state-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string Path(const char* name) const { return (folder_ / name).string(); }

    std::filesystem::path folder_;
};

TEST_F(StateFile, KeepsEachCameraAcrossAReopen) {
    std::string error;
    {
        // The inner block ends the first store before the file is opened again; while it lived,
        // its lock would make the second Open fail.
        auto store = gateway::StateStore::Open(Path("ptzd.db"), error);
        ASSERT_TRUE(store) << error;
        gateway::KeptCamera kept;
        EXPECT_FALSE(store->Load("gate", kept));
        ASSERT_TRUE(store->SavePresets("gate", {{1, "front"}, {4, ""}}, {{1, "entrance"}}));
        ASSERT_TRUE(
            store->SaveCamera("gate", {12.5, -30.25}, {120, 40}, {{13, false}, {14, true}}));
        ASSERT_TRUE(store->SavePresets("yard", {{2, "x"}}, {}));
        // A save replaces the camera's whole set, so preset 4, saved above without a name, must be
        // gone after the reopen. The save for "yard" in between must leave the presets of "gate"
        // alone.
        ASSERT_TRUE(store->SavePresets("gate", {{1, "front"}}, {{1, "entrance"}}));
    }
    auto store = gateway::StateStore::Open(Path("ptzd.db"), error);
    ASSERT_TRUE(store) << error;
    gateway::KeptCamera kept;
    ASSERT_TRUE(store->Load("gate", kept));
    EXPECT_EQ(kept.presets, (std::map<int, std::string>{{1, "front"}}));
    EXPECT_EQ(kept.filePresets, (std::map<int, std::string>{{1, "entrance"}}));
    ASSERT_TRUE(kept.position);
    EXPECT_DOUBLE_EQ(kept.position->tilt, -30.25);
    ASSERT_TRUE(kept.speed);
    EXPECT_EQ(kept.speed->pan, 120);
    EXPECT_EQ(kept.aux, (std::map<int, bool>{{13, false}, {14, true}}));
    // Loads into the same object that still holds the values of "gate". As "yard" had no position
    // saved, Load has to clear what was there instead of filling in just what it finds.
    ASSERT_TRUE(store->Load("yard", kept));
    EXPECT_FALSE(kept.position);
    EXPECT_EQ(kept.presets.at(2), "x");
}

// A file of the first layout, as the release before kept it.
void WriteFirstLayout(const std::string& path, int version) {
    // Writes the file with SQLite directly, since StateStore writes the present layout.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The layout's script leaves the version out, so it is set here. That also lets a test mark
    // the same tables as belonging to a later layout.
    const std::string script = std::string(testing_layouts::kLayoutOne) +
                               "PRAGMA user_version = " + std::to_string(version) + ";";
    EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the test opens the file with StateStore, so that no other connection is in the
    // way.
    sqlite3_close(db);
}

// Opens a version 1 file, which has no table for preset positions. The names and switches must
// survive the change of layout and the positions start out empty; after that they can be saved and
// read like any others.
TEST_F(StateFile, AnEarlierLayoutIsKeptAndGainsThePresetPositions) {
    WriteFirstLayout(Path("ptzd.db"), 1);
    std::string error;
    {
        auto store = gateway::StateStore::Open(Path("ptzd.db"), error);
        ASSERT_TRUE(store) << error;
        gateway::KeptCamera kept;
        ASSERT_TRUE(store->Load("gate", kept));
        EXPECT_EQ(kept.presets, (std::map<int, std::string>{{3, "yard"}}));
        EXPECT_EQ(kept.aux.at(14), true);
        EXPECT_TRUE(kept.presetPositions.empty());
        ASSERT_TRUE(store->SavePresetPositions("gate", {{3, {142.0, 39.0}}, {255, {10.0, -5.5}}}));
        // The second save takes the place of the first, and the pan of preset 255 goes from 10 to
        // 20. The camera "new" has nothing but a preset position, and that is enough for Load to
        // find it.
        ASSERT_TRUE(store->SavePresetPositions("gate", {{3, {142.0, 39.0}}, {255, {20.0, -5.5}}}));
        ASSERT_TRUE(store->SavePresetPositions("new", {{1, {1.0, 2.0}}}));
    }
    auto store = gateway::StateStore::Open(Path("ptzd.db"), error);
    ASSERT_TRUE(store) << error;
    gateway::KeptCamera kept;
    ASSERT_TRUE(store->Load("gate", kept));
    EXPECT_EQ(kept.presetPositions,
              (std::map<int, gateway::Position>{{3, {142.0, 39.0}}, {255, {20.0, -5.5}}}));
    EXPECT_EQ(kept.presets.at(3), "yard");
    ASSERT_TRUE(store->Load("new", kept));
    EXPECT_EQ(kept.presetPositions, (std::map<int, gateway::Position>{{1, {1.0, 2.0}}}));
    // A later release's file is not read as this one's.
    WriteFirstLayout(Path("later.db"), 9);
    EXPECT_FALSE(gateway::StateStore::Open(Path("later.db"), error));
    EXPECT_NE(error.find("has version 9 of the layout"), std::string::npos) << error;
}

TEST_F(StateFile, OneProcessAtATimeHoldsTheFile) {
    std::string error;
    auto first = gateway::StateStore::Open(Path("ptzd.db"), error);
    ASSERT_TRUE(first) << error;
    // Both stores are in one process here, so the lock has to conflict between two descriptors of
    // the same process and not just between processes. The message names the holder, which in this
    // case is the test's own process.
    EXPECT_FALSE(gateway::StateStore::Open(Path("ptzd.db"), error));
    EXPECT_NE(error.find("in use by another ptzd (process " + std::to_string(getpid()) + ")"),
              std::string::npos)
        << error;
    // --check reads beside the holder.
    EXPECT_TRUE(gateway::StateStore::Check(Path("ptzd.db"), error)) << error;
    // Destroying the store gives up the lock, and the file can then be opened again.
    first.reset();
    EXPECT_TRUE(gateway::StateStore::Open(Path("ptzd.db"), error)) << error;
}

TEST_F(StateFile, ListsEveryCameraItKeepsSomethingFor) {
    std::string error;
    auto store = gateway::StateStore::Open(Path("ptzd.db"), error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->SavePresets("yard", {{2, "x"}}, {}));
    ASSERT_TRUE(store->SaveCamera("gate", {1, 2}, {3, 4}, {}));
    ASSERT_TRUE(store->SavePresets("old", {}, {{1, "a"}}));
    // The names come sorted and without repeats, gathered from different kinds of record: "gate"
    // has a position, "yard" a preset, and "old" nothing but a name that came from the file.
    EXPECT_EQ(store->Cameras(), (std::vector<std::string>{"gate", "old", "yard"}));
}

TEST_F(StateFile, AFileThatCannotServeIsAnErrorNotAnEmptyState) {
    {
        std::ofstream junk(Path("junk.db"));
        // 2300 bytes of text, well over the 100 bytes of a SQLite header, so the file is judged by
        // its contents and not by being empty or too short. The block around it closes the stream
        // before the file is read.
        for (int i = 0; i < 100; ++i) junk << "this is not a database ";
    }
    std::filesystem::create_directory(Path("folder.db"));
    const struct {
        std::string path;
        const char* words;
    } cases[] = {
        {Path("missing/ptzd.db"), "does not exist"},
        {Path("junk.db"), "cannot be read as a database"},
        {Path("folder.db"), "cannot be"},
    };
    for (const auto& test : cases) {
        // Check runs before Open on the same path. Both must refuse for the same reason and name
        // the path in their message, so that --check foretells what a start would say.
        for (const bool opening : {false, true}) {
            std::string error;
            if (opening) {
                EXPECT_FALSE(gateway::StateStore::Open(test.path, error)) << test.path;
            } else {
                EXPECT_FALSE(gateway::StateStore::Check(test.path, error)) << test.path;
            }
            EXPECT_NE(error.find(test.words), std::string::npos) << error;
            EXPECT_NE(error.find(test.path), std::string::npos) << error;
        }
    }
    // A file not there yet passes, and the check leaves it so.
    std::string error;
    EXPECT_TRUE(gateway::StateStore::Check(Path("new.db"), error)) << error;
    EXPECT_FALSE(std::filesystem::exists(Path("new.db")));
}

// --- The camera model's calibration, which positions are estimated with.

// --- GET /api/cameras's body, kept rendered per camera between polls.

std::string ListAsOneDocument(const std::vector<gateway::CameraState>& states,
                              const std::map<std::string, gateway::Control>& holders) {
    // Builds the list the plain way, as a single JSON document rendered from scratch. It serves as
    // the yardstick for CameraListJson, which keeps rendered text from one call to the next.
    nlohmann::json list = nlohmann::json::array();
    for (const gateway::CameraState& state : states) {
        nlohmann::json camera = gateway::ToJson(state);
        const auto holder = holders.find(state.info.name);
        // A camera without a holder still gets its "control" entry, made from an empty optional,
        // so the field is present for each camera.
        camera["control"] = gateway::ControlJson(
            holder == holders.end() ? std::nullopt : std::optional(holder->second));
        list.push_back(std::move(camera));
    }
    return list.dump();
}

TEST(CameraListJson, FollowsEveryChangeOfAnyCamera) {
    std::vector<gateway::CameraState> states(3);
    for (size_t i = 0; i < states.size(); ++i) {
        states[i].info.name = "c" + std::to_string(i);
        states[i].info.index = i;
    }
    std::map<std::string, gateway::Control> holders;
    // Called after each change to the states or holders. The first call may fill what is kept per
    // camera, and the later ones show whether a change makes the right part of it render anew.
    auto same = [&] {
        EXPECT_EQ(gateway::CameraListJson(states, holders), ListAsOneDocument(states, holders));
    };
    same();
    states[1].activity = gateway::Activity::Moving;
    states[1].direction = gateway::Direction::Left;
    states[2].position.pan = 12.5;
    same();
    states[0].presets[4] = "gate";
    states[0].tour = gateway::TourState{{{4, 10, 10, 2}}, 0};
    same();
    // A change of holder alone, and a hold extended, show at once.
    holders["c1"] = {
        "ann", 1, {}, std::chrono::system_clock::time_point(std::chrono::seconds(100))};
    same();
    // Only the time until which the hold is shown moves, while the holder stays the same; text
    // kept by the holder's name alone would be out of date here.
    holders["c1"].shownUntil += std::chrono::seconds(5);
    same();
    holders.clear();
    same();
    // With a camera fewer, text kept for the third one must not turn up in the list.
    states.pop_back();
    same();
    EXPECT_EQ(gateway::CameraListJson({}, {}), "[]");
}

TEST(CameraModel, ACalibratedCameraTurnsAtItsOwnRate) {
    camera::CameraModel model;
    // Calibrates the camera at address 1 and leaves address 2 at the default, so one model shows
    // both rates at once and that the setting does not spill over to the other camera.
    model.Calibrate(1, 2.0);
    // Speed byte 10 (host speed 16): 20 degrees a second here, 5 at the default.
    const ptz::ControlFrame left = ptz::EncodeFrame(*ptz::FindCommand(CMD_LEFT), 1, 0x1010, 0);
    const ptz::ControlFrame leftOther = ptz::EncodeFrame(*ptz::FindCommand(CMD_LEFT), 2, 0x1010, 0);
    model.Apply(left, ptz::DecodeCommand(left), 0.0);
    model.Apply(leftOther, ptz::DecodeCommand(leftOther), 0.0);
    // A camera starts at pan 0 and turning left lowers the angle, which wraps at 360: 0 - 20
    // becomes 340, and 0 - 5 becomes 355.
    EXPECT_DOUBLE_EQ(model.StateAt(1, 1.0).position.pan, 340.0);
    EXPECT_DOUBLE_EQ(model.StateAt(2, 1.0).position.pan, 355.0);
}

// --- RFC 2217: the telnet side.

TEST(TelnetCodec, DoublesEveryFFItSends) {
    // Three of the six bytes are FF, so nine must go out. Telnet reads a lone FF as the start of a
    // command, and the two adjacent ones have to be doubled separately.
    const uint8_t frame[] = {0xA0, 0xFF, 0x01, 0xFF, 0xFF, 0xAF};
    const std::vector<uint8_t> expected = {0xA0, 0xFF, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xAF};
    EXPECT_EQ(bytelink::TelnetCodec::Escape(frame, sizeof frame), expected);
}

TEST(TelnetCodec, HelloSetsThePortAndEscapesItsValues) {
    ::bytelink::SerialSettings settings;
    // Not a real rate: it is chosen because two of its four bytes are FF. Inside the
    // subnegotiation they must be doubled, which gives 0, 0 and then four times 255, followed by
    // the 255, 240 that ends it.
    settings.baud = 0x0000FFFF;
    settings.parity = 'E';
    settings.dataBits = 7;
    settings.stopBits = 2;
    const std::vector<uint8_t> hello = bytelink::TelnetCodec::Hello(settings);
    // Looks for the bytes anywhere in the greeting, so the test does not fix the order of the
    // options or what else is sent.
    auto contains = [&](std::vector<uint8_t> part) {
        return std::search(hello.begin(), hello.end(), part.begin(), part.end()) != hello.end();
    };
    EXPECT_TRUE(contains({255, 251, 44}));  // WILL COM-PORT-OPTION
    EXPECT_TRUE(contains({255, 250, 44, 1, 0, 0, 255, 255, 255, 255, 255, 240}));
    EXPECT_TRUE(contains({255, 250, 44, 2, 7, 255, 240}));
    EXPECT_TRUE(contains({255, 250, 44, 3, 3, 255, 240}));  // even
    EXPECT_TRUE(contains({255, 250, 44, 4, 2, 255, 240}));
}

struct TelnetCase {
    // Bytes as they come from the server, what must be left of them as data for the line, and what
    // the codec must send back.
    std::vector<uint8_t> in;
    std::vector<uint8_t> data;
    std::vector<uint8_t> replies;
};

TEST(TelnetCodec, StripsAndAnswersTheServersSequences) {
    // Options wanted for the serial line get no answer, others are refused: WONT to a DO, DONT to
    // a WILL. In the subnegotiation with 101 the server confirms a baud rate, 37 * 256 + 128 =
    // 9600, and none of it may reach the data. A doubled FF inside a subnegotiation is a value, so
    // the end is looked for after it.
    const TelnetCase cases[] = {
        {{0x41, 255, 255, 0x42}, {0x41, 255, 0x42}, {}},
        {{255, 253, 44, 0x41}, {0x41}, {}},    // DO COM-PORT: said already
        {{255, 253, 24}, {}, {255, 252, 24}},  // DO terminal type: WONT
        {{255, 251, 1}, {}, {255, 254, 1}},    // WILL echo: DONT
        {{255, 251, 3, 255, 251, 0}, {}, {}},  // binary and no go-ahead: welcome
        {{255, 250, 44, 101, 0, 0, 37, 128, 255, 240, 0x41}, {0x41}, {}},
        {{255, 250, 44, 103, 255, 255, 255, 240}, {}, {}},   // FF inside a subnegotiation
        {{255, 241, 0x41}, {0x41}, {}},                      // NOP
        {{255, 253, 24, 255, 253, 24}, {}, {255, 252, 24}},  // asked twice, answered once
    };
    for (const TelnetCase& test : cases) {
        // A new codec for each case, as it remembers what it has answered; the last case depends
        // on that memory within a single read.
        bytelink::TelnetCodec codec;
        std::vector<uint8_t> data;
        std::vector<uint8_t> replies;
        codec.Receive(test.in.data(), test.in.size(), data, replies);
        EXPECT_EQ(data, test.data);
        EXPECT_EQ(replies, test.replies);
    }
}

TEST(TelnetCodec, SequencesSplitAcrossReadsComeOutTheSame) {
    // Holds one of each kind: plain bytes, a doubled FF, a subnegotiation and a request for an
    // option.
    const std::vector<uint8_t> in = {0x41, 255, 255, 255, 250, 44,  101, 0,   0,
                                     37,   128, 255, 240, 255, 253, 24,  0x42};
    // Cuts the 17 bytes at each of the 18 possible places, both ends included, so that one of the
    // two reads may be empty. A cut can fall between the two halves of a doubled FF or inside a
    // subnegotiation, which the codec must carry over from one call to the next.
    for (size_t cut = 0; cut <= in.size(); ++cut) {
        bytelink::TelnetCodec codec;
        std::vector<uint8_t> data;
        std::vector<uint8_t> replies;
        codec.Receive(in.data(), cut, data, replies);
        codec.Receive(in.data() + cut, in.size() - cut, data, replies);
        EXPECT_EQ(data, (std::vector<uint8_t>{0x41, 255, 0x42})) << cut;
        EXPECT_EQ(replies, (std::vector<uint8_t>{255, 252, 24})) << cut;
        // The confirmation of the baud rate counts once, whether it came whole or in two parts.
        EXPECT_EQ(codec.acknowledgements(), 1) << cut;
    }
}

}  // namespace
