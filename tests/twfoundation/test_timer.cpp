#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "twfoundation/TWString.h"
#include "twfoundation/timer/TWTimer.h"
#include "twfoundation/timer/TWTimestamp.h"

using namespace std::chrono_literals;

namespace {

int threadCount()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count;
}

// Waits (bounded) until the predicate holds; answers whether it did.
template <typename Predicate> bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Counter {
    std::atomic<int> fires{0};
    std::atomic<bool> inCallback{false};
    std::chrono::milliseconds work{0};
    TWTimer *self = nullptr;
    char threadName[16] = {};
};

void count(TWTimer *, void *context)
{
    auto *counter = static_cast<Counter *>(context);
    counter->inCallback = true;
    pthread_getname_np(pthread_self(), counter->threadName, sizeof(counter->threadName));
    if (counter->work.count()) std::this_thread::sleep_for(counter->work);
    counter->fires++;
    counter->inCallback = false;
}

} // namespace

TEST(TWTimestamp, ArithmeticAndText)
{
    EXPECT_EQ(TWTimestampDiff({5, 100}, {4, 999999900}), 0u);
    EXPECT_EQ(TWTimestampDiff({2, 0}, {1, 0}), 1000000u);
    EXPECT_EQ(TWTimestampDiff({1, 0}, {2, 0}), 4294967295ull * 1000000u);
    EXPECT_EQ(TWTimestampDiff({4, 999999900}, {5, 100}), 4294967295ull * 1000000u + 999999u);
    EXPECT_EQ(TWTimestampCompare({1, 5}, {1, 6}), -1);
    EXPECT_EQ(TWTimestampCompare({2, 0}, {1, 999999999}), 1);
    EXPECT_EQ(TWTimestampCompare({3, 3}, {3, 3}), 0);
    EXPECT_TRUE(TWTimestampIsZero(TWTimestampZero()));

    TWTimestamp t = TWTimestampCreate(2500000);
    EXPECT_EQ(t.seconds, 2u);
    EXPECT_EQ(t.nanoseconds, 500000000);
    char text[32];
    EXPECT_EQ(TWTimestampString(t, text, sizeof(text)), 11);
    EXPECT_STREQ(text, "2.500000000");
    TWTimestamp back = TWTimestampFromString(text);
    EXPECT_EQ(TWTimestampCompare(back, t), 0);
    TWTimestamp odd = TWTimestampFromString("1.5");
    EXPECT_EQ(odd.seconds, 1u);
    EXPECT_EQ(odd.nanoseconds, 5);
    for (const char *bad : {"12", "1.2.3", ""}) EXPECT_TRUE(TWTimestampIsZero(TWTimestampFromString(bad))) << bad;
}

TEST(TWTimestamp, NowIsMonotonicClock)
{
    TWTimestampPrime();
    struct timespec before {};
    clock_gettime(CLOCK_MONOTONIC, &before);
    TWTimestamp now = TWTimestampNow();
    EXPECT_GE(now.seconds, uint32_t(before.tv_sec));
    EXPECT_LE(now.seconds, uint32_t(before.tv_sec) + 1);
    std::this_thread::sleep_for(20ms);
    uint64_t elapsed = TWTimestampDiff(TWTimestampNow(), now);
    EXPECT_GE(elapsed, 20000u);
    EXPECT_LT(elapsed, 5000000u);
}

TEST(TWTimer, RepeatsOnANamedThreadUntilStopped)
{
    Counter counter;
    TWTimer *timer = TWTimerCreate(&counter, count, 0.01);
    TWString *name = TWStringWithCString("Keepalive Timer Thread", 0);
    TWTimerSetName(timer, name);
    TWStringRelease(name);
    EXPECT_EQ(TWTimerGetDurationSinceStart(timer), 0.0);
    TWTimerStart(timer);
    ASSERT_TRUE(eventually([&] { return counter.fires >= 3; }));
    EXPECT_STREQ(counter.threadName, "Keepalive Timer");
    EXPECT_LE(TWTimerGetDurationSinceStart(timer), 0.01);
    TWTimerStopBlockUntilComplete(timer);
    int fires = counter.fires;
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(counter.fires, fires);
    TWTimerDestroy(timer);
}

