// The POSIX settings file: the reader against the read table, the writer on
// odd files, and stores racing from processes and being killed halfway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/CopyNames.h"
#include "platform/platform.h"
#include "platform/posix/IniText.h"
#include "support/EscapedText.h"
#include "support/ModuleFixture.h"
#include "support/VectorTable.h"

extern const char kIniReadRows[];

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
// Written the Windows way and relative to the working folder; the tests expect it to reach
// ini/PTZ.ini there.
constexpr const char* kSettingsPath = ".\\ini\\PTZ.ini";

// Unscoped, so that the names index a Row directly. The order must match the seven columns of the
// read table.
enum Column { kCase, kFile, kSection, kKey, kDefault, kPath, kExpected };

// These markers stand for a missing file or a missing folder, not for file content, so such rows
// make sense only when read through the file system.
bool IsFileMarker(const std::string& file) { return file == "<ABSENT>" || file == "<NODIR>"; }

// Puts the byte order mark first and pairs each char with a zero byte, so it suits plain ASCII
// input. "0" becomes FF FE 30 00, or FE FF 00 30 when big-endian. The s suffix keeps the NUL that
// a plain literal would lose.
std::string Utf16(const std::string& narrow, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF"s : "\xFF\xFE"s;
    for (char c : narrow) out += bigEndian ? "\0"s + c : c + "\0"s;
    return out;
}

// --- Reading ------------------------------------------------------------------

TEST(IniRead, InMemoryTextAndIndexGiveTheTableResults) {
    size_t checked = 0;
    for (const Row& row : ParseTable(kIniReadRows)) {
        ASSERT_EQ(row.size(), 7u);
        // Null names can be passed only to ReadProfileInt, so the next test covers those rows.
        if (IsFileMarker(row[kFile]) || row[kSection] == "<NULL>" || row[kKey] == "<NULL>")
            continue;
        SCOPED_TRACE(row[kCase]);
        const std::string bytes = Unescape(row[kFile]);
        const std::string section = Unescape(row[kSection]), key = Unescape(row[kKey]);
        const int32_t defaultValue = std::stoi(row[kDefault]);
        const uint32_t expected = static_cast<uint32_t>(std::stoul(row[kExpected]));
        // Reading straight from the text and looking up in an Index are two routes to one answer,
        // and both are held to the table.
        EXPECT_EQ(platform::ini::ReadInt(platform::ini::Text(bytes), section, key, defaultValue),
                  expected);
        EXPECT_EQ(platform::ini::Index(bytes).ReadInt(section, key, defaultValue), expected);
        ++checked;
    }
    // Skipped rows leave no trace, so this floor catches a table that shrank or rows that were
    // wrongly passed over.
    EXPECT_GE(checked, 90u);
}

// The same rows through the file, the path and the cache.
TEST(IniRead, ProfileReadGivesTheTableResults) {
    for (const Row& row : ParseTable(kIniReadRows)) {
        // Windows file names ignore case; these do not.
        if (row[kCase] == "B56.path_case_insensitive") continue;
        SCOPED_TRACE(row[kCase]);
        // Each row gets its own folder. "<NODIR>" builds it without ini, while "<ABSENT>" has the
        // folder but no file in it.
        const WorkFolder folder(row[kFile] != "<NODIR>");
        if (!IsFileMarker(row[kFile])) folder.WriteSettings(Unescape(row[kFile]));
        const std::string section = Unescape(row[kSection]), key = Unescape(row[kKey]);
        // An empty path column means the usual settings path.
        const std::string path = row[kPath].empty() ? kSettingsPath : Unescape(row[kPath]);
        EXPECT_EQ(platform::ReadProfileInt(row[kSection] == "<NULL>" ? nullptr : section.c_str(),
                                           row[kKey] == "<NULL>" ? nullptr : key.c_str(),
                                           std::stoi(row[kDefault]), path.c_str()),
                  std::stoul(row[kExpected]));
    }
}

// A NUL ends a name or a value, not its line (the NUL rows of the read
// table); the same holds in UTF-16 files.
TEST(IniRead, NulEndsANameOrValueInUtf16Too) {
    struct NulCase {
        std::string file;
        uint32_t expected;
    };
    // In the first file the key ends at the NUL and is read as "0", giving 5. In the second the
    // NUL cuts the last header to "Q", so its 0=5 belongs to another section and the default comes
    // back. That default, 20046, is 0x4E4E, the speed a fresh driver starts with.
    const NulCase cases[] = {
        {Utf16("[Quorvale]\r\n0\0x=5\r\n"s, false), 5},
        {Utf16("[Quorvale]\r\n1=6\r\n[Q\0]\r\n0=5\r\n"s, true), 20046},
    };
    for (const NulCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.file));
        EXPECT_EQ(platform::ini::ReadInt(platform::ini::Text(c.file), "Quorvale", "0", 20046),
                  c.expected);
        EXPECT_EQ(platform::ini::Index(c.file).ReadInt("Quorvale", "0", 20046), c.expected);
    }
}

// --- Writing ------------------------------------------------------------------

struct Golden {
    const char* name;
    // A std::string, as after is too, because some of the files hold NUL bytes that would end a C
    // string early.
    std::string before;
    const char* key;
    std::string after;
};

