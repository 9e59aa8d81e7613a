#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "twfoundation/twfoundation.h"

// Shared objects retained and released from many threads: the last release
// destroys exactly once, whichever thread makes it.
TEST(RefCountThreads, SharedObjectsDieExactlyOnce)
{
    static std::atomic<int> destroyed{0};
    constexpr int kThreads = 8, kObjects = 64, kRounds = 2000;
    for (int round = 0; round < 5; round++) {
        destroyed = 0;
        std::vector<TWObject *> shared;
        for (int i = 0; i < kObjects; i++) {
            TWValue *v = TWValueWithValueAndDestroyCallback(nullptr, [](void *) { destroyed++; });
            TWString *s = TWStringWithFormat("item %d", i);
            TWArray *a = TWArrayWithObjects(v, s, nullptr);
            TWObjectRelease(v);
            TWObjectRelease(s);
            shared.push_back(a);
        }
        // Each thread takes one reference to every object up front, churns,
        // and drops its own at the end.
        for (TWObject *o : shared)
            for (int t = 0; t < kThreads; t++) TWObjectRetain(o);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&shared, t] {
                for (int r = 0; r < kRounds; r++) {
                    TWObject *o = shared[(r * 7 + t) % kObjects];
                    TWObjectRetain(o);
                    TWObjectRetain(TWArrayObjectAtIndex(o, 0));
                    TWObjectRelease(TWArrayObjectAtIndex(o, 0));
                    TWObjectRelease(o);
                }
                for (TWObject *o : shared) TWObjectRelease(o);
            });
        }
        for (TWObject *o : shared) TWObjectRelease(o);  // the creator's reference, concurrently with the others
        for (auto &th : threads) th.join();
        EXPECT_EQ(destroyed.load(), kObjects);
    }
}

TEST(RefCountThreads, ConstantsUnderContention)
{
    TWString *k = TWSTR("shared-key");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([k] {
            for (int i = 0; i < 10000; i++) {
                TWObjectRetain(k);
                TWObjectRelease(k);
                TWObjectRelease(k);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(TWObjectGetRetainCount(k), -1);
    EXPECT_STREQ(TWStringCString(k), "shared-key");
}
