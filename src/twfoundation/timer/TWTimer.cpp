#include "twfoundation/timer/TWTimer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

using Clock = std::chrono::steady_clock;

// Every field below the mutex is read and written under it. A timer has at
// most one thread at any time, and `thread` is its handle until somebody
// joins it (a later start, a blocking stop or Destroy) or Destroy detaches it
// from inside the callback.
struct TWTimer {
    std::mutex mutex;
    std::condition_variable changed; // a change of running, period or interval
    std::condition_variable started;
    double interval = 0;
    void *context = nullptr;
    TWTimerCallback callback = nullptr;
    TWString *name = nullptr;
    bool destroyRequested = false; // no start takes effect any more
    bool freeOnExit = false;       // the thread frees the timer when its loop ends
    bool running = false;
    bool repeats = true;
    uint32_t fireCount = 0;
    bool inLoop = false; // a thread exists and has not yet decided to leave
    bool waitToStart = true;
    bool starting = false;
    int startWaiters = 0; // starts still waiting for their thread: the timer must outlive them
    Clock::time_point periodStart{};
    std::thread thread;
    std::thread::id threadId; // of the thread while it is in its loop
};

namespace {

Clock::duration toDuration(double seconds)
{
    if (!(seconds > 0)) return Clock::duration::zero();
    if (seconds > 1e9) seconds = 1e9;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void freeTimer(TWTimer *timer)
{
    TWStringRelease(timer->name);
    delete timer;
}

void timerThread(TWTimer *timer)
{
    std::unique_lock<std::mutex> lock(timer->mutex);
    TWThreadSetName(timer->name ? TWStringCString(timer->name) : "TW Timer");
    timer->starting = false;
    timer->started.notify_all();
    for (;;) {
        if (!timer->running) break;
        Clock::time_point deadline = timer->periodStart + toDuration(timer->interval);
        Clock::time_point now = Clock::now();
        if (now < deadline) {
            timer->changed.wait_until(lock, deadline);
            continue;
        }
        timer->fireCount++;
        TWTimerCallback callback = timer->callback;
        void *context = timer->context;
        if (callback) {
            lock.unlock();
            callback(timer, context);
            lock.lock();
        }
        if (!timer->running) continue;
        if (timer->fireCount == 0) continue; // restarted from the callback: new period already set
        if (!timer->repeats) {
            timer->running = false;
            continue;
        }
        timer->periodStart = now;
    }
    timer->inLoop = false;
    timer->threadId = std::thread::id();
    bool freeHere = timer->freeOnExit;
    // Destroyed from its own callback: let a start that is still waking up
    // from its handshake leave before the timer goes.
    if (freeHere) timer->started.wait(lock, [timer] { return timer->startWaiters == 0; });
    lock.unlock();
    if (freeHere) freeTimer(timer);
}

bool onTimerThread(const TWTimer *timer)
{
    return timer->inLoop && timer->threadId == std::this_thread::get_id();
}

// Starts the timer with `lock` held; may drop it to join a finished thread.
void startLocked(TWTimer *timer, std::unique_lock<std::mutex> &lock)
{
    for (;;) {
        if (timer->running || timer->destroyRequested) return;
        if (timer->inLoop) {
            // The thread has not left its loop yet (stopped meanwhile or being
            // stopped from its own callback): it carries on with a new period.
            timer->running = true;
            timer->periodStart = Clock::now();
            timer->fireCount = 0;
            timer->changed.notify_all();
            return;
        }
        if (!timer->thread.joinable()) break;
        // The previous thread has left its loop: join it before the next one.
        std::thread previous = std::move(timer->thread);
        lock.unlock();
        previous.join();
        lock.lock();
    }
    timer->running = true;
    timer->periodStart = Clock::now();
    timer->fireCount = 0;
    timer->inLoop = true;
    timer->starting = true;
    try {
        timer->thread = std::thread(timerThread, timer);
        timer->threadId = timer->thread.get_id();
    } catch (const std::system_error &error) {
        timer->running = timer->inLoop = timer->starting = false;
        TW_LOGE("TIMER", "Failed to start a timer thread: %s", error.what());
        return;
    }
    if (timer->waitToStart) {
        timer->startWaiters++;
        timer->started.wait(lock, [timer] { return !timer->starting; });
        if (--timer->startWaiters == 0) timer->started.notify_all();
    }
}

} // namespace

TWTimer *TWTimerCreate(void *context, TWTimerCallback callback, double interval)
{
    auto *timer = new (std::nothrow) TWTimer;
    if (!timer) return nullptr;
    timer->context = context;
    timer->callback = callback;
    timer->interval = interval;
    return timer;
}

void TWTimerStart(TWTimer *timer)
{
    std::unique_lock<std::mutex> lock(timer->mutex);
    startLocked(timer, lock);
}

void TWTimerStop(TWTimer *timer)
{
    if (!timer) return;
    std::lock_guard<std::mutex> lock(timer->mutex);
    if (!timer->running) return;
    timer->running = false;
    timer->changed.notify_all();
}

void TWTimerStopBlockUntilComplete(TWTimer *timer)
{
    if (!timer) return;
    std::unique_lock<std::mutex> lock(timer->mutex);
    timer->running = false;
    timer->changed.notify_all();
    if (!timer->thread.joinable() || onTimerThread(timer)) return; // the loop ends when the callback returns
    std::thread thread = std::move(timer->thread);
    lock.unlock();
    thread.join();
}

void TWTimerRestart(TWTimer *timer)
{
    if (!timer) return;
    std::unique_lock<std::mutex> lock(timer->mutex);
    if (!timer->running) {
        startLocked(timer, lock);
        return;
    }
    timer->periodStart = Clock::now();
    timer->fireCount = 0;
    timer->changed.notify_all();
}

void TWTimerDestroy(TWTimer *timer)
{
    if (!timer) return;
    std::unique_lock<std::mutex> lock(timer->mutex);
    timer->callback = nullptr;
    timer->destroyRequested = true;
    timer->running = false;
    timer->changed.notify_all();
    if (onTimerThread(timer)) {
        // Called from the callback: the thread frees the timer once it returns.
        timer->freeOnExit = true;
        if (timer->thread.joinable()) timer->thread.detach();
        return;
    }
    std::thread thread = std::move(timer->thread);
    lock.unlock();
    if (thread.joinable()) thread.join();
    freeTimer(timer);
}

void TWTimerSetName(TWTimer *timer, TWString *name)
{
    if (!timer) return;
    TWStringRetain(name);
    std::lock_guard<std::mutex> lock(timer->mutex);
    TWStringRelease(timer->name);
    timer->name = name;
}

void TWTimerSetRepeats(TWTimer *timer, bool repeats)
{
    if (!timer) return;
    std::lock_guard<std::mutex> lock(timer->mutex);
    timer->repeats = repeats;
}

void TWTimerSetWaitToStart(TWTimer *timer, bool wait)
{
    if (!timer) return;
    std::lock_guard<std::mutex> lock(timer->mutex);
    timer->waitToStart = wait;
}

void TWTimerSetInterval(TWTimer *timer, double interval)
{
    std::lock_guard<std::mutex> lock(timer->mutex);
    timer->interval = interval;
    timer->changed.notify_all();
}

double TWTimerGetInterval(TWTimer *timer)
{
    std::lock_guard<std::mutex> lock(timer->mutex);
    return timer->interval;
}

void TWTimerSetDuration(TWTimer *timer, double duration) { TWTimerSetInterval(timer, duration); }
double TWTimerGetDuration(TWTimer *timer) { return TWTimerGetInterval(timer); }

void TWTimerSetContext(TWTimer *timer, void *context)
{
    std::lock_guard<std::mutex> lock(timer->mutex);
    timer->context = context;
}

void TWTimerSetCallbackContext(TWTimer *timer, void *context) { TWTimerSetContext(timer, context); }

void *TWTimerGetCallbackContext(TWTimer *timer)
{
    std::lock_guard<std::mutex> lock(timer->mutex);
    return timer->context;
}

void TWTimerSetCallback(TWTimer *timer, TWTimerCallback callback)
{
    std::lock_guard<std::mutex> lock(timer->mutex);
    if (!timer->destroyRequested) timer->callback = callback;
}

TWTimerCallback TWTimerGetCallback(TWTimer *timer)
{
    std::lock_guard<std::mutex> lock(timer->mutex);
    return timer->callback;
}

double TWTimerGetDurationSinceStart(TWTimer *timer)
{
    std::lock_guard<std::mutex> lock(timer->mutex);
    if (timer->periodStart == Clock::time_point{}) return 0;
    double elapsed = std::chrono::duration<double>(Clock::now() - timer->periodStart).count();
    if (elapsed > timer->interval) elapsed = timer->interval;
    return elapsed < 0 ? 0 : elapsed;
}
