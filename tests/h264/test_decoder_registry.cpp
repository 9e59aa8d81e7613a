// The decoder registries: order and type masks, the hardware-codec limit,
// input-format detection, failures of open and reopen, the VP8 registry and
// the profile checks. Hardware back ends do not exist here, so the hardware
// slots are taken by small registrations of this test.
#include <gtest/gtest.h>

#include <vector>

#include "decoder_test_util.h"
#include "h264/TWFFmpegUtilities.h"
#include "h264/TWH264Decoder.h"
#include "h264/TWH264FFmpegDecoder.h"
#include "h264/TWVP8Decoder.h"

namespace {

using dectest::Bytes;

int gHardwareOpens = 0;
int gHardwareCloses = 0;
int32_t gHardwareOpenResult = 0;

int32_t HardwareOpen(TWH264DecoderRef decoder) {
    gHardwareOpens++;
    if (gHardwareOpenResult == 0) decoder->backEnd = &gHardwareOpens;
    return gHardwareOpenResult;
}
int32_t HardwareClose(TWH264DecoderRef decoder) {
    EXPECT_EQ(decoder->backEnd, &gHardwareOpens);
    gHardwareCloses++;
    return 0;
}
int32_t FailingOpen(TWH264DecoderRef) { return 7; }

class DecoderRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        TWH264DecoderRegistrationDropAll();
        gHardwareOpens = gHardwareCloses = 0;
        gHardwareOpenResult = 0;
        limit = TWFFmpegGetHardwareCodecUsageCounterLimit();
        value = TWFFmpegGetHardwareCodecUsageCounterValue();
    }
    void TearDown() override {
        TWH264DecoderRegistrationDropAll();
        TWFFmpegSetHardwareCodecUsageCounterLimit(limit - 1);
        EXPECT_EQ(TWFFmpegGetHardwareCodecUsageCounterValue(), value) << "a hardware slot leaked";
    }
    // The launch order: two hardware back ends, then libavcodec.
    static void RegisterAll() {
        for (TWH264DecoderType type : {kTWH264DecoderTypeVideoToolbox, kTWH264DecoderTypeVDA}) {
            TWH264DecoderRegistrationRef r = TWH264DecoderRegistrationCreate(type);
            ASSERT_NE(r, nullptr);
            TWH264DecoderRegistrationSetDescription(r, type == kTWH264DecoderTypeVDA ? "VDA" : "Video Toolbox");
            TWH264DecoderRegistrationSetOpenFunction(r, HardwareOpen);
            TWH264DecoderRegistrationSetCloseFunction(r, HardwareClose);
        }
        ASSERT_TRUE(TWH264FFmpegDecoderRegister());
    }
    static TWH264DecoderRef Open(uint32_t mask, TWPixelBufferType type = TWPixelBufferTypeYUV420) {
        TWH264DecoderRef d = nullptr;
        EXPECT_EQ(TWH264DecoderOpen(mask, 64, 48, nullptr, 0, type, nullptr, nullptr, &d), 0);
        return d;
    }
    int32_t limit = 0, value = 0;
};

TEST_F(DecoderRegistry, MaskPicksBackEndsInRegistrationOrder) {
    RegisterAll();
    TWH264DecoderRef d = Open(kTWH264DecoderTypeFFmpeg);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(TWH264DecoderGetType(d), kTWH264DecoderTypeFFmpeg);
    EXPECT_STREQ(TWH264DecoderGetDescription(d), "FFmpeg");
    EXPECT_EQ(gHardwareOpens, 0);
    TWH264DecoderClose(d);

    d = Open(TWH264DecodersAll);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(TWH264DecoderGetType(d), kTWH264DecoderTypeVideoToolbox);
    EXPECT_EQ(TWFFmpegGetHardwareCodecUsageCounterValue(), value + 1);
    TWH264DecoderClose(d);
    EXPECT_EQ(gHardwareCloses, 1);

    // A type with a bit outside the mask is skipped.
    d = Open(kTWH264DecoderTypeVDA | kTWH264DecoderTypeFFmpeg);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(TWH264DecoderGetType(d), kTWH264DecoderTypeVDA);
    TWH264DecoderClose(d);
}

