/*
 * Reads integers out of INI text and works out the byte change that stores one value. Text picks
 * the encoding from the byte-order mark, and Scan and Classify cut the content into lines
 * described by unit offsets. A Locate function finds the first matching section and its first
 * matching key, by line walk or by byte search, and SpliceFor turns that Location into one
 * replaced range that WithEntry applies. Index keeps the same first-match answers in hash maps;
 * after a store it has to be told through Stored, or be built anew when Stored returns false.
 */
#include "platform/posix/IniText.h"

#include <algorithm>
#include <cstring>

namespace platform::ini {
namespace {

// The platform reads at most this many characters of a value as a number.
constexpr size_t kNumberChars = 29;

// The unit readers give Scan and Classify one way to index every encoding. Bytes are unsigned
// here, so those from 0x80 up do not turn negative when widened.
struct ByteUnits {
    const unsigned char* data;
    uint32_t operator[](size_t i) const { return data[i]; }
};

// Index i counts code units, so unit i sits in bytes 2i and 2i+1. The bytes 5B 00 read
// little-endian give 0x5B, a '['.
template <bool BigEndian>
struct Utf16Units {
    const unsigned char* data;
    uint32_t operator[](size_t i) const {
        const uint32_t first = data[2 * i], second = data[2 * i + 1];
        return BigEndian ? (first << 8 | second) : (second << 8 | first);
    }
};

// A NUL ends a name or value but not the line: brackets and '=' are found
// past it, and blanks before it stay. [from, to) cut at its first NUL.
template <class Units>
size_t BeforeNul(const Units& units, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (units[i] == 0) return i;
    }
    return to;
}

// Expects a fresh Line with start and end set: a blank line returns early and relies on the
// default kind and empty spans. All spans are in the same units as start.
template <class Units>
void Classify(const Units& units, Line& line) {
    size_t first = line.start;
    while (first < line.end && IsBlank(units[first])) ++first;
    if (first == line.end) return;  // Blank
    // The unit at first is known not to be blank, so the loop below stops there at the latest and
    // needs no bound.
    size_t last = line.end;
    while (IsBlank(units[last - 1])) --last;

    if (units[first] == '[') {
        // close ends one past the last ']'. In "[a]b]c" it stops at 5 and the name is "a]b".
        // Without a ']' it falls to first + 1, and a line like "[x=1" goes on to become an entry
        // with the key "[x". "[]" is a header with an empty name.
        size_t close = last;
        while (close > first + 1 && units[close - 1] != ']') --close;
        if (close > first + 1) {
            // The name runs to the last ']'; anything after it is ignored.
            line.kind = Line::Kind::Header;
            size_t nameStart = first + 1, nameEnd = close - 1;
            while (nameStart < nameEnd && IsBlank(units[nameStart])) ++nameStart;
            while (nameEnd > nameStart && IsBlank(units[nameEnd - 1])) --nameEnd;
            line.nameStart = nameStart;
            line.nameEnd = BeforeNul(units, nameStart, nameEnd);
            return;
        }
    }
    // Everything else is an entry: no comment syntax exists.
    line.kind = Line::Kind::Entry;
    // The first '=' splits the line, so "a=b=c" has the key "a" and the value "b=c". In "a = 5"
    // equals is 2, the name is [0, 1) and the value [4, 5).
    size_t equals = first;
    while (equals < last && units[equals] != '=') ++equals;
    line.nameStart = first;
    // The empty value span at the end of the text is where SpliceFor inserts "=value" for such an
    // entry.
    if (equals == last) {
        line.nameEnd = BeforeNul(units, first, last);
        line.valueStart = line.valueEnd = last;
        return;
    }
    line.hasValue = true;
    size_t keyEnd = equals;
    while (keyEnd > first && IsBlank(units[keyEnd - 1])) --keyEnd;
    line.nameEnd = BeforeNul(units, first, keyEnd);
    size_t valueStart = equals + 1;
    while (valueStart < last && IsBlank(units[valueStart])) ++valueStart;
    line.valueStart = valueStart;
    line.valueEnd = BeforeNul(units, valueStart, std::max(valueStart, last));
}

// A break at the very end yields no extra empty line, since the loop ends once pos reaches count.
// Line.next is past pos each time, so the walk moves on even over empty lines.
template <class Units>
void Scan(const Units& units, size_t count, const std::function<bool(const Line&)>& visit) {
    size_t pos = 0;
    while (pos < count) {
        Line line;
        line.start = pos;
        size_t i = pos;
        while (i < count && units[i] != '\n' && units[i] != '\r') ++i;
        line.end = i;
        if (i < count) {
            line.hasBreak = true;
            // "\r\n" is one break, while "\n\r" is two with an empty line between them.
            line.next = (units[i] == '\r' && i + 1 < count && units[i + 1] == '\n') ? i + 2 : i + 1;
        } else {
            line.next = count;
        }
        Classify(units, line);
        if (!visit(line)) return;
        pos = line.next;
    }
}

// A unit below 0x80 stays one byte, one below 0x800 takes two and the rest take three: 0xE9
// becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t unit) {
    if (unit < 0x80) {
        out += static_cast<char>(unit);
    } else if (unit < 0x800) {
        out += static_cast<char>(0xC0 | unit >> 6);
        out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | unit >> 12);
        out += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
}

