// JPEG through libjpeg-turbo's TurboJPEG interface.
#include <turbojpeg.h>

#include <memory>
#include <stdexcept>

#include "picture/Image.h"

namespace picture {

std::string EncodeJpeg(const Image& image, int quality) {
    const std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
    if (!encoder) throw std::runtime_error("the JPEG encoder could not be made");
    // Left null so that TurboJPEG allocates the output buffer itself.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(encoder.get(), image.data(), image.width(), 0, image.height(),
                                   TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
    // Ownership is taken before the failure check, so a buffer allocated before an error is freed
    // on the throw too.
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
    if (failed != 0) {
        throw std::runtime_error(std::string("JPEG encoding failed: ") +
                                 tjGetErrorStr2(encoder.get()));
    }
    // Copies the bytes out before owned frees them; the explicit size is needed because JPEG data
    // contains zero bytes.
    return {reinterpret_cast<const char*>(jpeg), size};
}

}  // namespace picture