TEST_F(DecoderRegistry, HardwareLimitSendsTheSecondDecoderToSoftware) {
    RegisterAll();
    TWH264DecoderRef first = Open(TWH264DecodersAll);
    TWH264DecoderRef second = Open(TWH264DecodersAll);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(TWH264DecoderGetType(first), kTWH264DecoderTypeVideoToolbox);
    EXPECT_EQ(TWH264DecoderGetType(second), kTWH264DecoderTypeFFmpeg);
    EXPECT_EQ(gHardwareOpens, 1);  // both hardware back ends were skipped for the second
    TWH264DecoderClose(first);
    TWH264DecoderRef third = Open(TWH264DecodersAll);
    EXPECT_EQ(TWH264DecoderGetType(third), kTWH264DecoderTypeVideoToolbox);
    TWH264DecoderClose(third);
    TWH264DecoderClose(second);

    TWFFmpegSetHardwareCodecUsageCounterLimit(2);
    first = Open(TWH264DecodersAll);
    second = Open(TWH264DecodersAll);
    EXPECT_EQ(TWH264DecoderGetType(first), kTWH264DecoderTypeVideoToolbox);
    EXPECT_EQ(TWH264DecoderGetType(second), kTWH264DecoderTypeVideoToolbox);
    TWH264DecoderClose(first);
    TWH264DecoderClose(second);
}

