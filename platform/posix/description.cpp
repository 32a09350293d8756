#include <iconv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/platform.h"
#include "resources/Descriptions.h"
#include "resources/StringIds.h"

namespace platform {
namespace {

// The locale that governs messages, as the C library would choose it.
const char* MessagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "C";
}

const char* DescriptionFor(std::string_view locale) {
    const std::string_view territory = locale.substr(0, 5);
    if (territory == "zh_CN" || territory == "zh_SG") return DESCRIPTION_ZH_CN;
    if (territory == "zh_TW" || territory == "zh_HK" || territory == "zh_MO")
        return DESCRIPTION_ZH_TW;
    return DESCRIPTION_EN_US;
}

// "zh_TW.Big5@x" gives "Big5"; empty when the name carries no codeset.
std::string_view CodesetOf(std::string_view locale) {
    const auto dot = locale.find('.');
    if (dot == std::string_view::npos) return {};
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

int ConvertInLocale(const char* locale, char* text, int capacity) {
    const char* utf8 = DescriptionFor(locale);
    // iconv_open wants a terminated name; a longer codeset is no real one.
    char codeset[64] = {};
    const std::string_view named = CodesetOf(locale);
    if (named.empty() || named.size() >= sizeof codeset) return CopyUtf8(utf8, text, capacity);
    named.copy(codeset, named.size());
    // iconv's documented failure value, never dereferenced.
    auto* const failed = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
    iconv_t converter = iconv_open(codeset, "UTF-8");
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

// Opening iconv costs about a microsecond, so each locale's converted text
// is kept. Entries are immutable once published and live until unload; a
// process meets few locales, and past kMaxCached the text is converted anew.
struct CachedText {
    const CachedText* next;
    int capacity;
    int length;
    char locale[64];
    char text[128];
};

constexpr int kMaxCached = 16;

class TextCache {
public:
    TextCache() = default;
    TextCache(const TextCache&) = delete;
    TextCache& operator=(const TextCache&) = delete;
    ~TextCache() {
        const CachedText* entry = head_.load();
        while (entry != nullptr) {
            const CachedText* next = entry->next;
            delete entry;
            entry = next;
        }
    }

    const CachedText* Find(const char* locale, int capacity) const {
        for (const CachedText* entry = head_.load(std::memory_order_acquire); entry != nullptr;
             entry = entry->next) {
            if (entry->capacity == capacity && std::strcmp(entry->locale, locale) == 0) {
                return entry;
            }
        }
        return nullptr;
    }

    // Converts into text and keeps a copy when there is room. Two threads
    // meeting a new locale at once may both keep one; Find takes the first.
    int ConvertAndKeep(const char* locale, char* text, int capacity) {
        const int length = ConvertInLocale(locale, text, capacity);
        const size_t nameLength = std::strlen(locale);
        if (nameLength >= sizeof(CachedText::locale) ||
            capacity > static_cast<int>(sizeof(CachedText::text)) ||
            count_.fetch_add(1) >= kMaxCached) {
            return length;
        }
        auto* entry = new (std::nothrow) CachedText{};
        if (entry == nullptr) return length;
        entry->capacity = capacity;
        entry->length = length;
        std::memcpy(entry->locale, locale, nameLength + 1);
        std::memcpy(entry->text, text, static_cast<size_t>(length) + 1);
        const CachedText* first = head_.load(std::memory_order_relaxed);
        do {
            entry->next = first;
        } while (!head_.compare_exchange_weak(first, entry, std::memory_order_release,
                                              std::memory_order_relaxed));
        return length;
    }

private:
    std::atomic<const CachedText*> head_{nullptr};
    std::atomic<int> count_{0};
};

TextCache gTextCache;

}  // namespace

int LoadDescription(unsigned id, char* text, int capacity) {
    if (text == nullptr || capacity <= 0) return 0;
    if (id != IDS_DESCRIPTION) {
        text[0] = '\0';
        return 0;
    }
    const char* locale = MessagesLocale();
    if (const CachedText* cached = gTextCache.Find(locale, capacity)) {
        std::memcpy(text, cached->text, static_cast<size_t>(cached->length) + 1);
        return cached->length;
    }
    return gTextCache.ConvertAndKeep(locale, text, capacity);
}

}  // namespace platform