// File-side names come trimmed, and a blank left before a NUL is part of one;
// only the names asked for are trimmed here.
std::string FoldName(std::string_view name, bool trim = true) {
    std::string folded(trim ? TrimBlanks(name) : name);
    for (char& c : folded) {
        // Folds ASCII letters alone, the same rule as SameName. If the two differed, Index would
        // answer differently from the scanning ReadInt.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// Takes off one pair of equal quotes. A lone quote or a mixed pair stays, and ParseInt then reads
// 0 from it because a quote is no digit.
std::string_view StripQuotes(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// What a read of the entry on line gives: nullopt-like usesDefault, or the number.
bool NumberOf(const Text& text, const Line& line, uint32_t& number) {
    if (!line.hasValue) return false;
    // The view below points into raw, so raw has to stay a named local until the number is parsed.
    const std::string raw = text.Slice(line.valueStart, line.valueEnd);
    const std::string_view value = StripQuotes(raw);
    // Only an empty value falls back to the default. Text without leading digits, such as "yes",
    // counts as found and gives 0.
    if (value.empty()) return false;
    number = ParseInt(value);
    return true;
}

// Trailing blanks are kept and so get written to the file by a store; comparing and reading trim
// them again.
std::string_view DropLeadingBlanks(std::string_view text) {
    size_t first = 0;
    while (first < text.size() && IsBlank(static_cast<unsigned char>(text[first]))) ++first;
    return text.substr(first);
}

// Where (section, key) is, or where it would go, as a writer needs it.
struct Location {
    // With the section found but not the entry, a writer inserts after anchor. With neither found,
    // anchor and entry hold only defaults and must not be used.
    bool sectionFound = false;
    bool entryFound = false;
    Line entry;
    Line anchor;  // last non-blank line of the section, its header at least
    bool fileHasLines = false;
    bool lastLineHasBreak = false;
    std::string lineBreak;  // the file's first, in narrow text
};

// Only the first matching section is searched, so a key that stands just in a later section of the
// same name counts as missing.
Location LocateByLines(const Text& text, std::string_view section, std::string_view key) {
    Location where;
    bool inSection = false;
    // The walk stops early only once the section is found. lastLineHasBreak therefore describes
    // the file's real last line whenever the section is missing, which is the case where SpliceFor
    // uses it.
    text.ForEachLine([&](const Line& line) {
        where.fileHasLines = true;
        where.lastLineHasBreak = line.hasBreak;
        // Slice turns a UTF-16 break into narrow text; SpliceFor encodes the whole insertion once
        // at the end.
        if (line.hasBreak && where.lineBreak.empty()) {
            where.lineBreak = text.Slice(line.end, line.next);
        }
        if (line.kind == Line::Kind::Header) {
            if (inSection) return false;  // first matching section ended
            if (!where.sectionFound && text.NameEquals(line.nameStart, line.nameEnd, section)) {
                where.sectionFound = inSection = true;
                where.anchor = line;
            }
            return true;
        }
        // Entries outside the section are passed over. Blank lines leave anchor alone, so a new
        // entry lands above the empty lines that separate two sections.
        if (!inSection || line.kind == Line::Kind::Blank) return true;
        where.anchor = line;
        // The first of several equal keys wins and ends the walk.
        if (text.NameEquals(line.nameStart, line.nameEnd, key)) {
            where.entryFound = true;
            where.entry = line;
            return false;
        }
        return true;
    });
    if (where.lineBreak.empty()) where.lineBreak = "\r\n";
    return where;
}

// --- The byte search --------------------------------------------------------
// A store on a file of many entries reads only the lines that the key's bytes
// or a '[' land on, not every line.

class ByteLines {
public:
    explicit ByteLines(std::string_view units) : d_(units.data()), n_(units.size()) {}
    size_t size() const { return n_; }

    // The line that starts at start, classified.
    Line At(size_t start) const {
        // Has to build the very Line that Scan would for this start, or the two searches would
        // give different answers. start must be the beginning of a line.
        Line line;
        line.start = start;
        const size_t end = BreakAt(start);
        line.end = end;
        if (end < n_) {
            line.hasBreak = true;
            line.next =
                (d_[end] == '\r' && end + 1 < n_ && d_[end + 1] == '\n') ? end + 2 : end + 1;
        } else {
            line.next = n_;
        }
        Classify(ByteUnits{reinterpret_cast<const unsigned char*>(d_)}, line);
        return line;
    }

    // The first '\r' or '\n' at or after from; n_ when none.
    size_t BreakAt(size_t from) const {
        const void* lf = std::memchr(d_ + from, '\n', n_ - from);
        const size_t lfAt =
            lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - d_) : n_;
        // Looking for '\r' only up to the '\n' already found returns whichever comes first, and
        // keeps the second search within one line when breaks are plain '\n'.
        const void* cr = std::memchr(d_ + from, '\r', lfAt - from);
        return cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - d_) : lfAt;
    }

    // Where the line holding at starts, when only blanks stand before at on
    // it; npos otherwise.
    size_t StartIfFirst(size_t at) const {
        // Walks back over blanks only, so a hit in the middle of text is rejected quickly. A hit
        // at 2 in "  7=1" gives 0; in "a 7=1" it gives npos.
        size_t i = at;
        while (i > 0 && d_[i - 1] != '\n' && d_[i - 1] != '\r') {
            if (!IsBlank(static_cast<unsigned char>(d_[i - 1]))) return std::string_view::npos;
            --i;
        }
        return i;
    }

    // The first header line starting in [from, n_), matching section when it
    // is given; npos when none.
    size_t NextHeader(size_t from, const Text& text, const std::string_view* section,
                      Line& header) const {
        for (size_t at = from; at < n_; ++at) {
            const void* found = std::memchr(d_ + at, '[', n_ - at);
            if (found == nullptr) break;
            at = static_cast<size_t>(static_cast<const char*>(found) - d_);
            const size_t start = StartIfFirst(at);
            if (start == std::string_view::npos || start < from) continue;
            // Rejected candidates overwrite header as well, so its content counts only when a
            // start is returned.
            header = At(start);
            // A '[' that opens a line is not yet a header: without a ']' the line is an entry.
            if (header.kind == Line::Kind::Header &&
                (section == nullptr || text.NameEquals(header.nameStart, header.nameEnd, *section)))
                return start;
        }
        return std::string_view::npos;
    }

    // The start of the line before the one at pos, pos > 0 being a line start.
    size_t LineBefore(size_t pos) const {
        size_t j = pos;
        // Steps over the break that ends the previous line. At n_ there may be none, when the last
        // line is unterminated: in "a\r\nb" position 4 goes straight back to 3, and position 3
        // skips both break bytes on its way to 0.
        if (j < n_ || (j > 0 && (d_[j - 1] == '\n' || d_[j - 1] == '\r'))) {
            if (d_[j - 1] == '\n') {
                --j;
                if (j > 0 && d_[j - 1] == '\r') --j;
            } else {
                --j;
            }
        }
        while (j > 0 && d_[j - 1] != '\n' && d_[j - 1] != '\r') --j;
        return j;
    }

    // The first position of needle in [from, to); npos when none.
    size_t Find(std::string_view needle, size_t from, size_t to) const {
        // The order of the tests matters: to - from would wrap round if to were below from.
        if (to < from || to - from < needle.size()) return std::string_view::npos;
        // Compares exact bytes without folding case, which is why Locate sends only names without
        // letters this way.
        const void* found = memmem(d_ + from, to - from, needle.data(), needle.size());
        return found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - d_)
                                : std::string_view::npos;
    }

private:
    const char* d_;
    size_t n_;
};

