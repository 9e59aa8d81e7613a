// The slideshow renderer: background colour, JPEG and PNG images fitted into
// the canvas, the one-second cross-fade, files that are no image or cannot be
// decoded, and setting images while another thread renders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "h264/TWPixelBuffer.h"
#include "image-tools/TWVideoImageCapture.h"

namespace {

struct Pixel {
    int r, g, b, a;
};

Pixel At(TWPixelBufferRef buffer, uint32_t x, uint32_t y) {
    const uint8_t *p = TWPixelBufferGetPlane(buffer, 0) + (size_t)y * TWPixelBufferGetStride(buffer, 0) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

Pixel Render(TWVideoImageCaptureRef capture, uint32_t x, uint32_t y) {
    TWPixelBufferRef buffer = TWVideoImageCaptureRender(capture);
    EXPECT_NE(buffer, nullptr);
    if (buffer == nullptr) return {-1, -1, -1, -1};
    EXPECT_EQ(TWPixelBufferGetType(buffer), TWPixelBufferTypeRGBA32);
    const Pixel p = At(buffer, x, y);
    TWPixelBufferRelease(buffer);
    return p;
}

void Set(TWVideoImageCaptureRef capture, const char *name) {
    TWString *path = TWStringWithFormat("%s/images/%s", MV_FIXTURES_DIR, name);
    TWVideoImageCaptureSetNextImage(capture, path);
    TWStringRelease(path);
}

void PastTheFade() { std::this_thread::sleep_for(std::chrono::milliseconds(1050)); }

#define EXPECT_PIXEL(p, R, G, B)         \
    do {                                 \
        const Pixel q = (p);             \
        EXPECT_NEAR(q.r, R, 3);          \
        EXPECT_NEAR(q.g, G, 3);          \
        EXPECT_NEAR(q.b, B, 3);          \
        EXPECT_EQ(q.a, 255);             \
    } while (0)

TEST(VideoImageCapture, FitsImagesAndCrossFades) {
    TWVideoImageCaptureRef capture = TWVideoImageCaptureCreate(8, 8);
    ASSERT_NE(capture, nullptr);
    EXPECT_PIXEL(Render(capture, 0, 0), 0, 0, 0);
    TWVideoImageCaptureSetBackgroundColor(capture, 0.0f, 0.5f, 1.0f);
    EXPECT_PIXEL(Render(capture, 0, 0), 0, 128, 255);

    // A 4x2 red PNG fills an 8x4 band in the middle; just after it is set it
    // is still nearly transparent.
    Set(capture, "red-4x2.png");
    const Pixel early = Render(capture, 4, 4);
    EXPECT_LT(early.r, 200);
    PastTheFade();
    EXPECT_PIXEL(Render(capture, 4, 4), 255, 0, 0);
    EXPECT_PIXEL(Render(capture, 0, 2), 255, 0, 0);
    EXPECT_PIXEL(Render(capture, 7, 5), 255, 0, 0);
    EXPECT_PIXEL(Render(capture, 4, 1), 0, 128, 255);
    EXPECT_PIXEL(Render(capture, 4, 6), 0, 128, 255);

    // A 2x4 blue JPEG takes a 4x8 column; at first the red band shows fully
    // where the new image is still transparent.
    Set(capture, "blue-2x4.jpg");
    const Pixel start = Render(capture, 0, 3);  // outside the new image: only the old one
    EXPECT_PIXEL(start, 255, 0, 0);
    PastTheFade();
    EXPECT_PIXEL(Render(capture, 0, 3), 0, 128, 255);
    const Pixel blue = Render(capture, 3, 3);
    EXPECT_LT(blue.r, 10);
    EXPECT_GT(blue.b, 240);

    // A file that is no image changes nothing.
    Set(capture, "not-an-image.txt");
    Set(capture, "missing.png");
    const Pixel still = Render(capture, 3, 3);
    EXPECT_LT(still.r, 10);
    EXPECT_GT(still.b, 240);

    // A JPEG whose picture cannot be made (here: too large) leaves no image.
    Set(capture, "huge-header.jpg");
    PastTheFade();
    EXPECT_PIXEL(Render(capture, 3, 3), 0, 128, 255);
    TWVideoImageCaptureDestroy(capture);
}

TEST(VideoImageCapture, TransparencyBlendsWithTheBackground) {
    TWVideoImageCaptureRef capture = TWVideoImageCaptureCreate(6, 6);
    TWVideoImageCaptureSetBackgroundColor(capture, 0.0f, 0.0f, 0.0f);
    Set(capture, "white-half-alpha.png");
    PastTheFade();
    const Pixel p = Render(capture, 3, 3);
    EXPECT_NEAR(p.r, 128, 3);
    EXPECT_NEAR(p.g, 128, 3);
    EXPECT_NEAR(p.b, 128, 3);
    EXPECT_EQ(p.a, 255);
    EXPECT_EQ(TWVideoImageCaptureCreate(0, 6), nullptr);
    TWVideoImageCaptureDestroy(capture);
}

TEST(VideoImageCapture, ImagesAndColoursChangeWhileAnotherThreadRenders) {
    TWVideoImageCaptureRef capture = TWVideoImageCaptureCreate(64, 36);
    std::atomic<bool> done{false};
    std::thread renderer([&] {
        while (!done.load()) {
            TWPixelBufferRef buffer = TWVideoImageCaptureRender(capture);
            ASSERT_NE(buffer, nullptr);
            TWPixelBufferRelease(buffer);
        }
    });
    const char *names[] = {"red-4x2.png", "blue-2x4.jpg", "white-half-alpha.png", "huge-header.jpg"};
    for (int i = 0; i < 40; i++) {
        Set(capture, names[i % 4]);
        TWVideoImageCaptureSetBackgroundColor(capture, (float)(i % 3) / 2.0f, 0.25f, 0.75f);
    }
    done.store(true);
    renderer.join();
    TWVideoImageCaptureDestroy(capture);
}

}  // namespace
