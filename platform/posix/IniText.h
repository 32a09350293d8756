// The profile (INI) text format as the Windows profile functions read it,
// parsed from bytes in memory. The file-system side lives in profile.cpp.
#ifndef QUORVALE_PLATFORM_POSIX_INI_TEXT_H
#define QUORVALE_PLATFORM_POSIX_INI_TEXT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::ini {

enum class Encoding { Bytes, Utf16Le, Utf16Be };

// One line, in text units (bytes, or UTF-16 code units) counted from the
// first unit after the byte-order mark.
struct Line {
    enum class Kind { Blank, Header, Entry };
    Kind kind = Kind::Blank;
    size_t start = 0;
    size_t end = 0;   // before the line break
    size_t next = 0;  // start of the following line
    bool hasBreak = false;
    // Header name or key, trimmed, then cut at a NUL (as the value is).
    size_t nameStart = 0, nameEnd = 0;
    bool hasValue = false;  // the entry has an '='
    // Trimmed value, quotes included. Without '=' an empty span at the end of
    // the line's text; with an empty value an empty span just after the '='.
    size_t valueStart = 0, valueEnd = 0;
};

class Text {
public:
    // Views bytes, which must outlive the Text.
    explicit Text(std::string_view bytes);

    Encoding encoding() const { return encoding_; }
    std::string_view bytes() const { return bytes_; }
    size_t UnitCount() const { return units_; }
    size_t ByteOffset(size_t unit) const {
        return bom_ + unit * (encoding_ == Encoding::Bytes ? 1 : 2);
    }
    // Units [from, to): bytes as they are, UTF-16 as UTF-8.
    std::string Slice(size_t from, size_t to) const;
    // Whether units [from, to) spell name, as SameName compares.
    bool NameEquals(size_t from, size_t to, std::string_view name) const;
    // Narrow text as this file's units, for splicing in.
    std::string Encode(std::string_view narrow) const;
    // Stops when visit returns false.
    void ForEachLine(const std::function<bool(const Line&)>& visit) const;

private:
    std::string_view bytes_;
    Encoding encoding_ = Encoding::Bytes;
    size_t bom_ = 0;
    size_t units_ = 0;
};

// Blank as the profile functions see it: space, \t, \v, \f, \r and Ctrl-Z.
bool IsBlank(uint32_t unit);
std::string_view TrimBlanks(std::string_view text);
// ASCII case-insensitive, after trimming both.
bool SameName(std::string_view a, std::string_view b);

// The integer read of a found value, quotes already stripped.
uint32_t ParseInt(std::string_view value);

// What the profile-integer read yields for (section, key) in text.
uint32_t ReadInt(const Text& text, std::string_view section, std::string_view key,
                 int32_t defaultValue);

// How a store finds the entry: Bytes searches for the key's bytes and reads
// only the lines it lands on (single-byte files; UTF-16 ones go by Lines),
// Lines classifies every line. Both give the same answer.
enum class Search { Bytes, Lines };

// One store as a change of bytes: [from, to) of the file becomes inserted.
struct Splice {
    size_t from = 0;
    size_t to = 0;
    std::string inserted;
};

// The change that sets (section, key) to value: the entry that ReadInt would
// read has its value replaced, or a new entry or section is added. Every
// other byte stays. Leading blanks of the three texts are dropped, as the
// platform writes them.
Splice SpliceFor(std::string_view bytes, std::string_view section, std::string_view key,
                 std::string_view value, Search search = Search::Bytes);

// bytes with that change made.
std::string WithEntry(std::string_view bytes, std::string_view section, std::string_view key,
                      std::string_view value, Search search = Search::Bytes);

// Every first section and its first keys, for answering many reads of one
// unchanged file without scanning it again.
class Index {
public:
    explicit Index(std::string_view bytes);
    uint32_t ReadInt(std::string_view section, std::string_view key, int32_t defaultValue) const;
    // Follows a store of (section, key, value) into the indexed bytes, as a
    // new Index of the stored bytes would read. false, changing nothing, for
    // names or values whose reading back this cannot vouch for (blanks,
    // quotes, brackets, '='): index the stored bytes anew then.
    bool Stored(std::string_view section, std::string_view key, std::string_view value);

private:
    struct Value {
        bool usesDefault;  // no '=', or nothing left after trimming and quotes
        uint32_t number;
    };
    using Keys = std::unordered_map<std::string, Value>;
    std::unordered_map<std::string, Keys> sections_;
};

}  // namespace platform::ini

#endif
