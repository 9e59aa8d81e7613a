// TWSynchronizedQueue: a reference-counted pool and queue of fixed-size
// buffers between real-time producers and one consumer. Buffers circulate
// through the pool and the producers' caches, so a steady stream allocates
// nothing once warmed up.
#pragma once

#include <cstdint>
#include <ctime>

struct TWSynchronizedQueue;
typedef struct TWSynchronizedQueue TWSynchronizedQueue;
struct TWSynchronizedQueueThreadLocalCache;
typedef struct TWSynchronizedQueueThreadLocalCache TWSynchronizedQueueThreadLocalCache;

enum : int32_t {
    kTWSynchronizedQueueOverfillNone = 0,
    kTWSynchronizedQueueOverfillDropNewest = 1,   // the new buffer goes back to the pool
    kTWSynchronizedQueueOverfillRecycleOldest = 2, // the oldest queued buffer goes back to the pool
};

// Policies of a producer's cache when the queue's lock is busy and the cache
// holds its limit of parked buffers.
enum : int32_t {
    kTWSynchronizedQueueCacheWaitForLock = 0,
    kTWSynchronizedQueueCacheDropNew = 2,
    kTWSynchronizedQueueCacheDropOldest = 3,
};

TWSynchronizedQueue *TWSynchronizedQueueCreate(uint64_t payloadSize);
TWSynchronizedQueue *TWSynchronizedQueueRetain(TWSynchronizedQueue *queue);
void TWSynchronizedQueueRelease(TWSynchronizedQueue *queue);
void TWSynchronizedQueueSetOverfillPolicy(TWSynchronizedQueue *queue, int32_t policy, int32_t limit);
void TWSynchronizedQueuePreallocate(TWSynchronizedQueue *queue, uint32_t count);
void *TWSynchronizedQueueGetAvailableBuffer(TWSynchronizedQueue *queue);
void TWSynchronizedQueueReleaseBuffer(TWSynchronizedQueue *queue, void *buffer);
void *TWSynchronizedQueueEnqueue(TWSynchronizedQueue *queue, void *buffer, bool wantNew);
// Takes the oldest queued buffer, which stays the caller's until it is handed
// back (as `recycle` of the next call, or by TWSynchronizedQueueReleaseBuffer).
// `status` holds the caller's last-seen status: when the queue's differs it
// is updated and the call answers NULL at once. With `wait` the call blocks
// until a buffer or a new status arrives, or until `deadline`, an absolute
// time of CLOCK_MONOTONIC (NULL: no limit).
void *TWSynchronizedQueueDequeue(TWSynchronizedQueue *queue, bool wait, const struct timespec *deadline,
                                 int32_t *status, void *recycle);
// Stores the status and wakes every waiting consumer.
void TWSynchronizedQueueAnnounceStatus(TWSynchronizedQueue *queue, int32_t status);
uint64_t TWSynchronizedQueueGetDepth(TWSynchronizedQueue *queue);
void TWSynchronizedQueueDump(TWSynchronizedQueue *queue);

TWSynchronizedQueueThreadLocalCache *TWSynchronizedQueueThreadLocalCacheCreate(TWSynchronizedQueue *queue,
                                                                               int32_t freeTarget,
                                                                               int32_t intermediateLimit,
                                                                               int32_t overfillPolicy);
void TWSynchronizedQueueThreadLocalCacheDestroy(TWSynchronizedQueueThreadLocalCache *cache);
// Producer side: queues the buffer without waiting for the lock (unless the
// cache's policy is to wait); answers the producer's next buffer when asked.
void *TWSynchronizedQueueTryEnqueue(TWSynchronizedQueue *queue, TWSynchronizedQueueThreadLocalCache *cache,
                                    void *buffer, bool wantNew);
void *TWSynchronizedQueueThreadLocalGetAvailableBuffer(TWSynchronizedQueue *queue,
                                                       TWSynchronizedQueueThreadLocalCache *cache);
void TWSynchronizedQueueThreadLocalForceFlushIntermediates(TWSynchronizedQueue *queue,
                                                           TWSynchronizedQueueThreadLocalCache *cache);
