// The encoder registry and the libx264 back end, and the Annex B rewrite that
// consumers of encoded frames use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "h264/TWH264Encoder.h"
#include "h264/TWH264Utilities.h"
#include "h264/linux/TWH264X264Encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
    Bytes data;
    Bytes avcC;
    uint64_t pts;
    void *context;
};

void Collect(TWH264EncoderRef, TWH264EncoderStatus status, const uint8_t *avcC, uint64_t avcCLength,
             const uint8_t *data, uint64_t length, uint64_t pts, uint64_t, void *context) {
    auto *frames = static_cast<std::vector<Frame> *>(context);
    ASSERT_EQ(status, 0);
    frames->push_back({Bytes(data, data + length), Bytes(avcC, avcC + avcCLength), pts, context});
}

TWPixelBufferRef MovingFrame(uint32_t w, uint32_t h, int index) {
    TWPixelBufferRef b = TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeYUV420, w, h, true);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            TWPixelBufferGetPlane(b, 0)[y * TWPixelBufferGetStride(b, 0) + x] = (uint8_t)(x + y + 3 * index);
        }
    }
    TWPixelBufferSetPTS(b, index * 33);
    return b;
}

class H264Encoder : public ::testing::Test {
protected:
    void SetUp() override {
        TWH264EncoderRegistrationDropAll();
        ASSERT_TRUE(TWH264X264EncoderRegister());
    }
    void TearDown() override { TWH264EncoderRegistrationDropAll(); }
};

TEST_F(H264Encoder, RegistryChoosesWithinTheTypeMask) {
    EXPECT_FALSE(TWH264X264EncoderRegister());  // one registration per type
    TWH264EncoderRef e = reinterpret_cast<TWH264EncoderRef>(1);
    std::vector<Frame> frames;
    EXPECT_EQ(TWH264EncoderOpen(kTWH264EncoderTypeVideoToolbox, 30, 1, 0, 2, 0, 64, 64, 64, 64,
                                TWPixelBufferTypeYUV420, Collect, nullptr, 4, &frames, &e),
              1);
    EXPECT_EQ(e, nullptr);
    // Odd 4:2:0 sizes and non-4:2:0 input are refused by the back end.
    EXPECT_EQ(TWH264EncoderOpen(TWH264EncodersAll, 30, 0, 0, 2, 0, 63, 64, 63, 64, TWPixelBufferTypeYUV420, Collect,
                                nullptr, 4, &frames, &e),
              2);
    EXPECT_EQ(TWH264EncoderOpen(TWH264EncodersAll, 30, 0, 0, 2, 0, 64, 64, 64, 64, TWPixelBufferTypeBGRA32, Collect,
                                nullptr, 4, &frames, &e),
              2);
    ASSERT_EQ(TWH264EncoderOpen(TWH264EncodersAll, 30, 0, 0, 2, 0, 64, 64, 64, 64, TWPixelBufferTypeYUV420, Collect,
                                nullptr, 4, &frames, &e),
              0);
    EXPECT_EQ(TWH264EncoderGetType(e), kTWH264EncoderTypeSoftware);
    EXPECT_STREQ(TWH264EncoderGetDescription(TWH264EncoderGetType(e)), "Software");
    EXPECT_EQ(TWH264EncoderForceSynchronous(e, true), 0);
    TWH264EncoderClose(e);
    TWH264EncoderRegistrationDropAll();
    EXPECT_EQ(TWH264EncoderOpen(TWH264EncodersAll, 30, 0, 0, 2, 0, 64, 64, 64, 64, TWPixelBufferTypeYUV420, Collect,
                                nullptr, 4, &frames, &e),
              1);
}

TEST_F(H264Encoder, BitRateFollowsTheQualityLevel) {
    EXPECT_EQ(TWH264EncoderBitrateForQuality(0), 5000000);
    EXPECT_EQ(TWH264EncoderBitrateForQuality(1), 1500000);
    EXPECT_EQ(TWH264EncoderBitrateForQuality(6), 4000000);
    EXPECT_EQ(TWH264EncoderBitrateForQuality(7), 5000000);
    EXPECT_FLOAT_EQ(TWH264EncoderCalculateBitrate(0, 0, 2, 1000), 307200 * 2);
}

