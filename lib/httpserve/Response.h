// An HTTP answer as ptzd's handlers give it, before any HTTP library sees it.
#ifndef QUORVALE_HTTPSERVE_RESPONSE_H
#define QUORVALE_HTTPSERVE_RESPONSE_H

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace httpserve {

struct Response {
    int status = 200;
    std::string contentType = "application/json";  // the API's; empty: none sent
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // a name may repeat
    // Held back this long before it is sent (an address that keeps guessing).
    std::chrono::milliseconds delay{0};
};

}  // namespace httpserve

#endif
