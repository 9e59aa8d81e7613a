// 1920x1080 BGRA -> 4:2:0 conversion and encoding at the mirroring settings,
// each beside the ffmpeg CLI doing the same work (libswscale, libx264 with the
// same options) in the same run. Counters: fps.
#include <benchmark/benchmark.h>

#include "mv_bench.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "h264/TWH264Encoder.h"
#include "h264/TWPixelBufferTransform.h"
#include "h264/linux/TWH264X264Encoder.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60, kQuality = 4, kFrames = 16;
const int kCLIFrames = MVBenchQuick() ? kFrames : 120;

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

// The frames as raw files for ffmpeg, repeated to kCLIFrames frames.
std::string RawFile(bool yuv) {
    const std::string path = std::string("/tmp/mv-bench-h264-") + (yuv ? "yuv420p" : "bgra") + ".raw";
    FILE *f = fopen(path.c_str(), "wb");
    for (int i = 0; i < kCLIFrames; i++) {
        TWPixelBufferRef b = (yuv ? YUVFrames() : BGRAFrames())[i % kFrames];
        for (size_t p = 0; p < (yuv ? 3u : 1u); p++) {
            const size_t rows = p ? kHeight / 2 : kHeight;
            fwrite(TWPixelBufferGetPlane(b, p), 1, rows * TWPixelBufferGetStride(b, p), f);
        }
    }
    fclose(f);
    return path;
}

void RunCLI(benchmark::State &state, const std::string &command) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["fps"] = benchmark::Counter((double)kCLIFrames * state.iterations(), benchmark::Counter::kIsRate);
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

void BM_FFmpegConvertBGRA1080p(benchmark::State &state) {
    const std::string raw = RawFile(false);
    RunCLI(state, "ffmpeg -v error -nostdin -f rawvideo -pix_fmt bgra -s 1920x1080 -i " + raw +
                      " -vf scale=out_color_matrix=bt709:out_range=full -pix_fmt yuvj420p -f null -");
    std::remove(raw.c_str());
}
BENCHMARK(BM_FFmpegConvertBGRA1080p)->UseManualTime()->Iterations(MVBenchIterations(3));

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

void BM_FFmpegEncode1080p(benchmark::State &state) {
    const std::string raw = RawFile(true);
    const int kbps = TWH264EncoderBitrateForQuality(kQuality) / 1000;
    const std::string rate = std::to_string(kbps) + "k";
    RunCLI(state, "ffmpeg -v error -nostdin -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 60 -i " + raw +
                      " -c:v libx264 -preset " + kTWH264X264Preset + " -tune " + kTWH264X264Tune +
                      " -profile:v main -coder cavlc -bf 0 -g 180 -sc_threshold 0 -b:v " + rate + " -maxrate " + rate +
                      " -bufsize " + rate + " -color_range pc -colorspace bt709 -f null -");
    std::remove(raw.c_str());
}
BENCHMARK(BM_FFmpegEncode1080p)->UseManualTime()->Iterations(MVBenchIterations(3));

}  // namespace