// ASCII letters only. Bytes from 0x80 up are not folded by SameName either, so names holding them
// can use the byte search.
bool HasLetter(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Fills a Location as LocateByLines would for the same text. units must be the text's bytes after
// the byte-order mark.
Location LocateByBytes(const Text& text, std::string_view units, std::string_view section,
                       std::string_view key) {
    const ByteLines lines(units);
    const size_t n = lines.size();
    Location where;
    where.fileHasLines = n > 0;
    where.lastLineHasBreak = n > 0 && (units[n - 1] == '\n' || units[n - 1] == '\r');
    const size_t firstBreak = lines.BreakAt(0);
    if (firstBreak < n) {
        const bool crlf =
            units[firstBreak] == '\r' && firstBreak + 1 < n && units[firstBreak + 1] == '\n';
        where.lineBreak = std::string(units.substr(firstBreak, crlf ? 2 : 1));
    } else {
        where.lineBreak = "\r\n";
    }

    Line header;
    if (lines.NextHeader(0, text, &section, header) == std::string_view::npos) return where;
    where.sectionFound = true;
    where.anchor = header;
    const size_t sectionStart = header.next;
    Line nextHeader;
    // Any header ends the section, even one with the same name; the last section runs to the end
    // of the file.
    size_t sectionEnd = lines.NextHeader(sectionStart, text, nullptr, nextHeader);
    if (sectionEnd == std::string_view::npos) sectionEnd = n;

    const std::string_view name = TrimBlanks(key);
    // A hit is only a candidate. For the key "12", the line "7=12" is dropped because text stands
    // before the hit, and "123=5" because its whole name differs. The search then resumes one byte
    // further on.
    for (size_t at = sectionStart;; ++at) {
        at = lines.Find(name, at, sectionEnd);
        if (at == std::string_view::npos) break;
        const size_t start = lines.StartIfFirst(at);
        if (start == std::string_view::npos) continue;
        const Line line = lines.At(start);
        if (line.kind == Line::Kind::Entry && text.NameEquals(line.nameStart, line.nameEnd, key)) {
            where.entryFound = true;
            where.entry = line;
            return where;
        }
    }
    // A new entry goes after the section's last line that is not blank.
    for (size_t at = sectionEnd; at > sectionStart;) {
        at = lines.LineBefore(at);
        const Line line = lines.At(at);
        if (line.kind != Line::Kind::Blank) {
            where.anchor = line;
            break;
        }
    }
    return where;
}

Location Locate(const Text& text, std::string_view section, std::string_view key, Search search) {
    // Letters fold case and an empty name has no bytes to find: both take the
    // line walk.
    const std::string_view name = TrimBlanks(key);
    if (search == Search::Bytes && text.encoding() == Encoding::Bytes && !name.empty() &&
        !HasLetter(name)) {
        // Cutting off the byte-order mark makes positions in this view equal to unit offsets of
        // text, which NameEquals and ByteOffset expect.
        return LocateByBytes(text, text.bytes().substr(text.ByteOffset(0)), section, key);
    }
    return LocateByLines(text, section, key);
}

// Plain enough that a store of it reads back as the very text: no blanks,
// quotes, brackets or '=', nothing outside printable ASCII.
bool IsPlain(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        // Bytes from 0x80 up fail whether char is signed or not: as negative values at the first
        // test, as large ones at the second.
        return c > ' ' && c < 0x7F && c != '"' && c != '\'' && c != '[' && c != ']' && c != '=';
    });
}

}  // namespace

