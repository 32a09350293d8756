// What both settings targets share: the input's layout, the names they probe
// and the check that a store changed only its own entry.
//
// Input: five control bytes (which section and key to store, and the value),
// then the file's bytes.
#ifndef QUORVALE_FUZZ_SETTINGS_INPUT_H
#define QUORVALE_FUZZ_SETTINGS_INPUT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/posix/IniText.h"

namespace fuzzing {

namespace ini = platform::ini;

constexpr int32_t kDefault = -559038737;  // reads as 0xDEADBEEF
constexpr size_t kMaxProbes = 16;

struct Name {
    std::string section;
    std::string key;
};

// Names the writer is sure to write back as one entry: no brackets, '=' or
// line breaks, no blanks at either end.
inline bool IsPlainName(std::string_view name) {
    if (name.empty() || name.size() > 40 || name.front() == ' ' || name.back() == ' ') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-' || c == ' ';
    });
}

// Sections and keys of the file, each entry under the header before it.
inline std::vector<Name> NamesIn(const ini::Text& text) {
    std::vector<Name> names;
    std::string section;
    bool inSection = false;
    text.ForEachLine([&](const ini::Line& line) {
        if (line.kind == ini::Line::Kind::Header) {
            section = text.Slice(line.nameStart, line.nameEnd);
            inSection = true;
            names.push_back({section, "k"});
        } else if (line.kind == ini::Line::Kind::Entry && inSection) {
            names.push_back({section, text.Slice(line.nameStart, line.nameEnd)});
        }
        return names.size() < kMaxProbes;
    });
    return names;
}

// Whether old bytes [from, to) lie on one entry line of (section, key).
inline bool InsideEntry(const ini::Text& text, const Name& stored, size_t from, size_t to) {
    bool inside = false;
    bool inSection = false;
    text.ForEachLine([&](const ini::Line& line) {
        if (line.kind == ini::Line::Kind::Header) {
            inSection = text.NameEquals(line.nameStart, line.nameEnd, stored.section);
        } else if (line.kind == ini::Line::Kind::Entry && inSection &&
                   text.NameEquals(line.nameStart, line.nameEnd, stored.key)) {
            inside = from >= text.ByteOffset(line.start) && to <= text.ByteOffset(line.end);
        }
        return !inside;
    });
    return inside;
}

struct SettingsInput {
    Name stored;
    std::string value;
    std::string before;
    std::vector<Name> probes;  // the file's names, then the stored one's
};

inline bool ParseSettingsInput(const uint8_t* data, size_t size, SettingsInput& input) {
    if (size < 5) return false;
    const uint8_t mode = data[0];
    const uint8_t pick = data[1];
    const uint8_t keyNumber = data[2];
    input.value = std::to_string(static_cast<uint16_t>(data[3] | data[4] << 8));
    input.before.assign(reinterpret_cast<const char*>(data + 5), size - 5);
    input.probes = NamesIn(ini::Text(input.before));
    // The entry to store: one of the file's own, or the module's kind.
    input.stored = {"Quorvale", std::to_string(1000u + keyNumber)};
    if ((mode & 1) != 0 && !input.probes.empty()) {
        const Name& theirs = input.probes[pick % input.probes.size()];
        if (IsPlainName(theirs.section)) input.stored.section = theirs.section;
        if ((mode & 2) != 0 && IsPlainName(theirs.key)) input.stored.key = theirs.key;
    }
    input.probes.push_back(input.stored);
    input.probes.push_back({input.stored.section, "other"});
    input.probes.push_back({"Quorvale", "1000"});
    return true;
}

// The change from before to after: a pure insertion, or confined to the
// stored entry's line.
inline bool ChangedOnlyTheEntry(const std::string& before, const std::string& after,
                                const Name& stored) {
    size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) {
        ++prefix;
    }
    size_t suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
        ++suffix;
    }
    const size_t changedEnd = before.size() - suffix;
    return prefix == changedEnd || InsideEntry(ini::Text(before), stored, prefix, changedEnd);
}

}  // namespace fuzzing

#endif
