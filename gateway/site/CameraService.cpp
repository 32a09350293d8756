#include "gateway/site/CameraService.h"

#include <iterator>
#include <string>

#include "driver/CommandWords.h"
#include "gateway/TextCheck.h"

namespace gateway {
namespace {

constexpr size_t kFirstFunction = static_cast<size_t>(Direction::Function10);
static_assert(kFirstFunction == std::size(ptz::kDirectionWords));

constexpr const ptz::DirectionWord& WordOf(Direction direction) {
    return ptz::kDirectionWords[static_cast<size_t>(direction)];
}

constexpr bool IsFunction(Direction direction) {
    return static_cast<size_t>(direction) >= kFirstFunction;
}

constexpr bool NamedInOrder() {
    constexpr Direction kAll[] = {Direction::Up,       Direction::Down,      Direction::Left,
                                  Direction::Right,    Direction::UpLeft,    Direction::UpRight,
                                  Direction::DownLeft, Direction::DownRight, Direction::ZoomIn,
                                  Direction::ZoomOut};
    constexpr std::string_view kNames[] = {"up",      "down",     "left",      "right",
                                           "up-left", "up-right", "down-left", "down-right",
                                           "zoom-in", "zoom-out"};
    for (size_t i = 0; i < std::size(kAll); ++i) {
        if (WordOf(kAll[i]).word != kNames[i]) return false;
    }
    return std::size(kAll) == std::size(ptz::kDirectionWords);
}
static_assert(NamedInOrder(), "Direction follows ptz::kDirectionWords");

}  // namespace

// A function's own name is the site's word; this one is for logs only.
const char* DirectionName(Direction direction) {
    constexpr const char* kFunctionNames[] = {"function 10", "function 11", "function 12",
                                              "function 13"};
    static_assert(std::size(kFunctionNames) == std::size(ptz::kFunctionCodes));
    if (IsFunction(direction)) {
        return kFunctionNames[static_cast<size_t>(direction) - kFirstFunction];
    }
    return WordOf(direction).word;
}

const std::string& DirectionNames() {
    static const std::string names = [] {
        std::string text;
        for (const ptz::DirectionWord& row : ptz::kDirectionWords) {
            text += (text.empty() ? "" : ", ") + std::string(row.word);
        }
        return text;
    }();
    return names;
}

int32_t MoveCode(Direction direction) {
    if (IsFunction(direction)) {
        return ptz::kFunctionCodes[static_cast<size_t>(direction) - kFirstFunction];
    }
    return WordOf(direction).code;
}

std::optional<Direction> FunctionDirection(int32_t code) {
    const int index = ptz::FunctionIndex(code);
    if (index < 0) return std::nullopt;
    return static_cast<Direction>(kFirstFunction + static_cast<size_t>(index));
}

std::optional<Direction> ParseDirection(std::string_view name) {
    const ptz::DirectionWord* row = ptz::FindDirection(name);
    if (row == nullptr) return std::nullopt;
    return static_cast<Direction>(row - std::begin(ptz::kDirectionWords));
}

std::optional<Direction> ParseMove(const CameraInfo& camera, std::string_view name) {
    if (std::optional<Direction> direction = ParseDirection(name)) return direction;
    const auto function = camera.functions.find(std::string(name));
    if (function == camera.functions.end()) return std::nullopt;
    return FunctionDirection(function->second);
}

std::string MoveName(const CameraInfo& camera, Direction direction) {
    for (const auto& [word, code] : camera.functions) {
        if (FunctionDirection(code) == direction) return word;
    }
    return DirectionName(direction);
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

std::optional<std::string> TourNameProblem(std::string_view name) {
    if (name.empty()) return "is empty";
    if (name.size() > kMaxTourNameBytes) {
        return "is longer than " + std::to_string(kMaxTourNameBytes) + " bytes";
    }
    return NameProblem(name);
}

}  // namespace gateway