// '\n' is not among these, so ParseInt skips it with a test of its own.
bool IsBlank(uint32_t unit) {
    return unit == ' ' || unit == '\t' || unit == '\v' || unit == '\f' || unit == '\r' ||
           unit == 0x1A;
}

std::string_view TrimBlanks(std::string_view text) {
    size_t first = 0, last = text.size();
    while (first < last && IsBlank(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && IsBlank(static_cast<unsigned char>(text[last - 1]))) --last;
    return text.substr(first, last - first);
}

bool SameName(std::string_view a, std::string_view b) {
    a = TrimBlanks(a);
    b = TrimBlanks(b);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The mark alone decides the encoding. A UTF-8 mark is skipped but the text is still handled as
// bytes, and so is UTF-16 text that has no mark.
Text::Text(std::string_view bytes) : bytes_(bytes) {
    const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 3 && byteAt(0) == 0xEF && byteAt(1) == 0xBB && byteAt(2) == 0xBF) {
        bom_ = 3;
    } else if (bytes.size() >= 2 && byteAt(0) == 0xFF && byteAt(1) == 0xFE) {
        encoding_ = Encoding::Utf16Le;
        bom_ = 2;
    } else if (bytes.size() >= 2 && byteAt(0) == 0xFE && byteAt(1) == 0xFF) {
        encoding_ = Encoding::Utf16Be;
        bom_ = 2;
    }
    // An odd last byte of a UTF-16 file is no unit; it stays where it is.
    units_ = encoding_ == Encoding::Bytes ? bytes.size() - bom_ : (bytes.size() - bom_) / 2;
}

// No bounds are checked: from <= to <= UnitCount() is the caller's duty.
std::string Text::Slice(size_t from, size_t to) const {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data()) + bom_;
    if (encoding_ == Encoding::Bytes) {
        return std::string(reinterpret_cast<const char*>(data) + from, to - from);
    }
    std::string out;
    out.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
        AppendUtf8(out, encoding_ == Encoding::Utf16Le ? Utf16Units<false>{data}[i]
                                                       : Utf16Units<true>{data}[i]);
    }
    return out;
}