// Each store writes value 7 under "Quorvale"; only the entry that a read would
// find changes.
std::vector<Golden> GoldenFiles() {
    // 1 << 20 is 1,048,576 bytes, a line far longer than a small fixed buffer would hold.
    const std::string longLine(1 << 20, 'x');
    // A new line takes the line ending the file already uses, and a file without a final newline
    // still has none afterwards: "[Other]\r\na=b" gains "\r\n[Quorvale]\r\n0=7" and stops there.
    // With two sections of one name only the first counts, so key 0 is added to it although the
    // second already has one.
    return {
        {"new file", "", "0", "[Quorvale]\r\n0=7\r\n"},
        {"replace keeps the padding", "[Quorvale]\r\n  0  =  1  \r\n", "0",
         "[Quorvale]\r\n  0  =  7  \r\n"},
        {"add after the last entry, before blank lines and the next section",
         "[Quorvale]\r\n0=1\r\n;tail\r\n\r\n[Other]\r\na=b\r\n", "1",
         "[Quorvale]\r\n0=1\r\n;tail\r\n1=7\r\n\r\n[Other]\r\na=b\r\n"},
        {"new section at the end", "[Other]\r\na=b\r\n\r\n", "0",
         "[Other]\r\na=b\r\n\r\n[Quorvale]\r\n0=7\r\n"},
        {"LF file keeps LF", "; top\n\n[Other]\n  x = 1\n[Quorvale]\n0=1\n\n[Last]\ny=2\n", "5",
         "; top\n\n[Other]\n  x = 1\n[Quorvale]\n0=1\n5=7\n\n[Last]\ny=2\n"},
        {"CR-only file keeps CR", "[Quorvale]\r0=1\r[Other]\ra=b\r", "1",
         "[Quorvale]\r0=1\r1=7\r[Other]\ra=b\r"},
        {"no final newline, new entry", "[Quorvale]\r\n0=5", "1", "[Quorvale]\r\n0=5\r\n1=7"},
        {"no final newline, new section", "[Other]\r\na=b", "0",
         "[Other]\r\na=b\r\n[Quorvale]\r\n0=7"},
        {"header is the last line", "[Other]\na=b\n[Quorvale]", "0",
         "[Other]\na=b\n[Quorvale]\n0=7"},
        {"duplicate key: the first", "[Quorvale]\r\n0=1\r\n0=2\r\n", "0",
         "[Quorvale]\r\n0=7\r\n0=2\r\n"},
        {"duplicate section: the first", "[Quorvale]\r\n1=1\r\n[QUORVALE]\r\n0=2\r\n", "0",
         "[Quorvale]\r\n1=1\r\n0=7\r\n[QUORVALE]\r\n0=2\r\n"},
        {"case of section and key kept", "[QUORVALE]\r\nAb = 1\r\n", "aB",
         "[QUORVALE]\r\nAb = 7\r\n"},
        {"quoted value replaced whole", "[Quorvale]\r\n0=\"1\" \r\n", "0",
         "[Quorvale]\r\n0=7 \r\n"},
        {"empty value", "[Quorvale]\r\n0=  \r\n", "0", "[Quorvale]\r\n0=7  \r\n"},
        {"key without '='", "[Quorvale]\r\n 0 \r\n", "0", "[Quorvale]\r\n 0=7 \r\n"},
        {"NUL ends the value", "[Quorvale]\r\n0=5\0junk=1\r\n"s, "0",
         "[Quorvale]\r\n0=7\0junk=1\r\n"s},
        {"NUL inside the key", "[Quorvale]\r\n0\0x=5\r\n"s, "0", "[Quorvale]\r\n0\0x=7\r\n"s},
        {"NUL inside the header", "[Quorvale\0x]\r\n0=1\r\n"s, "1",
         "[Quorvale\0x]\r\n0=1\r\n1=7\r\n"s},
        {"blank before a NUL is part of the key", "[Quorvale]\r\n0 \0=5\r\n"s, "0",
         "[Quorvale]\r\n0 \0=5\r\n0=7\r\n"s},
        {"binary bytes elsewhere", "\x01\x80\xFF\0\x7F\r\n[Quorvale]\r\n0=1\r\n"s, "0",
         "\x01\x80\xFF\0\x7F\r\n[Quorvale]\r\n0=7\r\n"s},
        {"UTF-8 BOM", "\xEF\xBB\xBF[Quorvale]\r\n0=1\r\n", "1",
         "\xEF\xBB\xBF[Quorvale]\r\n0=1\r\n1=7\r\n"},
        {"UTF-16LE replace", Utf16("[Quorvale]\r\n0=12345\r\n", false), "0",
         Utf16("[Quorvale]\r\n0=7\r\n", false)},
        {"UTF-16BE add", Utf16("[Quorvale]\r\n0=1\r\n", true), "1",
         Utf16("[Quorvale]\r\n0=1\r\n1=7\r\n", true)},
        {"1 MiB line kept", "[Quorvale]\r\n;" + longLine + "\r\n0=1\r\n", "0",
         "[Quorvale]\r\n;" + longLine + "\r\n0=7\r\n"},
        {"1 MiB value replaced", "[Quorvale]\r\n0=" + std::string(1 << 20, '1') + "\r\n1=1\r\n",
         "0", "[Quorvale]\r\n0=7\r\n1=1\r\n"},
        {"text after the header's bracket", "[ Quorvale ] ;c\r\n0=1\r\n", "0",
         "[ Quorvale ] ;c\r\n0=7\r\n"},
        {"unclosed header is no section", "[Other]\r\n[Quorvale\r\n0=1\r\n", "0",
         "[Other]\r\n[Quorvale\r\n0=1\r\n[Quorvale]\r\n0=7\r\n"},
        {"keys before any section stay", "0=1\r\n[Quorvale]\r\n", "0",
         "0=1\r\n[Quorvale]\r\n0=7\r\n"},
        {"Ctrl-Z at the end stays last", "[Quorvale]\r\n0=1\r\n\x1A", "1",
         "[Quorvale]\r\n0=1\r\n1=7\r\n\x1A"},
    };
}

