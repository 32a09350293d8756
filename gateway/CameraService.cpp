#include "gateway/CameraService.h"

#include "quorvale_ptz.h"

namespace gateway {
namespace {

struct DirectionRow {
    const char* name;
    Direction direction;
    int32_t code;
};
constexpr DirectionRow kDirections[] = {
    {"up", Direction::Up, CMD_UP},
    {"down", Direction::Down, CMD_DOWN},
    {"left", Direction::Left, CMD_LEFT},
    {"right", Direction::Right, CMD_RIGHT},
    {"up-left", Direction::UpLeft, CMD_UP_LEFT},
    {"up-right", Direction::UpRight, CMD_UP_RIGHT},
    {"down-left", Direction::DownLeft, CMD_DOWN_LEFT},
    {"down-right", Direction::DownRight, CMD_DOWN_RIGHT},
};

const DirectionRow& RowOf(Direction direction) {
    for (const DirectionRow& row : kDirections) {
        if (row.direction == direction) return row;
    }
    return kDirections[0];
}

}  // namespace

const char* DirectionName(Direction direction) { return RowOf(direction).name; }

int32_t MoveCode(Direction direction) { return RowOf(direction).code; }

std::optional<Direction> ParseDirection(std::string_view name) {
    for (const DirectionRow& row : kDirections) {
        if (name == row.name) return row.direction;
    }
    return std::nullopt;
}

std::optional<int> ParsePresetNumber(std::string_view text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 255) return std::nullopt;
    return value;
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
