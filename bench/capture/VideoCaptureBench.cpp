// The video capture pipeline on the moving-circles test pattern, for a few
// seconds at 1280x720 and 1920x1080, 30 and 60 fps: latency from the start of
// each capture to its encoded frame (p50, p99), CPU time of the whole process
// per encoded frame, the rate reached and the frames lost on the way
// (capture attempts that never came out of the encoder, and queue drops).
// Beside it, the ffmpeg CLI encoding its own test source with the same x264
// preset and tune, paced in real time (-re), for the CPU time per frame.
//
// Run pinned to two cores for the 2-core figures: taskset -c 0,1 bench-capture
#include <benchmark/benchmark.h>

#include "mv_bench.h"
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/MVVideoCapture.h"
#include "h264/TWH264Encoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "testpattern/TWTestPatternCaptureMethod.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const int kSeconds = MVBenchSeconds(6);
constexpr int kWarmUpFrames = 15;  // the encoder's first frames are not counted

using Clock = std::chrono::steady_clock;

double CPUSeconds(int who) {
    struct rusage usage;
    getrusage(who, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

struct Run {
    MVCaptureMethodCaptureImageFunction capture = nullptr;
    std::atomic<uint32_t> attempts{0};
    std::atomic<int64_t> startedAt[256];  // steady-clock microseconds by frame index
    std::mutex mutex;
    std::vector<double> latencies;  // milliseconds
    uint64_t frames = 0, bytes = 0;
    double cpuAtWarmUp = 0;
    uint32_t attemptsAtWarmUp = 0;
    Clock::time_point warmUp;
};

Run *gRun = nullptr;
std::atomic<int> gDrops{0};

int64_t Micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Notes when each capture attempt starts; the pipeline's frame index is the
// same 8-bit count of attempts.
TWPixelBufferRef TimedCapture(MVCaptureMethod *method) {
    const uint8_t index = (uint8_t)(gRun->attempts.fetch_add(1) + 1);
    gRun->startedAt[index].store(Micros());
    return gRun->capture(method);
}

void Encoded(MVVideoCapture *, const uint8_t *, uint64_t, const uint8_t *, uint64_t length, mv_size, int32_t,
             int32_t, int32_t, struct timeval, int32_t index, uint64_t, void *context) {
    Run *run = static_cast<Run *>(context);
    const int64_t now = Micros();
    std::lock_guard<std::mutex> lock(run->mutex);
    run->frames++;
    if (run->frames == kWarmUpFrames) {
        run->cpuAtWarmUp = CPUSeconds(RUSAGE_SELF);
        run->attemptsAtWarmUp = run->attempts.load();
        run->warmUp = Clock::now();
        gDrops.store(0);
        return;
    }
    if (run->frames > kWarmUpFrames) {
        run->bytes += length;
        run->latencies.push_back((double)(now - run->startedAt[(uint8_t)index].load()) / 1000.0);
    }
}

void CountDrops(TWLogLevel, const char *, const char *message, void *) {
    if (strstr(message, "Tossing out old pixel buffer") != nullptr ||
        strstr(message, "no free transform buffers") != nullptr) {
        gDrops++;
    }
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, (size_t)(p * (double)(values.size() - 1) + 0.5))];
}

void BM_CaptureEncode(benchmark::State &state) {
    const int32_t width = (int32_t)state.range(0), height = (int32_t)state.range(1);
    const double fps = (double)state.range(2);
    TWH264X264EncoderRegister();
    TWLogEnableCallbackOutput(CountDrops, nullptr);

    for (auto _ : state) {
        Run run;
        gRun = &run;
        MVCaptureMethod *method =
            TWTestPatternCaptureMethodCreate(width, height, kTWTestPatternMovingCircles, kTWTestPatternBorderRounded);
        run.capture = method->captureImage;
        method->captureImage = TimedCapture;
        MVVideoCapture *capture = MVVideoCaptureCreate(method);
        MVVideoCaptureSetAvailableEncoders(capture, (int32_t)kTWH264EncoderTypeSoftware);
        MVVideoCaptureSetCaptureType(capture, TWCaptureTestPattern);
        MVVideoCaptureSetAirPlayConstraints(capture, false, mv_size{(float)width, (float)height});
        MVVideoCaptureSetDesiredFPS(capture, fps);
        MVVideoCaptureSetCallbacks(capture, Encoded, nullptr, nullptr, nullptr, &run);

        MVVideoCaptureStart(capture);
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        uint64_t frames;
        double cpu, seconds;
        uint32_t attempts;
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            frames = run.frames - kWarmUpFrames;
            cpu = CPUSeconds(RUSAGE_SELF) - run.cpuAtWarmUp;
            seconds = std::chrono::duration<double>(Clock::now() - run.warmUp).count();
            attempts = run.attempts.load() - run.attemptsAtWarmUp;
        }
        MVVideoCaptureStop(capture);
        MVVideoCaptureDestroy(capture);
        TWTestPatternCaptureMethodDestroy(method);
        gRun = nullptr;

        state.SetIterationTime(seconds);
        state.counters["fps"] = (double)frames / seconds;
        state.counters["p50_ms"] = Percentile(run.latencies, 0.50);
        state.counters["p99_ms"] = Percentile(run.latencies, 0.99);
        state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / (double)std::max<uint64_t>(frames, 1);
        state.counters["kbit_s"] = (double)run.bytes * 8.0 / 1000.0 / seconds;
        // Attempts still in the pipeline at the end (at most two) also count here.
        state.counters["lost"] = (double)attempts - (double)frames;
        state.counters["queue_drops"] = gDrops.load();
    }
    TWLogEnableCallbackOutput(nullptr, nullptr);
}
BENCHMARK(BM_CaptureEncode)
    ->ArgNames({"w", "h", "fps"})
    ->Args({1280, 720, 30})
    ->Args({1280, 720, 60})
    ->Args({1920, 1080, 30})
    ->Args({1920, 1080, 60})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ffmpeg's own test source through libx264 with the same preset and tune,
// paced to the rate: CPU time of the child per frame.
void BM_FFmpegCLI(benchmark::State &state) {
    const int width = (int)state.range(0), height = (int)state.range(1), fps = (int)state.range(2);
    const int frames = fps * kSeconds;
    const std::string command = "ffmpeg -v error -nostdin -re -f lavfi -i testsrc2=size=" + std::to_string(width) +
                                "x" + std::to_string(height) + ":rate=" + std::to_string(fps) +
                                " -frames:v " + std::to_string(frames) + " -c:v libx264 -preset " +
                                kTWH264X264Preset + " -tune " + kTWH264X264Tune +
                                " -pix_fmt yuvj420p -bf 0 -f null -";
    for (auto _ : state) {
        const double before = CPUSeconds(RUSAGE_CHILDREN);
        const auto start = Clock::now();
        if (system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["cpu_ms_per_frame"] = (CPUSeconds(RUSAGE_CHILDREN) - before) * 1000.0 / frames;
    }
}
BENCHMARK(BM_FFmpegCLI)
    ->ArgNames({"w", "h", "fps"})
    ->Args({1280, 720, 30})
    ->Args({1280, 720, 60})
    ->Args({1920, 1080, 30})
    ->Args({1920, 1080, 60})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