TEST(IniWrite, OnlyTheEntryChanges) {
    for (const Golden& golden : GoldenFiles()) {
        SCOPED_TRACE(golden.name);
        const std::string after =
            platform::ini::WithEntry(golden.before, "Quorvale", golden.key, "7");
        // Compared inside EXPECT_TRUE so that a failure prints at most 200 bytes; EXPECT_EQ would
        // print both strings, and some are over a megabyte.
        EXPECT_TRUE(after == golden.after)
            << "got " << testing::PrintToString(after.substr(0, 200));
        // The default of -1 would come back as 4294967295, so an entry that was not found cannot
        // pass for 7.
        EXPECT_EQ(platform::ini::ReadInt(platform::ini::Text(after), "Quorvale", golden.key, -1),
                  7u);
    }
}

// Whatever a file of the read table holds, the entry a read finds is the one
// a store changes.
TEST(IniWrite, EveryTableFileReadsBackTheStoredValue) {
    for (const Row& row : ParseTable(kIniReadRows)) {
        if (IsFileMarker(row[kFile]) || row[kSection] == "<NULL>" || row[kKey] == "<NULL>")
            continue;
        SCOPED_TRACE(row[kCase]);
        const std::string section = Unescape(row[kSection]), key = Unescape(row[kKey]);
        // If the row's file lacks the entry, the store has to add it where the reader will look.
        // Odd headers, NULs and duplicates in the table thus test that reader and writer agree on
        // which line counts.
        const std::string after =
            platform::ini::WithEntry(Unescape(row[kFile]), section, key, "4242");
        EXPECT_EQ(platform::ini::ReadInt(platform::ini::Text(after), section, key, -1), 4242u);
    }
}

class ProfileWrite : public ::testing::Test {
protected:
    // The names come in directory order, which is unspecified, so a test that expects more than
    // one name must sort them.
    std::vector<std::string> FolderNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_.path() / "ini"))
            names.push_back(entry.path().filename().string());
        return names;
    }
    WorkFolder folder_;
};

TEST_F(ProfileWrite, ReplacesTheFileAndLeavesNothingElse) {
    folder_.WriteSettings("[Other]\na=b\n");
    ASSERT_TRUE(platform::WriteProfileString("Quorvale", "3", "12825", kSettingsPath));
    EXPECT_EQ(folder_.ReadSettings(), "[Other]\na=b\n[Quorvale]\n3=12825\n");
    // The folder listing shows that the store cleaned up after itself: no copy may remain beside
    // the settings file.
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"PTZ.ini"});
    EXPECT_EQ(platform::ReadProfileInt("Quorvale", "3", 0, kSettingsPath), 12825u);
}

// Copies that killed stores left go with the next store; whatever else lies
// beside the file stays, a folder of a copy's name too.
TEST_F(ProfileWrite, RemovesLeftCopiesAndNothingElse) {
    folder_.WriteSettings("[Quorvale]\r\n3=1\r\n");
    const fs::path ini = folder_.path() / "ini";
    // Two kinds of name count as left copies: the one CopyNameOf builds and the plain
    // ".PTZ.ini.tmp".
    for (const std::string& left : {platform::CopyNameOf("PTZ.ini", 1), ".PTZ.ini.tmp"s})
        std::ofstream(ini / left) << "[Quorvale]\r\n";
    // Near misses that must survive. ".PTZ.ini." is nine characters long, so index 9 is the first
    // one after such a prefix, and an X there must be enough to spare the file.
    const std::vector<std::string> kept = {".PTZ.ini.0123.tmp", ".PTZ.ini.notes", ".other.ini.tmp",
                                           platform::CopyNameOf("PTZ.ini", 2).replace(9, 1, "X"),
                                           "PTZ.ini"};
    // Stops before the last name, which is the settings file itself; writing "x" there would
    // destroy the content the store is to change.
    for (size_t i = 0; i + 1 < kept.size(); ++i) std::ofstream(ini / kept[i]) << "x";
    fs::create_directory(ini / platform::CopyNameOf("PTZ.ini", 3));

    ASSERT_TRUE(platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath));
    std::vector<std::string> names = FolderNames();
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = kept;
    expected.push_back(platform::CopyNameOf("PTZ.ini", 3));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(folder_.ReadSettings(), "[Quorvale]\r\n3=2\r\n");
}

