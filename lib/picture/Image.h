// A picture as drawn, before it is compressed: rows of 8-bit RGB, top first.
#ifndef QUORVALE_PICTURE_IMAGE_H
#define QUORVALE_PICTURE_IMAGE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace picture {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

class Image {
public:
    Image(int width, int height)
        : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height * 3) {}

    int width() const { return width_; }
    int height() const { return height_; }
    const uint8_t* data() const { return pixels_.data(); }

    void Set(int x, int y, Rgb colour) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        uint8_t* pixel = &pixels_[(static_cast<size_t>(y) * width_ + x) * 3];
        pixel[0] = colour.r;
        pixel[1] = colour.g;
        pixel[2] = colour.b;
    }
    Rgb At(int x, int y) const {
        const uint8_t* pixel = &pixels_[(static_cast<size_t>(y) * width_ + x) * 3];
        return {pixel[0], pixel[1], pixel[2]};
    }

private:
    int width_;
    int height_;
    std::vector<uint8_t> pixels_;
};

// Upper-case letters, digits and ". + -" in a 5 by 7 cell, each cell scale
// pixels a dot, the text's top left at (x, y); other characters leave a gap.
void DrawText(Image& image, int x, int y, std::string_view text, Rgb colour, int scale);
// The width DrawText gives the text.
int TextWidth(std::string_view text, int scale);

// Baseline JPEG of the image; throws std::runtime_error when the encoder fails.
std::string EncodeJpeg(const Image& image, int quality);

}  // namespace picture

#endif
