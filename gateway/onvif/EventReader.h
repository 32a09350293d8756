// The gateway's events read as ONVIF events: a camera's activity going from
// idle and back is a move's start and end, a preset call (outside a tour)
// ends where the model puts the head at once, a tour's step counts on, and a
// line's state is its cameras' connection.
#ifndef QUORVALE_GATEWAY_ONVIF_EVENT_READER_H
#define QUORVALE_GATEWAY_ONVIF_EVENT_READER_H

#include <map>
#include <string>
#include <vector>

#include "gateway/onvif/Backend.h"
#include "gateway/site/Events.h"

namespace gateway {

class EventReader {
public:
    explicit EventReader(const std::vector<CameraInfo>& cameras);

    std::vector<onvif::Event> Read(const SiteEvent& event);
    // Whether the camera's line was up at the last line event read.
    bool LineUp(const std::string& camera) const;

private:
    struct Seen {
        std::string line;
        Activity activity = Activity::Idle;
        int tourStep = -1;
        bool lineUp = true;
    };
    void Read(const CameraChanged& event, std::vector<onvif::Event>& events);
    void Read(const FrameSent& event, std::vector<onvif::Event>& events);
    void Read(const LineChanged& event, std::vector<onvif::Event>& events);
    static void Read(const LineFailed&, std::vector<onvif::Event>&) {}
    static void Read(const ControlChanged&, std::vector<onvif::Event>&) {}

    std::map<std::string, Seen> cameras_;
};

}  // namespace gateway

#endif
