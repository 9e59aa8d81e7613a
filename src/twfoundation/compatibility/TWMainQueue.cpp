// The main queue as a run loop of our own: a mutex, a condition variable and
// a queue of closures, run by whichever thread runs the loop (a headless
// program, a test, or the application's event loop through the drain call).
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "twfoundation/compatibility/TWCompatibility.h"

namespace {

struct MainQueue {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> work;
    bool stopRequested = false;
    bool hasOwner = false;
    std::thread::id owner;
    void (*wakeup)(void *) = nullptr;
    void *wakeupContext = nullptr;
};

MainQueue &mainQueue()
{
    static MainQueue *queue = new MainQueue; // never destroyed: threads may post during exit
    return *queue;
}

bool isInitialThread() { return gettid() == getpid(); }

void becomeOwner(MainQueue &queue)
{
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.owner = std::this_thread::get_id();
    queue.hasOwner = true;
}

void post(std::function<void()> item)
{
    MainQueue &queue = mainQueue();
    void (*wakeup)(void *);
    void *context;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.work.push_back(std::move(item));
        queue.posted.notify_all();
        wakeup = queue.wakeup;
        context = queue.wakeupContext;
    }
    if (wakeup) wakeup(context);
}

} // namespace

bool TWMainQueueIsCurrent(void)
{
    MainQueue &queue = mainQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.hasOwner ? queue.owner == std::this_thread::get_id() : isInitialThread();
}

void dispatch_on_main_async(std::function<void()> block)
{
    if (!block) return;
    if (TWMainQueueIsCurrent()) {
        block();
        return;
    }
    post(std::move(block));
}

void dispatch_on_main_sync(const std::function<void()> &block)
{
    if (!block) return;
    if (TWMainQueueIsCurrent()) {
        block();
        return;
    }
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    post([&] {
        block();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return done; });
}

void dispatch_on_main_sync(TWMainQueueWork work, void *context)
{
    if (work) dispatch_on_main_sync(std::function<void()>([work, context] { work(context); }));
}

void dispatch_on_main_async(TWMainQueueWork work, void *context)
{
    if (work) dispatch_on_main_async(std::function<void()>([work, context] { work(context); }));
}

void TWMainQueueRun(void)
{
    MainQueue &queue = mainQueue();
    becomeOwner(queue);
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        queue.posted.wait(lock, [&] { return queue.stopRequested || !queue.work.empty(); });
        if (queue.stopRequested) {
            queue.stopRequested = false;
            return;
        }
        std::function<void()> item = std::move(queue.work.front());
        queue.work.pop_front();
        lock.unlock();
        item();
        lock.lock();
    }
}

void TWMainQueueStop(void)
{
    MainQueue &queue = mainQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.stopRequested = true;
    queue.posted.notify_all();
}

int TWMainQueueDrain(void)
{
    MainQueue &queue = mainQueue();
    becomeOwner(queue);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        batch.swap(queue.work);
    }
    int count = 0;
    for (auto &item : batch) {
        item();
        count++;
    }
    return count;
}

void TWMainQueueSetWakeupHandler(void (*handler)(void *context), void *context)
{
    MainQueue &queue = mainQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.wakeup = handler;
    queue.wakeupContext = context;
}