TEST_F(ProfileWrite, KeepsThePermissionBits) {
    folder_.WriteSettings("[Quorvale]\r\n");
    // A newly created file takes its mode from the creating call and the umask, so a store that
    // replaces the file has to carry 0640 over on purpose.
    ASSERT_EQ(chmod(folder_.SettingsPath().c_str(), 0640), 0);
    ASSERT_TRUE(platform::WriteProfileString("Quorvale", "3", "1", kSettingsPath));
    struct stat info {};
    ASSERT_EQ(stat(folder_.SettingsPath().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(ProfileWrite, MissingFolderStoresNothing) {
    // This has to be the working folder during the store; in the fixture's own folder ini exists
    // and the store would succeed.
    const WorkFolder noIni(false);
    EXPECT_FALSE(platform::WriteProfileString("Quorvale", "3", "1", kSettingsPath));
    EXPECT_TRUE(fs::is_empty(noIni.path()));
}

TEST_F(ProfileWrite, RefusesTextsThatWouldNotReadBack) {
    // Written as it stands, this value would start a new section on its second line. In the next
    // two calls "a=b" would read back as key "a", and the bracket would end the section name after
    // "Quor".
    EXPECT_FALSE(platform::WriteProfileString("Quorvale", "3", "1\r\n[Evil]", kSettingsPath));
    EXPECT_FALSE(platform::WriteProfileString("Quorvale", "a=b", "1", kSettingsPath));
    EXPECT_FALSE(platform::WriteProfileString("Quor]vale", "3", "1", kSettingsPath));
    EXPECT_FALSE(platform::WriteProfileString(nullptr, "3", "1", kSettingsPath));
    // The refusals must come before anything is created, so not even an empty settings file may
    // appear.
    EXPECT_FALSE(fs::exists(folder_.SettingsPath()));
}

// The child's exit code once it ends; -1 when a signal ended it.
int ExitCodeOf(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status has meaning only after a normal exit, hence the check first. The waitpid
    // above also reaps the child, so no zombie stays behind.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a child process that has given up root, if we are root, so
// the permission checks apply; its exit code is the result.
int AsUnprivileged(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Code 99 lies outside the 0 and 1 the bodies return, so a failed change of user
        // cannot look like a result.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        // _exit skips the exit handlers and the flushing of buffers inherited from the parent, so
        // the child prints none of the parent's pending output again.
        _exit(body());
    }
    return ExitCodeOf(child);
}

TEST_F(ProfileWrite, ReadOnlyFileOrFolderIsLeftAlone) {
    const std::string before = "[Quorvale]\r\n3=1\r\n";
    folder_.WriteSettings(before);
    const fs::path ini = folder_.path() / "ini";
    // The child may run under another user id, so the work folder itself must let others pass
    // through to ini.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);

    // Here the folder is writable and only the file is not. Renaming a copy over the file needs
    // just the folder's permission, so the store has to look at the file's own bits to refuse.
    ASSERT_EQ(chmod(ini.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder_.SettingsPath().c_str(), 0444), 0);
    EXPECT_EQ(AsUnprivileged(
                  [] { return platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath); }),
              0);
    EXPECT_EQ(folder_.ReadSettings(), before);

    // Now the other way round: the file may be written, but no copy can be created beside it.
    ASSERT_EQ(chmod(folder_.SettingsPath().c_str(), 0666), 0);
    ASSERT_EQ(chmod(ini.c_str(), 0555), 0);
    EXPECT_EQ(AsUnprivileged(
                  [] { return platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath); }),
              0);
    EXPECT_EQ(folder_.ReadSettings(), before);
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"PTZ.ini"}) << "no temp file left";
    // Write permission on the folder is needed again to delete its files when the fixture cleans
    // up.
    ASSERT_EQ(chmod(ini.c_str(), 0755), 0);
}

TEST_F(ProfileWrite, ReadOnlyFileIsLeftAloneEvenForRoot) {
    // Root passes every access check; the file's own bits still say no.
    const std::string before = "[Quorvale]\r\n3=1\r\n";
    folder_.WriteSettings(before);
    ASSERT_EQ(chmod(folder_.SettingsPath().c_str(), 0444), 0);
    EXPECT_FALSE(platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath));
    EXPECT_EQ(folder_.ReadSettings(), before);
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"PTZ.ini"});
}

