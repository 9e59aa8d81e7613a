#include "twfoundation/TWNotificationCenter.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {
struct Observer {
    uint64_t token;
    bool anyName;
    std::string name;
    TWNotificationCallback callback;
    void *context;
};
} // namespace

struct TWNotificationCenter {
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<Observer> observers;
    uint64_t nextToken = 1;
    // Observers being called right now, with the thread that calls them, so a
    // removal can wait for a running call to end.
    struct Running {
        uint64_t token;
        std::thread::id thread;
    };
    std::vector<Running> running;
};

TWNotificationCenter *TWNotificationCenterGetDefault(void)
{
    static TWNotificationCenter *center = new TWNotificationCenter();
    return center;
}

TWNotificationCenter *TWNotificationCenterCreate(void)
{
    return new (std::nothrow) TWNotificationCenter();
}

void TWNotificationCenterDestroy(TWNotificationCenter *center)
{
    if (center == nullptr || center == TWNotificationCenterGetDefault()) return;
    delete center;
}

uint64_t TWNotificationCenterAddObserver(TWNotificationCenter *center, const char *name,
                                         TWNotificationCallback callback, void *context)
{
    if (center == nullptr || callback == nullptr) return 0;
    std::lock_guard<std::mutex> lock(center->mutex);
    const uint64_t token = center->nextToken++;
    center->observers.push_back(
        Observer{token, name == nullptr, name != nullptr ? name : "", callback, context});
    return token;
}

void TWNotificationCenterRemoveObserver(TWNotificationCenter *center, uint64_t token)
{
    if (center == nullptr || token == 0) return;
    std::unique_lock<std::mutex> lock(center->mutex);
    for (auto it = center->observers.begin(); it != center->observers.end(); ++it) {
        if (it->token == token) {
            center->observers.erase(it);
            break;
        }
    }
    const auto self = std::this_thread::get_id();
    center->idle.wait(lock, [&] {
        for (const auto &r : center->running) {
            if (r.token == token && r.thread != self) return false;
        }
        return true;
    });
}

void TWNotificationCenterPostNotification(TWNotificationCenter *center, const char *name, void *object)
{
    if (center == nullptr || name == nullptr) return;
    std::vector<uint64_t> tokens;
    {
        std::lock_guard<std::mutex> lock(center->mutex);
        for (const Observer &o : center->observers) {
            if (o.anyName || o.name == name) tokens.push_back(o.token);
        }
    }
    const auto self = std::this_thread::get_id();
    for (uint64_t token : tokens) {
        TWNotificationCallback callback = nullptr;
        void *context = nullptr;
        {
            // Looked up again: the observer may have gone since the snapshot.
            std::lock_guard<std::mutex> lock(center->mutex);
            for (const Observer &o : center->observers) {
                if (o.token == token) {
                    callback = o.callback;
                    context = o.context;
                    center->running.push_back({token, self});
                    break;
                }
            }
        }
        if (callback == nullptr) continue;
        callback(name, object, context);
        {
            std::lock_guard<std::mutex> lock(center->mutex);
            for (auto it = center->running.begin(); it != center->running.end(); ++it) {
                if (it->token == token && it->thread == self) {
                    center->running.erase(it);
                    break;
                }
            }
        }
        center->idle.notify_all();
    }
}
