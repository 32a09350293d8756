// The copy a store writes beside the settings file before it takes the
// file's place. Each store picks a fresh name, so nothing that happens to
// occupy one name can stop stores; the names have a form of their own, so a
// store can tell a copy that a killed store left from anything else there.
#ifndef QUORVALE_PLATFORM_COPY_NAMES_H
#define QUORVALE_PLATFORM_COPY_NAMES_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kCopyNameDigits = 16;

// ".PTZ.ini.0123456789abcdef.tmp" for the file "PTZ.ini".
inline std::string CopyNameOf(std::string_view fileName, uint64_t unique) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".";
    name += fileName;
    name += '.';
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(unique >> shift) & 0xF];
    name += ".tmp";
    return name;
}

// Whether entry is a copy of fileName's: of the form above, or the one fixed
// name that earlier versions used.
inline bool IsCopyNameOf(std::string_view entry, std::string_view fileName) {
    constexpr std::string_view kSuffix = ".tmp";
    const size_t prefix = fileName.size() + 2;  // "." fileName "."
    if (entry.size() < prefix + kSuffix.size() - 1 || entry.front() != '.' ||
        entry.substr(1, fileName.size()) != fileName || !entry.ends_with(kSuffix)) {
        return false;
    }
    if (entry.size() == prefix + kSuffix.size() - 1) return true;  // ".PTZ.ini.tmp"
    if (entry.size() != prefix + kCopyNameDigits + kSuffix.size() || entry[prefix - 1] != '.')
        return false;
    return std::ranges::all_of(entry.substr(prefix, kCopyNameDigits), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// A number for the next copy's name: distinct between the stores of one
// process, and scrambled from seed (its id and the time) between processes.
inline uint64_t NextCopyNumber(uint64_t seed) {
    static std::atomic<uint64_t> stores{0};
    uint64_t bits = seed + 0x9E3779B97F4A7C15ull * (stores.fetch_add(1) + 1);  // splitmix64
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
    return bits ^ (bits >> 31);
}

}  // namespace platform

#endif  // QUORVALE_PLATFORM_COPY_NAMES_H
