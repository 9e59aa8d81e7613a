// 1920x1080 BGRA -> 4:2:0 conversion and encoding at the mirroring settings,
// each beside FFmpeg's libraries doing the same work (libswscale; libx264
// through libavcodec with the ffmpeg CLI's options) in the same run, both fed
// the same frames from memory. Counters: fps. The run ends with each pair's
// figures and their ratio.
#include <benchmark/benchmark.h>

#include "mv_bench.h"

#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "h264/TWH264Encoder.h"
#include "h264/TWPixelBufferTransform.h"
#include "h264/linux/TWH264X264Encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60, kQuality = 4, kFrames = 16;

// Moving gradients and text-like stripes, as a desktop has.
void Draw(TWPixelBufferRef bgra, int index) {
    for (int y = 0; y < kHeight; y++) {
        uint8_t *row = TWPixelBufferGetPlane(bgra, 0) + (size_t)y * TWPixelBufferGetStride(bgra, 0);
        for (int x = 0; x < kWidth; x++) {
            const bool stripe = ((y / 12) % 3 == 0) && ((x + 8 * index) / 7) % 5 < 3;
            row[4 * x + 0] = stripe ? 20 : (uint8_t)(x / 8 + index);
            row[4 * x + 1] = stripe ? 20 : (uint8_t)(y / 5);
            row[4 * x + 2] = stripe ? 30 : (uint8_t)((x + y) / 12 + 2 * index);
            row[4 * x + 3] = 255;
        }
    }
}

std::vector<TWPixelBufferRef> &BGRAFrames() {
    static std::vector<TWPixelBufferRef> frames = [] {
        std::vector<TWPixelBufferRef> v;
        for (int i = 0; i < kFrames; i++) {
            TWPixelBufferRef b =
                TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeBGRA32, kWidth, kHeight, true);
            Draw(b, i);
            v.push_back(b);
        }
        return v;
    }();
    return frames;
}

std::vector<TWPixelBufferRef> &YUVFrames() {
    static std::vector<TWPixelBufferRef> frames = [] {
        std::vector<TWPixelBufferRef> v;
        for (TWPixelBufferRef bgra : BGRAFrames()) {
            TWPixelBufferTransformRef t = TWPixelBufferPixelTransformCreate(bgra, TWPixelBufferTypeYUV420);
            TWPixelBufferRef out = TWPixelBufferPixelTransform(t, bgra);
            TWPixelBufferRef copy =
                TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeYUV420, kWidth, kHeight, true);
            for (size_t p = 0; p < 3; p++) {
                const size_t rows = p ? kHeight / 2 : kHeight;
                TWPixelBufferCopyPlane(copy, TWPixelBufferGetPlane(out, p), rows * TWPixelBufferGetStride(out, p), p);
            }
            TWPixelBufferTransformDestroy(t);
            v.push_back(copy);
        }
        return v;
    }();
    return frames;
}

