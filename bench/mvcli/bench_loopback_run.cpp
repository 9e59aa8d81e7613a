// mvcli's run without a command (the test pattern at 30 fps and 1920x1080, the
// display the engine's own receiver shows: captured, converted, encoded with
// x264, encrypted, sent over loopback, decrypted and decoded by that receiver)
// beside ffmpeg encoding its testsrc2 pattern at the same size, rate, preset,
// tune, profile and bit rate, each for the same seconds in a child process.
// The time reported per iteration is the child's CPU time per frame (user and
// system), so the ratio line reads as ours / ffmpeg's CPU per frame; mvcli's
// capture-to-receipt latency p50 and p99 are counters, and the run fails
// unless the frames arrive at 1920x1080.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "mv_bench.h"

namespace {

std::string g_mvcli;

struct ChildRun {
    int status = -1;
    double cpuSeconds = 0.0;
    std::string out;
};

ChildRun RunChild(std::vector<std::string> args) {
    ChildRun run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        if (!freopen("/dev/null", "w", stderr)) _exit(126);
        unsetenv("DISPLAY");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) run.out.append(buffer, size_t(n));
    close(fds[0]);
    rusage usage{};
    wait4(pid, &run.status, 0, &usage);
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

double Number(const std::string &text, const std::string &key) {
    std::smatch m;
    std::regex r("\"" + key + "\":([-0-9.]+)");
    return std::regex_search(text, m, r) ? std::atof(m[1].str().c_str()) : 0.0;
}

void LoopbackRun(benchmark::State &state) {
    const int seconds = MVBenchSeconds(8);
    for (auto _ : state) {
        std::vector<std::string> args;
        // Inside a private network when root: the mirroring timing port is its own.
        if (geteuid() == 0) args.push_back(std::string(MV_SOURCE_DIR) + "/scripts/test-env/netns");
        // A settings folder of its own, not the user's (another run may use that).
        char config[] = "/tmp/mv-bench-cli-XXXXXX";
        if (mkdtemp(config) == nullptr) {
            state.SkipWithError("no scratch folder for mvcli's settings");
            return;
        }
        args.insert(args.end(),
                    {g_mvcli, "--json", "--config-dir", config, "--fps", "30", "--for", std::to_string(seconds)});
        ChildRun run = RunChild(args);
        std::error_code ignored;
        std::filesystem::remove_all(config, ignored);
        double frames = Number(run.out, "frames_received");
        if (run.status != 0 || frames <= 0) {
            state.SkipWithError("mvcli received no frame");
            return;
        }
        if (Number(run.out, "width") != 1920 || Number(run.out, "height") != 1080) {
            state.SkipWithError("mvcli's frames are not 1920x1080");
            return;
        }
        state.SetIterationTime(run.cpuSeconds / frames);
        state.counters["frames"] = frames;
        state.counters["latency_p50_ms"] = Number(run.out, "latency_p50_ms");
        state.counters["latency_p99_ms"] = Number(run.out, "latency_p99_ms");
    }
}

void FFmpegX264(benchmark::State &state) {
    const int seconds = MVBenchSeconds(8);
    const int frames = seconds * 30;
    for (auto _ : state) {
        ChildRun run = RunChild({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                                 "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "superfast",
                                 "-tune", "zerolatency", "-profile:v", "main", "-g", "90", "-b:v", "1500k",
                                 "-maxrate", "1500k", "-bufsize", "1500k", "-pix_fmt", "yuv420p", "-f", "null", "-"});
        if (run.status != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(run.cpuSeconds / frames);
        state.counters["frames"] = frames;
    }
}

}  // namespace

BENCHMARK(LoopbackRun)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FFmpegX264)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Usage: bench_loopback_run MVCLI [benchmark options]
int main(int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s MVCLI [benchmark options]\n", argv[0]);
        return 2;
    }
    g_mvcli = argv[1];
    argv[1] = argv[0];
    return MVBenchRunWithRatios(argc - 1, argv + 1, {{"LoopbackRun/manual_time", "FFmpegX264/manual_time"}});
}
