// /api/cameras/NAME/snapshot and /stream: the camera's picture, one JPEG or
// an MJPEG stream, from the one feed every viewer of the camera shares.
#include <chrono>

#include "gateway/http/Api.h"
#include "gateway/http/ApiBody.h"
#include "gateway/http/ApiCameraCall.h"
#include "gateway/site/Pictures.h"

namespace gateway {
namespace {

// A snapshot waits this long for the feed's next picture.
constexpr auto kSnapshotWait = std::chrono::seconds(10);

// Ties one watch on a feed to an object's lifetime: the destructor ends it. Copying is deleted
// because two tickets with one id would call Unwatch twice.
class Ticket {
public:
    Ticket(std::shared_ptr<picture::PictureFeed> feed, uint64_t id)
        : feed_(std::move(feed)), id_(id) {}
    ~Ticket() { feed_->Unwatch(id_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

private:
    // Shared ownership keeps the feed alive at least until the destructor has called Unwatch on
    // it.
    std::shared_ptr<picture::PictureFeed> feed_;
    uint64_t id_;
};

// Watching for as long as the returned ticket lives; null when it cannot.
std::shared_ptr<void> Watching(const std::shared_ptr<picture::PictureFeed>& feed,
                               picture::PictureFeed::Viewer viewer) {
    // An id of 0 means the watch wasn't set up, so no Ticket is made and there is nothing to undo.
    const uint64_t id = feed->Watch(std::move(viewer));
    if (id == 0) return nullptr;
    // A shared_ptr<void> made from a shared_ptr<Ticket> still runs Ticket's destructor, so the
    // holder needn't know the type.
    return std::make_shared<Ticket>(feed, id);
}

HttpResponse PictureResponse(const std::string& jpeg) {
    HttpResponse response;
    response.contentType = "image/jpeg";
    response.body = jpeg;
    // Each request is meant to get a current picture, so caches are told not to keep this one.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

HttpResponse NoPicture(const std::string& camera, const std::string& why) {
    return ErrorResponse(503, "no picture of " + camera + ": " + why);
}

}  // namespace

HttpResponse CameraSnapshot(const CameraCallArgs& call) {
    const auto feed = call.pictures ? call.pictures->Feed(call.camera) : nullptr;
    if (!feed) return ErrorResponse(404, call.camera + " has no picture (no snapshot_uri)");
    const auto fresh = std::chrono::milliseconds(200);
    // A picture at most 200 ms old is answered at once, without a watch or a wait.
    if (picture::Picture latest = feed->Latest(fresh)) return PictureResponse(*latest);
    // Watched until answered, so the feed fetches for this request too.
    auto ticket = Watching(feed, [](const picture::Picture&) {});
    if (!ticket) return NoPicture(call.camera, "no thread could be had to fetch it");
    auto pending = std::make_shared<httpserve::Pending>();
    pending->until = std::chrono::system_clock::now() + kSnapshotWait;
    const auto asked = std::chrono::steady_clock::now();
    // Runs after the handler has returned, so it captures copies, not call's references. ticket is
    // captured only to keep the watch going until poll is destroyed. until is copied because
    // capturing pending would make it own itself.
    pending->poll = [feed, ticket, asked, camera = call.camera, until = pending->until](
                        std::chrono::system_clock::time_point now) -> std::optional<HttpResponse> {
        // The age allowed grows with the wait: 3 seconds after the request, a picture up to 3
        // seconds old will do, which means one from since the request. It is tried first, so a
        // picture that is there at the deadline still wins over the error.
        if (picture::Picture latest = feed->Latest(std::chrono::steady_clock::now() - asked)) {
            return PictureResponse(*latest);
        }
        const picture::FeedStatus status = feed->Status();
        if (status.state == picture::FeedState::Failing) return NoPicture(camera, status.error);
        if (now >= until) return NoPicture(camera, "none came in time");
        return std::nullopt;
    };
    HttpResponse response;
    response.pending = std::move(pending);
    return response;
}

HttpResponse CameraStream(const CameraCallArgs& call) {
    const auto feed = call.pictures ? call.pictures->Feed(call.camera) : nullptr;
    if (!feed) return ErrorResponse(404, call.camera + " has no picture (no snapshot_uri)");
    auto parts = std::make_shared<httpserve::PartStream>();
    parts->open = [feed](std::function<void(httpserve::Part)> deliver) {
        // A new viewer gets a picture up to 2 seconds old right away instead of waiting for the
        // next. This must precede the line below, which moves deliver away. The ticket returned
        // ends the watch when it is released.
        if (picture::Picture latest = feed->Latest(std::chrono::seconds(2))) deliver(latest);
        return Watching(feed, std::move(deliver));
    };
    HttpResponse response;
    response.parts = std::move(parts);
    return response;
}

}  // namespace gateway
