// TWClock: the kit's timers. Every delayed step of the kit's views (submenu
// delays, row blinks, fades, the end of a hide) is scheduled through the
// current clock, so tests can replace the real one with a manual clock and
// check the order and number of steps instead of waiting. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class TWClock {
  public:
    virtual ~TWClock();
    // Runs the work once, after the delay (seconds), on the main thread,
    // unless the guard object is gone by then or the token is cancelled.
    // Tokens are never 0.
    virtual uint64_t schedule(double seconds, QObject *guard, std::function<void()> work) = 0;
    // Forgets a scheduled work that has not run yet; 0 and unknown tokens do nothing.
    virtual void cancel(uint64_t token) = 0;
    // Seconds on a monotonic scale.
    virtual double now() const = 0;

    // The clock the kit uses (the real one unless a test set another).
    static TWClock *current();
    // Sets the clock the kit uses (nullptr restores the real one); the caller
    // keeps ownership and restores it before destroying the clock.
    static void setCurrent(TWClock *clock);
};

// The real clock: Qt timers on the event loop.
class TWEventLoopClock : public TWClock {
  public:
    uint64_t schedule(double seconds, QObject *guard, std::function<void()> work) override;
    void cancel(uint64_t token) override;
    double now() const override;

  private:
    std::map<uint64_t, std::shared_ptr<bool>> pending_;
    uint64_t next_ = 1;
};

// A clock that only moves when told: advance() runs every work that falls due,
// in order of due time (then of scheduling), including work scheduled by the
// work it runs.
class TWManualClock : public TWClock {
  public:
    uint64_t schedule(double seconds, QObject *guard, std::function<void()> work) override;
    void cancel(uint64_t token) override;
    double now() const override { return now_; }

    void advance(double seconds);
    // Works still waiting.
    size_t pendingCount() const { return pending_.size(); }

  private:
    struct Work {
        double due;
        QPointer<QObject> guard;
        bool guarded;
        std::function<void()> work;
    };
    std::map<uint64_t, Work> pending_;
    uint64_t next_ = 1;
    double now_ = 0;
};

// Sets a manual clock as the kit's clock for a scope.
class TWScopedManualClock {
  public:
    TWScopedManualClock() : previous_(TWClock::current()) { TWClock::setCurrent(&clock); }
    ~TWScopedManualClock() { TWClock::setCurrent(previous_ == &realClock() ? nullptr : previous_); }
    TWScopedManualClock(const TWScopedManualClock &) = delete;
    TWScopedManualClock &operator=(const TWScopedManualClock &) = delete;
    TWManualClock clock;

  private:
    static TWClock &realClock();
    TWClock *previous_;
};
