// Checks against the FFmpeg tools: SPS fields and slice types against
// ffmpeg's trace_headers on the fixtures, and the libx264 back end's stream
// as ffprobe and ffmpeg's decoder see it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "h264/TWH264Encoder.h"
#include "h264/TWH264Utilities.h"
#include "h264/TWPixelBufferTransform.h"
#include "h264/linux/TWH264X264Encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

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

std::string Quote(const std::string &s) { return "'" + s + "'"; }

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Trace {
    std::map<std::string, long> sps;          // first SPS
    std::vector<std::pair<long, long>> slices;  // (nal_unit_type, slice_type) in order
};

Trace TraceHeaders(const std::string &file) {
    Trace trace;
    const std::string text =
        RunCommand("ffmpeg -hide_banner -v info -i " + Quote(file) + " -c copy -bsf:v trace_headers -f null - 2>&1");
    std::istringstream lines(text);
    std::string line;
    int spsBlocks = 0;
    bool inSPS = false;
    long nalType = -1;
    while (std::getline(lines, line)) {
        if (line.find("] Sequence Parameter Set") != std::string::npos) {
            inSPS = ++spsBlocks == 1;
            continue;
        }
        if (line.find("] Picture Parameter Set") != std::string::npos || line.find("] Slice Header") != std::string::npos) {
            inSPS = false;
        }
        const size_t eq = line.rfind(" = ");
        if (eq == std::string::npos) continue;
        std::istringstream fields(line.substr(line.find(']') + 1));
        std::string position, name;
        fields >> position >> name;
        const long value = std::strtol(line.c_str() + eq + 3, nullptr, 10);
        if (name == "nal_unit_type") nalType = value;
        if (name == "slice_type") trace.slices.emplace_back(nalType, value);
        if (inSPS && !trace.sps.count(name)) trace.sps[name] = value;
    }
    return trace;
}

TWH264FrameType ExpectedType(long nalType, long sliceType) {
    switch (sliceType % 5) {
    case 0: return TWH264FrameTypeP;
    case 1: return TWH264FrameTypeB;
    case 2: return nalType == 5 ? TWH264FrameTypeIDR : TWH264FrameTypeI;
    case 3: return TWH264FrameTypeSP;
    default: return TWH264FrameTypeSI;
    }
}

