// The in-process notification centre: who is called, in what order, and that
// a removed observer is never called once its removal returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "twfoundation/TWNotificationCenter.h"

namespace {

struct Log {
    std::vector<std::string> calls;
};

void Record(const char *name, void *object, void *context)
{
    auto *log = static_cast<Log *>(context);
    log->calls.push_back(std::string(name) + (object != nullptr ? "+" : ""));
}

void RecordOther(const char *name, void *, void *context)
{
    static_cast<Log *>(context)->calls.push_back(std::string("any:") + name);
}

TEST(NotificationCenter, CallsObserversOfTheNameInOrderAndStopsAfterRemoval)
{
    TWNotificationCenter *center = TWNotificationCenterCreate();
    Log log;
    int object = 0;
    const uint64_t a = TWNotificationCenterAddObserver(center, "A", Record, &log);
    const uint64_t any = TWNotificationCenterAddObserver(center, nullptr, RecordOther, &log);
    EXPECT_EQ(TWNotificationCenterAddObserver(center, "A", nullptr, &log), 0u);
    TWNotificationCenterPostNotification(center, "A", &object);
    TWNotificationCenterPostNotification(center, "B", nullptr);
    TWNotificationCenterRemoveObserver(center, a);
    TWNotificationCenterPostNotification(center, "A", nullptr);
    TWNotificationCenterRemoveObserver(center, any);
    TWNotificationCenterPostNotification(center, "A", nullptr);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"A+", "any:A", "any:B", "any:A"}));
    TWNotificationCenterDestroy(center);
}

struct SelfRemoval {
    TWNotificationCenter *center;
    uint64_t token;
    int calls;
};

TEST(NotificationCenter, ObserverMayRemoveItselfAndRemovalWaitsForARunningCall)
{
    TWNotificationCenter *center = TWNotificationCenterCreate();
    SelfRemoval self{center, 0, 0};
    self.token = TWNotificationCenterAddObserver(
        center, "X",
        [](const char *, void *, void *context) {
            auto *s = static_cast<SelfRemoval *>(context);
            ++s->calls;
            TWNotificationCenterRemoveObserver(s->center, s->token); // must not wait for itself
        },
        &self);
    TWNotificationCenterPostNotification(center, "X", nullptr);
    TWNotificationCenterPostNotification(center, "X", nullptr);
    EXPECT_EQ(self.calls, 1);

    struct Slow {
        std::atomic<bool> inside{false}, done{false};
    } slow;
    const uint64_t token = TWNotificationCenterAddObserver(
        center, "S",
        [](const char *, void *, void *context) {
            auto *s = static_cast<Slow *>(context);
            s->inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            s->done = true;
        },
        &slow);
    std::thread poster([center] { TWNotificationCenterPostNotification(center, "S", nullptr); });
    while (!slow.inside)
        std::this_thread::yield();
    TWNotificationCenterRemoveObserver(center, token);
    EXPECT_TRUE(slow.done); // the running call ended before the removal returned
    poster.join();
    TWNotificationCenterDestroy(center);
}

} // namespace
