// The cameras of one ptzctl run, each with its own driver from the module,
// and the commands carried out on them.
#ifndef QUORVALE_TOOLS_SESSION_H
#define QUORVALE_TOOLS_SESSION_H

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/LoadedModule.h"
#include "tools/ptzctl/CommandLine.h"
#include "tools/ptzctl/FrameOutput.h"

namespace ptzctl {

// Info text: description, connection type, serial parameters.
std::string ModuleInfo(host::LoadedModule& module, const std::string& path);

class Session {
public:
    // Frames of every driver go to output, which must outlive the session;
    // what commands print (info, echo, help) goes to out.
    Session(host::LoadedModule& module, std::string modulePath, FrameOutput& output, uint16_t port,
            std::FILE* out);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Makes the camera at address current, creating its driver on first use.
    bool SelectCamera(uint32_t address, uint64_t key, bool keyGiven, std::string& error);

    uint32_t CurrentAddress() {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_;
    }

    enum class Outcome {
        Continue,
        Quit,
        Failed,       // the command failed; error says why
        LineFailed,   // a frame was lost: the run cannot go on
        Interrupted,  // Interrupt() cut a wait short
    };
    // Carries out one command.
    Outcome Execute(const Command& command, std::string& error);

    // From another thread: ends a running wait at once, and the next one
    // too unless ClearInterrupt() comes first.
    void Interrupt();
    void ClearInterrupt();
    bool Interrupted();

    // Sends a tour stop to each camera touring and a stop to each camera
    // whose last command was a movement; says on stderr what it stopped.
    void StopMotion();

    // "camera 1 (left)" for each camera whose last command was a movement.
    std::vector<std::string> StillMoving();

    // Stops every tour and releases every driver; safe to call twice and
    // from another thread (Ctrl-C) while a command runs or waits.
    void ReleaseAll();

private:
    struct Camera {
        PtzDriver* driver = nullptr;
        uint64_t key = 0;
        std::string movement;  // the last command when it was a movement
        bool touring = false;
    };

    void Note(const Command& command);

    host::LoadedModule& module_;
    std::string modulePath_;
    uint16_t port_;
    std::FILE* out_;
    std::mutex mutex_;  // guards cameras_ and every driver call
    FrameOutput& output_;
    std::map<uint32_t, Camera> cameras_;
    uint32_t current_ = 0;
    bool released_ = false;

    std::mutex waitMutex_;  // guards interrupted_
    std::condition_variable waitDone_;
    bool interrupted_ = false;
};

// The send function handed to every driver: frames go to this output.
void SetFrameOutput(FrameOutput* output);
SendDataProc FrameSendProc();

}  // namespace ptzctl

#endif
