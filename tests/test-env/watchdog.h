// Aborts the program when a test's work has not finished in a generous time:
// a deadlock shows as a hang, never as a slow pass (and a thread stuck on a
// freed lock, which AddressSanitizer does not see, as a failure). Given what
// the work waits for, the message names it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit, std::string what = "")
        : what_(std::move(what)), thread_([this, limit] {
              std::unique_lock<std::mutex> lock(m_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  if (what_.empty()) {
                      std::fprintf(stderr, "watchdog: the work did not finish (deadlock?)\n");
                  } else {
                      std::fprintf(stderr, "watchdog: waited %lld s for %s; it did not come (deadlock?)\n",
                                   static_cast<long long>(limit.count()), what_.c_str());
                  }
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    const std::string what_;
    std::thread thread_;
};
