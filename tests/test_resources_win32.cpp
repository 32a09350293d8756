// The module as the Windows loader sees it: its instance handle and its string
// table, read straight from the resource section in every language, whichever
// language the system would pick for LoadStringA.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "resources/Descriptions.h"
#include "resources/StringIds.h"
#include "support/ModuleFixture.h"

namespace testing_support {
namespace {

std::wstring FromUtf8(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), length);
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

HMODULE LoadedModule() { return GetModuleHandleA("Quorvale.dll"); }

const LPCWSTR kStringTable = MAKEINTRESOURCEW(6);  // RT_STRING, whatever UNICODE says

// Strings are stored sixteen to a block, block n + 1 holding ids 16n to 16n + 15.
WORD BlockOf(unsigned id) { return static_cast<WORD>(id / 16 + 1); }

// The string's text in exactly that language, with no fallback to another;
// false when that language has no such string.
bool StoredString(LANGID language, unsigned id, std::wstring& text) {
    HRSRC found =
        FindResourceExW(LoadedModule(), kStringTable, MAKEINTRESOURCEW(BlockOf(id)), language);
    if (found == nullptr) return false;
    const auto* entry =
        static_cast<const WCHAR*>(LockResource(LoadResource(LoadedModule(), found)));
    if (entry == nullptr) return false;
    for (unsigned skip = id % 16; skip > 0; --skip) entry += 1 + *entry;
    text.assign(entry + 1, *entry);
    return true;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) {
    reinterpret_cast<std::set<unsigned>*>(found)->insert(language);
    return TRUE;
}

class ModuleResources : public ModuleTest {};

TEST_F(ModuleResources, InstanceHandleIsTheLoadedModule) {
    ASSERT_NE(LoadedModule(), nullptr);
    DriverPtr drv = CreateDriver(1);
    ASSERT_TRUE(drv);
    EXPECT_EQ(drv->GetModuleInstance(), static_cast<void*>(LoadedModule()));
}

TEST_F(ModuleResources, EachLanguageHoldsItsTextExactly) {
    const struct {
        LANGID language;
        const char* utf8;
    } cases[] = {
        {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), DESCRIPTION_EN_US},
        {MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), DESCRIPTION_ZH_CN},
        {MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL), DESCRIPTION_ZH_TW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("language " + std::to_string(c.language));
        std::wstring stored;
        ASSERT_TRUE(StoredString(c.language, IDS_DESCRIPTION, stored));
        EXPECT_EQ(stored, FromUtf8(c.utf8));
    }
}

TEST_F(ModuleResources, StringTableHasOnlyTheThreeLanguages) {
    std::set<unsigned> languages;
    EnumResourceLanguagesW(LoadedModule(), kStringTable, MAKEINTRESOURCEW(BlockOf(IDS_DESCRIPTION)),
                           CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
    EXPECT_EQ(languages, (std::set<unsigned>{1028, 1033, 2052}));
}

}  // namespace
}  // namespace testing_support