TEST_F(DecoderRegistry, ReopenGivesTheHardwareSlotBack) {
    RegisterAll();
    TWH264DecoderRef d = Open(kTWH264DecoderTypeVideoToolbox | kTWH264DecoderTypeVDA);
    ASSERT_NE(d, nullptr);
    const Bytes annexB = {0, 0, 0, 1, 0x67};
    EXPECT_EQ(TWH264DecoderReopen(&d, annexB.data(), annexB.size()), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(TWH264DecoderGetType(d), kTWH264DecoderTypeVideoToolbox);
    EXPECT_EQ(TWFFmpegGetHardwareCodecUsageCounterValue(), value + 1);
    const uint8_t *extra = nullptr;
    uint64_t extraLength = 0;
    TWH264DecoderGetExtraData(d, &extra, &extraLength);
    EXPECT_EQ(Bytes(extra, extra + extraLength), annexB);

    // When nothing opens any more the decoder is gone.
    gHardwareOpenResult = 2;
    TWH264DecoderSetInputFormat(d, kTWH264FormatNALU);
    EXPECT_EQ(TWH264DecoderReopen(&d, nullptr, 0), 2);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(gHardwareCloses, 2);
}

TEST_F(DecoderRegistry, OpenFailuresAnswerTheLastCode) {
    TWH264DecoderRef d = reinterpret_cast<TWH264DecoderRef>(1);
    EXPECT_EQ(TWH264DecoderOpen(TWH264DecodersAll, 64, 48, nullptr, 0, TWPixelBufferTypeYUV420, nullptr, nullptr, &d),
              1);
    EXPECT_EQ(d, nullptr);

    TWH264DecoderRegistrationRef r = TWH264DecoderRegistrationCreate(64);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(TWH264DecoderRegistrationCreate(64), nullptr) << "a second registration of one type";
    TWH264DecoderRegistrationSetOpenFunction(r, FailingOpen);
    EXPECT_EQ(TWH264DecoderOpen(TWH264DecodersAll, 64, 48, nullptr, 0, TWPixelBufferTypeYUV420, nullptr, nullptr, &d),
              7);
    EXPECT_EQ(d, nullptr);

    // The libavcodec back end refuses an output type it cannot make, and an
    // avcC whose profile libavcodec does not list.
    ASSERT_TRUE(TWH264FFmpegDecoderRegister());
    EXPECT_EQ(TWH264DecoderOpen(kTWH264DecoderTypeFFmpeg, 64, 48, nullptr, 0, TW_FOURCC('a', 'b', 'c', 'd'), nullptr,
                                nullptr, &d),
              2);
    EXPECT_EQ(d, nullptr);
    Bytes avcC = dectest::AvcC(dectest::ReadFile(std::string(MV_FIXTURES_DIR) + "/h264/baseline.h264"));
    ASSERT_GT(avcC.size(), 8u);
    avcC[8 + 1] = 99;  // profile_idc inside the SPS
    avcC[1] = 99;
    EXPECT_EQ(TWH264DecoderOpen(kTWH264DecoderTypeFFmpeg, 64, 48, avcC.data(), avcC.size(), TWPixelBufferTypeYUV420,
                                nullptr, nullptr, &d),
              2);
    EXPECT_EQ(d, nullptr);
}

TEST_F(DecoderRegistry, InputFormatIsDetectedFromTheExtraData) {
    ASSERT_TRUE(TWH264FFmpegDecoderRegister());
    const Bytes stream = dectest::ReadFile(std::string(MV_FIXTURES_DIR) + "/h264/main.h264");
    const Bytes avcC = dectest::AvcC(stream);
    const Bytes parameterSets(stream.begin(), stream.begin() + (long)dectest::Units(stream)[2].start);
    Bytes threeByte = parameterSets;
    threeByte.erase(threeByte.begin());
    const struct {
        Bytes extra;
        int32_t format;
    } cases[] = {
        {avcC, kTWH264FormatNALU},
        {parameterSets, kTWH264FormatAnnexB},
        {threeByte, kTWH264FormatAnnexB},
        {{}, kTWH264FormatNALU},
        {{0, 0}, kTWH264FormatNALU},
    };
    for (const auto &c : cases) {
        TWH264DecoderRef d = nullptr;
        ASSERT_EQ(TWH264DecoderOpen(TWH264DecodersAll, 64, 48, c.extra.data(), c.extra.size(),
                                    TWPixelBufferTypeYUV420, nullptr, nullptr, &d),
                  0);
        EXPECT_EQ(TWH264DecoderGetInputFormat(d), c.format) << c.extra.size() << " bytes of extra data";
        EXPECT_EQ(TWH264DecoderGetFormat(d), 0);
        EXPECT_FALSE(TWH264DecoderIsDummy(d));
        TWH264DecoderClose(d);
    }
}

TEST_F(DecoderRegistry, NullDecodersAndVP8) {
    EXPECT_EQ(TWH264DecoderDecode(nullptr, nullptr, 0, 0, 0, 0, nullptr), 3);
    EXPECT_EQ(TWH264DecoderFlush(nullptr), 5);
    EXPECT_EQ(TWH264DecoderClose(nullptr), 0);

    TWVP8DecoderRef vp8 = reinterpret_cast<TWVP8DecoderRef>(1);
    EXPECT_EQ(TWVP8DecoderOpen(0xFFFFFFFF, 64, 48, TWPixelBufferTypeYUV420, nullptr, nullptr, &vp8), 1);
    EXPECT_EQ(vp8, nullptr);
    EXPECT_EQ(TWVP8DecoderDecode(nullptr, nullptr, 0, 0, 0, 0, nullptr), 3);
    EXPECT_EQ(TWVP8DecoderFlush(nullptr), 5);
}

int32_t VP8Open(TWVP8DecoderRef) { return 0; }

TEST_F(DecoderRegistry, VP8HardwareSharesTheSlotsWithH264) {
    RegisterAll();
    TWVP8DecoderRegistrationRef r = TWVP8DecoderRegistrationCreate(4);  // bit outside 3: hardware
    ASSERT_NE(r, nullptr);
    TWVP8DecoderRegistrationSetOpenFunction(r, VP8Open);
    TWVP8DecoderRef vp8 = nullptr;
    ASSERT_EQ(TWVP8DecoderOpen(0xFFFFFFFF, 64, 48, TWPixelBufferTypeYUV420, nullptr, nullptr, &vp8), 0);
    EXPECT_EQ(TWVP8DecoderGetType(vp8), 4u);
    EXPECT_EQ(TWVP8DecoderDecode(vp8, nullptr, 0, 0, 0, 0, nullptr), 3) << "no decode function";
    TWH264DecoderRef h264 = Open(TWH264DecodersAll);
    EXPECT_EQ(TWH264DecoderGetType(h264), kTWH264DecoderTypeFFmpeg);
    TWH264DecoderClose(h264);
    EXPECT_EQ(TWVP8DecoderClose(vp8), 0);
    TWVP8DecoderRegistrationDropAll();
}

TEST(FFmpegProfiles, ProfileFamilies) {
    TWH264SPS sps;
    TWH264SPSReset(&sps);
    const struct {
        int32_t profile;
        bool baseline, main, high;
    } cases[] = {{66, true, false, false},   {578, true, false, false}, {77, false, true, false},
                 {100, false, false, true},  {244, false, false, true}, {2292, false, false, true},
                 {88, false, false, false}};
    for (const auto &c : cases) {
        sps.profile_idc = c.profile;
        EXPECT_EQ(TWFFmpegH264ProfileIsBaseline(&sps), c.baseline) << c.profile;
        EXPECT_EQ(TWFFmpegH264ProfileIsMain(&sps), c.main) << c.profile;
        EXPECT_EQ(TWFFmpegH264ProfileIsHigh(&sps), c.high) << c.profile;
    }
    EXPECT_FALSE(TWFFmpegH264ProfileIsBaseline(nullptr));
    EXPECT_FALSE(TWFFmpegH264ProfileIsHigh(nullptr));
    EXPECT_FALSE(TWFFmpegCheckH264ProfileSupport(&sps, nullptr));
}

}  // namespace
