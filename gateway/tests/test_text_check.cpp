/*
 * Good and bad names go first straight to NameProblem, then the control-character rule is met
 * again through the TOML parsers of the configuration and the users. The last test writes bad rows
 * into a state database with plain SQL and loads them through StateStore. The parsers refuse the
 * whole text and say why, while the store drops the bad rows and still loads. JsonText differs
 * from both: it accepts a bad byte and replaces it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gateway/JsonText.h"
#include "gateway/TextCheck.h"
#include "gateway/access/Users.h"
#include "gateway/site/Config.h"
#include "gateway/site/StateStore.h"

namespace gateway {
namespace {

struct NameCase {
    const char* what;
    // A std::string, so that the NUL case keeps its three bytes; a char pointer would end at the
    // NUL and leave a plain "a".
    std::string text;
    const char* problem;  // nullptr: a good name
};

TEST(TextCheck, NamesAreUtf8WithoutControlCharacters) {
    // Both sides of the limits are here: F4 8F BF BF is U+10FFFF and passes, F4 90 80 80 would be
    // U+110000 and fails. C2 85 is well-formed UTF-8, so it gets the control-character message and
    // not the encoding one.
    const NameCase cases[] = {
        {"empty", "", nullptr},
        {"ASCII", "car park 2", nullptr},
        {"two bytes", "caf\xC3\xA9", nullptr},
        {"three bytes", "\xE2\x86\x92 gate", nullptr},
        {"four bytes, the last code point", "\xF4\x8F\xBF\xBF", nullptr},
        {"NUL", std::string("a\0b", 3), "has a control character"},
        {"tab", "a\tb", "has a control character"},
        {"DEL", "a\x7F", "has a control character"},
        {"C1 (U+0085)", "a\xC2\x85", "has a control character"},
        {"Latin-1 byte", "caf\xE9", "is not valid UTF-8"},
        {"lone continuation", "\x80", "is not valid UTF-8"},
        {"overlong slash", "\xC0\xAF", "is not valid UTF-8"},
        {"overlong three bytes", "\xE0\x80\xAF", "is not valid UTF-8"},
        {"surrogate", "\xED\xA0\x80", "is not valid UTF-8"},
        {"past U+10FFFF", "x\xF4\x90\x80\x80", "is not valid UTF-8"},
        {"F5 lead", "\xF5\x80\x80\x80", "is not valid UTF-8"},
        {"cut short", "\xE2\x86", "is not valid UTF-8"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto problem = NameProblem(c.text);
        if (c.problem == nullptr) {
            // The message is streamed only when the check fails, so an empty problem is not
            // dereferenced.
            EXPECT_FALSE(problem) << *problem;
        } else {
            EXPECT_EQ(problem.value_or("none"), c.problem);
        }
    }
}

// The last line of defence: a bad byte that slipped past every check is
// written as U+FFFD, never thrown.
TEST(TextCheck, JsonTextNeverThrows) {
    EXPECT_EQ(JsonText(nlohmann::json{{"name", "caf\xE9"}}), "{\"name\":\"caf\xEF\xBF\xBD\"}");
}

TEST(TextCheck, TheConfigurationRefusesBadNames) {
    // The doubled backslash leaves the escape for the TOML parser, which makes the control
    // character itself. The three texts put it in a line's, a camera's and a preset's name.
    const std::string cases[] = {
        "[[line]]\nname = \"ro\\u0007of\"\nsimulated = true\n",
        "[[line]]\nname = \"roof\"\nsimulated = true\n[[line.camera]]\nname = \"ga\\u009bte\"\n"
        "address = 1\n",
        "[[line]]\nname = \"roof\"\nsimulated = true\n[[line.camera]]\nname = \"gate\"\n"
        "address = 1\npresets = { 1 = \"a\\u001bb\" }\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        Config config;
        std::vector<ConfigError> errors;
        EXPECT_FALSE(ParseConfig(text, "site.toml", config, errors));
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.front().message.find("control character"), std::string::npos)
            << errors.front().message;
    }
}

TEST(TextCheck, TheUsersFileRefusesBadNames) {
    UserDirectory users;
    std::string error;
    EXPECT_FALSE(
        ParseUsers("[[user]]\nname = \"an\\u0000a\"\npassword = \"long enough\"\n"
                   "role = \"admin\"\n",
                   "users.toml", users, error));
    // The message is checked too, so a refusal for another reason does not pass.
    EXPECT_NE(error.find("control character"), std::string::npos) << error;
    EXPECT_TRUE(users.empty());
}

// A row no client could have given is left out; the rest is kept.
TEST(TextCheck, StateFileRowsWithBadNamesAreSkipped) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ptz-text-check-" + std::to_string(getpid()));
    std::filesystem::remove(path);
    std::string error;
    {
        // This store ends with its block, before the raw connection opens the same file.
        auto store = StateStore::Open(path.string(), error);
        ASSERT_NE(store, nullptr) << error;
        ASSERT_TRUE(store->SavePresets("gate", {{1, "kept"}}, {}));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Plain SQL goes around SavePresets. Row 2 is an x followed by a sequence past U+10FFFF, row 3
    // ends in BEL, and row 300 has a good name but a number out of range.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO preset(camera, number, name) VALUES "
                           "('gate', 2, CAST(X'78F4908080' AS TEXT)), ('gate', 3, 'a' || char(7)),"
                           "('gate', 300, 'far')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto store = StateStore::Open(path.string(), error);
    ASSERT_NE(store, nullptr) << error;
    KeptCamera kept;
    ASSERT_TRUE(store->Load("gate", kept));
    EXPECT_EQ(kept.presets, (std::map<int, std::string>{{1, "kept"}}));
    // The store lets go of the database before its file and SQLite's two side files are removed.
    store.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

}  // namespace
}  // namespace gateway
