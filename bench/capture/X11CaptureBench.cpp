// Display capture + encode at 1920x1080 on Xvfb: our X11 back end through the
// pipeline and x264, beside `ffmpeg -f x11grab ... -c:v libx264` with the
// same preset and tune, on the same server in the same run. Counters: CPU
// time per encoded frame and frames per second. An xclock ticking every
// second and a pointer moving around give both something to encode.
//
// Without DISPLAY the program re-runs itself under scripts/test-env/xvfb.
#include <benchmark/benchmark.h>

#include "mv_bench.h"
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/MVVideoCapture.h"
#include "capture/linux/MVX11Capture.h"
#include "capture/linux/MVX11Input.h"
#include "h264/TWH264Encoder.h"
#include "h264/linux/TWH264X264Encoder.h"

namespace {

const int kSeconds = MVBenchSeconds(6);
constexpr int kFps = 30;
constexpr int kWarmUpFrames = 15;

struct ReexecUnderXvfb {
    ReexecUnderXvfb() {
        if (std::getenv("MV_XVFB_RUNNING") != nullptr) return;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\0', at);
            args.push_back(all.substr(at, end - at));
            at = end == std::string::npos ? all.size() : end + 1;
        }
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return;
        self[n] = 0;
        static std::string script = std::string(MV_SOURCE_DIR) + "/scripts/test-env/xvfb";
        std::vector<char *> argv{script.data(), self};
        for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
        argv.push_back(nullptr);
        execv(script.c_str(), argv.data());
        _exit(127);
    }
} reexec;

double CPUSeconds(int who) {
    struct rusage usage;
    getrusage(who, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// Screen activity for both contenders: a clock and a wandering pointer.
struct Scene {
    pid_t clock = -1;
    std::atomic<bool> running{true};
    std::thread mover;
    MVX11InputCapture *input = MVX11InputCaptureCreate(nullptr);
    Scene() {
        clock = fork();
        if (clock == 0) {
            execlp("xclock", "xclock", "-update", "1", "-geometry", "400x400+700+300", (char *)nullptr);
            _exit(127);
        }
        mover = std::thread([this] {
            int step = 0;
            while (running.load()) {
                ++step;
                const float dx = (step / 40) % 2 ? -7.0f : 7.0f, dy = (float)(3 - step % 7);
                MVInputCapturePostMouseEvent(MVX11InputCaptureGetCapture(input), 0, dx, dy);
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Scene() {
        running = false;
        mover.join();
        MVX11InputCaptureDestroy(input);
        kill(clock, SIGTERM);
        waitpid(clock, nullptr, 0);
    }
};

struct Counts {
    std::mutex mutex;
    uint64_t frames = 0;
    double cpuAtWarmUp = 0;
    std::chrono::steady_clock::time_point warmUp;
};

void Encoded(MVVideoCapture *, const uint8_t *, uint64_t, const uint8_t *, uint64_t, mv_size, int32_t, int32_t,
             int32_t, struct timeval, int32_t, uint64_t, void *context) {
    auto *c = static_cast<Counts *>(context);
    std::lock_guard<std::mutex> lock(c->mutex);
    if (++c->frames == kWarmUpFrames) {
        c->cpuAtWarmUp = CPUSeconds(RUSAGE_SELF);
        c->warmUp = std::chrono::steady_clock::now();
    }
}

void BM_X11CaptureEncode(benchmark::State &state) {
    TWH264X264EncoderRegister();
    Scene scene;
    for (auto _ : state) {
        MVVideoX11Capture *x11 = MVVideoX11CaptureCreate(nullptr);
        if (x11 == nullptr) {
            state.SkipWithError("no X server");
            return;
        }
        Counts counts;
        MVVideoCapture *capture = MVVideoCaptureCreate(MVVideoX11CaptureGetCaptureMethod(x11));
        MVVideoCaptureSetAvailableEncoders(capture, (int32_t)kTWH264EncoderTypeSoftware);
        MVVideoCaptureSetAirPlayConstraints(capture, false, mv_size{1920, 1080});
        MVVideoCaptureSetDesiredFPS(capture, kFps);
        MVVideoCaptureSetInfo(capture, MVVideoX11CaptureInfoCreate(TWCaptureDisplay, MVVideoX11CaptureGetMainDisplay(x11),
                                                                   ~0ULL, ~0ULL, true, MVCaptureRect{0, 0, 0, 0}));
        MVVideoCaptureSetCallbacks(capture, Encoded, nullptr, nullptr, nullptr, &counts);
        MVVideoCaptureStart(capture);
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        double cpu, seconds;
        uint64_t frames;
        {
            std::lock_guard<std::mutex> lock(counts.mutex);
            frames = counts.frames - kWarmUpFrames;
            cpu = CPUSeconds(RUSAGE_SELF) - counts.cpuAtWarmUp;
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - counts.warmUp).count();
        }
        MVVideoCaptureStop(capture);
        MVVideoCaptureDestroy(capture);
        MVVideoX11CaptureDestroy(x11);
        state.SetIterationTime(seconds);
        state.counters["fps"] = (double)frames / seconds;
        // Includes the scene's pointer thread (a few XTest requests a frame).
        state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / (double)std::max<uint64_t>(frames, 1);
    }
}
BENCHMARK(BM_X11CaptureEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FFmpegX11Grab(benchmark::State &state) {
    Scene scene;
    const int frames = kFps * kSeconds;
    const std::string command = std::string("ffmpeg -v error -nostdin -f x11grab -draw_mouse 1 -framerate ") +
                                std::to_string(kFps) + " -video_size 1920x1080 -i " + std::getenv("DISPLAY") +
                                " -frames:v " + std::to_string(frames) + " -c:v libx264 -preset " +
                                kTWH264X264Preset + " -tune " + kTWH264X264Tune +
                                " -pix_fmt yuvj420p -bf 0 -f null - 2>/dev/null";
    for (auto _ : state) {
        const double before = CPUSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        if (system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["fps"] = frames / seconds;
        state.counters["cpu_ms_per_frame"] = (CPUSeconds(RUSAGE_CHILDREN) - before) * 1000.0 / frames;
    }
}
BENCHMARK(BM_FFmpegX11Grab)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
