// The YUV helper loops: round trips through YUY2, mirroring and splitting on
// odd and even sizes, halving, and the RGB conversion's values and clamping.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image-tools/TWYUVUtilities.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
    int32_t w, h, cw, ch;
    Bytes y, u, v;
    Frame(int32_t width, int32_t height, uint32_t seed)
        : w(width), h(height), cw((width + 1) / 2), ch((height + 1) / 2), y((size_t)w * h), u((size_t)cw * ch),
          v((size_t)cw * ch) {
        for (auto *plane : {&y, &u, &v})
            for (uint8_t &b : *plane) b = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16);
    }
};

class YUVSizes : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {};

TEST_P(YUVSizes, YUY2RoundTripKeepsEverySample) {
    const auto [w, h] = GetParam();
    Frame in(w, h, 7);
    Bytes yuy2((size_t)4 * in.cw * h + 1, 0xEE);
    YUV420ToYUY2(in.y.data(), in.u.data(), in.v.data(), yuy2.data(), w, in.cw, in.cw, w, h);
    EXPECT_EQ(yuy2.back(), 0xEE) << "wrote past the rows";
    Frame out(w, h, 99);
    YUY2ToYUV420(yuy2.data(), out.y.data(), out.u.data(), out.v.data(), w, h, false);
    EXPECT_EQ(out.y, in.y);
    // Both rows of a chroma row carry the same U and V, so their mean is exact.
    EXPECT_EQ(out.u, in.u);
    EXPECT_EQ(out.v, in.v);

    // The C loop and the entry point agree.
    Bytes c(yuy2.size(), 0xEE);
    YUV420ToYUY2_C(in.y.data(), in.u.data(), in.v.data(), c.data(), w, in.cw, in.cw, w, h);
    EXPECT_EQ(c, yuy2);

    // Unpacking with mirror reverses each luma row.
    YUY2ToYUV420(yuy2.data(), out.y.data(), out.u.data(), out.v.data(), w, h, true);
    for (int32_t r = 0; r < h; r++)
        for (int32_t x = 0; x < w; x++) ASSERT_EQ(out.y[(size_t)r * w + x], in.y[(size_t)r * w + (w - 1 - x)]);
}

TEST_P(YUVSizes, MirrorTwiceIsTheIdentityAndSplitSeparatesPairs) {
    const auto [w, h] = GetParam();
    Frame in(w, h, 3), once(w, h, 0), twice(w, h, 0);
    const int32_t strides[3] = {w, in.cw, in.cw};
    const TWYUVPlaneRows rows = {(uint32_t)h, (uint32_t)in.ch};
    const uint8_t *src[3] = {in.y.data(), in.u.data(), in.v.data()};
    uint8_t *mid[3] = {once.y.data(), once.u.data(), once.v.data()};
    YUVHorizontalMirror(src, mid, strides, rows);
    EXPECT_EQ(once.y[0], in.y[(size_t)w - 1]);
    const uint8_t *back[3] = {once.y.data(), once.u.data(), once.v.data()};
    uint8_t *end[3] = {twice.y.data(), twice.u.data(), twice.v.data()};
    YUVHorizontalMirror(back, end, strides, rows);
    EXPECT_EQ(twice.y, in.y);
    EXPECT_EQ(twice.u, in.u);
    EXPECT_EQ(twice.v, in.v);

    Bytes uv;
    for (size_t i = 0; i < in.u.size(); i++) uv.insert(uv.end(), {in.u[i], in.v[i]});
    Bytes u(in.u.size()), v(in.v.size());
    splitUVPlane(uv.data(), u.data(), v.data(), in.u.size());
    EXPECT_EQ(u, in.u);
    EXPECT_EQ(v, in.v);
}

INSTANTIATE_TEST_SUITE_P(OddAndEven, YUVSizes,
                         ::testing::Values(std::make_pair(2, 2), std::make_pair(16, 8), std::make_pair(7, 5),
                                           std::make_pair(1, 1), std::make_pair(33, 18), std::make_pair(10, 3)));

TEST(YUVHelpers, ScaleHalfAveragesBlocks) {
    const Bytes y = {10, 20, 30, 40, 50, 60, 70, 80};
    const Bytes u = {100, 200, 50, 150};  // one 2x2 chroma block
    const Bytes v = {1, 2, 3, 4};
    Bytes oy(2, 0), ou(1, 0), ov(1, 0);
    const uint8_t *src[3] = {y.data(), u.data(), v.data()};
    uint8_t *dst[3] = {oy.data(), ou.data(), ov.data()};
    const int32_t strides[3] = {4, 2, 2};
    YUV420ScaleHalf(src, dst, strides, {2, 2});
    EXPECT_EQ(oy, (Bytes{35, 55}));
    EXPECT_EQ(ou[0], (150 + 100) / 2);
    EXPECT_EQ(ov[0], (1 + 3) / 2);  // (1+2)/2=1, (3+4)/2=3, (1+3)/2=2
}

TEST(YUVHelpers, RGBValuesClampAndScale) {
    struct Case {
        uint8_t y, u, v, r, g, b;
    } cases[] = {
        {128, 128, 128, 128, 128, 128},  // mid grey
        {255, 128, 255, 255, 166, 255},  // R clamped, not wrapped; B = 255 exactly
        {0, 0, 0, 0, 132, 0},           // negative R and B become 0
        {16, 128, 128, 16, 16, 16},
    };
    for (const Case &c : cases) {
        const Bytes y(4, c.y), u(1, c.u), v(1, c.v);
        const uint8_t *src[3] = {y.data(), u.data(), v.data()};
        Bytes row(3);
        uint8_t *rows[1] = {row.data()};
        YUV420ToRGB24(src, rows, 2, 2, 1, 1);
        EXPECT_EQ(row, (Bytes{c.r, c.g, c.b})) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    }

    // Nearest neighbour with odd sizes: a 3x3 picture whose right column is
    // white, scaled to 6x3, and a chroma stride of (3 + 1) / 2.
    const Bytes y = {0, 0, 255, 0, 0, 255, 0, 0, 255};
    const Bytes u = {128, 128, 128, 128}, v = {128, 128, 128, 128};
    const uint8_t *src[3] = {y.data(), u.data(), v.data()};
    std::vector<Bytes> out(3, Bytes(18));
    uint8_t *rows[3] = {out[0].data(), out[1].data(), out[2].data()};
    YUV420ToRGB24(src, rows, 3, 3, 6, 3);
    for (const Bytes &row : out) {
        EXPECT_EQ(row[0], 0);
        EXPECT_EQ(row[3 * 3], 0);
        EXPECT_EQ(row[3 * 4], 255);
        EXPECT_EQ(row[3 * 5 + 2], 255);
    }
}

}  // namespace
