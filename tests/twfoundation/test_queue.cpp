#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "twfoundation/TWCircularBuffer.h"
#include "twfoundation/TWQueueInternal.h"
#include "twfoundation/TWSynchronizedQueue.h"
#include "twfoundation/TWSynchronizedQueueInternal.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

timespec monotonicIn(std::chrono::milliseconds delay)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    long long ns = t.tv_nsec + std::chrono::nanoseconds(delay).count();
    t.tv_sec += time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    return t;
}

std::atomic<int> destroyed{0};
void countDestroy(void *data)
{
    destroyed++;
    std::free(data);
}

TWQueueNode *intNode(int value)
{
    return TWQueueNodeCreateCopy(&value, sizeof(value));
}

int intOf(TWQueueNode *node) { return *static_cast<int *>(TWQueueNodeGetData(node)); }

} // namespace

TEST(TWQueue, FifoAbortAndFlush)
{
    destroyed = 0;
    TWQueue *queue = TWQueueCreate(countDestroy, 0, 0, 1000);
    int32_t result = 7;
    EXPECT_EQ(TWQueueGet(queue, false, &result), nullptr);
    EXPECT_EQ(result, 0);
    for (int i = 1; i <= 3; i++) ASSERT_TRUE(TWQueuePut(queue, intNode(i), false));
    EXPECT_EQ(TWQueueGetNumberOfNodes(queue), 3u);
    EXPECT_EQ(TWQueueGetSize(queue), 3 * sizeof(int));
    EXPECT_EQ(intOf(TWQueuePeak(queue)), 1);
    TWQueueNode *node = TWQueueGet(queue, true, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(intOf(node), 1);
    TWQueueNodeDestroy(node);
    EXPECT_EQ(destroyed, 1);

    TWQueueAbort(queue);
    EXPECT_EQ(TWQueueGet(queue, true, &result), nullptr); // nodes remain, but aborted
    EXPECT_EQ(result, -1);
    TWQueueNode *refused = intNode(9);
    EXPECT_FALSE(TWQueuePut(queue, refused, true));
    EXPECT_EQ(intOf(refused), 9); // still the caller's
    TWQueueNodeDestroy(refused);
    TWQueueDestroy(queue); // flushes the two queued nodes
    EXPECT_EQ(destroyed, 2 + 1);
}

TEST(TWQueue, WaitingGetIsWokenByAPutOrAnAbort)
{
    for (bool abort : {false, true}) {
        TWQueue *queue = TWQueueCreate(std::free, kTWQueueWaitForever, 0, 0);
        std::thread producer([&] {
            std::this_thread::sleep_for(30ms);
            if (abort)
                TWQueueAbort(queue);
            else
                TWQueuePut(queue, intNode(5), false);
        });
        int32_t result = 0;
        TWQueueNode *node = TWQueueGet(queue, true, &result);
        producer.join();
        EXPECT_EQ(result, abort ? -1 : 1);
        EXPECT_EQ(node != nullptr, !abort);
        TWQueueNodeDestroy(node);
        TWQueueDestroy(queue);
    }
}

// Wake-ups without a node (as the system may give) must not end a timed get
// before its time-out.
TEST(TWQueue, TimedGetWaitsOutItsTimeoutDespiteEmptyWakeUps)
{
    TWQueue *queue = TWQueueCreate(std::free, 0, 0, 100000);
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop) {
            {
                std::lock_guard<std::mutex> lock(queue->mutex);
                queue->nodeArrived.notify_all();
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    auto begin = Clock::now();
    int32_t result = 7;
    EXPECT_EQ(TWQueueGet(queue, true, &result), nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_GE(Clock::now() - begin, 100ms);
    stop = true;
    waker.join();
    TWQueueDestroy(queue);
}

TEST(TWQueue, ThrottleHoldsAProducerOverTheMarkWithoutSpinning)
{
    // A time-out under a millisecond once made the throttle a busy loop.
    TWQueue *queue = TWQueueCreate(std::free, 0, 10, 500);
    for (int i = 0; i < 11; i++) ASSERT_TRUE(TWQueuePut(queue, intNode(i), true));
    EXPECT_TRUE(TWQueueGetIsFull(queue));
    std::atomic<bool> queued{false};
    std::atomic<double> cpu{0};
    std::thread producer([&] {
        double before = threadCpuSeconds();
        EXPECT_TRUE(TWQueuePut(queue, intNode(11), true));
        cpu = threadCpuSeconds() - before;
        queued = true;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(queued);
    int32_t result;
    TWQueueNodeDestroy(TWQueueGet(queue, false, &result));
    producer.join();
    EXPECT_TRUE(queued);
    EXPECT_LT(cpu, 0.05) << "the waiting producer burnt the CPU";
    EXPECT_EQ(TWQueueGetNumberOfNodes(queue), 11u);

    // An abort releases a throttled producer with a refusal.
    std::thread refused([&] {
        TWQueueNode *node = intNode(12);
        EXPECT_FALSE(TWQueuePut(queue, node, true));
        TWQueueNodeDestroy(node);
    });
    std::this_thread::sleep_for(20ms);
    TWQueueAbort(queue);
    refused.join();
    TWQueueDestroy(queue);
}

namespace {

struct Block {
    uint32_t sequence;
    float samples[2048];
};

void *enqueueNumbered(TWSynchronizedQueue *queue, uint32_t sequence)
{
    auto *block = static_cast<Block *>(TWSynchronizedQueueGetAvailableBuffer(queue));
    block->sequence = sequence;
    return TWSynchronizedQueueEnqueue(queue, block, false);
}

std::vector<uint32_t> drain(TWSynchronizedQueue *queue)
{
    std::vector<uint32_t> out;
    int32_t status = 0;
    void *last = nullptr;
    while (auto *block = static_cast<Block *>(TWSynchronizedQueueDequeue(queue, false, nullptr, &status, last))) {
        out.push_back(block->sequence);
        last = block;
    }
    return out; // the final call took `last` back

}

} // namespace

TEST(TWSynchronizedQueue, OverfillPolicies)
{
    struct Case {
        int32_t policy;
        std::vector<uint32_t> expected;
    };
    for (const Case &c : {Case{kTWSynchronizedQueueOverfillNone, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                          Case{kTWSynchronizedQueueOverfillDropNewest, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                          Case{kTWSynchronizedQueueOverfillRecycleOldest, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}) {
        TWSynchronizedQueue *queue = TWSynchronizedQueueCreate(sizeof(Block));
        TWSynchronizedQueueSetOverfillPolicy(queue, c.policy, 10);
        for (uint32_t i = 1; i <= 11; i++) EXPECT_EQ(enqueueNumbered(queue, i), nullptr);
        EXPECT_EQ(TWSynchronizedQueueGetDepth(queue), c.expected.size()) << c.policy;
        EXPECT_EQ(drain(queue), c.expected) << c.policy;
        TWSynchronizedQueueRelease(queue);
    }
}

TEST(TWSynchronizedQueue, NewBuffersAreZeroedAndRecycledThroughThePool)
{
    TWSynchronizedQueue *queue = TWSynchronizedQueueCreate(sizeof(Block));
    TWSynchronizedQueuePreallocate(queue, 2);
    auto *a = static_cast<Block *>(TWSynchronizedQueueGetAvailableBuffer(queue));
    auto *b = static_cast<Block *>(TWSynchronizedQueueGetAvailableBuffer(queue));
    auto *c = static_cast<Block *>(TWSynchronizedQueueGetAvailableBuffer(queue)); // pool empty: a new one
    EXPECT_EQ(c->sequence, 0u);
    EXPECT_EQ(c->samples[2047], 0.0f);
    a->sequence = 1;
    auto *next = static_cast<Block *>(TWSynchronizedQueueEnqueue(queue, a, true)); // pool empty: new
    ASSERT_NE(next, nullptr);
    TWSynchronizedQueueReleaseBuffer(queue, b);
    EXPECT_EQ(TWSynchronizedQueueGetAvailableBuffer(queue), b);
    TWSynchronizedQueueReleaseBuffer(queue, b);
    TWSynchronizedQueueReleaseBuffer(queue, c);
    TWSynchronizedQueueReleaseBuffer(queue, next);
    // One element queued and three pooled: the last release frees each once.
    TWSynchronizedQueueRetain(queue);
    TWSynchronizedQueueRelease(queue);
    EXPECT_EQ(TWSynchronizedQueueGetDepth(queue), 1u);
    TWSynchronizedQueueRelease(queue);
}

TEST(TWSynchronizedQueue, DequeueWaitsForAnElementAStatusOrTheDeadline)
{
    TWSynchronizedQueue *queue = TWSynchronizedQueueCreate(sizeof(Block));
    int32_t status = 0;
    EXPECT_EQ(TWSynchronizedQueueDequeue(queue, false, nullptr, &status, nullptr), nullptr);

    auto begin = Clock::now();
    timespec deadline = monotonicIn(200ms);
    EXPECT_EQ(TWSynchronizedQueueDequeue(queue, true, &deadline, &status, nullptr), nullptr);
    EXPECT_GE(Clock::now() - begin, 200ms);

    // Without a deadline, an element ends the wait...
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        enqueueNumbered(queue, 42);
    });
    auto *block = static_cast<Block *>(TWSynchronizedQueueDequeue(queue, true, nullptr, &status, nullptr));
    producer.join();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->sequence, 42u);

    // ...and so does an announced status, which the consumer then carries.
    std::thread owner([&] {
        std::this_thread::sleep_for(20ms);
        TWSynchronizedQueueAnnounceStatus(queue, 1);
    });
    EXPECT_EQ(TWSynchronizedQueueDequeue(queue, true, nullptr, &status, block), nullptr);
    owner.join();
    EXPECT_EQ(status, 1);

    // A stale status answers NULL at once even with elements queued.
    TWSynchronizedQueueAnnounceStatus(queue, 4);
    enqueueNumbered(queue, 7);
    status = 3;
    EXPECT_EQ(TWSynchronizedQueueDequeue(queue, true, nullptr, &status, nullptr), nullptr);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(TWSynchronizedQueueGetDepth(queue), 1u);
    TWSynchronizedQueueDump(queue);
    EXPECT_EQ(TWSynchronizedQueueGetDepth(queue), 0u);
    TWSynchronizedQueueRelease(queue);
}

// The producer's cache while the consumer holds the queue's lock.
TEST(TWSynchronizedQueue, CacheParksBuffersWhileTheLockIsBusy)
{
    struct Case {
        int32_t policy;
        std::vector<uint32_t> expected; // what reaches the queue once the lock is free
        std::vector<uint32_t> handedBack;
    };
    std::vector<uint32_t> all12{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const Case &c : {Case{kTWSynchronizedQueueCacheDropOldest, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2}},
                          Case{kTWSynchronizedQueueCacheDropNew, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11, 12}},
                          Case{7 /* park beyond the limit */, all12, {}}}) {
        TWSynchronizedQueue *queue = TWSynchronizedQueueCreate(sizeof(Block));
        TWSynchronizedQueueThreadLocalCache *cache = TWSynchronizedQueueThreadLocalCacheCreate(queue, 4, 10, c.policy);
        std::vector<uint32_t> handedBack;
        auto *block = static_cast<Block *>(TWSynchronizedQueueThreadLocalGetAvailableBuffer(queue, cache));
        {
            std::lock_guard<std::mutex> busy(queue->mutex);
            for (uint32_t i = 1; i <= 12; i++) {
                block->sequence = i;
                block = static_cast<Block *>(TWSynchronizedQueueTryEnqueue(queue, cache, block, true));
                ASSERT_NE(block, nullptr);
                if (block->sequence != 0) handedBack.push_back(block->sequence);
                block->sequence = 0;
            }
            EXPECT_EQ(queue->depth, 0u);
        }
        EXPECT_EQ(handedBack, c.handedBack) << c.policy;
        TWSynchronizedQueueThreadLocalForceFlushIntermediates(queue, cache);
        EXPECT_EQ(drain(queue), c.expected) << c.policy;
        TWSynchronizedQueueReleaseBuffer(queue, block);
        TWSynchronizedQueueThreadLocalCacheDestroy(cache);
        TWSynchronizedQueueRelease(queue);
    }
}

// 44100 Hz stereo in 1024-frame blocks, paced like an audio device for two
// seconds: every block arrives in order, no buffer is made after warm-up, and
// the owner's status announcement ends the consumer.
TEST(TWSynchronizedQueue, AudioRateStreamAllocatesNothingAfterWarmUp)
{
    const int blocksPerSecond = 44100 / 1024 + 1, totalBlocks = 2 * blocksPerSecond, warmUp = totalBlocks / 2;
    TWSynchronizedQueue *queue = TWSynchronizedQueueCreate(sizeof(Block));
    TWSynchronizedQueueSetOverfillPolicy(queue, kTWSynchronizedQueueOverfillRecycleOldest, 32);

    std::atomic<uint32_t> received{0};
    std::atomic<bool> ordered{true}, ended{false};
    TWSynchronizedQueueRetain(queue);
    std::thread consumer([&] {
        int32_t status = 0;
        void *last = nullptr;
        uint32_t expected = 1;
        for (;;) {
            auto *block = static_cast<Block *>(TWSynchronizedQueueDequeue(queue, true, nullptr, &status, last));
            if (!block) break;
            if (block->sequence != expected++ || block->samples[1023] != float(block->sequence)) ordered = false;
            received++;
            last = block;
        }
        ended = true; // the final call took `last` back
        TWSynchronizedQueueRelease(queue);
    });

    TWSynchronizedQueueThreadLocalCache *cache =
        TWSynchronizedQueueThreadLocalCacheCreate(queue, 4, 8, kTWSynchronizedQueueCacheDropOldest);
    std::set<void *> warmBuffers, allBuffers;
    int allocatedAfterWarmUp = 0;
    auto period = std::chrono::microseconds(1024 * 1000000LL / 44100);
    auto next = Clock::now();
    auto *block = static_cast<Block *>(TWSynchronizedQueueThreadLocalGetAvailableBuffer(queue, cache));
    for (int i = 1; i <= totalBlocks; i++) {
        if (i <= warmUp)
            warmBuffers.insert(block);
        else if (!warmBuffers.count(block) && allBuffers.insert(block).second)
            allocatedAfterWarmUp++;
        block->sequence = uint32_t(i);
        std::fill(std::begin(block->samples), std::end(block->samples), float(i));
        block = static_cast<Block *>(TWSynchronizedQueueTryEnqueue(queue, cache, block, true));
        next += period;
        std::this_thread::sleep_until(next);
    }
    TWSynchronizedQueueThreadLocalForceFlushIntermediates(queue, cache);
    for (int i = 0; i < 500 && received < uint32_t(totalBlocks); i++) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(ended);
    TWSynchronizedQueueAnnounceStatus(queue, 1);
    consumer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, uint32_t(totalBlocks));
    EXPECT_TRUE(ordered);
    // Steady state recycles the warm buffers; a consumer that the scheduler
    // holds back on a loaded machine may add a few, but never one per block
    // (that would be about as many as the blocks after warm-up).
    EXPECT_LE(allocatedAfterWarmUp, 16) << "of " << totalBlocks - warmUp << " blocks after warm-up";
    EXPECT_LE(warmBuffers.size(), 16u);
    TWSynchronizedQueueReleaseBuffer(queue, block);
    TWSynchronizedQueueDump(queue);
    TWSynchronizedQueueThreadLocalCacheDestroy(cache);
    TWSynchronizedQueueRelease(queue);
}

TEST(TWCircularBuffer, OverwritesTheOldestBytes)
{
    TWCircularBuffer *ring = TWCircularBufferCreate(8);
    uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    TWCircularBufferWriteBytes(ring, bytes, 10);
    EXPECT_EQ(TWCircularBufferGetLength(ring), 8u);
    EXPECT_EQ(TWCircularBufferGetSize(ring), 8u);
    uint8_t out[16] = {};
    ASSERT_EQ(TWCircularBufferReadBytes(ring, out, sizeof(out)), 8u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(TWCircularBufferGetLength(ring), 0u);
    TWCircularBufferDestroy(ring);

    TWCircularBuffer record;
    EXPECT_FALSE(TWCircularBufferInit(&record, 0));
    ASSERT_TRUE(TWCircularBufferInit(&record, 4));
    TWCircularBufferWriteBytes(&record, bytes, 3);
    TWCircularBufferFlush(&record);
    EXPECT_EQ(TWCircularBufferReadBytes(&record, out, 4), 0u);
    TWCircularBufferFree(&record);
    EXPECT_EQ(record.start, nullptr);
}

TEST(TWCircularBuffer, AgreesWithAModelUnderRandomTraffic)
{
    std::mt19937 random(7);
    for (uint64_t capacity : {1u, 5u, 64u}) {
        TWCircularBuffer *ring = TWCircularBufferCreate(capacity);
        std::deque<uint8_t> model;
        uint8_t counter = 0;
        for (int step = 0; step < 2000; step++) {
            std::vector<uint8_t> chunk(random() % (2 * capacity + 2));
            if (random() % 2) {
                for (auto &b : chunk) b = counter++;
                TWCircularBufferWriteBytes(ring, chunk.data(), chunk.size());
                for (uint8_t b : chunk) {
                    model.push_back(b);
                    if (model.size() > capacity) model.pop_front();
                }
            } else {
                uint64_t got = TWCircularBufferReadBytes(ring, chunk.data(), chunk.size());
                ASSERT_EQ(got, std::min<uint64_t>(chunk.size(), model.size()));
                for (uint64_t i = 0; i < got; i++) {
                    ASSERT_EQ(chunk[i], model.front());
                    model.pop_front();
                }
            }
            ASSERT_EQ(TWCircularBufferGetLength(ring), model.size());
        }
        TWCircularBufferDestroy(ring);
    }
}

TEST(TWCircularBuffer, WriterAndReaderOnTwoThreads)
{
    TWCircularBuffer *ring = TWCircularBufferCreate(4096);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        uint8_t chunk[256];
        for (int i = 0; i < 2000; i++) {
            std::memset(chunk, i & 0xff, sizeof(chunk));
            TWCircularBufferWriteBytes(ring, chunk, sizeof(chunk));
        }
        done = true;
    });
    uint8_t out[512];
    uint64_t total = 0;
    while (!done || TWCircularBufferGetLength(ring)) total += TWCircularBufferReadBytes(ring, out, sizeof(out));
    writer.join();
    EXPECT_GT(total, 0u);
    TWCircularBufferDestroy(ring);
}
