// The tours a camera keeps by name: in memory and the state file alike, and
// each change out as a camera event, so every client lists the same ones.
#include "gateway/site/Gateway.h"
#include "gateway/site/StateStore.h"

namespace gateway {

// Name and steps are checked before the camera is held. The store is written before the map, so
// when the save fails the tours in memory stay as they were and no event goes out.
Result Gateway::KeepTour(const std::string& name, const std::string& tour,
                         const std::vector<TourStep>& steps) {
    if (Result known = Known(name); !known.ok()) return known;
    if (const auto problem = TourNameProblem(tour)) {
        return Result::Fail(Failure::BadRequest, "the tour name " + *problem);
    }
    if (steps.empty() || steps.size() > kMaxTourSteps) {
        return Result::Fail(Failure::BadRequest,
                            "a tour has 1 to " + std::to_string(kMaxTourSteps) + " steps");
    }
    for (const TourStep& step : steps) {
        if (step.preset < 1 || step.dwell < 1) {
            return Result::Fail(Failure::BadRequest, "preset and dwell must be from 1 to 255");
        }
    }
    Held camera;
    if (Result held = Hold(name, camera); !held.ok()) return held;
    const auto kept = camera->tours.find(tour);
    // The same steps under the same name succeed without a write to the store or an event.
    if (kept != camera->tours.end() && kept->second == steps) return Result::Ok();
    // The limit counts new names only: a camera that already keeps kMaxTours tours can still
    // replace one of them.
    if (kept == camera->tours.end() && camera->tours.size() >= kMaxTours) {
        return Result::Fail(
            Failure::BadRequest,
            "a camera keeps at most " + std::to_string(kMaxTours) + " tours: delete one first");
    }
    if (store_ != nullptr && !store_->SaveTour(camera->config.stateKey, tour, steps)) {
        return NotKept();
    }
    camera->tours[tour] = steps;
    Changed(camera->id);
    return Result::Ok();
}

Result Gateway::ForgetTour(const std::string& name, const std::string& tour) {
    Held camera;
    if (Result held = Hold(name, camera); !held.ok()) return held;
    const auto kept = camera->tours.find(tour);
    if (kept == camera->tours.end()) {
        // A missing tour gets the same failure code as a missing camera; only the text tells them
        // apart.
        return Result::Fail(Failure::UnknownCamera, name + " keeps no tour of that name");
    }
    if (store_ != nullptr && !store_->ForgetTour(camera->config.stateKey, tour)) return NotKept();
    // Comes after the store has agreed: a failed ForgetTour has returned above with the map
    // untouched.
    camera->tours.erase(kept);
    Changed(camera->id);
    return Result::Ok();
}

}  // namespace gateway
