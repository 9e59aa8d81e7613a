// Our own RGB to YUV 4:2:0 converter beside libswscale, in the same capture
// transform, on 1920x1080 BGRA desktop-like frames: at the output's size, and
// scaled to 1280x720. Counter: fps. The transform's automatic choice takes
// whichever of the two is faster for each kind of frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "h264/TWPixelBufferTransform.h"
#include "h264/TWRGB2YUV.h"
#include "mv_bench.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 8;

std::vector<TWPixelBufferRef> &Frames()
{
    static std::vector<TWPixelBufferRef> frames = [] {
        std::vector<TWPixelBufferRef> v;
        for (int i = 0; i < kFrames; i++) {
            TWPixelBufferRef b =
                TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeBGRA32, kWidth, kHeight, true);
            for (int y = 0; y < kHeight; y++) {
                uint8_t *row = TWPixelBufferGetPlane(b, 0) + (size_t)y * TWPixelBufferGetStride(b, 0);
                for (int x = 0; x < kWidth; x++) {
                    const bool stripe = ((y / 12) % 3 == 0) && ((x + 8 * i) / 7) % 5 < 3;
                    row[4 * x + 0] = stripe ? 20 : (uint8_t)(x / 8 + i);
                    row[4 * x + 1] = stripe ? 20 : (uint8_t)(y / 5);
                    row[4 * x + 2] = stripe ? 30 : (uint8_t)((x + y) / 12 + 2 * i);
                    row[4 * x + 3] = 255;
                }
            }
            v.push_back(b);
        }
        return v;
    }();
    return frames;
}

// range(0): path (1 libswscale, 2 ours); range(1): output width.
void BM_TransformBGRA1080p(benchmark::State &state)
{
    const int32_t outWidth = (int32_t)state.range(1), outHeight = outWidth * 9 / 16;
    auto &frames = Frames();
    TWPixelBufferTransformRef t = TWPixelBufferTransformCreate(TWPixelBufferTypeBGRA32, kWidth, kHeight,
                                                               TWPixelBufferTypeYUV420, outWidth, outHeight);
    TWPixelBufferTransformSetConversionPath(t, (TWPixelBufferConversionPath)state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        TWPixelBufferRef out = TWPixelBufferTransformTransform(t, frames[i++ % frames.size()]);
        benchmark::DoNotOptimize(out);
        TWPixelBufferRelease(out);
    }
    state.counters["fps"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    TWPixelBufferTransformDestroy(t);
}
BENCHMARK(BM_TransformBGRA1080p)
    ->ArgNames({"path", "width"})
    ->Args({kTWPixelBufferConversionLibswscale, 1920})
    ->Args({kTWPixelBufferConversionOwn, 1920})
    ->Args({kTWPixelBufferConversionLibswscale, 1280})
    ->Args({kTWPixelBufferConversionOwn, 1280})
    ->UseRealTime()
    ->MinTime(MVBenchMinTime(2));

// The kernels alone on one thread: the vector code and the portable code.
void BM_KernelBGRA1080p(benchmark::State &state)
{
    auto &frames = Frames();
    std::vector<uint8_t> y((size_t)kWidth * kHeight), u((size_t)kWidth * kHeight / 4), v(u.size());
    const TWYUVPlanes planes{y.data(), u.data(), v.data(), kWidth, kWidth / 2, kWidth / 2};
    size_t i = 0;
    for (auto _ : state) {
        TWPixelBufferRef f = frames[i++ % frames.size()];
        TWRGBToYUV420Rows(TWPixelBufferGetPlane(f, 0), TWPixelBufferGetStride(f, 0), kTWRGBByteOrderBGRA,
                          kWidth, 0, kHeight, planes, kTWYUVMatrixBT709Full, state.range(0) != 0);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["fps"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KernelBGRA1080p)->ArgName("ssse3")->Arg(1)->Arg(0)->UseRealTime()->MinTime(MVBenchMinTime(1));

} // namespace
