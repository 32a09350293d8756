/*
 * Gives the words for directions, picture sources and activities, and reads directions and preset
 * numbers back from text. A direction's enum value is its row in ptz::kDirectionWords, which
 * supplies both its word and its move code; a compile-time check holds enum and table in step.
 */
#include "gateway/CameraService.h"

#include <iterator>

#include "driver/CommandWords.h"

namespace gateway {
namespace {

constexpr const ptz::DirectionWord& WordOf(Direction direction) {
    return ptz::kDirectionWords[static_cast<size_t>(direction)];
}

// Checks each direction's word and that the table has no further rows; an extra row would let
// ParseDirection cast to a value that is no enumerator.
constexpr bool NamedInOrder() {
    constexpr Direction kAll[] = {Direction::Up,       Direction::Down,     Direction::Left,
                                  Direction::Right,    Direction::UpLeft,   Direction::UpRight,
                                  Direction::DownLeft, Direction::DownRight};
    constexpr std::string_view kNames[] = {"up",      "down",     "left",      "right",
                                           "up-left", "up-right", "down-left", "down-right"};
    for (size_t i = 0; i < std::size(kAll); ++i) {
        if (WordOf(kAll[i]).word != kNames[i]) return false;
    }
    return std::size(kAll) == std::size(ptz::kDirectionWords);
}
static_assert(NamedInOrder(), "Direction follows ptz::kDirectionWords");

}  // namespace

const char* DirectionName(Direction direction) { return WordOf(direction).word; }

int32_t MoveCode(Direction direction) { return WordOf(direction).code; }

std::optional<Direction> ParseDirection(std::string_view name) {
    const ptz::DirectionWord* row = ptz::FindDirection(name);
    if (row == nullptr) return std::nullopt;
    // The row's distance from the table's start is the enum value, so FindDirection must return a
    // pointer into that same table.
    return static_cast<Direction>(row - std::begin(ptz::kDirectionWords));
}

std::optional<int> ParsePresetNumber(std::string_view text) {
    // Three digits at most, so value cannot pass 999, let alone overflow; "007" reads as 7, while
    // "0" and "256" fail the range below.
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 255) return std::nullopt;
    return value;
}

const char* PictureSourceName(PictureSource source) {
    switch (source) {
    case PictureSource::None:
        return "none";
    case PictureSource::Encoder:
        return "encoder";
    case PictureSource::Drawn:
        return "drawn";
    }
    return "none";
}

const char* ActivityName(Activity activity) {
    switch (activity) {
    case Activity::Idle:
        return "idle";
    case Activity::Moving:
        return "moving";
    case Activity::Touring:
        return "touring";
    }
    return "idle";
}

}  // namespace gateway
