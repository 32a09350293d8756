/*
 * Keeps one driver per camera address and turns parsed commands into calls on the current one.
 * Frames a driver produces come back through SendFrame to the process-wide output; a lost frame is
 * learned from that output's Failure(), not from the driver's result. Note records which cameras
 * move or tour, and StopMotion uses that record to send the stops. mutex_ covers the cameras and
 * waitMutex_ the interrupt flag, so a wait blocks neither sending nor stopping. Once ReleaseAll
 * has run, the session accepts no more camera or control commands.
 */
#include "tools/ptzctl/Session.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "bytelink/ByteLink.h"
#include "driver/ControlFrame.h"

namespace ptzctl {
namespace {

// One target serves every driver, since SendFrame ignores its driver and port arguments. It is
// atomic because tour threads may load it while the host's thread stores it.
std::atomic<FrameOutput*> gOutput{nullptr};

// Returns 0 whether the frame was sent, lost or skipped. Whoever needs to know must ask the
// output's Failure().
int32_t PTZ_CALL SendFrame(void* /*driver*/, int32_t /*portId*/, const uint8_t* frame,
                           int32_t length, int32_t /*value*/) {
    FrameOutput* output = gOutput.load();
    // The length is tested while still signed: -1 cast to size_t would become a huge size.
    if (output != nullptr && frame != nullptr && length > 0) {
        output->Send(frame, static_cast<size_t>(length));
    }
    return 0;
}

}  // namespace

void SetFrameOutput(FrameOutput* output) { gOutput.store(output); }
SendDataProc FrameSendProc() { return &SendFrame; }

std::string ModuleInfo(host::LoadedModule& module, const std::string& path) {
    char text[256] = {};
    module.GetDrvInfo(text, nullptr, nullptr);
    const int32_t type = module.GetConnectType();
    ComParam record{};
    module.GetDefaultComParam(&record);
    std::string info = "module:      " + path + "\n";
    info += "description: " + std::string(text) + "\n";
    info += "connection:  " + std::string(type == 1 ? "serial line" : "unknown") + " (type " +
            std::to_string(type) + ")\n";
    info += "serial line: " + bytelink::Describe(bytelink::FromComParam(record)) + "\n";
    return info;
}

Session::Session(host::LoadedModule& module, std::string modulePath, FrameOutput& output,
                 uint16_t port, std::FILE* out)
    : module_(module), modulePath_(std::move(modulePath)), port_(port), out_(out), output_(output) {
    // Set before a driver can exist, as drivers are made only in SelectCamera, so the first frame
    // already has somewhere to go.
    SetFrameOutput(&output);
    // A tour thread that loses a frame ends the wait it runs under.
    output.OnFailure([this] { Interrupt(); });
}

// Does nothing when the caller has already released the session.
Session::~Session() { ReleaseAll(); }

bool Session::SelectCamera(uint32_t address, uint64_t key, bool keyGiven, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return false;
    const auto found = cameras_.find(address);
    if (found != cameras_.end()) {
        // A driver gets its key when it is made, so a different key for a known camera is refused.
        // If camera 2 was made with key 7, selecting it with key 7 or with no key succeeds, and
        // key 9 fails.
        if (keyGiven && found->second.key != key) {
            error = "camera " + std::to_string(address) + " already has key " +
                    std::to_string(found->second.key);
            return false;
        }
        current_ = address;
        return true;
    }
    void* made = module_.FactroyCXDrv(nullptr, key, FrameSendProc(), 0);
    if (made == nullptr) {
        error = "the module could not create a driver";
        return false;
    }
    auto* driver = static_cast<PtzDriver*>(made);
    // The address is set before the driver is stored, so Execute cannot reach a driver that lacks
    // one.
    driver->SetAddress(port_, static_cast<int32_t>(address), 0);
    cameras_[address] = {driver, key, {}, false};
    current_ = address;
    return true;
}

// Every kind but Control returns from inside the switch; Control breaks out to the driver call
// below it.
Session::Outcome Session::Execute(const Command& command, std::string& error) {
    switch (command.kind) {
    case Command::Kind::Wait: {
        // Not under mutex_: tour threads send meanwhile, and Ctrl-C may end the run.
        std::unique_lock<std::mutex> lock(waitMutex_);
        // The predicate is tested before sleeping, so an Interrupt() that came just before the
        // wait still ends it, and a spurious wake does not.
        waitDone_.wait_for(lock, std::chrono::duration<double>(command.seconds),
                           [this] { return interrupted_; });
        // A lost frame also wakes the wait through Interrupt(), so the failure is looked at first;
        // otherwise it would be reported as a mere interruption.
        error = output_.Failure();
        if (!error.empty()) return Outcome::LineFailed;
        return interrupted_ ? Outcome::Interrupted : Outcome::Continue;
    }
    case Command::Kind::Quit:
        return Outcome::Quit;
    case Command::Kind::Echo:
        std::fprintf(out_, "%s\n", command.text.c_str());
        std::fflush(out_);
        return Outcome::Continue;
    case Command::Kind::Help:
        std::fprintf(out_, "%s\n", CommandSummary());
        std::fflush(out_);
        return Outcome::Continue;
    case Command::Kind::Info: {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(out_, "%scamera:      address %u, key %llu, port %u\n",
                     ModuleInfo(module_, modulePath_).c_str(), current_,
                     static_cast<unsigned long long>(cameras_[current_].key), port_);
        std::fflush(out_);
        return Outcome::Continue;
    }
    case Command::Kind::Camera:
        return SelectCamera(command.address, command.key, command.hasKey, error) ? Outcome::Continue
                                                                                 : Outcome::Failed;
    case Command::Kind::Control:
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The interrupt handler may have released the session while this thread waited for the lock.
    // cameras_ is then empty and at() below would throw.
    if (released_) return Outcome::Quit;
    // A tour thread may have lost a frame since the last command; nothing more is sent after that.
    error = output_.Failure();
    if (!error.empty()) return Outcome::LineFailed;
    PtzDriver* driver = cameras_.at(current_).driver;
    // A copy: the driver may keep reading nothing after Control returns, but
    // the command stays untouched for the caller.
    std::vector<uint8_t> param = command.param;
    const int32_t result = driver->Control(command.code, param.empty() ? nullptr : param.data(),
                                           static_cast<int32_t>(param.size()));
    // Asked again because a frame lost during Control does not show in its result: SendFrame
    // returned 0 for it.
    error = output_.Failure();
    if (!error.empty()) return Outcome::LineFailed;
    // Only a command the driver carried out changes the record, so a refused one leaves movement
    // and touring as they were.
    if (result == RESULT_DONE) {
        Note(command);
        return Outcome::Continue;
    }
    if (command.code == CMD_START_TOUR) {
        error = result == RESULT_EMPTY_TOUR
                    ? "the module refused the tour (no steps)"
                    : "the module could not start the tour (result " + std::to_string(result) + ")";
        return Outcome::Failed;
    }
    // Unhandled codes are worth trying on purpose; say what came back, away
    // from the frames on standard output.
    std::fprintf(stderr, "camera %u: code %d not handled (result %d)\n", current_, command.code,
                 result);
    return Outcome::Continue;
}

// Called with mutex_ held. After "left", movement is "left"; starting a tour clears it and sets
// touring. In the last branch, a speed setting or a code FindCommand does not know leaves the
// movement standing, so StopMotion still stops it.
void Session::Note(const Command& command) {
    Camera& camera = cameras_.at(current_);
    const int32_t code = command.code;
    if (ptz::StopEnds(code)) {
        camera.movement = command.text;
    } else if (code == CMD_START_TOUR) {
        camera.touring = true;
        camera.movement.clear();
    } else if (code == CMD_STOP_TOUR) {
        camera.touring = false;
    } else if (code != CMD_SET_SPEED && ptz::FindCommand(code) != nullptr) {
        // Any other frame ends the movement as the module counts it: it
        // sends a stop only right after a movement.
        camera.movement.clear();
    }
}

// Takes waitMutex_ and never mutex_: a driver that sends on the calling thread can bring a lost
// frame here while Execute holds mutex_.
void Session::Interrupt() {
    // Under the lock: the waiter may end the session as soon as it wakes.
    std::lock_guard<std::mutex> lock(waitMutex_);
    interrupted_ = true;
    waitDone_.notify_all();
}

void Session::ClearInterrupt() {
    std::lock_guard<std::mutex> lock(waitMutex_);
    interrupted_ = false;
}

bool Session::Interrupted() {
    std::lock_guard<std::mutex> lock(waitMutex_);
    return interrupted_;
}

void Session::StopMotion() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    for (auto& [address, camera] : cameras_) {
        // The tour goes first, so that its thread does not send another step after the stop. Both
        // tests are needed, because a movement noted during a tour leaves touring set. Clearing
        // each mark makes a second call send nothing.
        if (camera.touring) {
            camera.driver->Control(CMD_STOP_TOUR, nullptr, 0);
            camera.touring = false;
            std::fprintf(stderr, "ptzctl: camera %u: tour stopped\n", address);
        }
        if (!camera.movement.empty()) {
            camera.driver->Control(CMD_STOP, nullptr, 0);
            std::fprintf(stderr, "ptzctl: camera %u: stopped (was: %s)\n", address,
                         camera.movement.c_str());
            camera.movement.clear();
        }
    }
}

// Lists cameras in ascending address order, as the map keeps them. A camera that is only touring
// is not included.
std::vector<std::string> Session::StillMoving() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> moving;
    for (const auto& [address, camera] : cameras_) {
        if (!camera.movement.empty())
            moving.push_back("camera " + std::to_string(address) + " (" + camera.movement + ")");
    }
    return moving;
}

void Session::ReleaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    // Set under the same lock the other methods take, so a command that gets in afterwards sees it
    // before touching a driver.
    released_ = true;
    // Release stops a running tour first, so no frame follows it.
    for (auto& [address, camera] : cameras_) camera.driver->Release();
    cameras_.clear();
}

}  // namespace ptzctl
