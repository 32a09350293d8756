// The cameras of one ptzctl run, each with its own driver from the module,
// and the commands carried out on them.
#ifndef QUORVALE_TOOLS_SESSION_H
#define QUORVALE_TOOLS_SESSION_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "CommandLine.h"
#include "FrameOutput.h"
#include "LoadedModule.h"

namespace ptzctl {

// Info text: description, connection type, serial parameters.
std::string ModuleInfo(host::LoadedModule& module, const std::string& path);

class Session {
public:
    // Frames of every driver go to output, which must outlive the session.
    Session(host::LoadedModule& module, std::string modulePath, FrameOutput& output, uint16_t port,
            std::FILE* out);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Makes the camera at address current, creating its driver on first use.
    bool SelectCamera(uint32_t address, uint64_t key, bool keyGiven, std::string& error);

    enum class Outcome { Continue, Quit, Failed };
    // Carries out one command; error says why when Failed.
    Outcome Execute(const Command& command, std::string& error);

    // Stops every tour and releases every driver; safe to call twice and
    // from another thread (Ctrl-C) while a command runs or waits.
    void ReleaseAll();

private:
    struct Camera {
        PtzDriver* driver;
        uint64_t key;
    };

    host::LoadedModule& module_;
    std::string modulePath_;
    uint16_t port_;
    std::FILE* out_;
    std::mutex mutex_;  // guards cameras_ and every driver call
    std::map<uint32_t, Camera> cameras_;
    uint32_t current_ = 0;
    bool released_ = false;
};

// The send function handed to every driver: frames go to this output.
void SetFrameOutput(FrameOutput* output);
SendDataProc FrameSendProc();

}  // namespace ptzctl

#endif
