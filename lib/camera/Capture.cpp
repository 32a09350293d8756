/*
 * Converts between bytes and their hex text, alone or with a time in front. ParseCaptureLine reads
 * the time itself and leaves the rest to ParseHexLine, which splits it into words and takes or
 * refuses each word as a whole. FormatCaptureLine goes the other way and writes six decimals, the
 * same precision that CaptureSeconds rounds to.
 */
#include "camera/Capture.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "camera/FrameStream.h"

namespace camera {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n'; }

// One word: "A0", "5", "A00101", "0xA0".
bool ParseHexWord(std::string word, std::vector<uint8_t>& bytes) {
    // The prefix goes only when something follows it; a bare "0x" stays whole and fails on its x.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.erase(0, 2);
    if (word.empty()) return false;
    for (const char c : word) {
        // The whole word is checked before any byte is added, so a bad word leaves nothing behind.
        if (HexDigit(c) < 0) return false;
    }
    if (word.size() == 1) {
        bytes.push_back(static_cast<uint8_t>(HexDigit(word[0])));
        return true;
    }
    // An odd count is ambiguous: "A00" could be A0 0 or A 00.
    if (word.size() % 2 != 0) return false;
    for (size_t i = 0; i < word.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(HexDigit(word[i]) * 16 + HexDigit(word[i + 1])));
    return true;
}

}  // namespace

std::string Printable(const std::string& text, size_t limit) {
    std::string out;
    for (const char c : text) {
        // char may be signed; without the cast a byte such as 0xA0 would be widened to a negative
        // number and print as more than two digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        }
        // The limit counts the escaped text, four characters for each escape, and the dots come on
        // top of it.
        if (out.size() >= limit) return out.substr(0, limit) + "...";
    }
    return out;
}

bool ParseHexLine(const std::string& line, std::vector<uint8_t>& bytes, std::string& bad,
                  int& badCount) {
    // bad and badCount start afresh on each call, but bytes is added to and keeps what it held.
    badCount = 0;
    bad.clear();
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsSeparator(line[at])) ++at;
        size_t end = at;
        while (end < line.size() && !IsSeparator(line[end])) ++end;
        if (end == at) break;
        const std::string word = line.substr(at, end - at);
        std::vector<uint8_t> got;
        if (ParseHexWord(word, got)) {
            bytes.insert(bytes.end(), got.begin(), got.end());
        } else if (badCount++ == 0) {
            // Only the first bad word is kept; the later ones are just counted.
            bad = Printable(word, 24);
        }
        at = end;
    }
    return badCount == 0;
}

CaptureLine ParseCaptureLine(const std::string& line, double& seconds,
                             std::vector<uint8_t>& bytes) {
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || line[first] == '#') return CaptureLine::Blank;
    auto end = line.find_first_of(" \t", first);
    if (end == std::string::npos) end = line.size();
    const char* from = line.data() + first;
    const char* to = line.data() + end;
    // Plain decimal seconds only: no sign, no exponent, nothing after.
    for (const char* c = from; c < to; ++c) {
        if ((*c < '0' || *c > '9') && *c != '.') return CaptureLine::Bad;
    }
    const auto [parsed, error] = std::from_chars(from, to, seconds);
    // Catches what the character check lets through: in "1.2.3" parsing stops at the second dot,
    // short of the end. seconds may have been written by then, so use it only when the result is
    // Bytes.
    if (error != std::errc() || parsed != to) return CaptureLine::Bad;
    std::string bad;
    int badCount = 0;
    std::vector<uint8_t> got;
    // A time with no bytes after it is bad too. The bytes go into a local vector first, so the
    // caller's are replaced only by a good line.
    if (!ParseHexLine(line.substr(end), got, bad, badCount) || got.empty()) return CaptureLine::Bad;
    bytes = std::move(got);
    return CaptureLine::Bytes;
}

// Rounds to whole microseconds: 0.12345678 becomes 0.123457.
double CaptureSeconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

std::string FormatCaptureLine(double seconds, const uint8_t* data, size_t size) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f ", seconds);
    return stamp + Hex(data, size) + "\n";
}

}  // namespace camera
