#include "Session.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "Line.h"

namespace ptzctl {
namespace {

std::atomic<FrameOutput*> gOutput{nullptr};

int32_t PTZ_CALL SendFrame(void* /*driver*/, int32_t /*portId*/, const uint8_t* frame,
                           int32_t length, int32_t /*value*/) {
    FrameOutput* output = gOutput.load();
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
    info += "serial line: " + line::Describe(line::FromComParam(record)) + "\n";
    return info;
}

Session::Session(host::LoadedModule& module, std::string modulePath, FrameOutput& output,
                 uint16_t port, std::FILE* out)
    : module_(module), modulePath_(std::move(modulePath)), port_(port), out_(out) {
    SetFrameOutput(&output);
}

Session::~Session() { ReleaseAll(); }

bool Session::SelectCamera(uint32_t address, uint64_t key, bool keyGiven, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return false;
    const auto found = cameras_.find(address);
    if (found != cameras_.end()) {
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
    driver->SetAddress(port_, static_cast<int32_t>(address), 0);
    cameras_[address] = {driver, key};
    current_ = address;
    return true;
}

Session::Outcome Session::Execute(const Command& command, std::string& error) {
    switch (command.kind) {
    case Command::Kind::Wait:
        // No lock: tour threads send meanwhile, and Ctrl-C may end the run.
        std::this_thread::sleep_for(std::chrono::duration<double>(command.seconds));
        return Outcome::Continue;
    case Command::Kind::Quit:
        return Outcome::Quit;
    case Command::Kind::Echo:
        std::fprintf(out_, "%s\n", command.text.c_str());
        std::fflush(out_);
        return Outcome::Continue;
    case Command::Kind::Help:
        std::fprintf(out_, "%s\n", CommandSummary());
        return Outcome::Continue;
    case Command::Kind::Info: {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(out_, "%scamera:      address %u, key %llu, port %u\n",
                     ModuleInfo(module_, modulePath_).c_str(), current_,
                     static_cast<unsigned long long>(cameras_[current_].key), port_);
        return Outcome::Continue;
    }
    case Command::Kind::Camera:
        return SelectCamera(command.address, command.key, command.hasKey, error) ? Outcome::Continue
                                                                                 : Outcome::Failed;
    case Command::Kind::Control:
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return Outcome::Quit;
    PtzDriver* driver = cameras_.at(current_).driver;
    // A copy: the driver may keep reading nothing after Control returns, but
    // the command stays untouched for the caller.
    std::vector<uint8_t> param = command.param;
    const int32_t result = driver->Control(command.code, param.empty() ? nullptr : param.data(),
                                           static_cast<int32_t>(param.size()));
    if (result == 0) return Outcome::Continue;
    if (command.code == CMD_START_TOUR) {
        error = result == 2
                    ? "the module refused the tour (no steps)"
                    : "the module could not start the tour (result " + std::to_string(result) + ")";
        return Outcome::Failed;
    }
    // Unhandled codes are worth trying on purpose; say what came back.
    std::fprintf(out_, "camera %u: code %d not handled (result %d)\n", current_, command.code,
                 result);
    std::fflush(out_);
    return Outcome::Continue;
}

void Session::ReleaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    released_ = true;
    // Release stops a running tour first, so no frame follows it.
    for (auto& [address, camera] : cameras_) camera.driver->Release();
    cameras_.clear();
}

}  // namespace ptzctl
