// A new configuration taken while running: what changed is made anew,
// what did not is left alone, down to its moves and its queued frames.
#include <algorithm>

#include "gateway/site/Gateway.h"
#include "gateway/site/StateStore.h"

namespace gateway {

namespace {

bool SameLine(const LineConfig& a, const LineConfig& b) {
    return a.name == b.name && a.kind == b.kind && a.target == b.target && a.baud == b.baud &&
           a.parity == b.parity && a.dataBits == b.dataBits && a.stopBits == b.stopBits &&
           a.queueLimit == b.queueLimit;
}

// All but the preset names, which change in place.
bool SameCamera(const CameraConfig& a, const CameraConfig& b) {
    return a.name == b.name && a.stateKey == b.stateKey && a.address == b.address &&
           a.key == b.key && a.onvifPort == b.onvifPort && a.streamUri == b.streamUri &&
           a.snapshotUri == b.snapshotUri && a.hwAddress == b.hwAddress &&
           a.streamPage == b.streamPage && a.degreesPerSecondPerStep == b.degreesPerSecondPerStep &&
           a.lens == b.lens && a.functions == b.functions;
}

}  // namespace

void Gateway::Reload(const Config& next, std::vector<std::string>& report) {
    std::lock_guard<std::mutex> reloading(reloadMutex_);
    const std::shared_ptr<const Topology> old = Current();
    std::map<std::string, std::shared_ptr<LineSlot>> kept;
    for (const auto& line : old->lines) {
        for (const LineConfig& lineConfig : next.lines) {
            if (SameLine(line->config, lineConfig)) kept[lineConfig.name] = line;
        }
    }
    // The old cameras that stay as they are, by name.
    std::map<std::string, std::shared_ptr<Camera>> staying;
    std::map<std::string, const CameraConfig*> wanted;
    std::map<std::string, std::string> wantedLine;
    for (const LineConfig& lineConfig : next.lines) {
        for (const CameraConfig& cameraConfig : lineConfig.cameras) {
            wanted[cameraConfig.name] = &cameraConfig;
            wantedLine[cameraConfig.name] = lineConfig.name;
        }
    }
    std::vector<std::shared_ptr<Camera>> leaving;
    for (const auto& camera : old->cameras) {
        const auto found = wanted.find(camera->info.name);
        const auto line = kept.find(camera->info.line);
        if (found != wanted.end() && line != kept.end() &&
            wantedLine[camera->info.name] == camera->info.line &&
            SameCamera(camera->config, *found->second)) {
            staying[camera->info.name] = camera;
        } else {
            leaving.push_back(camera);
        }
    }
    // Stopped while still found, so their stops reach the line.
    for (const auto& camera : leaving) {
        Retire(*camera);
        report.push_back("camera \"" + camera->info.name + "\" stopped and removed");
    }
    std::vector<std::shared_ptr<Camera>> cameras;
    std::vector<std::shared_ptr<Camera>> added;
    std::vector<std::shared_ptr<LineSlot>> lines;
    std::vector<std::shared_ptr<LineSlot>> newLines;
    for (const LineConfig& lineConfig : next.lines) {
        std::shared_ptr<LineSlot> line;
        if (const auto found = kept.find(lineConfig.name); found != kept.end()) {
            line = found->second;
        } else {
            line = MakeLine(lineConfig, nullptr);
            newLines.push_back(line);
            report.push_back("line \"" + lineConfig.name + "\" started");
        }
        lines.push_back(line);
        for (const CameraConfig& cameraConfig : lineConfig.cameras) {
            const size_t index = cameras.size();
            if (const auto found = staying.find(cameraConfig.name); found != staying.end()) {
                Camera& camera = *found->second;
                std::lock_guard<std::mutex> lock(camera.mutex);
                camera.info.index = index;
                FollowFile(camera.presets, camera.config.presets, cameraConfig.presets);
                const bool renamed = camera.config.presets != cameraConfig.presets;
                camera.config = cameraConfig;
                if (renamed) {
                    report.push_back("camera \"" + cameraConfig.name + "\": preset names");
                    SavePresets(camera);
                    Changed(camera.id);
                }
                cameras.push_back(found->second);
                continue;
            }
            auto camera = MakeCamera(cameraConfig, line, index);
            // A camera made anew keeps the names its clients gave.
            for (const auto& gone : leaving) {
                if (gone->config.stateKey != cameraConfig.stateKey) continue;
                std::lock_guard<std::mutex> lock(gone->mutex);
                camera->presets = gone->presets;
                FollowFile(camera->presets, gone->config.presets, cameraConfig.presets);
                SavePresets(*camera);
            }
            std::string error;
            if (running_ && !MakeDriver(*camera, error)) {
                report.push_back(error);
                continue;
            }
            report.push_back("camera \"" + cameraConfig.name + "\" added");
            cameras.push_back(camera);
            added.push_back(camera);
        }
    }
    std::vector<std::shared_ptr<LineSlot>> goneLines;
    for (const auto& line : old->lines) {
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) goneLines.push_back(line);
    }
    auto topology = std::make_shared<Topology>(Index(std::move(cameras), std::move(lines)));
    SetShares(*topology);
    {
        std::lock_guard<std::mutex> lock(topologyMutex_);
        topology_ = topology;
    }
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        config_ = next;
    }
    // Their stops, queued above, still go out.
    for (const auto& line : goneLines) {
        line->scheduler->Stop(std::chrono::milliseconds(500));
        report.push_back("line \"" + line->config.name + "\" closed");
    }
    WarnOfUnclaimedState(*topology);
    if (!running_) return;
    for (const auto& line : newLines) line->scheduler->Start();
    StopEveryCamera(added, false);
    for (const auto& camera : added) Changed(camera->id);
}

}  // namespace gateway
