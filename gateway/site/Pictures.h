// Every camera's picture feed, made from the configuration at the start and
// again at each reload: an encoder's snapshot address fetched, or the
// camera model's drawing for a camera on a simulated line.
#ifndef QUORVALE_GATEWAY_PICTURES_H
#define QUORVALE_GATEWAY_PICTURES_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/picture/PictureFeed.h"
#include "gateway/site/CameraService.h"
#include "gateway/site/Config.h"

namespace gateway {

class Pictures {
public:
    // Told when a camera's picture fails (why) and when it is back (empty).
    using Told = std::function<void(const std::string& camera, const std::string& error)>;

    Pictures(CameraService& cameras, Told told);
    ~Pictures();
    Pictures(const Pictures&) = delete;
    Pictures& operator=(const Pictures&) = delete;

    // A camera whose source or rate changed gets a new feed; the rest keep theirs.
    void Configure(const Config& config);
    // Null for a camera without a picture.
    std::shared_ptr<picture::PictureFeed> Feed(const std::string& camera) const;

private:
    struct Entry {
        std::string basis;  // what the feed was made from
        std::shared_ptr<picture::PictureFeed> feed;
    };
    std::shared_ptr<picture::PictureFeed> MakeFeed(const CameraConfig& camera, bool drawn,
                                                   double fps);

    CameraService& cameras_;
    const Told told_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> feeds_;
};

}  // namespace gateway

#endif
