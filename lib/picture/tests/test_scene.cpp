/*
 * Checks that the conversions between pixels and directions, the drawn scene and the JPEG encoder
 * agree with one another. The geometry tests call DirectionAt and PixelOf without drawing
 * anything, while the rest render with DrawScene and compare pixels or encoded bytes. They share
 * only constants and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <vector>

#include "picture/Scene.h"

namespace {

constexpr int kWidth = 320;

// The shorter way round the circle, so 359 and 1 are 2 apart, not 358.
double PanApart(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

TEST(Scene, PixelsAndDirectionsAgree) {
    // Covers the wrap at north, steep tilts, a very narrow field and a square picture.
    const picture::View views[] = {
        {0.0, 0.0, 58.0, 16.0 / 9.0},    {359.0, 10.0, 58.0, 16.0 / 9.0},
        {120.0, -45.0, 20.0, 4.0 / 3.0}, {250.0, 80.0, 2.6, 16.0 / 9.0},
        {30.0, -88.0, 58.0, 1.0},
    };
    for (const auto& view : views) {
        // Must round as DrawScene's height does, or the centre would miss the view axis.
        const int height = static_cast<int>(std::lround(kWidth / view.aspect));
        const auto centre = picture::DirectionAt(view, kWidth, kWidth / 2.0, height / 2.0);
        // Near straight up or down a tiny error in direction becomes a large one in pan; the
        // cosine scales it back.
        EXPECT_NEAR(PanApart(centre.pan, view.pan) * std::cos(view.tilt * M_PI / 180), 0.0, 1e-6);
        EXPECT_NEAR(centre.tilt, view.tilt, 1e-6);
        for (const auto& [x, y] :
             {std::pair{0.0, 0.0}, {kWidth - 1.0, height / 3.0}, {40.0, height - 1.0}}) {
            const auto direction = picture::DirectionAt(view, kWidth, x, y);
            const auto back = picture::PixelOf(view, kWidth, direction);
            // An assert, because the lines below dereference the optional.
            ASSERT_TRUE(back) << view.pan << "," << view.tilt;
            EXPECT_NEAR(back->first, x, 1e-6);
            EXPECT_NEAR(back->second, y, 1e-6);
        }
    }
}

TEST(Scene, TheEdgeOfAPictureIsHalfTheFieldOfViewAway) {
    const picture::View view{100.0, 0.0, 40.0, 16.0 / 9.0};
    const int height = static_cast<int>(std::lround(kWidth / view.aspect));
    // x equal to the width is the right-hand edge itself, half of 40 degrees from pan 100.
    EXPECT_NEAR(picture::DirectionAt(view, kWidth, kWidth, height / 2.0).pan, 120.0, 1e-6);
    EXPECT_NEAR(picture::DirectionAt(view, kWidth, kWidth / 2.0, 0).tilt,
                picture::VerticalFov(view) / 2.0, 1e-6);
    EXPECT_FALSE(picture::PixelOf(view, kWidth, {280.0, 0.0}));  // behind the camera
}

struct Seen {
    picture::View view;
    picture::Rgb colour;  // at the centre of the picture
};

TEST(Scene, TheLandmarksStandWhereTheCameraLooks) {
    // The aspect is left at its default. Each view aims inside its target, well away from the
    // edges.
    const Seen cases[] = {
        {{0.0, 10.0, 20.0}, {200, 40, 40}},     // the tower, due north
        {{95.0, 4.0, 20.0}, {60, 70, 170}},     // the hall, east
        {{270.0, 2.0, 20.0}, {20, 90, 30}},     // the wood, west
        {{135.0, 35.0, 20.0}, {250, 220, 60}},  // the sun
    };
    for (const auto& seen : cases) {
        const auto image = picture::DrawScene(seen.view, kWidth);
        // Readable because the overlay's cross leaves the centre open.
        const auto colour = image.At(image.width() / 2, image.height() / 2);
        EXPECT_EQ(colour.r, seen.colour.r) << seen.view.pan;
        EXPECT_EQ(colour.g, seen.colour.g) << seen.view.pan;
        EXPECT_EQ(colour.b, seen.colour.b) << seen.view.pan;
    }
}

TEST(Scene, ItsJpegDecodesToThePicture) {
    const auto image = picture::DrawScene({0.0, 10.0, 20.0}, kWidth);
    const std::string jpeg = picture::EncodeJpeg(image, 85);
    ASSERT_GT(jpeg.size(), 1000u);
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.data()));
    // The header supplies the dimensions that size the buffer for the full decode.
    ASSERT_EQ(tjDecompressHeader3(decoder, bytes, jpeg.size(), &width, &height, &subsampling,
                                  &colourspace),
              0);
    EXPECT_EQ(width, image.width());
    EXPECT_EQ(height, image.height());
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    ASSERT_EQ(tjDecompress2(decoder, bytes, jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0),
              0);
    tjDestroy(decoder);
    const size_t centre = (static_cast<size_t>(height / 2) * width + width / 2) * 3;
    // JPEG is lossy, so the tower's red is matched within a tolerance.
    EXPECT_NEAR(rgb[centre], 200, 12);
    EXPECT_NEAR(rgb[centre + 1], 40, 12);
}

TEST(Scene, APictureChangesWhenTheCameraTurns) {
    const auto before = picture::EncodeJpeg(picture::DrawScene({10.0, 0.0}, kWidth), 80);
    const auto same = picture::EncodeJpeg(picture::DrawScene({10.0, 0.0}, kWidth), 80);
    // Two degrees at the default field shift the scene by about ten pixels.
    const auto turned = picture::EncodeJpeg(picture::DrawScene({12.0, 0.0}, kWidth), 80);
    EXPECT_EQ(before, same);
    EXPECT_NE(before, turned);
}

}  // namespace
