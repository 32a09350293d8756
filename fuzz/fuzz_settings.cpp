// The Linux settings file functions on arbitrary file bytes: a read through
// the file and its cache agrees with the in-memory text, and a store writes
// exactly what the in-memory splice gives (fuzz_settings_text checks that
// splice itself, without a file).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/SettingsInput.h"
#include "platform/platform.h"

using namespace fuzzing;

namespace {

// Reads through the file for a few names only: each one of a fresh file is
// a whole read again.
constexpr size_t kFileProbes = 4;

std::filesystem::path gFolder;  // holds ini/PTZ.ini
std::string gFilePath;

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
    SettingsInput input;
    if (!ParseSettingsInput(data, size, input)) return 0;
    const ini::Text oldText(input.before);
    const Name& stored = input.stored;

    WriteFile(input.before);
    const size_t first = input.probes.size() > kFileProbes ? input.probes.size() - kFileProbes : 0;
    for (size_t i = first; i < input.probes.size(); ++i) {
        const Name& probe = input.probes[i];
        const uint32_t scanned = ini::ReadInt(oldText, probe.section, probe.key, kDefault);
        EXPECT(platform::ReadProfileInt(probe.section.c_str(), probe.key.c_str(), kDefault,
                                        gFilePath.c_str()) == scanned,
               scanned);
    }

    // The file functions store exactly the splice, and the cache they hand
    // it to answers as the stored file does.
    const std::string after =
        ini::WithEntry(input.before, stored.section, stored.key, input.value, ini::Search::Lines);
    EXPECT(platform::WriteProfileString(stored.section.c_str(), stored.key.c_str(),
                                        input.value.c_str(), gFilePath.c_str()),
           0);
    EXPECT(ReadFile() == after, after.size());
    const ini::Text newText(after);
    for (size_t i = first; i < input.probes.size(); ++i) {
        const Name& probe = input.probes[i];
        EXPECT(platform::ReadProfileInt(probe.section.c_str(), probe.key.c_str(), kDefault,
                                        gFilePath.c_str()) ==
                   ini::ReadInt(newText, probe.section, probe.key, kDefault),
               i);
    }
    return 0;
}
