// Where the socket sets' threads run: parked workers that are handed the
// body of a set's thread, so that a connection's threads, which start and
// end with it, do not each create and end a thread (a fresh stack on the way
// in, and handing it back on the way out, which makes every processor flush
// its address translations: more work than a short connection's own).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct TWSocketSetPooledJob;

// A thread of a set, in the manner of std::thread: joinable until joined or
// detached; join waits for the body to end (the worker then parks again).
class TWSocketSetPooledThread {
public:
    TWSocketSetPooledThread() = default;
    // Runs `body` on a parked worker, or on a new one when none is free.
    // Throws std::system_error as std::thread does when no thread can start.
    explicit TWSocketSetPooledThread(std::function<void()> body);
    TWSocketSetPooledThread(TWSocketSetPooledThread &&) noexcept = default;
    TWSocketSetPooledThread &operator=(TWSocketSetPooledThread &&) noexcept = default;
    ~TWSocketSetPooledThread() { detach(); }
    bool joinable() const { return job_ != nullptr; }
    void join();
    void detach() { job_.reset(); }
    // The worker running the body (a default id until it has started).
    std::thread::id get_id() const;

private:
    std::shared_ptr<TWSocketSetPooledJob> job_;
};
