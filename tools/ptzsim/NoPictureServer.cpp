// A build without the picture library (no libjpeg-turbo, or Windows).
#include "tools/ptzsim/PictureServer.h"

namespace ptzsim {

bool ServePictures(const std::string&, uint16_t, CameraAt, std::string& error) {
    error = "--picture: this build of ptzsim draws no pictures";
    return false;
}

}  // namespace ptzsim
