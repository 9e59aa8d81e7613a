// Pixel buffers, the pool and both transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "h264/TWPixelBuffer.h"
#include "h264/TWPixelBufferPool.h"
#include "h264/TWPixelBufferTransform.h"

namespace {

TWPixelBufferRef SolidRGB(TWPixelBufferType type, uint32_t w, uint32_t h, const uint8_t bytes[4]) {
    TWPixelBufferRef b = TWPixelBufferInitRetainedBufferWithParams(type, w, h, true);
    for (uint32_t y = 0; y < h; y++) {
        uint8_t *row = TWPixelBufferGetPlane(b, 0) + (size_t)y * TWPixelBufferGetStride(b, 0);
        for (uint32_t x = 0; x < w; x++) memcpy(row + 4 * x, bytes, 4);
    }
    return b;
}

uint8_t At(TWPixelBufferRef b, size_t plane, uint32_t x, uint32_t y) {
    return TWPixelBufferGetPlane(b, plane)[(size_t)y * TWPixelBufferGetStride(b, plane) + x];
}

TEST(PixelBuffer, LifetimeAndRetainCounts) {
    TWPixelBufferRef plain = TWPixelBufferCreate(TWPixelBufferTypeBGRA32, 4, 4);
    EXPECT_EQ(TWPixelBufferRetainCount(plain), 0);
    EXPECT_TRUE(TWPixelBufferGetIsFullRange(plain));
    EXPECT_EQ(TWPixelBufferGetNumberOfPlanes(plain), 1u);
    TWPixelBufferDestroy(plain);

    static int destroyed = 0;
    TWPixelBufferRef retained = TWPixelBufferCreateRetained(TWPixelBufferTypeNV12, 4, 4);
    TWPixelBufferSetDestroyCallbackFunction(retained, [](TWPixelBufferRef) { destroyed++; });
    TWPixelBufferRetain(retained);
    EXPECT_EQ(TWPixelBufferRetainCount(retained), 2);
    TWPixelBufferRelease(retained);
    EXPECT_EQ(destroyed, 0);
    TWPixelBufferRelease(retained);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(TWPixelBufferRetainCount(nullptr), 0);
    EXPECT_STREQ(TWPixelBufferTypeToString(0), "Unknown");
    EXPECT_STREQ(TWPixelBufferTypeToString(TWPixelBufferTypeYUV420), "TWPixelBufferTypeYUV420");
}

TEST(PixelBuffer, OddSizedPlanarLayoutsKeepTheirLastChromaRowAndColumn) {
    struct Case { TWPixelBufferType type; uint32_t w, h; int32_t stride1; size_t chromaBytes; };
    const Case cases[] = {
        {TWPixelBufferTypeYUV420, 99, 75, 50, 50 * 38},
        {TWPixelBufferTypeYUV420, 100, 74, 50, 50 * 37},
        {TWPixelBufferTypeNV12, 99, 75, 100, 100 * 38},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(TWPixelBufferTypeToString(c.type));
        TWPixelBufferRef b = TWPixelBufferInitRetainedBufferWithParams(c.type, c.w, c.h, true);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(TWPixelBufferGetStride(b, 1), c.stride1);
        std::vector<uint8_t> chroma(c.chromaBytes, 7);
        // The whole chroma plane can be written (ASan checks the allocation).
        EXPECT_TRUE(TWPixelBufferCopyPlane(b, chroma.data(), chroma.size(), 1));
        EXPECT_FALSE(TWPixelBufferCopyPlane(b, chroma.data(), chroma.size() + 1, 1));
        EXPECT_FALSE(TWPixelBufferCopyPlane(b, chroma.data(), 1, 3));  // no such plane
        EXPECT_EQ(At(b, 1, (uint32_t)c.stride1 - 1, (c.h + 1) / 2 - 1), 7);
        TWPixelBufferRelease(b);
    }
}

TEST(PixelBufferPool, HandsOutOnlyBuffersNobodyHolds) {
    TWPixelBufferPoolRef pool = TWPixelBufferPoolCreate(2, TWPixelBufferTypeYUV420, 33, 17);
    ASSERT_NE(pool, nullptr);
    TWPixelBufferRef a = TWPixelBufferPoolGetPixelBuffer(pool);
    TWPixelBufferRef b = TWPixelBufferPoolGetPixelBuffer(pool);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(TWPixelBufferGetStride(a, 0), 33 + 64);
    EXPECT_EQ(TWPixelBufferPoolGetPixelBuffer(pool), nullptr);  // all held: NULL at once
    TWPixelBufferRetain(a);                                    // a consumer keeps a
    TWPixelBufferRelease(a);
    EXPECT_EQ(TWPixelBufferPoolGetPixelBuffer(pool), nullptr);
    TWPixelBufferRelease(a);
    EXPECT_EQ(TWPixelBufferPoolGetPixelBuffer(pool), a);
    TWPixelBufferRelease(a);

    // A holder keeps its buffer alive after the pool is gone.
    TWPixelBufferPoolDestroy(pool);
    memset(TWPixelBufferGetPlane(b, 2), 1, (size_t)TWPixelBufferGetStride(b, 2) * 9);
    TWPixelBufferRelease(b);
}

TEST(PixelBufferPool, TwoThreadsNeverGetTheSameBuffer) {
    TWPixelBufferPoolRef pool = TWPixelBufferPoolCreatePreserved(4);
    std::vector<std::thread> threads;
    std::atomic<int> clashes{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                TWPixelBufferRef b = TWPixelBufferPoolGetPixelBuffer(pool);
                if (b == nullptr) continue;
                if (TWPixelBufferRetainCount(b) != 2) clashes++;
                TWPixelBufferRelease(b);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0);
    TWPixelBufferPoolDestroy(pool);
}

// BT.709 full range of an RGB colour.
void Expected709(double r, double g, double b, double *y, double *cb, double *cr) {
    *y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    *cb = std::clamp((b - *y) / 1.8556 + 128.0, 0.0, 255.0);
    *cr = std::clamp((r - *y) / 1.5748 + 128.0, 0.0, 255.0);
}

TEST(PixelBufferTransform, ConvertsTheDeclaredByteOrderToFullRangeBT709) {
    struct Case { TWPixelBufferType type; uint8_t bytes[4]; double r, g, b; };
    const Case cases[] = {
        {TWPixelBufferTypeBGRA32, {0, 0, 255, 255}, 255, 0, 0},     // red as B, G, R, A
        {TWPixelBufferTypeRGBA32, {0, 0, 255, 255}, 0, 0, 255},     // the same bytes are blue in RGBA
        {TWPixelBufferTypeARGB32, {255, 40, 200, 90}, 40, 200, 90},
        {TWPixelBufferTypeBGRA32, {0, 0, 0, 255}, 0, 0, 0},
        {TWPixelBufferTypeBGRA32, {255, 255, 255, 255}, 255, 255, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(TWPixelBufferTypeToString(c.type));
        TWPixelBufferRef in = SolidRGB(c.type, 64, 36, c.bytes);
        TWPixelBufferTransformRef t = TWPixelBufferTransformCreate(c.type, 64, 36, TWPixelBufferTypeYUV420, 64, 36);
        TWPixelBufferRef out = TWPixelBufferTransformTransform(t, in);  // the first frame is already right
        ASSERT_NE(out, nullptr);
        double y, cb, cr;
        Expected709(c.r, c.g, c.b, &y, &cb, &cr);
        EXPECT_NEAR(At(out, 0, 10, 10), std::max(y, 1.0), 2.0);  // luma never 0
        EXPECT_NEAR(At(out, 1, 5, 5), cb, 2.0);
        EXPECT_NEAR(At(out, 2, 5, 5), cr, 2.0);
        TWPixelBufferRelease(out);
        TWPixelBufferTransformDestroy(t);
        TWPixelBufferRelease(in);
    }
}

TEST(PixelBufferTransform, RingOfThreeOutputBuffers) {
    const uint8_t grey[4] = {128, 128, 128, 255};
    TWPixelBufferRef in = SolidRGB(TWPixelBufferTypeBGRA32, 32, 32, grey);
    TWPixelBufferTransformRef t = TWPixelBufferTransformCreate(TWPixelBufferTypeBGRA32, 32, 32,
                                                               TWPixelBufferTypeYUV420, 16, 16);
    TWPixelBufferRef held[3];
    for (int i = 0; i < 3; i++) {
        TWPixelBufferSetPTS(in, 100 + i);
        held[i] = TWPixelBufferTransformTransform(t, in);
        ASSERT_NE(held[i], nullptr);
        EXPECT_EQ(TWPixelBufferGetPTS(held[i]), 100 + i);
    }
    EXPECT_EQ(TWPixelBufferTransformTransform(t, in), nullptr);
    TWPixelBufferRelease(held[1]);
    TWPixelBufferRef again = TWPixelBufferTransformTransform(t, in);
    EXPECT_EQ(again, held[1]);
    TWPixelBufferRelease(again);
    TWPixelBufferRelease(held[0]);
    TWPixelBufferRelease(held[2]);
    TWPixelBufferTransformDestroy(t);
    TWPixelBufferRelease(in);
}

TEST(PixelBufferTransform, FitsOtherShapesCentredOnBlackWithPadding) {
    struct Case { const char *what; uint32_t inW, inH; bool stretch; double padding; int32_t x, y, w, h; };
    const Case cases[] = {
        {"same shape stretches", 640, 360, true, 0.0, 0, 0, 320, 180},
        {"4:3 into 16:9 is pillarboxed", 400, 300, true, 0.0, 40, 0, 240, 180},
        {"padding shrinks the fitted picture", 400, 300, true, 0.1, 52, 8, 216, 162},
        {"no stretch never enlarges", 160, 90, false, 0.0, 80, 44, 160, 90},
        {"no stretch still shrinks to fit", 640, 360, false, 0.0, 0, 0, 320, 180},
    };
    const uint8_t white[4] = {255, 255, 255, 255};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TWPixelBufferRef in = SolidRGB(TWPixelBufferTypeBGRA32, c.inW, c.inH, white);
        TWPixelBufferTransformRef t = TWPixelBufferTransformCreate(TWPixelBufferTypeBGRA32, (int32_t)c.inW,
                                                                   (int32_t)c.inH, TWPixelBufferTypeYUV420, 320, 180);
        TWPixelBufferTransformSetShouldStretch(t, c.stretch);
        TWPixelBufferTransformSetPadding(t, c.padding);
        int32_t x, y, w, h;
        TWPixelBufferTransformGetPictureRect(t, (int32_t)c.inW, (int32_t)c.inH, &x, &y, &w, &h);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        TWPixelBufferRef out = TWPixelBufferTransformTransform(t, in);
        ASSERT_NE(out, nullptr);
        EXPECT_GT(At(out, 0, (uint32_t)(x + w / 2), (uint32_t)(y + h / 2)), 250);
        if (x > 0) {
            EXPECT_LE(At(out, 0, 0, 90), 1);
            EXPECT_EQ(At(out, 1, 0, 45), 128);
        }
        if (y > 0) {
            EXPECT_LE(At(out, 0, 160, 0), 1);
        }
        TWPixelBufferRelease(out);
        TWPixelBufferTransformDestroy(t);
        TWPixelBufferRelease(in);
    }
}

TEST(PixelBufferTransform, PixelTransformRefusesUnknownFormatsAndMismatchedInput) {
    TWPixelBufferRef src = TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeBGRA32, 16, 16, true);
    EXPECT_EQ(TWPixelBufferPixelTransformCreate(src, TWPixelBufferTypeYV12), nullptr);
    TWPixelBufferTransformRef t = TWPixelBufferPixelTransformCreate(src, TWPixelBufferTypeYUV420);
    ASSERT_NE(t, nullptr);
    TWPixelBufferRef smaller = TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeBGRA32, 8, 8, true);
    EXPECT_EQ(TWPixelBufferPixelTransform(t, smaller), nullptr);  // would read past its planes
    EXPECT_NE(TWPixelBufferPixelTransform(t, src), nullptr);
    TWPixelBufferRelease(smaller);
    TWPixelBufferTransformDestroy(t);
    TWPixelBufferRelease(src);
}

