#include "twfoundation/TWSynchronizedQueueInternal.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "twfoundation/logger/TWLog.h"

using namespace twsq;

namespace {

void refillLocked(TWSynchronizedQueue *queue, TWSynchronizedQueueThreadLocalCache *cache)
{
    while (cache->free.count < cache->freeTarget) {
        Element *element = queue->pool.pop();
        if (!element) break;
        cache->free.push(element);
    }
}

void flushIntermediatesLocked(TWSynchronizedQueue *queue, TWSynchronizedQueueThreadLocalCache *cache)
{
    while (Element *element = cache->intermediates.popOldest()) {
        cache->intermediateCount--;
        queue->enqueueLocked(element);
    }
}

} // namespace

TWSynchronizedQueue *TWSynchronizedQueueCreate(uint64_t payloadSize)
{
    auto *queue = new (std::nothrow) TWSynchronizedQueue;
    if (queue) queue->payloadSize = payloadSize;
    return queue;
}

TWSynchronizedQueue *TWSynchronizedQueueRetain(TWSynchronizedQueue *queue)
{
    if (!queue) return nullptr;
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->references++;
    return queue;
}

void TWSynchronizedQueueRelease(TWSynchronizedQueue *queue)
{
    if (!queue) return;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (--queue->references > 0) return;
    }
    queue->queued.freeAll();
    queue->pool.freeAll();
    delete queue;
}

void TWSynchronizedQueueSetOverfillPolicy(TWSynchronizedQueue *queue, int32_t policy, int32_t limit)
{
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->policy = policy;
    queue->limit = limit;
}

void TWSynchronizedQueuePreallocate(TWSynchronizedQueue *queue, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        Element *element = queue->newElement();
        if (!element) return;
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->pool.push(element);
    }
}

void *TWSynchronizedQueueGetAvailableBuffer(TWSynchronizedQueue *queue)
{
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (Element *element = queue->pool.pop()) return payloadOf(element);
    }
    return payloadOf(queue->newElement());
}

void TWSynchronizedQueueReleaseBuffer(TWSynchronizedQueue *queue, void *buffer)
{
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->pool.push(elementOf(buffer));
}

void *TWSynchronizedQueueEnqueue(TWSynchronizedQueue *queue, void *buffer, bool wantNew)
{
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (buffer) queue->enqueueLocked(elementOf(buffer));
        if (!wantNew) return nullptr;
        if (Element *element = queue->pool.pop()) return payloadOf(element);
    }
    return payloadOf(queue->newElement());
}

void *TWSynchronizedQueueDequeue(TWSynchronizedQueue *queue, bool wait, const struct timespec *deadline,
                                 int32_t *status, void *recycle)
{
    using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC
    Clock::time_point until{};
    if (deadline)
        until = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::seconds(deadline->tv_sec) + std::chrono::nanoseconds(deadline->tv_nsec)));
    std::unique_lock<std::mutex> lock(queue->mutex);
    if (recycle) queue->pool.push(elementOf(recycle));
    for (;;) {
        if (status && *status != queue->status) {
            *status = queue->status;
            return nullptr;
        }
        if (queue->depth > 0) {
            queue->depth--;
            return payloadOf(queue->queued.popOldest());
        }
        if (!wait) return nullptr;
        if (!deadline) {
            queue->changed.wait(lock);
        } else {
            if (Clock::now() >= until) return nullptr;
            queue->changed.wait_until(lock, until);
        }
    }
}

void TWSynchronizedQueueAnnounceStatus(TWSynchronizedQueue *queue, int32_t status)
{
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->status = status;
    queue->changed.notify_all();
}

uint64_t TWSynchronizedQueueGetDepth(TWSynchronizedQueue *queue)
{
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->depth;
}

void TWSynchronizedQueueDump(TWSynchronizedQueue *queue)
{
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->queued.freeAll();
    queue->pool.freeAll();
    queue->depth = 0;
}

TWSynchronizedQueueThreadLocalCache *TWSynchronizedQueueThreadLocalCacheCreate(TWSynchronizedQueue *queue,
                                                                               int32_t freeTarget,
                                                                               int32_t intermediateLimit,
                                                                               int32_t overfillPolicy)
{
    auto *cache = new (std::nothrow) TWSynchronizedQueueThreadLocalCache;
    if (!cache) return nullptr;
    cache->freeTarget = freeTarget;
    cache->intermediateLimit = intermediateLimit;
    cache->policy = overfillPolicy;
    cache->payloadSize = queue->payloadSize;
    for (int32_t i = 0; i < freeTarget; i++) {
        Element *element = queue->newElement();
        if (!element) break;
        cache->free.push(element);
    }
    return cache;
}

void TWSynchronizedQueueThreadLocalCacheDestroy(TWSynchronizedQueueThreadLocalCache *cache)
{
    if (!cache) return;
    cache->free.freeAll();
    cache->intermediates.freeAll();
    delete cache;
}

void *TWSynchronizedQueueTryEnqueue(TWSynchronizedQueue *queue, TWSynchronizedQueueThreadLocalCache *cache,
                                    void *buffer, bool wantNew)
{
    Element *element = elementOf(buffer);
    Element *next = nullptr;
    std::unique_lock<std::mutex> lock(queue->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (element && cache->intermediateCount >= cache->intermediateLimit) {
            switch (cache->policy) {
            case kTWSynchronizedQueueCacheWaitForLock:
                lock.lock();
                break;
            case kTWSynchronizedQueueCacheDropNew:
                if (wantNew)
                    next = element;
                else
                    cache->free.push(element);
                element = nullptr;
                break;
            case kTWSynchronizedQueueCacheDropOldest: {
                Element *oldest = cache->intermediates.popOldest();
                if (oldest) {
                    cache->intermediateCount--;
                    if (wantNew)
                        next = oldest;
                    else
                        cache->free.push(oldest);
                }
                break;
            }
            default:
                break;
            }
        }
        if (!lock.owns_lock() && element) {
            cache->intermediates.pushNewest(element);
            cache->intermediateCount++;
            element = nullptr;
        }
    }
    if (lock.owns_lock()) {
        flushIntermediatesLocked(queue, cache);
        if (element) queue->enqueueLocked(element);
        refillLocked(queue, cache);
        if (wantNew && !next) {
            next = cache->free.pop();
            refillLocked(queue, cache);
        }
        lock.unlock();
    }
    if (!wantNew) return nullptr;
    if (!next) next = cache->free.pop();
    if (!next) next = queue->newElement();
    return payloadOf(next);
}

void *TWSynchronizedQueueThreadLocalGetAvailableBuffer(TWSynchronizedQueue *queue,
                                                       TWSynchronizedQueueThreadLocalCache *cache)
{
    if (cache->free.count == 0) {
        std::unique_lock<std::mutex> lock(queue->mutex, std::try_to_lock);
        if (lock.owns_lock()) refillLocked(queue, cache);
    }
    Element *element = cache->free.pop();
    if (!element) element = queue->newElement();
    return payloadOf(element);
}

void TWSynchronizedQueueThreadLocalForceFlushIntermediates(TWSynchronizedQueue *queue,
                                                           TWSynchronizedQueueThreadLocalCache *cache)
{
    std::lock_guard<std::mutex> lock(queue->mutex);
    flushIntermediatesLocked(queue, cache);
}
