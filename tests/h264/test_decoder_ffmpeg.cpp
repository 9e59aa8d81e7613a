// The libavcodec decoder back end against ffmpeg's own decode: every picture
// of the fixtures must hash like `ffmpeg -f framemd5` in the same pixel
// format, whatever byte layout the frames arrive in, across size and format
// changes, and for 4:2:2, 4:4:4 and 10-bit streams that are converted.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "decoder_test_util.h"
#include "h264/TWH264Decoder.h"
#include "h264/TWH264FFmpegDecoder.h"
#include "twfoundation/text-utilities/TWTextUtilities.h"

namespace {

using dectest::Bytes;

std::string RunCommand(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::vector<std::string> FFmpegFrameMD5(const std::string &file, const std::string &pixelFormat) {
    const std::string text = RunCommand("ffmpeg -v error -i '" + file + "' -autoscale 0 -pix_fmt " + pixelFormat +
                                        " -f framemd5 - 2>/dev/null");
    std::vector<std::string> sums;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        sums.push_back(line.substr(line.rfind(' ') + 1));
    }
    return sums;
}

std::string MD5(const Bytes &bytes) {
    char out[33] = {};
    md5(reinterpret_cast<const char *>(bytes.data()), out, bytes.size());
    return out;
}

enum Layout { kAnnexB, kAvcCWithLengthPrefixed, kAvcCWithAnnexB };

struct Collected {
    std::vector<TWPixelBufferRef> held;  // every picture, retained until the end
    int failures = 0;
};

void Collect(TWH264DecoderRef, int32_t status, TWPixelBufferRef buffer, void *, void *context) {
    auto *c = static_cast<Collected *>(context);
    if (status != 0 || buffer == nullptr) {
        c->failures++;
        return;
    }
    c->held.push_back(TWPixelBufferRetain(buffer));
}

struct Case {
    const char *fixture;
    Layout layout;
    TWPixelBufferType output;
    const char *ffmpegFormat;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.fixture << " as " << c.ffmpegFormat; }

class FFmpegDecoder : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        TWH264DecoderRegistrationDropAll();
        ASSERT_TRUE(TWH264FFmpegDecoderRegister());
    }
    void TearDown() override { TWH264DecoderRegistrationDropAll(); }
};

TEST_P(FFmpegDecoder, PicturesMatchFFmpeg) {
    const Case &c = GetParam();
    const std::string path = std::string(MV_FIXTURES_DIR) + "/h264/" + c.fixture;
    const Bytes stream = dectest::ReadFile(path);
    ASSERT_FALSE(stream.empty());
    const std::vector<Bytes> units = dectest::AccessUnits(stream);
    ASSERT_FALSE(units.empty());
    const Bytes avcC = c.layout == kAnnexB ? Bytes() : dectest::AvcC(stream);

    Collected collected;
    TWH264DecoderRef d = nullptr;
    ASSERT_EQ(TWH264DecoderOpen(TWH264DecodersAll, 64, 48, avcC.empty() ? nullptr : avcC.data(), avcC.size(),
                                c.output, Collect, &collected, &d),
              0);
    size_t grown = 0;
    for (size_t i = 0; i < units.size(); i++) {
        Bytes frame = units[i];
        if (c.layout == kAvcCWithLengthPrefixed) frame = dectest::ToLengthPrefixed(frame);
        if (c.layout == kAvcCWithAnnexB) {
            size_t needed = 0;
            ASSERT_TRUE(TWH264AnnexBToNALU2(frame.data(), frame.size(), nullptr, &needed));
            grown = std::max(grown, needed - frame.size());
        }
        EXPECT_EQ(TWH264DecoderDecode(d, frame.data(), frame.size(), (int64_t)i, (int64_t)i, 1, nullptr), 0)
            << "access unit " << i;
    }
    EXPECT_EQ(TWH264DecoderFlush(d), 0);
    EXPECT_EQ(collected.failures, 0);
    if (c.layout == kAvcCWithAnnexB && std::string(c.fixture) == "manyslices.h264") {
        EXPECT_GT(grown, 40u) << "the fixture must hold more than 40 three-byte start codes in one frame";
    }

    // Hashed only now: pictures held across later ones (and across the pool
    // being rebuilt for a new size) must still be intact.
    std::vector<std::string> ours;
    std::vector<std::string> sizes;
    for (TWPixelBufferRef b : collected.held) {
        EXPECT_EQ(TWPixelBufferGetType(b), c.output);
        ours.push_back(MD5(dectest::Packed(b)));
        sizes.push_back(std::to_string(TWPixelBufferGetWidth(b)) + "x" + std::to_string(TWPixelBufferGetHeight(b)));
    }
    if (std::string(c.fixture) == "reheight.h264") {
        EXPECT_EQ(sizes, (std::vector<std::string>{"64x48", "64x48", "64x96", "64x96"}));
    }
    EXPECT_EQ(ours, FFmpegFrameMD5(path, c.ffmpegFormat));
    for (TWPixelBufferRef b : collected.held) TWPixelBufferRelease(b);
    EXPECT_EQ(TWH264DecoderClose(d), 0);
}