// Settings kept elsewhere through a link stay there, and the link stays.
TEST_F(ProfileWrite, StoresIntoTheTargetOfALink) {
    const fs::path elsewhere = folder_.path() / "elsewhere";
    fs::create_directory(elsewhere);
    // symbolic tells which check applies at the end: the link must still be a link, or both names
    // must still share one file.
    struct Case {
        const char* name;
        std::function<void(const fs::path& target)> link;
        bool symbolic;
    };
    const Case cases[] = {
        {"absolute symbolic link",
         [&](const fs::path& target) { fs::create_symlink(target, folder_.SettingsPath()); }, true},
        {"relative symbolic link",
         [&](const fs::path& target) {
             fs::create_symlink("../elsewhere" / target.filename(), folder_.SettingsPath());
         },
         true},
        {"hard link",
         [&](const fs::path& target) { fs::create_hard_link(target, folder_.SettingsPath()); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = elsewhere / "real.ini";
        // Creating a link fails if the name exists, so the link of the previous case goes first.
        // In the first round there is nothing to remove, which is no error.
        fs::remove(folder_.SettingsPath());
        { std::ofstream(target, std::ios::binary | std::ios::trunc) << "[Quorvale]\r\n3=1\r\n"; }
        c.link(target);
        ASSERT_TRUE(platform::WriteProfileString("Quorvale", "3", "25", kSettingsPath));
        // The second store goes through whatever the first left behind. Had the first replaced the
        // link with a plain file, key 4 would be missing from the target.
        ASSERT_TRUE(platform::WriteProfileString("Quorvale", "4", "7", kSettingsPath));
        EXPECT_EQ(fs::is_symlink(folder_.SettingsPath()), c.symbolic);
        std::ifstream in(target, std::ios::binary);
        const std::string stored((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(stored, "[Quorvale]\r\n3=25\r\n4=7\r\n");
        EXPECT_EQ(folder_.ReadSettings(), stored);
        if (!c.symbolic) {
            // Both names must still lead to one inode. Renaming a copy over either name would
            // split them and bring the count down to 1, so content has to reach a hard-linked file
            // in place.
            EXPECT_EQ(fs::hard_link_count(target), 2u);
        }
        EXPECT_EQ(FolderNames(), std::vector<std::string>{"PTZ.ini"});
        EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "real.ini");
        EXPECT_EQ(platform::ReadProfileInt("Quorvale", "3", -1, kSettingsPath), 25u);
        fs::remove(target);
    }
}

// Runs body in a child process, ended after limitS seconds; its exit code,
// or -1 when it hung or died.
int InChild(const std::function<int()>& body, unsigned limitS) {
    const pid_t child = fork();
    if (child == 0) {
        // SIGALRM ends a process that does not handle it, so a hang turns into a death by signal,
        // which ExitCodeOf reports as -1. The pending alarm lasts only as long as the child.
        alarm(limitS);
        _exit(body());
    }
    return ExitCodeOf(child);
}

TEST_F(ProfileWrite, AFifoInPlaceOfTheFileHangsNothing) {
    // Opening a FIFO for reading normally blocks until a writer comes, and opening it for writing
    // until a reader comes. Nobody else opens this one, so a plain open in either direction would
    // hang.
    ASSERT_EQ(mkfifo(folder_.SettingsPath().c_str(), 0666), 0);
    EXPECT_EQ(
        InChild(
            [] {
                return platform::ReadProfileInt("Quorvale", "3", 20046, kSettingsPath) == 20046 ? 0
                                                                                                : 1;
            },
            5),
        0);
    EXPECT_EQ(InChild(
                  [] {
                      return platform::WriteProfileString("Quorvale", "3", "1", kSettingsPath) ? 1
                                                                                               : 0;
                  },
                  5),
              0);
    // The refused store must not have replaced the FIFO with a regular file either.
    EXPECT_TRUE(fs::is_fifo(folder_.SettingsPath()));
}

// A stopped process that holds the folder lock delays a store by the bounded
// wait, and the store is then skipped; once it is gone stores go on.
TEST_F(ProfileWrite, AStoppedLockHolderDelaysAStoreOnlySoLong) {
    const std::string before = "[Quorvale]\r\n3=1\r\n";
    folder_.WriteSettings(before);
    const pid_t holder = fork();
    if (holder == 0) {
        // Takes the lock on the folder that stores take too. The parent's working folder is
        // inherited by fork, so the relative name finds the same ini.
        const int ini = open("ini", O_RDONLY | O_DIRECTORY);
        if (ini < 0 || flock(ini, LOCK_EX) != 0) _exit(1);
        // Stopping keeps the descriptor open and with it the lock, so the holder neither works nor
        // lets go.
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    // WUNTRACED makes waitpid return when the child stops, not only when it ends. The stop comes
    // after flock succeeded, so from here on the lock is known to be held; a holder that failed
    // has exited and fails the next check.
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(InChild(
                  [] {
                      return platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath) ? 1
                                                                                               : 0;
                  },
                  30),
              0);
    const auto waited = std::chrono::steady_clock::now() - start;
    // A store that gave up at once would also leave the file unchanged, so the lower limit shows
    // that it did wait. The child's 30 s alarm is the upper limit.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_EQ(folder_.ReadSettings(), before);
    // SIGKILL ends even a stopped process. Its descriptor is then closed and the lock comes free,
    // and the waitpid makes sure that this has happened before the next store.
    kill(holder, SIGKILL);
    waitpid(holder, &status, 0);
    EXPECT_TRUE(platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath));
    EXPECT_EQ(platform::ReadProfileInt("Quorvale", "3", -1, kSettingsPath), 2u);
}

// Eight threads of one process store while the holder is stopped: the one
// whose wait runs out takes the others with it, and a later store does not
// wait the full bound again. Once the lock is free, stores go on.
TEST_F(ProfileWrite, AStoppedLockHolderCostsEachCallOneBoundAtMost) {
    folder_.WriteSettings("[Quorvale]\r\n3=1\r\n");
    const pid_t holder = fork();
    if (holder == 0) {
        const int ini = open("ini", O_RDONLY | O_DIRECTORY);
        if (ini < 0 || flock(ini, LOCK_EX) != 0) _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));

    using Clock = std::chrono::steady_clock;
    constexpr size_t kThreads = 8;
    std::vector<Clock::duration> took(kThreads);
    // Holds int rather than bool on purpose: vector<bool> packs its elements into shared words, so
    // threads writing different elements would race.
    std::vector<int> stored(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &took, &stored] {
            const auto start = Clock::now();
            // Each thread stores its own key, 10 to 17, so a store that slipped through would be
            // visible in the file at the end.
            const std::string key = std::to_string(10 + t);
            stored[t] = platform::WriteProfileString("Quorvale", key.c_str(), "5", kSettingsPath);
            took[t] = Clock::now() - start;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(stored[t]);
        // Tells one shared wait from a queue of waits: eight waits of at least 4.9 s one after
        // another would take over 39 s.
        EXPECT_LT(took[t], std::chrono::milliseconds(6500));
    }
    const auto slowest = *std::max_element(took.begin(), took.end());
    // Only recorded in the test report; the limit itself is checked for each thread above.
    RecordProperty(
        "slowestCallMs",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    const auto later = Clock::now();
    // The holder is still stopped, so this store must fail as well, but quickly, without a full
    // wait of its own.
    EXPECT_FALSE(platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath));
    EXPECT_LT(Clock::now() - later, std::chrono::seconds(1)) << "the lock was not seen free";

    kill(holder, SIGKILL);
    waitpid(holder, &status, 0);
    // The quick refusal may not outlive its cause: once the lock is free, the next store has to go
    // through.
    EXPECT_TRUE(platform::WriteProfileString("Quorvale", "3", "2", kSettingsPath));
    // None of the keys 10 to 17 is here, so a store that returned false has not been carried out
    // later.
    EXPECT_EQ(folder_.ReadSettings(), "[Quorvale]\r\n3=2\r\n");
}

// --- The read cache -------------------------------------------------------------

void SetModified(const fs::path& file, const timespec& modified) {
    // UTIME_OMIT leaves the access time as it is. The call still moves the status-change time to
    // now, which utimensat gives no way to set.
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Opens without O_TRUNC and writes from offset 0, so the inode stays the same. The bytes must be
// as long as the file, or the old end would remain after them.
void OverwriteInPlace(const fs::path& file, const std::string& bytes) {
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Edits that leave size and modification time (and maybe the inode number)
// as they were, made right after a read that cached the file.
TEST_F(ProfileWrite, EditsThatKeepSizeAndTimeAreSeen) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const std::string& bytes)> edit;
    };
    const Case cases[] = {
        {"in place, modification time put back",
         [](const fs::path& file, const std::string& bytes) {
             struct stat info {};
             stat(file.c_str(), &info);
             OverwriteInPlace(file, bytes);
             SetModified(file, info.st_mtim);
         }},
        {"replaced twice by rename, same modification time",
         [](const fs::path& file, const std::string& bytes) {
             struct stat info {};
             stat(file.c_str(), &info);
             // The first rename frees the inode of the original file and the second temp file may
             // be given that number again. After two rounds the inode number, size and
             // modification time can all match what was cached.
             for (const std::string& text : {"[Quorvale]\r\n3=9999\r\n"s, bytes}) {
                 const fs::path temp = file.parent_path() / "edit.tmp";
                 std::ofstream(temp, std::ios::binary) << text;
                 SetModified(temp, info.st_mtim);
                 fs::rename(temp, file);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 5; ++trial) {
            folder_.WriteSettings("[Quorvale]\r\n3=1111\r\n");
            // A modification time 100 s back keeps the file from looking freshly changed, so the
            // read below has no reason in that stamp to mistrust what it caches.
            SetModified(folder_.SettingsPath(), {time(nullptr) - 100, 0});
            // Long enough for the status-change time to settle too.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ASSERT_EQ(platform::ReadProfileInt("Quorvale", "3", -1, kSettingsPath), 1111u);
            // 2000 to 2004 have four digits like 1111, so the size does not change. A new value in
            // each trial also keeps a result of the previous trial from passing.
            const std::string edited = "[Quorvale]\r\n3=" + std::to_string(2000 + trial) + "\r\n";
            c.edit(folder_.SettingsPath(), edited);
            EXPECT_EQ(platform::ReadProfileInt("Quorvale", "3", -1, kSettingsPath),
                      static_cast<uint32_t>(2000 + trial));
        }
    }
}

// A file system whose time stamps are whole seconds (ext4 with small inodes)
// or 2 s (FAT), loop-mounted on ini/ for the test.
class CoarseTimeStamps : public ProfileWrite, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        // The image lies beside ini, not in it, because the mount hides whatever ini held before.
        image_ = folder_.path() / "volume.img";
        const std::string ini = (folder_.path() / "ini").string();
        const std::string make = std::string(GetParam()) + " " + image_.string() +
                                 " >/dev/null 2>&1 && mount -o loop " + image_.string() + " " +
                                 ini + " >/dev/null 2>&1";
        const std::string truncate = "truncate -s 16M " + image_.string();
        // The test for root comes first, so without it neither command runs. After a skip TearDown
        // still runs, which is why mounted_ is set only once the mount has succeeded.
        if (geteuid() != 0 || std::system(truncate.c_str()) != 0 ||
            std::system(make.c_str()) != 0) {
            GTEST_SKIP() << "cannot loop-mount a volume made by '" << GetParam()
                         << "' here (needs root, a loop device and the file system in the kernel)";
        }
        mounted_ = true;
    }
    void TearDown() override {
        // MNT_DETACH takes the volume out of the tree even if something still uses it, so that the
        // work folder can be removed afterwards.
        if (mounted_) umount2((folder_.path() / "ini").c_str(), MNT_DETACH);
    }
    fs::path image_;
    bool mounted_ = false;
};