TEST(TWTimer, OneShotFiresOnceAndRestarts)
{
    Counter counter;
    TWTimer *timer = TWTimerCreate(&counter, count, 0.01);
    TWTimerSetRepeats(timer, false);
    TWTimerStart(timer);
    ASSERT_TRUE(eventually([&] { return counter.fires == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter.fires, 1);
    TWTimerRestart(timer);
    ASSERT_TRUE(eventually([&] { return counter.fires == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter.fires, 2);
    TWTimerDestroy(timer);
}

TEST(TWTimer, RestartFromAOneShotCallbackFiresAgain)
{
    static std::atomic<int> fires;
    fires = 0;
    TWTimer *timer = TWTimerCreate(nullptr, [](TWTimer *t, void *) {
        if (++fires < 3) TWTimerRestart(t);
    }, 0.01);
    TWTimerSetRepeats(timer, false);
    TWTimerStart(timer);
    ASSERT_TRUE(eventually([&] { return fires == 3; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fires, 3);
    TWTimerDestroy(timer);
}

TEST(TWTimer, BlockingStopWaitsForTheCallbackInProgress)
{
    Counter counter;
    counter.work = 100ms;
    TWTimer *timer = TWTimerCreate(&counter, count, 0.001);
    TWTimerStart(timer);
    ASSERT_TRUE(eventually([&] { return counter.inCallback.load(); }));
    TWTimerStopBlockUntilComplete(timer);
    EXPECT_FALSE(counter.inCallback);
    int fires = counter.fires;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(counter.fires, fires);
    TWTimerDestroy(timer);
}

TEST(TWTimer, StopAndDestroyFromInsideTheCallbackDoNotWait)
{
    struct State {
        std::atomic<int> fires{0};
        std::atomic<bool> returned{false};
        bool destroy = false;
    };
    for (bool destroy : {false, true}) {
        State state;
        state.destroy = destroy;
        TWTimer *timer = TWTimerCreate(&state, [](TWTimer *t, void *context) {
            auto *s = static_cast<State *>(context);
            s->fires++;
            if (s->destroy)
                TWTimerDestroy(t);
            else
                TWTimerStopBlockUntilComplete(t);
            s->returned = true;
        }, 0.005);
        TWTimerStart(timer);
        ASSERT_TRUE(eventually([&] { return state.returned.load(); }));
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(state.fires, 1);
        if (!destroy) TWTimerDestroy(timer);
    }
}

// Destroy from another thread while the callback runs: once Destroy returns,
// no callback is running and none follows, also after a plain stop and after
// a one-shot fire (whose threads Destroy must still wait for).
TEST(TWTimer, DestroyFromAnotherThreadEndsEveryCallback)
{
    enum Before { nothing, stop, oneShot };
    for (Before before : {nothing, stop, oneShot}) {
        Counter counter;
        counter.work = 60ms;
        TWTimer *timer = TWTimerCreate(&counter, count, 0.001);
        if (before == oneShot) TWTimerSetRepeats(timer, false);
        TWTimerStart(timer);
        ASSERT_TRUE(eventually([&] { return counter.inCallback.load(); }));
        if (before == stop) TWTimerStop(timer);
        std::thread other([timer] { TWTimerDestroy(timer); });
        other.join();
        EXPECT_FALSE(counter.inCallback) << before;
        int fires = counter.fires;
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(counter.fires, fires) << before;
    }
}

TEST(TWTimer, StartAfterStopNeverRunsTwoThreads)
{
    struct State {
        std::atomic<int> active{0}, most{0}, fires{0};
    } state;
    TWTimer *timer = TWTimerCreate(&state, [](TWTimer *, void *context) {
        auto *s = static_cast<State *>(context);
        int now = ++s->active;
        int most = s->most;
        while (now > most && !s->most.compare_exchange_weak(most, now)) {
        }
        std::this_thread::sleep_for(2ms);
        s->active--;
        s->fires++;
    }, 0.0);
    for (int i = 0; i < 50; i++) {
        TWTimerStart(timer);
        std::this_thread::sleep_for(1ms);
        TWTimerStop(timer);
    }
    TWTimerDestroy(timer);
    EXPECT_GT(state.fires, 0);
    EXPECT_EQ(state.most, 1);
}

TEST(TWTimer, TenThousandOneShotTimersLeaveNoThreads)
{
    // A first thread makes the sanitizers start their own helper threads.
    std::thread([] {}).join();
    int before = threadCount();
    ASSERT_GT(before, 0);
    struct Batch {
        std::mutex mutex;
        std::condition_variable done;
        int fired = 0;
    } batch;
    auto fired = [](TWTimer *, void *context) {
        auto *b = static_cast<Batch *>(context);
        std::lock_guard<std::mutex> lock(b->mutex);
        b->fired++;
        b->done.notify_one();
    };
#ifdef __SANITIZE_THREAD__
    const int batches = 2, perBatch = 100; // thread creation is slow under ThreadSanitizer
#else
    const int batches = 100, perBatch = 100;
#endif
    std::vector<TWTimer *> timers(perBatch);
    for (int round = 0; round < batches; round++) {
        {
            std::lock_guard<std::mutex> lock(batch.mutex);
            batch.fired = 0;
        }
        for (auto &timer : timers) {
            timer = TWTimerCreate(&batch, fired, 0.0);
            TWTimerSetRepeats(timer, false);
            TWTimerSetWaitToStart(timer, false);
            TWTimerStart(timer);
        }
        {
            std::unique_lock<std::mutex> lock(batch.mutex);
            ASSERT_TRUE(batch.done.wait_for(lock, 20s, [&] { return batch.fired == perBatch; }));
        }
        // Half are restarted once more before they end, half just end.
        if (round % 2) {
            for (auto *timer : timers) TWTimerRestart(timer);
        }
        for (auto *timer : timers) TWTimerDestroy(timer);
    }
    EXPECT_EQ(threadCount(), before);
}
