// The parked workers that run the socket sets' threads.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "socket-set/TWSocketSetThreadPool.h"

using namespace std::chrono_literals;

namespace {

// Waits up to `seconds` for `done`.
template <typename F>
bool WaitFor(F done, int seconds = 60)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// First in the program: no other worker exists yet.
TEST(SocketSetPooledThread, JoinWaitsForTheBodyAndOneParkedWorkerRunsTheNextBodies)
{
    std::atomic<bool> started{false}, release{false}, ran{false}, joined{false};
    TWSocketSetPooledThread first([&] {
        started = true;
        WaitFor([&] { return release.load(); });
        ran = true;
    });
    EXPECT_TRUE(first.joinable());
    std::thread joiner([&] {
        first.join();
        joined = true;
    });
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    EXPECT_NE(first.get_id(), std::thread::id());
    EXPECT_FALSE(joined.load()) << "join returned before the body ended";
    release = true;
    joiner.join();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(first.joinable());

    // One after the other, every body runs on the worker parked after the last.
    std::set<std::thread::id> workers;
    for (int i = 0; i < 20; i++) {
        std::thread::id on;
        TWSocketSetPooledThread next([&] { on = std::this_thread::get_id(); });
        next.join();
        workers.insert(on);
    }
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);
}

// Bodies that wait for each other all run at once: none waits behind a busy
// worker.
TEST(SocketSetPooledThread, BodiesRunAtOnceWhateverTheParkedWorkers)
{
    const int count = 16;
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    std::vector<TWSocketSetPooledThread> threads;
    for (int i = 0; i < count; i++)
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> l(lock);
            started++;
            changed.notify_all();
            changed.wait_for(l, 60s, [&] { return started == count; });
        });
    {
        std::unique_lock<std::mutex> l(lock);
        EXPECT_TRUE(changed.wait_for(l, 60s, [&] { return started == count; })) << started << " started";
    }
    std::set<std::thread::id> workers;
    for (auto &t : threads) {
        workers.insert(t.get_id());
        t.join();
    }
    EXPECT_EQ(workers.size(), size_t(count));
    // A detached body still runs, and its worker parks again.
    std::atomic<bool> ran{false};
    TWSocketSetPooledThread([&] { ran = true; }).detach();
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
}

// A child of fork() has none of the parent's parked workers: a body started
// there must still run.
TEST(SocketSetPooledThread, AForkedChildStartsItsOwnWorkers)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after fork";
#endif
    TWSocketSetPooledThread([] {}).join(); // leaves a parked worker behind
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30); // a body that never runs ends the child here
        std::atomic<bool> ran{false};
        TWSocketSetPooledThread t([&] { ran = true; });
        t.join();
        _exit(ran.load() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

} // namespace
