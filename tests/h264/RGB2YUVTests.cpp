// Our own RGB to YUV 4:2:0 converter: the vector code and the portable code
// give the same bytes, the BT.601 formula's values, the threaded forms agree
// with one thread, and the capture transform's output stays within a step of
// libswscale's.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "h264/TWPixelBufferTransform.h"
#include "h264/TWRGB2YUV.h"

namespace {

struct Picture {
    int32_t width, height;
    std::vector<uint8_t> rgb, y, u, v;
    Picture(int32_t w, int32_t h, uint32_t seed) : width(w), height(h)
    {
        rgb.resize((size_t)w * h * 4);
        std::mt19937 random(seed);
        for (auto &b : rgb)
            b = (uint8_t)random();
        Clear();
    }
    void Clear()
    {
        y.assign((size_t)width * height, 0xAA);
        u.assign((size_t)width * height / 4, 0xAA);
        v.assign(u.size(), 0xAA);
    }
    TWYUVPlanes Planes() { return TWYUVPlanes{y.data(), u.data(), v.data(), width, width / 2, width / 2}; }
};

TEST(RGB2YUV, VectorAndPortableCodeAgreeForEveryByteOrderAndWidth)
{
    if (!hasSSSE3()) GTEST_SKIP() << "no SSSE3 on this processor";
    for (int32_t width : {2, 14, 16, 38, 1920}) {
        for (TWRGBByteOrder order : {kTWRGBByteOrderRGBA, kTWRGBByteOrderBGRA, kTWRGBByteOrderARGB}) {
            for (const TWYUVMatrix *m : {&kTWYUVMatrixBT601Video, &kTWYUVMatrixBT709Full}) {
                Picture p(width, 6, (uint32_t)width + order);
                TWRGBToYUV420Rows(p.rgb.data(), width * 4, order, width, 0, 6, p.Planes(), *m, false);
                const auto y = p.y, u = p.u, v = p.v;
                p.Clear();
                TWRGBToYUV420Rows(p.rgb.data(), width * 4, order, width, 0, 6, p.Planes(), *m, true);
                EXPECT_EQ(p.y, y) << width << " " << order;
                EXPECT_EQ(p.u, u) << width << " " << order;
                EXPECT_EQ(p.v, v) << width << " " << order;
            }
        }
    }
}

TEST(RGB2YUV, BT601VideoRangeValuesOfPlainColours)
{
    struct Case {
        uint8_t r, g, b, y, cb, cr;
    } cases[] = {
        {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},   {255, 0, 0, 82, 90, 240},
        {0, 255, 0, 144, 54, 34},       {0, 0, 255, 41, 240, 110},
    };
    for (const Case &c : cases) {
        for (bool simd : {false, true}) {
            Picture p(16, 2, 0);
            for (size_t i = 0; i < 32; i++) { // 'ARGB' bytes
                p.rgb[i * 4] = 255, p.rgb[i * 4 + 1] = c.r, p.rgb[i * 4 + 2] = c.g, p.rgb[i * 4 + 3] = c.b;
            }
            TWRGBToYUV420Rows(p.rgb.data(), 64, kTWRGBByteOrderARGB, 16, 0, 2, p.Planes(),
                              kTWYUVMatrixBT601Video, simd);
            EXPECT_EQ(p.y[15], c.y);
            EXPECT_EQ(p.u[7], c.cb);
            EXPECT_EQ(p.v[7], c.cr);
        }
    }
}

TEST(RGB2YUV, ThreadedFormsEqualOneThread)
{
    Picture p(640, 362, 5); // 362 rows: the last stripe takes the remainder
    TWRGBToYUV420Rows(p.rgb.data(), 640 * 4, kTWRGBByteOrderBGRA, 640, 0, 362, p.Planes(),
                      kTWYUVMatrixBT601Video, true);
    const auto y = p.y, u = p.u, v = p.v;
    p.Clear();
    threaded_rgba2yuv_3(p.rgb.data(), 640 * 4, 640, 362, p.Planes());
    EXPECT_TRUE(p.y == y && p.u == u && p.v == v);
    TWRGB2YUVConverter *converter = TWRGB2YUVConverterCreate(4);
    for (int round = 0; round < 3; round++) {
        p.Clear();
        ASSERT_TRUE(TWRGB2YUVConverterConvert(converter, p.rgb.data(), 640 * 4, kTWRGBByteOrderBGRA, 640, 362,
                                              p.Planes(), kTWYUVMatrixBT601Video));
        EXPECT_TRUE(p.y == y && p.u == u && p.v == v);
    }
    EXPECT_FALSE(TWRGB2YUVConverterConvert(converter, p.rgb.data(), 640 * 4, kTWRGBByteOrderBGRA, 639, 362,
                                           p.Planes(), kTWYUVMatrixBT601Video));
    TWRGB2YUVConverterDestroy(converter);
}

TEST(RGB2YUV, ScaleAndConvertFitsAndCentresOnBlack)
{
    // A 400x100 orange picture into 200x200: 200x50 from row 74 (even rows).
    std::vector<uint8_t> rgb(400 * 100 * 4);
    for (size_t i = 0; i < rgb.size(); i += 4)
        rgb[i] = 255, rgb[i + 1] = 128, rgb[i + 2] = 0, rgb[i + 3] = 255;
    std::vector<uint8_t> y(200 * 200), u(100 * 100), v(100 * 100);
    scaleAndConvert(rgb.data(), 1600, kTWRGBByteOrderRGBA, 400, 100,
                    TWYUVPlanes{y.data(), u.data(), v.data(), 200, 100, 100}, 200, 200, 0.0, true,
                    kTWYUVMatrixBT709Full);
    EXPECT_EQ(y[0], 1); // black bar, luma kept above 0
    EXPECT_EQ(u[0], 128);
    EXPECT_EQ(y[100 * 200 + 100], 146); // 0.2126 * 255 + 0.7152 * 128, in the picture
    EXPECT_EQ(y[73 * 200 + 100], 1);
    EXPECT_EQ(y[74 * 200 + 100], y[100 * 200 + 100]);
    EXPECT_EQ(y[123 * 200 + 100], y[100 * 200 + 100]);
    EXPECT_EQ(y[124 * 200 + 100], 1);
}

// The capture transform: our path and libswscale's for the same frame, at the
// output's size and scaled, differ by at most a small rounding step.
TEST(RGB2YUV, CaptureTransformPathsAgreeWithLibswscale)
{
    TWPixelBufferRef input =
        TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeBGRA32, 640, 360, true);
    for (int32_t row = 0; row < 360; row++) {
        uint8_t *p = TWPixelBufferGetPlane(input, 0) + (size_t)row * TWPixelBufferGetStride(input, 0);
        for (int32_t x = 0; x < 640; x++) { // smooth gradients: scaling filters agree on them
            p[x * 4] = (uint8_t)(x * 255 / 639), p[x * 4 + 1] = (uint8_t)(row * 255 / 359);
            p[x * 4 + 2] = (uint8_t)((x + row) / 4), p[x * 4 + 3] = 255;
        }
    }
    for (int32_t outWidth : {640, 480}) {
        const int32_t outHeight = outWidth * 9 / 16;
        TWPixelBufferRef out[2];
        for (int path = 0; path < 2; path++) {
            TWPixelBufferTransformRef t = TWPixelBufferTransformCreate(
                TWPixelBufferTypeBGRA32, 640, 360, TWPixelBufferTypeYUV420, outWidth, outHeight);
            TWPixelBufferTransformSetConversionPath(t, path == 0 ? kTWPixelBufferConversionLibswscale
                                                                 : kTWPixelBufferConversionOwn);
            out[path] = TWPixelBufferTransformTransform(t, input);
            ASSERT_NE(out[path], nullptr);
            TWPixelBufferRetain(out[path]);
            TWPixelBufferRelease(out[path]);
            TWPixelBufferTransformDestroy(t);
        }
        int worst = 0;
        for (size_t plane = 0; plane < 3; plane++) {
            const int32_t w = plane == 0 ? outWidth : outWidth / 2,
                          h = plane == 0 ? outHeight : outHeight / 2;
            for (int32_t row = 2; row < h - 2; row++) {
                for (int32_t x = 2; x < w - 2; x++) {
                    const int a = TWPixelBufferGetPlane(
                        out[0], plane)[(size_t)row * TWPixelBufferGetStride(out[0], plane) + x];
                    const int b = TWPixelBufferGetPlane(
                        out[1], plane)[(size_t)row * TWPixelBufferGetStride(out[1], plane) + x];
                    worst = std::max(worst, std::abs(a - b));
                }
            }
        }
        EXPECT_LE(worst, 2) << outWidth;
        TWPixelBufferRelease(out[0]);
        TWPixelBufferRelease(out[1]);
    }
    TWPixelBufferRelease(input);
}

} // namespace
