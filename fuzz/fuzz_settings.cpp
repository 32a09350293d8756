// The Linux settings layer on arbitrary file bytes: reads never fail and
// agree between the scanner, the index and the file functions; a store makes
// its key read back the stored value, leaves every other key reading as
// before and changes no byte outside the stored entry.
//
// Input: five control bytes (which section and key to store, and the value),
// then the file's bytes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "platform/platform.h"
#include "platform/posix/IniText.h"

namespace ini = platform::ini;

namespace {

constexpr int32_t kDefault = -559038737;  // reads as 0xDEADBEEF
constexpr size_t kMaxProbes = 48;

std::filesystem::path gFolder;  // holds ini/PTZ.ini
std::string gFilePath;

struct Name {
    std::string section;
    std::string key;
};

// Names the writer is sure to write back as one entry: no brackets, '=' or
// line breaks, no blanks at either end.
bool IsPlainName(std::string_view name) {
    if (name.empty() || name.size() > 40 || name.front() == ' ' || name.back() == ' ') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-' || c == ' ';
    });
}

// Sections and keys of the file, each entry under the header before it.
std::vector<Name> NamesIn(const ini::Text& text) {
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
bool InsideEntry(const ini::Text& text, const Name& stored, size_t from, size_t to) {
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

void WriteFile(const std::string& bytes) {
    std::ofstream file(gFilePath, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT(file.good(), bytes.size());
}

std::string ReadFile() {
    std::ifstream file(gFilePath, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // tmpfs when there is one: every input writes the file and syncs it.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/fuzz_settings.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("fuzz_settings: mkdtemp");
        std::exit(2);
    }
    gFolder = pattern;
    std::filesystem::create_directory(gFolder / "ini");
    gFilePath = (gFolder / "ini" / "PTZ.ini").string();
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(gFolder, error);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint8_t mode = data[0];
    const uint8_t pick = data[1];
    const uint8_t keyNumber = data[2];
    const auto value = static_cast<uint16_t>(data[3] | data[4] << 8);
    const std::string before(reinterpret_cast<const char*>(data + 5), size - 5);

    const ini::Text oldText(before);
    std::vector<Name> probes = NamesIn(oldText);
    const ini::Index oldIndex(before);

    // The entry to store: one of the file's own, or the module's kind.
    Name stored{"Quorvale", std::to_string(1000u + keyNumber)};
    if ((mode & 1) != 0 && !probes.empty()) {
        const Name& theirs = probes[pick % probes.size()];
        if (IsPlainName(theirs.section)) stored.section = theirs.section;
        if ((mode & 2) != 0 && IsPlainName(theirs.key)) stored.key = theirs.key;
    }
    probes.push_back(stored);
    probes.push_back({stored.section, "other"});
    probes.push_back({"Quorvale", "1000"});

    // Reading never fails, and the three ways of reading agree.
    WriteFile(before);
    for (const Name& probe : probes) {
        const uint32_t scanned = ini::ReadInt(oldText, probe.section, probe.key, kDefault);
        EXPECT(oldIndex.ReadInt(probe.section, probe.key, kDefault) == scanned, scanned);
        EXPECT(platform::ReadProfileInt(probe.section.c_str(), probe.key.c_str(), kDefault,
                                        gFilePath.c_str()) == scanned,
               scanned);
    }

    const std::string valueText = std::to_string(value);
    const std::string after = ini::WithEntry(before, stored.section, stored.key, valueText);
    const ini::Text newText(after);
    EXPECT(ini::ReadInt(newText, stored.section, stored.key, kDefault) == value, value);
    for (const Name& probe : probes) {
        if (ini::SameName(probe.section, stored.section) && ini::SameName(probe.key, stored.key)) {
            continue;
        }
        EXPECT(ini::ReadInt(newText, probe.section, probe.key, kDefault) ==
                   ini::ReadInt(oldText, probe.section, probe.key, kDefault),
               probe.key.size());
    }

    // The change: a pure insertion, or confined to the stored entry's line.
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
    EXPECT(prefix == changedEnd || InsideEntry(oldText, stored, prefix, changedEnd), prefix);

    // The file functions store exactly that.
    EXPECT(platform::WriteProfileString(stored.section.c_str(), stored.key.c_str(),
                                        valueText.c_str(), gFilePath.c_str()),
           0);
    EXPECT(ReadFile() == after, after.size());
    EXPECT(platform::ReadProfileInt(stored.section.c_str(), stored.key.c_str(), kDefault,
                                    gFilePath.c_str()) == value,
           value);
    return 0;
}