TEST_P(CoarseTimeStamps, SameSizeEditsWithinOneTickAreSeen) {
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        // With no pause between them, the write, the read and the edit tend to fall into one tick
        // of the volume's clock, where size and modification time cannot tell them apart.
        // Repeating makes it likelier that one trial does.
        folder_.WriteSettings("[Quorvale]\r\n3=1111\r\n");
        ASSERT_EQ(platform::ReadProfileInt("Quorvale", "3", -1, kSettingsPath), 1111u);
        OverwriteInPlace(folder_.SettingsPath(), "[Quorvale]\r\n3=2222\r\n");
        EXPECT_EQ(platform::ReadProfileInt("Quorvale", "3", -1, kSettingsPath), 2222u);
    }
}

// Sleeps until just after the start of the next even second, so that a
// write, a read and an edit that follow at once share one time stamp, on
// FAT's 2-second ones too.
void SleepToAnEvenSecond() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The time since the last even second. At 13.4 s it is 1.4 s, so the sleep is 0.6 s plus the
    // 20 ms margin and ends near 14.02 s, with almost the whole tick still to come.
    const int64_t intoTheTick = (now.tv_sec % 2) * 1'000'000'000 + now.tv_nsec;
    std::this_thread::sleep_for(std::chrono::nanoseconds(2'000'000'000 - intoTheTick) +
                                std::chrono::milliseconds(20));
}

