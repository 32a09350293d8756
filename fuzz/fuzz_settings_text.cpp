// The in-memory profile text on arbitrary bytes, with no file: the scan and
// the index read alike; a store's splice is the same whether it searches
// bytes or classifies lines, makes its key read back the stored value,
// leaves every other key reading as before and changes no byte outside the
// stored entry; and an index that follows the store reads as a new index of
// the stored bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/SettingsInput.h"

using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SettingsInput input;
    if (!ParseSettingsInput(data, size, input)) return 0;
    const Name& stored = input.stored;
    const ini::Text oldText(input.before);
    ini::Index index(input.before);
    for (const Name& probe : input.probes) {
        EXPECT(index.ReadInt(probe.section, probe.key, kDefault) ==
                   ini::ReadInt(oldText, probe.section, probe.key, kDefault),
               probe.key.size());
    }

    const std::string after =
        ini::WithEntry(input.before, stored.section, stored.key, input.value, ini::Search::Bytes);
    EXPECT(after == ini::WithEntry(input.before, stored.section, stored.key, input.value,
                                   ini::Search::Lines),
           after.size());
    const ini::Text newText(after);
    const auto value = static_cast<uint32_t>(std::stoul(input.value));
    EXPECT(ini::ReadInt(newText, stored.section, stored.key, kDefault) == value, value);
    for (const Name& probe : input.probes) {
        if (ini::SameName(probe.section, stored.section) && ini::SameName(probe.key, stored.key)) {
            continue;
        }
        EXPECT(ini::ReadInt(newText, probe.section, probe.key, kDefault) ==
                   ini::ReadInt(oldText, probe.section, probe.key, kDefault),
               probe.key.size());
    }
    EXPECT(ChangedOnlyTheEntry(input.before, after, stored), after.size());

    if (index.Stored(stored.section, stored.key, input.value)) {
        const ini::Index fresh(after);
        for (const Name& probe : input.probes) {
            EXPECT(index.ReadInt(probe.section, probe.key, kDefault) ==
                       fresh.ReadInt(probe.section, probe.key, kDefault),
                   probe.key.size());
        }
    }
    return 0;
}