TEST(H264FFmpegTools, SPSFieldsAndSliceTypesMatchTraceHeaders) {
    struct Fixture { const char *name; int width, height; };
    const Fixture fixtures[] = {{"baseline.h264", 64, 48},  {"main.h264", 64, 48},    {"high.h264", 64, 48},
                                {"multislice.h264", 128, 96}, {"crop420.h264", 98, 74}, {"odd444.h264", 99, 75},
                                {"interlaced.h264", 64, 96}, {"crop422.h264", 98, 75}, {"field422.h264", 98, 90}};
    for (const Fixture &f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::string path = std::string(MV_FIXTURES_DIR) + "/h264/" + f.name;
        const Trace trace = TraceHeaders(path);
        ASSERT_FALSE(trace.sps.empty()) << "ffmpeg printed no SPS";
        const Bytes file = ReadFile(path);
        std::vector<TWH264NALUnit> units(512);
        const size_t count = TWH264ParseNALUnits(file.data(), file.size(), units.data(), units.size());
        ASSERT_GT(count, 0u);

        const TWH264NALUnit *spsUnit = nullptr;
        for (size_t i = 0; i < count && spsUnit == nullptr; i++) {
            if (units[i].type == 7) spsUnit = &units[i];
        }
        ASSERT_NE(spsUnit, nullptr);
        TWH264SPS sps;
        ASSERT_TRUE(TWH264ParseRawSPS(&sps, spsUnit->data, spsUnit->length));
        const std::map<std::string, long> ours = {
            {"profile_idc", sps.profile_idc},
            {"constraint_set0_flag", sps.constraint_set0_flag},
            {"constraint_set1_flag", sps.constraint_set1_flag},
            {"constraint_set3_flag", sps.constraint_set3_flag},
            {"level_idc", sps.level_idc},
            {"seq_parameter_set_id", sps.seq_parameter_set_id},
            {"log2_max_frame_num_minus4", sps.log2_max_frame_num_minus4},
            {"pic_order_cnt_type", sps.pic_order_cnt_type},
            {"max_num_ref_frames", sps.max_num_ref_frames},
            {"gaps_in_frame_num_allowed_flag", sps.gaps_in_frame_num_value_allowed_flag},
            {"pic_width_in_mbs_minus1", sps.pic_width_in_mbs_minus1},
            {"pic_height_in_map_units_minus1", sps.pic_height_in_map_units_minus1},
            {"frame_mbs_only_flag", sps.frame_mbs_only_flag},
            {"direct_8x8_inference_flag", sps.direct_8x8_inference_flag},
            {"frame_cropping_flag", sps.frame_cropping_flag},
        };
        for (const auto &[name, value] : ours) {
            ASSERT_TRUE(trace.sps.count(name)) << name;
            EXPECT_EQ(value, trace.sps.at(name)) << name;
        }
        // Fields only present for some streams.
        const std::map<std::string, long> optional = {
            {"chroma_format_idc", sps.chroma_format_idc},
            {"bit_depth_luma_minus8", sps.bit_depth_luma_minus8},
            {"seq_scaling_matrix_present_flag", sps.seq_scaling_matrix_present_flag},
            {"log2_max_pic_order_cnt_lsb_minus4", sps.log2_max_pic_order_cnt_lsb_minus4},
            {"mb_adaptive_frame_field_flag", sps.mb_adaptive_frame_field_flag},
            {"frame_crop_right_offset", sps.frame_crop_right_offset},
            {"frame_crop_bottom_offset", sps.frame_crop_bottom_offset},
        };
        for (const auto &[name, value] : optional) {
            if (trace.sps.count(name)) {
                EXPECT_EQ(value, trace.sps.at(name)) << name;
            }
        }
        int32_t width = 0, height = 0;
        TWH264SPSGetDimensionAndFrame(&sps, &width, &height, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(width, f.width);
        EXPECT_EQ(height, f.height);

        // Every slice's frame type, in stream order.
        std::vector<TWH264FrameType> oursTypes, theirs;
        for (size_t i = 0; i < count; i++) {
            if (units[i].type != 1 && units[i].type != 5) continue;
            Bytes one{(uint8_t)(units[i].length >> 24), (uint8_t)(units[i].length >> 16),
                      (uint8_t)(units[i].length >> 8), (uint8_t)units[i].length};
            one.insert(one.end(), units[i].data, units[i].data + units[i].length);
            oursTypes.push_back(TWH264GetFrameTypeNALU(one.data(), one.size()));
        }
        for (const auto &[nal, slice] : trace.slices) theirs.push_back(ExpectedType(nal, slice));
        EXPECT_EQ(oursTypes, theirs);
    }
}

// --- The libx264 back end's stream --------------------------------------------------------

struct EncodeRun {
    FILE *stream = nullptr;
    TWH264BitstreamContextRef context = nullptr;
    int frames = 0;
};

void WriteAnnexB(TWH264EncoderRef, TWH264EncoderStatus, const uint8_t *avcC, uint64_t avcCLength,
                 const uint8_t *data, uint64_t length, uint64_t, uint64_t, void *context) {
    auto *run = static_cast<EncodeRun *>(context);
    Bytes copy(data, data + length);
    uint8_t *p = copy.data();
    const int64_t n = TWH264EncoderNALUToAnnexB(&p, copy.size(), avcC, avcCLength, &run->context);
    ASSERT_GE(n, 0);
    fwrite(p, 1, n > 0 ? (size_t)n : copy.size(), run->stream);
    if (n > 0) free(p);
    run->frames++;
}

// Moving gradients with a bright disc: detail and motion for the encoder.
void DrawFrame(TWPixelBufferRef bgra, int index) {
    const uint32_t w = TWPixelBufferGetWidth(bgra), h = TWPixelBufferGetHeight(bgra);
    const double cx = w * (0.2 + 0.6 * ((index % 60) / 60.0)), cy = h / 2.0, radius = h / 5.0;
    for (uint32_t y = 0; y < h; y++) {
        uint8_t *row = TWPixelBufferGetPlane(bgra, 0) + (size_t)y * TWPixelBufferGetStride(bgra, 0);
        for (uint32_t x = 0; x < w; x++) {
            const bool disc = std::hypot(x - cx, y - cy) < radius;
            row[4 * x + 0] = disc ? 40 : (uint8_t)(x * 255 / w);
            row[4 * x + 1] = disc ? 230 : (uint8_t)(y * 255 / h);
            row[4 * x + 2] = disc ? 250 : (uint8_t)((x + y + 2 * index) & 0xFF);
            row[4 * x + 3] = 255;
        }
    }
}

TEST(H264FFmpegTools, EncodedStreamAsFFprobeSeesIt) {
    char dirTemplate[] = "/tmp/mv-h264-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate, out = dir + "/out.h264", source = dir + "/source.yuv",
                      decoded = dir + "/decoded.yuv";
    const int width = 320, height = 180, fps = 20, frames = 110, forced = 40;

    TWH264EncoderRegistrationDropAll();
    ASSERT_TRUE(TWH264X264EncoderRegister());
    EncodeRun run;
    run.stream = fopen(out.c_str(), "wb");
    ASSERT_NE(run.stream, nullptr);
    FILE *sourceFile = fopen(source.c_str(), "wb");
    TWH264EncoderRef encoder = nullptr;
    ASSERT_EQ(TWH264EncoderOpen(TWH264EncodersAll, fps, 1, 0, 2, 0, width, height, width, height,
                                TWPixelBufferTypeYUV420, WriteAnnexB, nullptr, 1, &run, &encoder),
              0);
    // The main road: BGRA capture, transform to 4:2:0, encode.
    TWPixelBufferRef bgra = TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeBGRA32, 480, 270, true);
    TWPixelBufferTransformRef transform =
        TWPixelBufferTransformCreate(TWPixelBufferTypeBGRA32, 480, 270, TWPixelBufferTypeYUV420, width, height);
    for (int i = 0; i < frames; i++) {
        DrawFrame(bgra, i);
        TWPixelBufferSetPTS(bgra, i * 1000 / fps);
        TWPixelBufferRef yuv = TWPixelBufferTransformTransform(transform, bgra);
        ASSERT_NE(yuv, nullptr);
        for (size_t p = 0; p < 3; p++) {
            const uint32_t pw = p ? width / 2 : width, ph = p ? height / 2 : height;
            for (uint32_t y = 0; y < ph; y++) {
                fwrite(TWPixelBufferGetPlane(yuv, p) + (size_t)y * TWPixelBufferGetStride(yuv, p), 1, pw, sourceFile);
            }
        }
        if (i == forced) TWH264EncoderForceKeyFrame(encoder);
        ASSERT_EQ(TWH264EncoderEncode(encoder, yuv, &run), 0);
        TWPixelBufferRelease(yuv);
    }
    TWH264EncoderClose(encoder);
    TWPixelBufferTransformDestroy(transform);
    TWPixelBufferRelease(bgra);
    TWH264BitstreamContextFree(run.context);
    fclose(run.stream);
    fclose(sourceFile);
    TWH264EncoderRegistrationDropAll();
    EXPECT_EQ(run.frames, frames);

    const std::string stream = RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                   "stream=profile,width,height,has_b_frames,color_range,color_space,"
                                   "color_primaries,color_transfer -of default=nw=1 " + Quote(out));
    for (const char *expected : {"profile=Main", "width=320", "height=180", "has_b_frames=0", "color_range=pc",
                                 "color_space=bt709", "color_primaries=bt709", "color_transfer=bt709"}) {
        EXPECT_NE(stream.find(std::string(expected) + "\n"), std::string::npos) << expected << " in\n" << stream;
    }

    // Key frames at 0, right after the forced one, then every fps x 3 frames.
    const std::string framesText =
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pict_type -of csv=p=0 " + Quote(out));
    std::istringstream lines(framesText);
    std::string line;
    std::vector<int> keys;
    int index = 0, bFrames = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("1,", 0) == 0) keys.push_back(index);
        if (line.find(",B") != std::string::npos) bFrames++;
        index++;
    }
    EXPECT_EQ(index, frames);
    EXPECT_EQ(bFrames, 0);
    EXPECT_EQ(keys, (std::vector<int>{0, forced, forced + 3 * fps}));

    EXPECT_EQ(RunCommand("ffmpeg -v error -i " + Quote(out) + " -f null - 2>&1"), "");

    // PSNR of decoded against source luma. At 1.5 Mbit/s for 320x180 the
    // encoder has far more bits than the picture needs: a sound stream decodes
    // near 50 dB; 40 dB leaves room for other x264 versions, while a wrong
    // plane, stride, range or frame order falls below 30 dB. The decoder's own
    // full-range output is compared (no range conversion on the way).
    RunCommand("ffmpeg -v error -y -i " + Quote(out) + " -f rawvideo " + Quote(decoded) + " 2>&1");
    const Bytes a = ReadFile(source), b = ReadFile(decoded);
    ASSERT_EQ(a.size(), b.size());
    const size_t frameBytes = width * height * 3 / 2;
    double worst = 1e9;
    for (int f = 0; f < frames; f++) {
        double se = 0;
        for (size_t i = 0; i < (size_t)width * height; i++) {
            const double d = (double)a[f * frameBytes + i] - b[f * frameBytes + i];
            se += d * d;
        }
        const double mse = se / (width * height);
        worst = std::min(worst, mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
    }
    EXPECT_GT(worst, 40.0);
    RecordProperty("worst_frame_psnr_db", std::to_string(worst));
    std::printf("worst frame luma PSNR: %.2f dB\n", worst);
    if (getenv("MV_KEEP") == nullptr) RunCommand("rm -rf " + Quote(dir));
    else std::printf("kept %s\n", dir.c_str());
}

}  // namespace