// A read, then a same-size edit in the same time stamp, then a read long
// after: the clock has moved past the stamp by then, but the bytes cached
// were read before the edit and must not be trusted for it.
TEST_P(CoarseTimeStamps, AnEditInTheTickOfAReadIsSeenByALaterRead) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const std::string& bytes)> edit;
    };
    const Case cases[] = {
        {"in place",
         [](const fs::path& file, const std::string& bytes) { OverwriteInPlace(file, bytes); }},
        {"replaced twice by rename",
         [](const fs::path& file, const std::string& bytes) {
             for (const std::string& text : {"[Quorvale]\r\n7=9999\r\n"s, bytes}) {
                 const fs::path temp = file.parent_path() / "edit.tmp";
                 std::ofstream(temp, std::ios::binary) << text;
                 fs::rename(temp, file);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SleepToAnEvenSecond();
        folder_.WriteSettings("[Quorvale]\r\n7=1111\r\n");
        ASSERT_EQ(platform::ReadProfileInt("Quorvale", "7", -1, kSettingsPath), 1111u);
        // Far less than a tick, so the edit still gets the same stamp as the first write, on the
        // volume with whole seconds too.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.edit(folder_.SettingsPath(), "[Quorvale]\r\n7=2222\r\n");
        // Longer than the coarsest tick of 2 s, so at the next read the file's stamp lies clearly
        // in the past and looks settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(platform::ReadProfileInt("Quorvale", "7", -1, kSettingsPath), 2222u);
        // The read before may have filled the cache anew, so a second one checks what was kept and
        // not just what was read from the file.
        EXPECT_EQ(platform::ReadProfileInt("Quorvale", "7", -1, kSettingsPath), 2222u)
            << "and the read after";
    }
}

// Declared ahead for the next test; the definition stands with the other process tests below.
pid_t Spawn(const std::vector<std::string>& args);

// Two stores by another process: the second temp file may get the inode the
// first one freed, and the size and the second stay as they were.
TEST_P(CoarseTimeStamps, StoresOfAnotherProcessAreSeen) {
    folder_.WriteSettings("[Quorvale]\r\n1=5\r\n");
    ASSERT_EQ(platform::ReadProfileInt("Quorvale", "1", -1, kSettingsPath), 5u);
    // Each child is waited for before the next starts, so 7 is stored last. One-digit values keep
    // the size the same from 5 to 7.
    for (const char* value : {"6", "7"}) ASSERT_EQ(ExitCodeOf(Spawn({"--store", "1", value})), 0);
    EXPECT_EQ(platform::ReadProfileInt("Quorvale", "1", -1, kSettingsPath), 7u);
}

// The parameters are the commands to which SetUp appends the image path. With -I 128 the ext4
// inodes have no room for the fraction of a second. Test names may hold only letters, digits and
// underscores, so they are chosen by index instead of taken from the command.
INSTANTIATE_TEST_SUITE_P(Volumes, CoarseTimeStamps,
                         ::testing::Values("mkfs.ext4 -q -F -I 128", "mkfs.vfat"),
                         [](const auto& volume) {
                             return std::string(volume.index == 0 ? "Ext4WholeSeconds"
                                                                  : "Fat2Seconds");
                         });

// --- Other processes ----------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& args) {
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        // Starts this same program again. A child made by execv begins with fresh memory, so it
        // shares no cache or lock state with the parent, as a bare fork would.
        static std::string self = "/proc/self/exe";
        argv.push_back(self.data());
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        // Reached only if execv failed; without it the child would go on running the parent's
        // tests.
        _exit(127);
    }
    return child;
}

