#include "gateway/site/PlannedMove.h"

#include <tuple>
#include <utility>

#include "driver/CommandWords.h"

namespace gateway {
namespace {

// The way a motion's signs point, through the one table of direction words;
// null when no axis moves.
std::optional<Direction> ToDirection(const onvif::Motion& motion) {
    const ptz::DirectionWord* word = ptz::DirectionOf(motion.pan, motion.tilt, motion.zoom);
    return word != nullptr ? ParseDirection(word->word) : std::nullopt;
}

// An axis that does not move carries the other's speed: some domes read a
// zero byte as their slowest speed rather than as "unused".
std::pair<uint8_t, uint8_t> Speeds(const onvif::Motion& motion) {
    const int pan = motion.pan != 0 ? motion.panSpeed : motion.tiltSpeed;
    const int tilt = motion.tilt != 0 ? motion.tiltSpeed : motion.panSpeed;
    return {static_cast<uint8_t>(pan), static_cast<uint8_t>(tilt)};
}

}  // namespace

std::optional<MoveRequest> ToRequest(const onvif::Motion& motion, int timeoutMs) {
    const std::optional<Direction> direction = ToDirection(motion);
    if (!direction) return std::nullopt;
    MoveRequest request;
    request.direction = *direction;
    // The zoom motor has one rate: a zoom keeps the camera's speed word.
    if (motion.zoom == 0) std::tie(request.panSpeed, request.tiltSpeed) = Speeds(motion);
    // A planned speed is this move's; the operator's speed stays the camera's.
    request.speedForThisMove = true;
    request.timeoutMs = static_cast<uint32_t>(timeoutMs);
    return request;
}

}  // namespace gateway