TEST(PixelBufferTransform, CropWithoutVerticalCropKeepsEveryRow) {
    // Each row has its own grey level; cropX 8, cropY 0 maps rows one to one.
    TWPixelBufferRef src = TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeBGRA32, 100, 100, true);
    for (uint32_t y = 0; y < 100; y++) {
        uint8_t *row = TWPixelBufferGetPlane(src, 0) + (size_t)y * TWPixelBufferGetStride(src, 0);
        for (uint32_t x = 0; x < 100; x++) {
            const uint8_t v = (uint8_t)(y * 2 + 20);
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = v;
            row[4 * x + 3] = 255;
        }
    }
    TWPixelBufferTransformRef t = TWPixelBufferPixelTransformCreateEx(src, TWPixelBufferTypeRGBA32, 84, 100, 8, 0);
    ASSERT_NE(t, nullptr);
    TWPixelBufferRef out = TWPixelBufferPixelTransform(t, src);
    ASSERT_NE(out, nullptr);
    for (uint32_t y : {0u, 50u, 99u}) {
        EXPECT_NEAR(At(out, 0, 40 * 4, y), y * 2 + 20, 1) << "row " << y;
    }
    TWPixelBufferTransformDestroy(t);

    // Flipped and cropped vertically too, from a pool.
    t = TWPixelBufferPixelTransformCreateExPool(src, TWPixelBufferTypeRGBA32, 84, 90, 8, 5, 2);
    TWPixelBufferTransformSetFlipImage(t, true);
    out = TWPixelBufferPixelTransform(t, src);
    ASSERT_NE(out, nullptr);
    EXPECT_NEAR(At(out, 0, 0, 0), 94 * 2 + 20, 1);
    EXPECT_NEAR(At(out, 0, 0, 89), 5 * 2 + 20, 1);
    TWPixelBufferRelease(out);
    TWPixelBufferTransformDestroy(t);
    TWPixelBufferRelease(src);
}

TEST(PixelBufferTransform, OddSizedRoundTripThroughYUV) {
    const uint8_t colour[4] = {30, 160, 220, 255};
    TWPixelBufferRef src = SolidRGB(TWPixelBufferTypeBGRA32, 99, 75, colour);
    TWPixelBufferTransformRef toYUV = TWPixelBufferPixelTransformCreate(src, TWPixelBufferTypeYUV420);
    TWPixelBufferRef yuv = TWPixelBufferPixelTransform(toYUV, src);
    ASSERT_NE(yuv, nullptr);
    TWPixelBufferTransformRef toRGB = TWPixelBufferPixelTransformCreate(yuv, TWPixelBufferTypeBGRA32);
    TWPixelBufferRef back = TWPixelBufferPixelTransform(toRGB, yuv);
    ASSERT_NE(back, nullptr);
    for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(At(back, 0, 98 * 4 + c, 74), colour[c], 4);
    }
    TWPixelBufferTransformDestroy(toRGB);
    TWPixelBufferTransformDestroy(toYUV);
    TWPixelBufferRelease(src);
}

}  // namespace