TEST_F(ProfileWrite, StoresFromManyProcessesAllSurvive) {
    constexpr int kProcesses = 6, kKeys = 60;
    std::vector<pid_t> children;
    // Process p stores the keys from p * 1000 to p * 1000 + 59, so no two write the same key. If
    // two processes worked from the same old file, the later one would drop the other's entry, and
    // the check below would find it missing.
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(
            Spawn({"--store-keys", std::to_string(p * 1000), std::to_string(kKeys)}));
    for (pid_t child : children) EXPECT_EQ(ExitCodeOf(child), 0);

    const std::string file = folder_.ReadSettings();
    const platform::ini::Index index(file);
    for (int p = 0; p < kProcesses; ++p) {
        for (int k = 0; k < kKeys; ++k) {
            const std::string key = std::to_string(p * 1000 + k);
            ASSERT_EQ(index.ReadInt("Quorvale", key, -1), static_cast<uint32_t>(k))
                << "lost " << key;
        }
    }
    const size_t lines = static_cast<size_t>(std::count(file.begin(), file.end(), '\n'));
    // One header line and 6 * 60 entries make 361 lines. A key added twice would raise the count
    // although its lookup still succeeds.
    EXPECT_EQ(lines, static_cast<size_t>(1 + kProcesses * kKeys)) << "no entry twice";
}

// A store killed at any instant leaves the old file or the new one, whole.
TEST_F(ProfileWrite, KilledStoresLeaveAWholeFile) {
    std::string seed = "; kept\r\n[Other]\r\n";
    // Thousands of entries make the file long, so that each store takes longer and a kill has a
    // better chance of landing inside one.
    for (int i = 0; i < 5000; ++i)
        seed += "camera" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
    // The section comes last, so stored entries go after the seed and the seed must stay an
    // unchanged prefix of the file.
    seed += "[Quorvale]\r\n";
    folder_.WriteSettings(seed);

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pauseUs(0, 30000);
    size_t entriesBefore = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int kills = 0;
    // Runs on until the 4 s are over and at least five kills are done, so a slow machine still
    // tests a few.
    while (std::chrono::steady_clock::now() < deadline || kills < 5) {
        const pid_t child = Spawn({"--store-forever"});
        usleep(static_cast<useconds_t>(pauseUs(random)));
        kill(child, SIGKILL);
        // Only the waiting matters here: the file is read once the killed process is gone and can
        // change nothing more.
        ExitCodeOf(child);
        ++kills;

        const std::string file = folder_.ReadSettings();
        ASSERT_EQ(file.compare(0, seed.size(), seed), 0) << "kill " << kills << ": seed damaged";
        const std::string added = file.substr(seed.size());
        ASSERT_TRUE(added.empty() || added.ends_with("\r\n")) << "kill " << kills;
        const platform::ini::Index index(file);
        size_t entries = 0;
        for (size_t start = 0; start < added.size(); ++entries) {
            const size_t end = added.find("\r\n", start);
            const std::string line = added.substr(start, end - start);
            const size_t equals = line.find('=');
            ASSERT_NE(equals, std::string::npos) << line;
            // The lookup finds the first entry of a key. If a key stood there twice with different
            // values, the later line would not match its lookup.
            ASSERT_EQ(std::to_string(index.ReadInt("Quorvale", line.substr(0, equals), -1)),
                      line.substr(equals + 1));
            start = end + 2;
        }
        // A store adds an entry or replaces one, so the count may not fall from one kill to the
        // next.
        ASSERT_GE(entries, entriesBefore) << "an entry was lost";
        entriesBefore = entries;
    }
    // A temp file a kill left behind goes with the next store.
    ASSERT_TRUE(platform::WriteProfileString("Quorvale", "0", "1", kSettingsPath));
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"PTZ.ini"});
    RecordProperty("kills", kills);
}

int StoreKeys(int first, int count) {
    for (int k = 0; k < count; ++k) {
        const std::string key = std::to_string(first + k), value = std::to_string(k);
        // Stops at the first failed store, so the parent sees exit code 1 instead of a gap it
        // would have to explain.
        if (!platform::WriteProfileString("Quorvale", key.c_str(), value.c_str(), kSettingsPath))
            return 1;
    }
    return 0;
}

int StoreForever() {
    for (uint32_t i = 0;; ++i) {
        // Keys repeat after 300 stores, which bounds the file: store 300 writes key 0 again with
        // value 300. Both adding and replacing can thus be hit by a kill, and the value shows
        // which store wrote it.
        const std::string key = std::to_string(i % 300), value = std::to_string(i);
        platform::WriteProfileString("Quorvale", key.c_str(), value.c_str(), kSettingsPath);
    }
}

}  // namespace
}  // namespace testing_support

// The switches are looked at before InitGoogleTest, so a child only stores and runs no tests of
// its own.
int main(int argc, char** argv) {
    // Children of the process tests, run in the parent's working folder.
    if (argc == 4 && std::string(argv[1]) == "--store-keys")
        return testing_support::StoreKeys(std::stoi(argv[2]), std::stoi(argv[3]));
    // Takes a key and a value, and exits with 0 when the store succeeded, which is what the
    // waiting test compares with.
    if (argc == 4 && std::string(argv[1]) == "--store")
        return platform::WriteProfileString("Quorvale", argv[2], argv[3], ".\\ini\\PTZ.ini") ? 0
                                                                                             : 1;
    if (argc == 2 && std::string(argv[1]) == "--store-forever")
        return testing_support::StoreForever();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