void BM_ConvertBGRA1080p(benchmark::State &state) {
    auto &frames = BGRAFrames();
    TWPixelBufferTransformRef t =
        TWPixelBufferTransformCreate(TWPixelBufferTypeBGRA32, kWidth, kHeight, TWPixelBufferTypeYUV420, kWidth, kHeight);
    size_t i = 0;
    for (auto _ : state) {
        TWPixelBufferRef out = TWPixelBufferTransformTransform(t, frames[i++ % frames.size()]);
        benchmark::DoNotOptimize(out);
        TWPixelBufferRelease(out);
    }
    state.counters["fps"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    TWPixelBufferTransformDestroy(t);
}
BENCHMARK(BM_ConvertBGRA1080p)->UseRealTime()->MinTime(MVBenchMinTime(3));

// libswscale in this process, from the same frames in memory: bicubic, BT.709
// full-range 4:2:0 out, as the ffmpeg CLI's scale=out_color_matrix=bt709:
// out_range=full makes it.
void BM_FFmpegConvertBGRA1080p(benchmark::State &state) {
    auto &frames = BGRAFrames();
    SwsContext *sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
    AVFrame *out = av_frame_alloc();
    out->format = AV_PIX_FMT_YUV420P;
    out->width = kWidth;
    out->height = kHeight;
    if (!sws || !out || av_frame_get_buffer(out, 0) < 0) {
        state.SkipWithError("libswscale did not open");
        sws_freeContext(sws);
        av_frame_free(&out);
        return;
    }
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 1, 0,
                             1 << 16, 1 << 16);
    size_t i = 0;
    for (auto _ : state) {
        TWPixelBufferRef in = frames[i++ % frames.size()];
        const uint8_t *planes[1] = {TWPixelBufferGetPlane(in, 0)};
        const int strides[1] = {(int)TWPixelBufferGetStride(in, 0)};
        sws_scale(sws, planes, strides, 0, kHeight, out->data, out->linesize);
        benchmark::DoNotOptimize(out->data[0]);
    }
    state.counters["fps"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    av_frame_free(&out);
    sws_freeContext(sws);
}
BENCHMARK(BM_FFmpegConvertBGRA1080p)->UseRealTime()->MinTime(MVBenchMinTime(3));

void FrameDone(TWH264EncoderRef, TWH264EncoderStatus, const uint8_t *, uint64_t, const uint8_t *data, uint64_t length,
               uint64_t, uint64_t, void *context) {
    benchmark::DoNotOptimize(data);
    *static_cast<uint64_t *>(context) += length;
}

void BM_Encode1080p(benchmark::State &state) {
    TWH264EncoderRegistrationDropAll();
    TWH264X264EncoderRegister();
    auto &frames = YUVFrames();
    uint64_t bytes = 0;
    TWH264EncoderRef e = nullptr;
    if (TWH264EncoderOpen(TWH264EncodersAll, kFps, 1, 0, 2, 0, kWidth, kHeight, kWidth, kHeight,
                          TWPixelBufferTypeYUV420, FrameDone, nullptr, kQuality, &bytes, &e) != 0) {
        state.SkipWithError("encoder did not open");
        return;
    }
    int64_t i = 0;
    for (auto _ : state) {
        TWPixelBufferRef b = frames[i % frames.size()];
        TWPixelBufferSetPTS(b, i * 1000 / kFps);
        TWH264EncoderEncode(e, b, &bytes);
        i++;
    }
    TWH264EncoderClose(e);
    state.counters["fps"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["kbit/s@60"] = (double)bytes * 8 / 1000 / ((double)state.iterations() / kFps);
}
BENCHMARK(BM_Encode1080p)->UseRealTime()->MinTime(MVBenchMinTime(5));

// libx264 through libavcodec in this process with the options the ffmpeg CLI
// would be given (preset, tune, Main, CAVLC, no B-frames, the same rate and
// buffer), fed the same 4:2:0 frames from memory.
void BM_FFmpegEncode1080p(benchmark::State &state) {
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext *c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) {
        state.SkipWithError("libavcodec has no libx264");
        return;
    }
    const int64_t bitRate = TWH264EncoderBitrateForQuality(kQuality);
    c->width = kWidth;
    c->height = kHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, kFps};
    c->framerate = AVRational{kFps, 1};
    c->bit_rate = bitRate;
    c->rc_max_rate = bitRate;
    c->rc_buffer_size = (int)bitRate;
    c->gop_size = 180;
    c->max_b_frames = 0;
    c->profile = FF_PROFILE_H264_MAIN;
    c->color_range = AVCOL_RANGE_JPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->thread_count = 0; // the CLI's threads=auto, as x264's own default here
    av_opt_set(c->priv_data, "preset", kTWH264X264Preset, 0);
    av_opt_set(c->priv_data, "tune", kTWH264X264Tune, 0);
    av_opt_set(c->priv_data, "coder", "cavlc", 0);
    av_opt_set_int(c, "sc_threshold", 0, 0);
    std::vector<AVFrame *> frames;
    bool ok = avcodec_open2(c, codec, nullptr) == 0;
    for (TWPixelBufferRef b : YUVFrames()) {
        AVFrame *f = av_frame_alloc();
        if (!f) break;
        frames.push_back(f);
        f->format = AV_PIX_FMT_YUV420P;
        f->width = kWidth;
        f->height = kHeight;
        ok = ok && av_frame_get_buffer(f, 0) == 0;
        for (int p = 0; ok && p < 3; p++) {
            const int rows = p ? kHeight / 2 : kHeight, bytes = p ? kWidth / 2 : kWidth;
            for (int y = 0; y < rows; y++)
                memcpy(f->data[p] + (size_t)y * f->linesize[p],
                       TWPixelBufferGetPlane(b, p) + (size_t)y * TWPixelBufferGetStride(b, p), (size_t)bytes);
        }
    }
    AVPacket *packet = av_packet_alloc();
    uint64_t bytes = 0;
    int64_t i = 0;
    if (!ok || !packet) state.SkipWithError("libx264 did not open");
    for (auto _ : state) {
        if (!ok || !packet) break;
        AVFrame *f = frames[i % frames.size()];
        f->pts = i++;
        avcodec_send_frame(c, f);
        while (avcodec_receive_packet(c, packet) == 0) {
            bytes += (uint64_t)packet->size;
            av_packet_unref(packet);
        }
    }
    state.counters["fps"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["kbit/s@60"] = (double)bytes * 8 / 1000 / ((double)state.iterations() / kFps);
    av_packet_free(&packet);
    for (AVFrame *f : frames) av_frame_free(&f);
    avcodec_free_context(&c);
}
BENCHMARK(BM_FFmpegEncode1080p)->UseRealTime()->MinTime(MVBenchMinTime(5));

}  // namespace

int main(int argc, char **argv) {
    av_log_set_level(AV_LOG_ERROR);
    return MVBenchRunWithRatios(argc, argv,
                                {{"BM_ConvertBGRA1080p", "BM_FFmpegConvertBGRA1080p"},
                                 {"BM_Encode1080p", "BM_FFmpegEncode1080p"}});
}
