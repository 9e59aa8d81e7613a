// TWQueue: a blocking FIFO of nodes for one consumer, with an abort flag, a
// high-water throttle for producers and a timed or unlimited wait for the
// consumer. Waits run on the monotonic clock.
#pragma once

#include <cstdint>

struct TWQueue;
typedef struct TWQueue TWQueue;
struct TWQueueNode;
typedef struct TWQueueNode TWQueueNode;
typedef void (*TWQueueDestroyCallback)(void *data);

enum : int32_t {
    kTWQueueWaitForever = 1, // a waiting get waits without limit; any other mode waits at most the time-out
};

TWQueue *TWQueueCreate(TWQueueDestroyCallback destroy, int32_t waitMode, int32_t highWaterMark,
                       int32_t timeoutMicroseconds);
// False when the queue is aborted: the node then stays the caller's.
bool TWQueuePut(TWQueue *queue, TWQueueNode *node, bool throttle);
// The oldest node, now the caller's, or NULL; result 1 got a node, 0 none, -1 aborted.
TWQueueNode *TWQueueGet(TWQueue *queue, bool wait, int32_t *result);
void TWQueueFlush(TWQueue *queue);
void TWQueueAbort(TWQueue *queue);
void TWQueueDestroy(TWQueue *queue);
uint64_t TWQueueGetNumberOfNodes(TWQueue *queue);
TWQueueNode *TWQueuePeak(TWQueue *queue);
uint64_t TWQueueGetSize(TWQueue *queue);
bool TWQueueGetIsFull(TWQueue *queue);

TWQueueNode *TWQueueNodeCreate(void *data, uint64_t size);
TWQueueNode *TWQueueNodeCreateCopy(const void *bytes, uint64_t size);
void *TWQueueNodeGetData(TWQueueNode *node);
uint64_t TWQueueNodeGetSize(TWQueueNode *node);
void TWQueueNodeDestroy(TWQueueNode *node);