const Case kCases[] = {
    {"baseline.h264", kAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},
    {"main.h264", kAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},
    {"main.h264", kAvcCWithLengthPrefixed, TWPixelBufferTypeYUV420, "yuv420p"},
    {"high.h264", kAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},
    {"multislice.h264", kAvcCWithLengthPrefixed, TWPixelBufferTypeYUV420, "yuv420p"},
    {"crop420.h264", kAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},
    {"interlaced.h264", kAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},
    {"odd444.h264", kAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},
    {"yuv422.h264", kAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},
    {"hi10.h264", kAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},
    {"resize.h264", kAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},
    {"reheight.h264", kAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},  // only the height changes
    {"manyslices.h264", kAvcCWithAnnexB, TWPixelBufferTypeYUV420, "yuv420p"},
    {"crop420.h264", kAnnexB, TWPixelBufferTypeNV12, "nv12"},
    {"baseline.h264", kAnnexB, TWPixelBufferTypeBGRA32, "bgra"},
    {"baseline.h264", kAnnexB, TWPixelBufferTypeRGB24, "rgb24"},
};

std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
    std::string name = info.param.fixture;
    name = name.substr(0, name.find('.'));
    const char *layouts[] = {"AnnexB", "AvcCLengthPrefixed", "AvcCAnnexB"};
    return name + "_" + layouts[info.param.layout] + "_" + info.param.ffmpegFormat;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FFmpegDecoder, ::testing::ValuesIn(kCases), CaseName);

TEST_F(FFmpegDecoder, HeldBuffersRunThePoolDryAndDecodeAnswersFour) {
    const std::vector<Bytes> units = dectest::AccessUnits(dectest::ReadFile(std::string(MV_FIXTURES_DIR) + "/h264/baseline.h264"));
    Collected collected;
    TWH264DecoderRef d = nullptr;
    ASSERT_EQ(TWH264DecoderOpen(TWH264DecodersAll, 64, 48, nullptr, 0, TWPixelBufferTypeYUV420, Collect, &collected,
                                &d),
              0);
    int fours = 0;
    for (int round = 0; round < 6; round++) {
        for (const Bytes &u : units) {
            const int32_t result = TWH264DecoderDecode(d, u.data(), u.size(), 0, 0, 0, nullptr);
            EXPECT_TRUE(result == 0 || result == 4) << result;
            fours += result == 4;
        }
    }
    fours += TWH264DecoderFlush(d) == 4;  // frame threads hold some pictures back until the flush
    EXPECT_EQ(collected.held.size(), 16u);
    EXPECT_GT(fours, 0);
    for (TWPixelBufferRef b : collected.held) TWPixelBufferRelease(b);
    TWH264DecoderClose(d);
}

TEST_F(FFmpegDecoder, BadFramesAreRefusedWithoutEndingTheDecoder) {
    const Bytes stream = dectest::ReadFile(std::string(MV_FIXTURES_DIR) + "/h264/baseline.h264");
    const Bytes avcC = dectest::AvcC(stream);
    Collected collected;
    TWH264DecoderRef d = nullptr;
    ASSERT_EQ(TWH264DecoderOpen(TWH264DecodersAll, 64, 48, avcC.data(), avcC.size(), TWPixelBufferTypeYUV420, Collect,
                                &collected, &d),
              0);
    const Bytes badLength = {0, 0, 0, 9, 0x65, 1, 2};  // a length past the end
    EXPECT_EQ(TWH264DecoderDecode(d, nullptr, 0, 0, 0, 0, nullptr), 3);
    const int32_t bad = TWH264DecoderDecode(d, badLength.data(), badLength.size(), 0, 0, 0, nullptr);
    EXPECT_TRUE(bad == 0 || bad == 3) << bad;
    // libavcodec's frame threads report a broken frame a few frames late and
    // may drop one or two good ones with it; after that pictures flow again.
    const std::vector<Bytes> units = dectest::AccessUnits(stream);
    const size_t rounds = 4;
    for (size_t round = 0; round < rounds; round++) {
        for (const Bytes &u : units) {
            const Bytes frame = dectest::ToLengthPrefixed(u);
            const int32_t result = TWH264DecoderDecode(d, frame.data(), frame.size(), 0, 0, 0, nullptr);
            EXPECT_TRUE(result == 0 || result == 3) << result;
        }
    }
    TWH264DecoderFlush(d);
    EXPECT_GE(collected.held.size(), units.size() * (rounds - 1));
    for (TWPixelBufferRef b : collected.held) TWPixelBufferRelease(b);
    TWH264DecoderClose(d);
}

}  // namespace
