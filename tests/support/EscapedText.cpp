/*
 * Decodes escaped text into raw bytes: Unescape loops over the string with one position, which
 * NextCharacter moves past each unit it decodes, calling itself for repeats.
 */
#include "support/EscapedText.h"

#include <stdexcept>

namespace testing_support {
namespace {

// One character of text at pos, escapes decoded; pos moves past it.
std::string NextCharacter(const std::string& text, size_t& pos) {
    const char c = text[pos++];
    // A backslash that ends the text stands for itself.
    if (c != '\\' || pos == text.size()) return std::string(1, c);
    const char kind = text[pos++];
    switch (kind) {
    case 'r':
        return "\r";
    case 'n':
        return "\n";
    case 't':
        return "\t";
    case '0':
        // The explicit length keeps the NUL; the literal "\0" would convert to an empty string.
        return std::string(1, '\0');
    case '\\':
        return "\\";
    case 'x': {
        // At most two digits are taken, so \x414 yields A, then 4.
        const std::string hex = text.substr(pos, 2);
        pos += 2;
        return std::string(1, static_cast<char>(std::stoul(hex, nullptr, 16)));
    }
    case '[': {
        const size_t close = text.find(']', pos);
        if (close == std::string::npos) throw std::invalid_argument("unclosed \\[ in " + text);
        const size_t count = std::stoul(text.substr(pos, close - pos));
        pos = close + 1;
        std::string repeated;
        // Decoded even for a count of 0, so pos still passes it; \[2]\[3]a gives six a's.
        const std::string one = NextCharacter(text, pos);
        for (size_t i = 0; i < count; ++i) repeated += one;
        return repeated;
    }
    default:
        throw std::invalid_argument(std::string("unknown escape \\") + kind);
    }
}

}  // namespace

std::string Unescape(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) out += NextCharacter(text, pos);
    return out;
}

}  // namespace testing_support
