#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"
#include "resources/Descriptions.h"
#include "resources/StringIds.h"

namespace platform {
namespace {

// The locale that governs messages, as the C library would choose it.
std::string MessagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "C";
}

const char* DescriptionFor(const std::string& locale) {
    const std::string territory = locale.substr(0, 5);
    if (territory == "zh_CN" || territory == "zh_SG") return DESCRIPTION_ZH_CN;
    if (territory == "zh_TW" || territory == "zh_HK" || territory == "zh_MO")
        return DESCRIPTION_ZH_TW;
    return DESCRIPTION_EN_US;
}

// "zh_TW.Big5@x" gives "Big5"; empty when the name carries no codeset.
std::string CodesetOf(const std::string& locale) {
    const auto dot = locale.find('.');
    if (dot == std::string::npos) return {};
    return locale.substr(dot + 1, locale.find('@', dot) - dot - 1);
}

// Copies at most capacity - 1 bytes, never splitting a UTF-8 character.
int CopyUtf8(const char* source, char* text, int capacity) {
    int length = static_cast<int>(std::strlen(source));
    if (length > capacity - 1) {
        length = capacity - 1;
        while (length > 0 && (static_cast<unsigned char>(source[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(text, source, static_cast<size_t>(length));
    text[length] = '\0';
    return length;
}

int LoadInLocale(char* text, int capacity) {
    const std::string locale = MessagesLocale();
    const char* utf8 = DescriptionFor(locale);
    const std::string codeset = CodesetOf(locale);
    // iconv's documented failure value, never dereferenced.
    auto* const failed = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
    iconv_t converter = codeset.empty() ? failed : iconv_open(codeset.c_str(), "UTF-8");
    if (converter == failed) return CopyUtf8(utf8, text, capacity);

    // iconv stops before a character that would not fit, so nothing is cut
    // in half; a character the codeset lacks ends the text there.
    char* in = const_cast<char*>(utf8);
    size_t inLeft = std::strlen(utf8);
    char* out = text;
    auto outLeft = static_cast<size_t>(capacity - 1);
    (void)iconv(converter, &in, &inLeft, &out, &outLeft);
    iconv_close(converter);
    *out = '\0';
    return static_cast<int>(out - text);
}

}  // namespace

int LoadDescription(unsigned id, char* text, int capacity) {
    if (text == nullptr || capacity <= 0) return 0;
    if (id != IDS_DESCRIPTION) {
        text[0] = '\0';
        return 0;
    }
    try {
        return LoadInLocale(text, capacity);
    } catch (const std::bad_alloc&) {
        // No memory to look at the locale with: the English text, unconverted.
        return CopyUtf8(DESCRIPTION_EN_US, text, capacity);
    }
}

}  // namespace platform