bool Text::NameEquals(size_t from, size_t to, std::string_view name) const {
    // Bytes compare in place: a store scans every key of the file.
    name = TrimBlanks(name);
    if (encoding_ == Encoding::Bytes) {
        // The length test keeps SameName from trimming the file's side. A name cut at a NUL can
        // end in a blank, and "key " must not match "key"; Index keeps the same rule by folding
        // file names untrimmed.
        return to - from == name.size() && SameName(bytes_.substr(bom_ + from, to - from), name);
    }
    const std::string narrow = Slice(from, to);
    return narrow.size() == name.size() && SameName(narrow, name);
}

// Adds a zero high byte to each char: 'A' becomes 41 00 in a little-endian file and 00 41 in a
// big-endian one.
std::string Text::Encode(std::string_view narrow) const {
    if (encoding_ == Encoding::Bytes) return std::string(narrow);
    std::string out;
    out.reserve(narrow.size() * 2);
    for (char c : narrow) {
        if (encoding_ == Encoding::Utf16Be) out += '\0';
        out += c;
        if (encoding_ == Encoding::Utf16Le) out += '\0';
    }
    return out;
}

void Text::ForEachLine(const std::function<bool(const Line&)>& visit) const {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data()) + bom_;
    switch (encoding_) {
    case Encoding::Bytes:
        Scan(ByteUnits{data}, units_, visit);
        break;
    case Encoding::Utf16Le:
        Scan(Utf16Units<false>{data}, units_, visit);
        break;
    case Encoding::Utf16Be:
        Scan(Utf16Units<true>{data}, units_, visit);
        break;
    }
}

uint32_t ParseInt(std::string_view value) {
    // The cut comes before anything is skipped, so leading blanks, the sign and a prefix use up
    // part of the limit.
    value = value.substr(0, kNumberChars);
    size_t i = 0;
    while (i < value.size() && (IsBlank(static_cast<unsigned char>(value[i])) || value[i] == '\n'))
        ++i;
    bool negative = false;
    // Takes one sign at most; "--5" stops at the second '-' and gives 0.
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    uint32_t base = 10;
    if (i + 1 < value.size() && value[i] == '0') {
        // Only the lower-case prefixes count: "0X1f" reads as 0.
        const char prefix = value[i + 1];
        // "0x1f" gives 31, "0o17" gives 15 and "0b101" gives 5. A leading zero alone does not mean
        // octal: "012" is 12.
        base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
        if (base != 10) i += 2;
    }
    uint32_t number = 0;  // wraps modulo 2^32, as the platform's does
    for (; i < value.size(); ++i) {
        const char c = value[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            break;
        }
        // A digit too large for the base ends the number like any other character: "12ab" gives 12
        // and "0b12" gives 1.
        if (digit >= base) break;
        // 4294967297 comes out as 1.
        number = number * base + digit;
    }
    // Unsigned negation wraps, so "-5" gives 0xFFFFFFFB, the bits of the signed -5.
    return negative ? 0u - number : number;
}

uint32_t ReadInt(const Text& text, std::string_view section, std::string_view key,
                 int32_t defaultValue) {
    const Location where = LocateByLines(text, section, key);
    uint32_t number = 0;
    // A first entry with an empty value yields the default; a later entry with the same key is not
    // consulted.
    if (where.entryFound && NumberOf(text, where.entry, number)) return number;
    return static_cast<uint32_t>(defaultValue);
}

