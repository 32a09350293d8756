// An HTTP answer as ptzd's handlers give it, before any HTTP library sees it:
// the API's and the ONVIF service's alike.
#ifndef QUORVALE_HTTPSERVE_RESPONSE_H
#define QUORVALE_HTTPSERVE_RESPONSE_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserve {

struct Pending;
struct PartStream;

struct Response {
    int status = 200;
    std::string contentType = "application/json";  // the API's; empty: none sent
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // a name may repeat
    // Held back this long before it is sent (an address that keeps guessing).
    std::chrono::milliseconds delay{0};
    // Set: no answer yet (an ONVIF pull point waiting for events); the
    // session holds the connection and asks again until it gets one.
    std::shared_ptr<const Pending> pending;
    // Set: the answer is a multipart/x-mixed-replace stream (a camera's
    // pictures) that lasts until the client or the parts' source goes.
    std::shared_ptr<const PartStream> parts;

    // Every value of one header, in the order given (the name as written).
    std::vector<std::string> HeaderValues(std::string_view name) const {
        std::vector<std::string> values;
        for (const auto& [header, value] : headers) {
            if (header == name) values.push_back(value);
        }
        return values;
    }
};

struct Pending {
    std::chrono::system_clock::time_point until;  // the answer is due by then
    // The answer, or none while the wait goes on.
    std::function<std::optional<Response>(std::chrono::system_clock::time_point now)> poll;
};

// One part's bytes, shared by every client of the same source.
using Part = std::shared_ptr<const std::string>;

struct PartStream {
    std::string partType = "image/jpeg";  // each part's Content-Type
    // Starts handing parts to deliver, from any thread, null after the
    // last; the parts stop when what it returns is released.
    std::function<std::shared_ptr<void>(std::function<void(Part part)> deliver)> open;
};

inline constexpr char kPartBoundary[] = "ptzd-part";

}  // namespace httpserve

#endif
