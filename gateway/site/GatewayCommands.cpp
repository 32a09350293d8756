// The commands the gateway's clients give a camera: each holds the camera
// for its whole run, so two never interleave on one camera's frames.
#include "driver/CommandWords.h"
#include "gateway/TextCheck.h"
#include "gateway/site/Gateway.h"

namespace gateway {

Result Gateway::Move(const std::string& name, const MoveRequest& request) {
    if (request.timeoutMs < 1 || request.timeoutMs > ptz::kMaxMoveMs) {
        if (Result known = Known(name); !known.ok()) return known;
        return Result::Fail(Failure::BadRequest,
                            "timeout_ms must be from 1 to " + std::to_string(ptz::kMaxMoveMs));
    }
    Held camera;
    if (Result held = Hold(name, camera, 3); !held.ok()) return held;
    bool changed = false;
    if (camera->touring) {
        if (Result stopped = StopLocked(*camera); !stopped.ok()) return stopped;
        changed = true;
    }
    // The module holds one speed word, which a tour's steps and a move with
    // its own speed leave changed: it is set to this move's before it goes.
    const Speed speed{request.panSpeed.value_or(camera->speed.pan),
                      request.tiltSpeed.value_or(camera->speed.tilt)};
    if (speed.pan != camera->wireSpeed.pan || speed.tilt != camera->wireSpeed.tilt) {
        uint8_t bytes[2] = {speed.pan, speed.tilt};
        if (Result set = Issue(*camera, CMD_SET_SPEED, bytes); !set.ok()) return set;
        camera->wireSpeed = speed;
    }
    if (!request.speedForThisMove && speed != camera->speed) {
        // A move never waits on the disk: a speed the state file cannot
        // keep holds for this move alone.
        const Speed kept = camera->speed;
        camera->speed = speed;
        if (SaveCamera(*camera).ok()) {
            changed = true;
        } else {
            camera->speed = kept;
        }
    }
    if (camera->direction != request.direction) {
        if (Result moved = Issue(*camera, MoveCode(request.direction), nullptr); !moved.ok()) {
            return moved;
        }
        camera->direction = request.direction;
        changed = true;
    }
    camera->deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
    camera->session = request.session;
    camera->then = request.then;
    if (changed) {
        Changed(camera->id);
    } else {
        watcher_.Renewed(camera->deadline);
    }
    return Result::Ok();
}

Result Gateway::Stop(const std::string& name) {
    Held camera;
    if (Result held = Hold(name, camera); !held.ok()) return held;
    if (Result admitted = AdmitStop(*camera); !admitted.ok()) return admitted;
    const bool busy = camera->touring || camera->direction;
    Result result = StopLocked(*camera);
    if (busy) Changed(camera->id);
    return result;
}

namespace {
Result CheckPreset(int preset) {
    if (preset < 1 || preset > 255) {
        return Result::Fail(Failure::BadRequest,
                            "preset must be from 1 to 255, not " + std::to_string(preset));
    }
    return Result::Ok();
}

// A preset's number and the name a client gives it, by whatever way it came.
Result CheckPreset(int preset, const std::string& label) {
    if (Result number = CheckPreset(preset); !number.ok()) return number;
    if (const auto problem = NameProblem(label)) {
        return Result::Fail(Failure::BadRequest, "the preset name " + *problem);
    }
    return Result::Ok();
}
}  // namespace

Result Gateway::GotoPreset(const std::string& name, int preset) {
    Held camera;
    if (Result held = Hold(name, camera, std::nullopt, CheckPreset(preset)); !held.ok())
        return held;
    const bool moving = camera->direction.has_value();
    if (Result admitted = Admit(*camera, moving ? 2 : 1); !admitted.ok()) return admitted;
    if (moving) {
        // A dome told to go to a preset it never stored keeps turning: the
        // move ends on the wire first, so "idle" is true either way.
        if (Result stopped = StopLocked(*camera); !stopped.ok()) return stopped;
        Changed(camera->id);
    }
    auto byte = static_cast<uint8_t>(preset);
    return Issue(*camera, CMD_GOTO_PRESET, &byte);
}

Result Gateway::StorePreset(const std::string& name, int preset,
                            const std::optional<std::string>& label) {
    Held camera;
    if (Result held = Hold(name, camera, 1, CheckPreset(preset, label.value_or(""))); !held.ok())
        return held;
    // Kept before it is sent: a preset the file cannot list is not stored.
    const std::map<int, std::string> before = camera->presets;
    // Listed from now on, unnamed unless it had a name or gets one.
    std::string& kept = camera->presets[preset];
    if (label) kept = *label;
    if (camera->presets != before) {
        if (Result saved = SavePresets(*camera); !saved.ok()) {
            camera->presets = before;
            return saved;
        }
    }
    auto byte = static_cast<uint8_t>(preset);
    Result result = Issue(*camera, CMD_SET_PRESET, &byte);
    if (!result.ok() && camera->presets != before) {
        camera->presets = before;
        SavePresets(*camera);
        return result;
    }
    Changed(camera->id);
    return result;
}

// Sets a preset's name (or forgets it, for nullopt) in the list and the
// state file, or in neither.
Result Gateway::ChangePresetName(const std::string& name, int preset,
                                 const std::optional<std::string>& label) {
    Held camera;
    if (Result held = Hold(name, camera, std::nullopt,
                           label ? CheckPreset(preset, *label) : CheckPreset(preset));
        !held.ok())
        return held;
    const std::map<int, std::string> before = camera->presets;
    if (label) {
        camera->presets[preset] = *label;
    } else {
        camera->presets.erase(preset);
    }
    if (camera->presets == before) return Result::Ok();
    if (Result saved = SavePresets(*camera); !saved.ok()) {
        camera->presets = before;
        return saved;
    }
    Changed(camera->id);
    return Result::Ok();
}

Result Gateway::RenamePreset(const std::string& name, int preset, const std::string& label) {
    return ChangePresetName(name, preset, label);
}

Result Gateway::RemovePreset(const std::string& name, int preset) {
    return ChangePresetName(name, preset, std::nullopt);
}

Result Gateway::SetSpeed(const std::string& name, Speed speed) {
    Held camera;
    if (Result held = Hold(name, camera, 1); !held.ok()) return held;
    const Speed before = camera->speed;
    camera->speed = speed;
    if (Result saved = SaveCamera(*camera); !saved.ok()) {
        camera->speed = before;
        return saved;
    }
    uint8_t bytes[2] = {speed.pan, speed.tilt};
    Result result = Issue(*camera, CMD_SET_SPEED, bytes);
    if (!result.ok()) {
        camera->speed = before;
        SaveCamera(*camera);
        return result;
    }
    camera->wireSpeed = speed;
    Changed(camera->id);
    return result;
}

Result Gateway::StartTour(const std::string& name, const std::vector<TourStep>& steps) {
    if (Result known = Known(name); !known.ok()) return known;
    if (steps.empty() || steps.size() > 255) {
        return Result::Fail(Failure::BadRequest, "a tour has 1 to 255 steps");
    }
    for (const TourStep& step : steps) {
        if (step.preset < 1)
            return Result::Fail(Failure::BadRequest, "preset must be from 1 to 255");
        if (step.dwell < 1) return Result::Fail(Failure::BadRequest, "dwell must be from 1 to 255");
    }
    std::vector<uint8_t> list;
    list.push_back(static_cast<uint8_t>(steps.size()));
    for (const TourStep& step : steps) {
        list.insert(list.end(), {step.preset, step.pan, step.tilt, step.dwell});
    }
    Held camera;
    if (Result held = Hold(name, camera, 2); !held.ok()) return held;
    if (camera->direction || camera->touring) {
        if (Result stopped = StopLocked(*camera); !stopped.ok()) return stopped;
    }
    camera->tourFrames = 0;
    Result result = Issue(*camera, CMD_START_TOUR, list.data());
    if (result.ok()) {
        camera->touring = true;
        camera->steps = steps;
    }
    Changed(camera->id);
    return result;
}

Result Gateway::StopTour(const std::string& name) {
    Held camera;
    if (Result held = Hold(name, camera); !held.ok()) return held;
    Result result = Issue(*camera, CMD_STOP_TOUR, nullptr);
    if (camera->touring) {
        EndTour(*camera);
        Changed(camera->id);
    }
    return result;
}

Result Gateway::SetAux(const std::string& name, int aux, bool on) {
    if (Result known = Known(name); !known.ok()) return known;
    const int32_t code = ptz::AuxCode(aux, on);
    if (code < 0) {
        return Result::Fail(Failure::BadRequest, "aux must be " + ptz::AuxSwitchNumbers() +
                                                     ", not " + std::to_string(aux));
    }
    Held camera;
    if (Result held = Hold(name, camera, 1); !held.ok()) return held;
    // Kept before it is sent, as a preset is.
    const bool changed = camera->aux[aux] != on;
    camera->aux[aux] = on;
    if (changed) {
        if (Result saved = SaveCamera(*camera); !saved.ok()) {
            camera->aux[aux] = !on;
            return saved;
        }
    }
    Result result = Issue(*camera, code, nullptr);
    if (!result.ok() && changed) {
        camera->aux[aux] = !on;
        SaveCamera(*camera);
        return result;
    }
    if (changed) Changed(camera->id);
    return result;
}

void Gateway::EndSession(const std::string& session) {
    if (session.empty()) return;
    const std::shared_ptr<const Topology> topology = Current();
    for (const auto& camera : topology->cameras) {
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (camera->driver != nullptr && camera->direction && camera->session == session) {
            if (AdmitStop(*camera).ok()) StopLocked(*camera);
            camera->direction.reset();
            camera->session.clear();
            Changed(camera->id);
        }
    }
}

void Gateway::SetPictureError(const std::string& name, const std::string& error) {
    const std::shared_ptr<Camera> camera = Find(name);
    if (!camera) return;
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (camera->pictureError == error) return;
    camera->pictureError = error;
    Changed(camera->id);
}

}  // namespace gateway