Splice SpliceFor(std::string_view bytes, std::string_view section, std::string_view key,
                 std::string_view value, Search search) {
    // Index::Stored drops the same blanks, and the two have to stay alike for the index to match
    // the file.
    section = DropLeadingBlanks(section);
    key = DropLeadingBlanks(key);
    value = DropLeadingBlanks(value);
    const Text text(bytes);
    const Location where = Locate(text, section, key, search);
    const std::string& brk = where.lineBreak;

    size_t from = 0;  // units replaced: [from, to)
    size_t to = 0;
    std::string added;
    if (where.entryFound) {
        const Line& entry = where.entry;
        // The span includes old quotes but not trailing blanks or what follows a NUL, so those
        // survive. Storing "12" over "a = 5 " replaces [4, 5) and gives "a = 12 ".
        from = entry.valueStart;
        to = entry.valueEnd;
        added = entry.hasValue ? std::string(value) : "=" + std::string(value);
    } else {
        std::string lines = std::string(key) + "=" + std::string(value);
        // Tells whether the insertion lands behind a line without a break, which needs one first.
        // Adding b=2 to "[s]\r\na=1" inserts "\r\nb=2"; had the file ended in a break, it would be
        // "b=2\r\n".
        bool followsOpenLine = false;
        if (where.sectionFound) {
            from = where.anchor.next;
            followsOpenLine = !where.anchor.hasBreak;
        } else {
            from = text.UnitCount();
            // An empty file has no open line, so its new section starts without a break in front.
            followsOpenLine = where.fileHasLines && !where.lastLineHasBreak;
            lines = "[" + std::string(section) + "]" + brk + lines;
        }
        // An empty range makes this a pure insertion.
        to = from;
        // After an unterminated last line the file keeps ending without a break.
        added = followsOpenLine ? brk + lines : lines + brk;
    }
    // Everything above counts in units. ByteOffset adds the byte-order mark and the unit width, so
    // the mark itself is never replaced.
    return {text.ByteOffset(from), text.ByteOffset(to), text.Encode(added)};
}

// The splice offsets refer to exactly these bytes, so both pieces around the insertion are copied
// from the same view.
std::string WithEntry(std::string_view bytes, std::string_view section, std::string_view key,
                      std::string_view value, Search search) {
    const Splice splice = SpliceFor(bytes, section, key, value, search);
    std::string out;
    out.reserve(bytes.size() + splice.inserted.size());
    out.append(bytes.substr(0, splice.from));
    out.append(splice.inserted);
    out.append(bytes.substr(splice.to));
    return out;
}

Index::Index(std::string_view bytes) {
    const Text text(bytes);
    Keys* current = nullptr;  // null outside a first section
    text.ForEachLine([&](const Line& line) {
        if (line.kind == Line::Kind::Header) {
            // A repeated section name is not added again and sets current to null, so its entries
            // are skipped just as LocateByLines ignores them.
            auto [it, added] =
                sections_.try_emplace(FoldName(text.Slice(line.nameStart, line.nameEnd), false));
            current = added ? &it->second : nullptr;
        } else if (line.kind == Line::Kind::Entry && current != nullptr) {
            const std::string name = FoldName(text.Slice(line.nameStart, line.nameEnd), false);
            if (current->find(name) == current->end()) {
                // An entry without a usable value is recorded too. Left out, it would let a later
                // duplicate key answer where the scanning ReadInt gives the default.
                Value value{true, 0};
                value.usesDefault = !NumberOf(text, line, value.number);
                current->emplace(name, value);
            }
        }
        return true;
    });
}

uint32_t Index::ReadInt(std::string_view section, std::string_view key,
                        int32_t defaultValue) const {
    // The asked names are trimmed and folded as NameEquals does. A missing section, a missing key
    // and a recorded usesDefault all end at the default.
    const auto keys = sections_.find(FoldName(section));
    if (keys != sections_.end()) {
        const auto value = keys->second.find(FoldName(key));
        if (value != keys->second.end() && !value->second.usesDefault) return value->second.number;
    }
    return static_cast<uint32_t>(defaultValue);
}

bool Index::Stored(std::string_view section, std::string_view key, std::string_view value) {
    section = DropLeadingBlanks(section);
    key = DropLeadingBlanks(key);
    value = DropLeadingBlanks(value);
    // Tested before the maps are touched, so a false return leaves the index as it was.
    if (!IsPlain(section) || !IsPlain(key) || !IsPlain(value)) return false;
    // Creates the section or key when absent and overwrites the first key otherwise, matching what
    // SpliceFor does to the file. usesDefault is false because a plain value is not empty and has
    // no quotes to strip.
    sections_[FoldName(section)].insert_or_assign(FoldName(key), Value{false, ParseInt(value)});
    return true;
}

}  // namespace platform::ini
