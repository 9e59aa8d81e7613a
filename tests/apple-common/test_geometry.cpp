// The kit's plain geometry and colour arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "apple-common/geometry/TWColorMath.h"
#include "apple-common/geometry/TWGeometry.h"

TEST(Geometry, RectArithmetic)
{
    EXPECT_EQ(UIEdgeInsetsMake(1, 2, 3, 4), (TWEdgeInsets{-1, 2, -3, 4}));
    EXPECT_EQ(NSRectFlipMake(10, 40, 90, 24, TWRectMake(0, 0, 200, 100)), TWRectMake(10, 36, 90, 24));
    EXPECT_EQ(CGRectFlipMake(10, 40, 90, 24, TWRectMake(0, 0, 200, 100)), TWRectMake(10, 36, 90, 24));
    EXPECT_EQ(NSRectFlip(TWRectMake(0, 0, 200, 100), TWRectMake(10, 40, 90, 24)), TWRectMake(10, 36, 90, 24));
    // CGRectCenter flips, like NSRectFlip.
    EXPECT_EQ(CGRectCenter(TWRectMake(0, 0, 200, 100), TWRectMake(10, 40, 90, 24)),
              TWRectMake(10, 36, 90, 24));
    // Centred relative to the container; both origins are ignored.
    EXPECT_EQ(NSRectCenter(TWRectMake(500, 500, 100, 50), TWRectMake(7, 9, 33, 21)),
              TWRectMake(33.5, 14.5, 33, 21));
    // The difference is truncated before halving: 50 - (14.5 + 20.6).
    EXPECT_NEAR(NSRectCenter(TWRectMake(0, 0, 100, 50), TWRectMake(0, 0, 20, 20.6)).y, 14.9, 1e-9);
    EXPECT_EQ(NSRectAlign(TWRectMake(0.5, 1.2, 10.2, 3.3)), TWRectMake(0, 1, 11, 4));
    EXPECT_EQ(NSRectAlign(TWRectMake(3, 4, 0, 5)), TWRect{});
}

TEST(Geometry, DivisibleAlignCeil)
{
    struct Case {
        double value;
        int divisor;
        double expected;
    };
    for (const Case &c :
         std::vector<Case>{{7, 2, 8}, {8, 2, 8}, {7.5, 2, 8}, {0, 4, 0}, {13, 16, 16}, {5, 0, 5}}) {
        EXPECT_DOUBLE_EQ(CGFloatDivisibleAlignCeil(c.value, c.divisor), c.expected)
            << c.value << " / " << c.divisor;
    }
}

TEST(Geometry, HitTestOfRectWithHandles)
{
    struct Case {
        double x, y;
        int32_t expected;
    };
    // Control points (0, 0) and (100, 50), bias 2.5.
    const std::vector<Case> cases{
        {1, 49, kTWRectBoundsTopLeft},
        {99, 52, kTWRectBoundsTopRight},
        {100, 0, kTWRectBoundsBottomRight},
        {-2.5, -2.5, kTWRectBoundsBottomLeft},
        {0, 25, kTWRectBoundsLeft},
        {102, 25, kTWRectBoundsRight},
        {50, 51, kTWRectBoundsTop},
        {50, -1, kTWRectBoundsBottom},
        {50, 25, kTWRectBoundsInside},
        {103, 53, kTWRectBoundsOutside},
        {-3, 25, kTWRectBoundsOutside},
        // Beyond a vertical edge's y range but inside the bias: the corner takes it.
        {0, 52.5, kTWRectBoundsTopLeft},
        // Just beyond a corner diagonally, outside the bias square.
        {-2.6, 52.6, kTWRectBoundsOutside},
        // A vertical edge takes only the exact y range.
        {1, 52.6, kTWRectBoundsOutside},
        {NAN, 25, kTWRectBoundsOutside},
        {50, NAN, kTWRectBoundsOutside},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TWRectBoundsWithControlPointsAndBias(0, 0, 100, 50, c.x, c.y, 2.5), c.expected)
            << "(" << c.x << ", " << c.y << ")";
        // The order of the control points does not matter.
        EXPECT_EQ(TWRectBoundsWithControlPointsAndBias(100, 50, 0, 0, c.x, c.y, 2.5), c.expected);
    }
    // Equal control points: every point in the bias square is the first corner.
    for (double x : {7.5, 10.0, 12.5}) {
        for (double y : {17.5, 20.0, 22.5})
            EXPECT_EQ(TWRectBoundsWithControlPointsAndBias(10, 20, 10, 20, x, y, 2.5), kTWRectBoundsTopLeft);
    }
    EXPECT_EQ(TWRectBoundsWithControlPointsAndBias(10, 20, 10, 20, 12.6, 20, 2.5), kTWRectBoundsOutside);
}