TEST_F(H264Encoder, LengthPrefixedMainProfileFramesWithForcedKeyFrames) {
    std::vector<Frame> frames;
    TWH264EncoderRef e = nullptr;
    ASSERT_EQ(TWH264EncoderOpen(TWH264EncodersAll, 10, 0, 0, 2, 0, 96, 64, 96, 64, TWPixelBufferTypeYUV420, Collect,
                                nullptr, 3, &frames, &e),
              0);
    const uint8_t *avcC = nullptr;
    uint64_t avcCLength = 0;
    TWH264EncoderGetExtraData(e, &avcC, &avcCLength);
    TWH264SPS sps;
    ASSERT_TRUE(TWH264SPSParseFromAvcC(&sps, avcC, avcCLength));
    EXPECT_EQ(sps.profile_idc, 77);
    int32_t w = 0, h = 0;
    TWH264SPSGetDimensionAndFrame(&sps, &w, &h, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(w, 96);
    EXPECT_EQ(h, 64);

    for (int i = 0; i < 40; i++) {
        if (i == 7) TWH264EncoderForceKeyFrame(e);
        TWPixelBufferRef b = MovingFrame(96, 64, i);
        EXPECT_EQ(TWH264EncoderEncode(e, b, &frames), 0);
        TWPixelBufferRelease(b);
    }
    ASSERT_EQ(frames.size(), 40u);  // no frame delay: every frame is out when Encode returns
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        const Frame &f = frames[i];
        EXPECT_EQ(f.pts, i * 33);
        EXPECT_EQ(f.avcC, Bytes(avcC, avcC + avcCLength));
        Bytes copy = f.data;
        EXPECT_TRUE(TWH264NALUToAnnexB(copy.data(), copy.size()));  // lengths add up exactly
        const TWH264FrameType type = TWH264GetFrameTypeNALU(f.data.data(), f.data.size());
        const bool key = i == 0 || i == 7 || i == 37;  // keyint 30 restarts at the forced one
        EXPECT_EQ(type, key ? TWH264FrameTypeIDR : TWH264FrameTypeP);
    }
    EXPECT_EQ(TWH264EncoderSetQuality(e, 6), 0);
    TWPixelBufferRef wrongSize = MovingFrame(64, 64, 0);
    EXPECT_EQ(TWH264EncoderEncode(e, wrongSize, &frames), 3);
    TWPixelBufferRelease(wrongSize);
    TWH264EncoderClose(e);
}

TEST_F(H264Encoder, AnnexBRewritePutsParameterSetsInFrontOnceAfterEachChange) {
    const Bytes avcC1{1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 2, 0x68, 0xCE};
    const Bytes avcC2{1, 0x4D, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x4D, 0, 0x1E, 1, 0, 2, 0x68, 0xEE};
    const Bytes frame{0, 0, 0, 2, 0x65, 0x88};
    TWH264BitstreamContextRef context = nullptr;

    auto rewrite = [&](const Bytes &avcC, Bytes *out) {
        Bytes copy = frame;
        uint8_t *p = copy.data();
        const int64_t n = TWH264EncoderNALUToAnnexB(&p, copy.size(), avcC.data(), avcC.size(), &context);
        if (n > 0) {
            *out = Bytes(p, p + n);
            free(p);
        } else {
            *out = copy;
        }
        return n;
    };
    Bytes out;
    EXPECT_EQ(rewrite(avcC1, &out), 20);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}));
    EXPECT_EQ(rewrite(avcC1, &out), 0);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x65, 0x88}));
    EXPECT_EQ(rewrite(avcC2, &out), 20);
    EXPECT_EQ(out[5], 0x4D);
    // A new receiver or a reconfigured encoder: the same sets go out again, once.
    TWH264BitstreamContextResetParameterSets(context);
    EXPECT_EQ(rewrite(avcC2, &out), 20);
    EXPECT_EQ(rewrite(avcC2, &out), 0);
    TWH264BitstreamContextResetParameterSets(nullptr);
    TWH264BitstreamContextFree(context);

    // A broken avcC leaves the frame converted in place only.
    context = nullptr;
    const Bytes broken{1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 90};
    EXPECT_EQ(rewrite(broken, &out), 0);
    TWH264BitstreamContextFree(context);
}

}  // namespace
