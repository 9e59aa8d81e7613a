#include "apple-common/TWClock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <cmath>

namespace {
TWClock *g_clock = nullptr;

TWEventLoopClock &RealClock()
{
    static TWEventLoopClock *const clock = new TWEventLoopClock();
    return *clock;
}
} // namespace

TWClock::~TWClock() = default;

TWClock *TWClock::current()
{
    return g_clock ? g_clock : &RealClock();
}

void TWClock::setCurrent(TWClock *clock)
{
    g_clock = clock;
}

TWClock &TWScopedManualClock::realClock()
{
    return RealClock();
}

uint64_t TWEventLoopClock::schedule(double seconds, QObject *guard, std::function<void()> work)
{
    const uint64_t token = next_++;
    auto alive = std::make_shared<bool>(true);
    pending_[token] = alive;
    const int ms = std::isfinite(seconds) && seconds > 0 ? (int)std::lround(seconds * 1000) : 0;
    QPointer<QObject> weak(guard);
    const bool guarded = guard != nullptr;
    QTimer::singleShot(ms, Qt::PreciseTimer, [this, token, alive, weak, guarded, work = std::move(work)] {
        pending_.erase(token);
        if (!*alive || (guarded && weak.isNull())) return;
        work();
    });
    return token;
}

void TWEventLoopClock::cancel(uint64_t token)
{
    auto it = pending_.find(token);
    if (it == pending_.end()) return;
    *it->second = false;
    pending_.erase(it);
}

double TWEventLoopClock::now() const
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return (double)timer.nsecsElapsed() / 1e9;
}

uint64_t TWManualClock::schedule(double seconds, QObject *guard, std::function<void()> work)
{
    const uint64_t token = next_++;
    const double delay = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    pending_[token] = Work{now_ + delay, QPointer<QObject>(guard), guard != nullptr, std::move(work)};
    return token;
}

void TWManualClock::cancel(uint64_t token)
{
    pending_.erase(token);
}

void TWManualClock::advance(double seconds)
{
    const double end = now_ + seconds;
    // Small tolerance so that sums of decimal delays fall due when expected.
    constexpr double kSlack = 1e-9;
    for (;;) {
        auto best = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->second.due > end + kSlack) continue;
            if (best == pending_.end() || it->second.due < best->second.due - kSlack) best = it;
        }
        if (best == pending_.end()) break;
        Work work = std::move(best->second);
        pending_.erase(best);
        if (work.due > now_) now_ = work.due;
        if (work.guarded && work.guard.isNull()) continue;
        work.work();
    }
    now_ = end;
}
