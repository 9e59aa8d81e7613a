// Steps of the wall clock (made with libfaketime, the monotonic clock left
// real) must neither fire a repeating timer early nor hold back a timed wait.
// The program re-runs itself under libfaketime, steered through a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include "twfoundation/TWQueue.h"
#include "twfoundation/TWSynchronizedQueue.h"
#include "twfoundation/timer/TWTimer.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char *kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Before main: unless already done, preload libfaketime (wall clock steered
// by a file, monotonic clock real) and run this program again.
[[maybe_unused]] const bool underFaketime = [] {
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libfaketime")) return true;
    if (access(kFaketime, R_OK) != 0) return false;
    static char file[64];
    std::snprintf(file, sizeof(file), "/tmp/mv-clock-step-%d.faketime", int(getpid()));
    if (FILE *f = std::fopen(file, "w")) {
        std::fputs("+0\n", f);
        std::fclose(f);
    }
    setenv("LD_PRELOAD", kFaketime, 1);
    setenv("FAKETIME_TIMESTAMP_FILE", file, 1);
    setenv("FAKETIME_NO_CACHE", "1", 1);
    setenv("DONT_FAKE_MONOTONIC", "1", 1);
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return false;
    self[n] = 0;
    std::ifstream cmdline("/proc/self/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(self, argv.data());
    return false;
}();

void setWallClockOffset(const char *offset)
{
    const char *path = std::getenv("FAKETIME_TIMESTAMP_FILE");
    ASSERT_NE(path, nullptr) << "libfaketime (package faketime) is missing";
    FILE *file = std::fopen(path, "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "%s\n", offset);
    std::fclose(file);
}

double since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

} // namespace

TEST(WallClockStep, TimersAndTimedWaitsFollowTheMonotonicClock)
{
    setWallClockOffset("+0");
    time_t before = time(nullptr);
    setWallClockOffset("+1d");
    time_t after = time(nullptr);
    ASSERT_GT(after - before, 80000) << "libfaketime is not active: the wall clock did not move";
    setWallClockOffset("+0");

    // A repeating 20 ms timer across a step forward and a step back.
    std::atomic<int> fires{0};
    TWTimer *timer = TWTimerCreate(&fires, [](TWTimer *, void *c) { (*static_cast<std::atomic<int> *>(c))++; }, 0.02);
    TWTimerStart(timer);
    for (const char *step : {"+1d", "-1d"}) {
        std::this_thread::sleep_for(100ms);
        int beforeStep = fires;
        setWallClockOffset(step);
        std::this_thread::sleep_for(300ms);
        int during = fires - beforeStep;
        EXPECT_GE(during, 5) << "the timer stalled after a step of " << step;
        EXPECT_LE(during, 17) << "the timer fired a burst after a step of " << step;
    }
    TWTimerDestroy(timer);

    // Timed waits of both queues, while the wall clock jumps mid-wait.
    for (const char *step : {"-1d", "+1d"}) {
        setWallClockOffset("+0");
        std::thread jumper([step] {
            std::this_thread::sleep_for(50ms);
            setWallClockOffset(step);
        });
        TWQueue *queue = TWQueueCreate(nullptr, 0, 0, 300000);
        auto begin = Clock::now();
        int32_t result = 7;
        EXPECT_EQ(TWQueueGet(queue, true, &result), nullptr);
        double waited = since(begin);
        EXPECT_EQ(result, 0);
        EXPECT_GE(waited, 0.3) << step;
        EXPECT_LT(waited, 3.0) << step;
        TWQueueDestroy(queue);
        jumper.join();

        setWallClockOffset("+0");
        std::thread jumper2([step] {
            std::this_thread::sleep_for(50ms);
            setWallClockOffset(step);
        });
        TWSynchronizedQueue *buffers = TWSynchronizedQueueCreate(64);
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += 300000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000;
        }
        int32_t status = 0;
        begin = Clock::now();
        EXPECT_EQ(TWSynchronizedQueueDequeue(buffers, true, &deadline, &status, nullptr), nullptr);
        waited = since(begin);
        EXPECT_GE(waited, 0.29) << step;
        EXPECT_LT(waited, 3.0) << step;
        TWSynchronizedQueueRelease(buffers);
        jumper2.join();
    }
    setWallClockOffset("+0");
    unlink(std::getenv("FAKETIME_TIMESTAMP_FILE"));
}
