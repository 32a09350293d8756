// One still picture at a time from an encoder's snapshot address, over HTTP
// or HTTPS, with Basic or Digest as the encoder asks. Blocking: a picture
// feed calls it from a thread of its own. Nothing it says names the address
// or the credentials.
#ifndef QUORVALE_GATEWAY_PICTURE_ENCODER_CLIENT_H
#define QUORVALE_GATEWAY_PICTURE_ENCODER_CLIENT_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gateway/picture/SourceAddress.h"

namespace gateway::picture {

struct Fetched {
    std::string jpeg;
    std::string error;  // empty when jpeg holds a picture
    bool ok() const { return error.empty(); }
};

inline constexpr size_t kLargestPicture = size_t{8} << 20;

class EncoderClient {
public:
    // caFile: a PEM file of the certificates to trust for HTTPS in place of
    // the system's (an encoder's own self-signed one, say); may be empty.
    EncoderClient(SourceAddress address, std::string caFile);
    ~EncoderClient();
    EncoderClient(const EncoderClient&) = delete;
    EncoderClient& operator=(const EncoderClient&) = delete;

    Fetched Fetch(std::chrono::milliseconds timeout);

private:
    struct Answer;
    std::optional<Answer> Get(const std::string& authorization, std::chrono::milliseconds timeout,
                              std::string& error);
    std::string Authorization();
    bool Challenged(const std::string& header);

    SourceAddress address_;
    std::string caFile_;
    // The scheme the encoder asked for last, and a Digest challenge's fields.
    std::string scheme_;
    std::map<std::string, std::string> challenge_;
    uint32_t count_ = 0;  // Digest's nc, per nonce
};

}  // namespace gateway::picture

#endif