TEST(ColorMath, ComponentsAndHSV)
{
    const double grey[2] = {0.3, 0.5}, rgb[3] = {0.1, 0.2, 0.3}, rgba[4] = {0.1, 0.2, 0.3, 0.4},
                 five[5] = {1, 1, 1, 1, 1};
    EXPECT_EQ(TWColorComponentsGetRGBA(grey, 2), (TWRGBA{0.3, 0.3, 0.3, 0.5}));
    EXPECT_EQ(TWColorComponentsGetRGBA(rgb, 3), (TWRGBA{0.1, 0.2, 0.3, 1.0}));
    EXPECT_EQ(TWColorComponentsGetRGBA(rgba, 4), (TWRGBA{0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(TWColorComponentsGetRGBA(five, 5), TWRGBA{});
    EXPECT_EQ(TWColorComponentsGetRGBA(rgb, 1), TWRGBA{});

    struct Case {
        TWRGBA color;
        double hue, saturation, value;
    };
    const std::vector<Case> cases{
        {{1, 0, 0, 1}, 0, 1, 1},          {{0, 1, 0, 1}, 1.0 / 3, 1, 1},    {{0, 0, 1, 1}, 2.0 / 3, 1, 1},
        {{1, 0, 1, 1}, 5.0 / 6, 1, 1},    {{0.5, 0.5, 0.5, 1}, -1, 0, 0.5}, {{0, 0, 0, 1}, -1, 0, 0},
        {{1, 0.5, 0, 1}, 1.0 / 12, 1, 1},
    };
    for (const Case &c : cases) {
        double h, s, v;
        TWRGBAGetHSV(c.color, &h, &s, &v);
        EXPECT_NEAR(h, c.hue, 1e-12) << c.color.red << "," << c.color.green << "," << c.color.blue;
        EXPECT_NEAR(s, c.saturation, 1e-12);
        EXPECT_NEAR(v, c.value, 1e-12);
    }
    const double white[3] = {1, 1, 1}, black[3] = {0, 0, 0};
    EXPECT_DOUBLE_EQ(perceptualGlossFractionForColor(white, 3), 1.0);
    EXPECT_DOUBLE_EQ(perceptualGlossFractionForColor(black, 3), 0.0);
    EXPECT_NEAR(perceptualGlossFractionForColor(rgb, 3),
                std::pow(0.299 * 0.1 + 0.587 * 0.2 + 0.114 * 0.3, 0.2), 1e-12);
    EXPECT_DOUBLE_EQ(perceptualGlossFractionForColor(white, 2), 0.0);
}

TEST(ColorMath, ColourText)
{
    EXPECT_EQ(TWColorTextFromRGBA(TWRGBA{1, 0, 0.5, 0.25}), "{1.000000,0.000000,0.500000,0.250000}");
    struct Case {
        const char *text;
        bool valid;
        TWRGBA color;
    };
    const std::vector<Case> cases{
        {"{1,0,0,1}", true, {1, 0, 0, 1}},
        {"1,0,0,1", true, {1, 0, 0, 1}},
        {"{ 0.5, +0.25,1e-1,1}", true, {0.5, 0.25, 0.1, 1}},
        {"{x,0.5px,0,1}", true, {0, 0.5, 0, 1}},
        {"{1,0,0}", false, {}},
        {"{1,0,0,1,0}", false, {}},
        {"", false, {}},
    };
    for (const Case &c : cases) {
        const std::optional<TWRGBA> color = TWColorTextToRGBA(c.text);
        ASSERT_EQ(color.has_value(), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(*color, c.color) << c.text;
        }
    }
    // Written and read back to six decimals.
    const TWRGBA odd{0.123456789, 0.987654321, 1.0 / 3, 2.0 / 3};
    const TWRGBA back = *TWColorTextToRGBA(TWColorTextFromRGBA(odd));
    EXPECT_NEAR(back.red, odd.red, 5e-7);
    EXPECT_NEAR(back.green, odd.green, 5e-7);
    EXPECT_NEAR(back.blue, odd.blue, 5e-7);
    EXPECT_NEAR(back.alpha, odd.alpha, 5e-7);
}

TEST(ColorMath, PixelReadUsesTheRowStrideAndStaysInside)
{
    // 3 pixels wide, 2 high, 16 bytes a row (4 of them padding).
    std::vector<uint8_t> buffer(32, 0xEE);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            uint8_t *p = &buffer[y * 16 + x * 4];
            p[0] = uint8_t(10 * x + y), p[1] = 100, p[2] = 200, p[3] = 255;
        }
    }
    float r = -1, g = -1, b = -1, a = -1;
    ASSERT_TRUE(TWGetRGBAFromCGImageRawBuffer(buffer.data(), buffer.size(), 4, 16, &r, &g, &b, 2, 1, &a));
    EXPECT_FLOAT_EQ(r, 21 / 255.0f);
    EXPECT_FLOAT_EQ(g, 100 / 255.0f);
    EXPECT_FLOAT_EQ(b, 200 / 255.0f);
    EXPECT_FLOAT_EQ(a, 1.0f);
    // Outside the buffer or its rows, negative or not finite: refused, outputs kept.
    struct Case {
        double x, y;
    };
    for (const Case &c :
         std::vector<Case>{{0, 2}, {4, 0}, {-1, 0}, {0, -1}, {NAN, 0}, {INFINITY, 0}, {1e300, 0}}) {
        r = -1;
        EXPECT_FALSE(
            TWGetRGBAFromCGImageRawBuffer(buffer.data(), buffer.size(), 4, 16, &r, &g, &b, c.x, c.y, &a))
            << c.x << "," << c.y;
        EXPECT_EQ(r, -1);
    }
    EXPECT_FALSE(TWGetRGBAFromCGImageRawBuffer(buffer.data(), buffer.size(), 3, 16, &r, &g, &b, 0, 0, &a));
    EXPECT_FALSE(TWGetRGBAFromCGImageRawBuffer(nullptr, 0, 4, 16, &r, &g, &b, 0, 0, &a));
    EXPECT_FALSE(TWGetRGBAFromCGImageRawBuffer(buffer.data(), 20, 4, 16, &r, &g, &b, 1, 1, &a));
}
