#include "twfoundation/TWQueueInternal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

TWQueue *TWQueueCreate(TWQueueDestroyCallback destroy, int32_t waitMode, int32_t highWaterMark,
                       int32_t timeoutMicroseconds)
{
    auto *queue = new (std::nothrow) TWQueue;
    if (!queue) return nullptr;
    queue->destroy = destroy;
    queue->waitMode = waitMode;
    queue->highWaterMark = highWaterMark;
    queue->timeoutMicroseconds = timeoutMicroseconds;
    return queue;
}

bool TWQueuePut(TWQueue *queue, TWQueueNode *node, bool throttle)
{
    if (!queue || !node) return false;
    std::unique_lock<std::mutex> lock(queue->mutex);
    if (throttle && queue->highWaterMark > 0) {
        // Waits while the queue is over its mark; a get wakes it, and each step
        // is bounded (four times the time-out, at least a millisecond).
        auto step = std::chrono::microseconds((queue->timeout().count() / 1000) * 4000);
        if (step < std::chrono::milliseconds(1)) step = std::chrono::milliseconds(1);
        while (queue->count > uint64_t(queue->highWaterMark) && !queue->aborted)
            queue->spaceFreed.wait_for(lock, step);
    }
    if (queue->aborted) return false;
    node->destroy = queue->destroy;
    node->next = nullptr;
    if (queue->tail)
        queue->tail->next = node;
    else
        queue->head = node;
    queue->tail = node;
    queue->count++;
    queue->totalSize += node->size;
    queue->nodeArrived.notify_one();
    return true;
}

TWQueueNode *TWQueueGet(TWQueue *queue, bool wait, int32_t *result)
{
    int32_t ignored;
    if (!result) result = &ignored;
    if (!queue) {
        *result = 0;
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(queue->mutex);
    auto deadline = std::chrono::steady_clock::now() + queue->timeout();
    for (;;) {
        if (queue->aborted) {
            *result = -1;
            return nullptr;
        }
        if (TWQueueNode *node = queue->head) {
            queue->head = node->next;
            if (!queue->head) queue->tail = nullptr;
            node->next = nullptr;
            queue->count--;
            queue->totalSize -= node->size;
            queue->spaceFreed.notify_all();
            *result = 1;
            return node;
        }
        if (!wait) break;
        if (queue->waitMode == kTWQueueWaitForever) {
            queue->nodeArrived.wait(lock);
        } else {
            if (std::chrono::steady_clock::now() >= deadline) break;
            queue->nodeArrived.wait_until(lock, deadline); // loops on a spurious wake-up
        }
    }
    *result = 0;
    return nullptr;
}

void TWQueueFlush(TWQueue *queue)
{
    if (!queue) return;
    TWQueueNode *node;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        node = queue->head;
        queue->head = queue->tail = nullptr;
        queue->count = 0;
        queue->totalSize = 0;
        queue->spaceFreed.notify_all();
    }
    while (node) {
        TWQueueNode *next = node->next;
        TWQueueNodeDestroy(node);
        node = next;
    }
}

void TWQueueAbort(TWQueue *queue)
{
    if (!queue) return;
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->aborted = true;
    queue->nodeArrived.notify_one();
    queue->spaceFreed.notify_all();
}

void TWQueueDestroy(TWQueue *queue)
{
    if (!queue) return;
    TWQueueFlush(queue);
    TWQueueAbort(queue);
    delete queue;
}

uint64_t TWQueueGetNumberOfNodes(TWQueue *queue) { return queue ? queue->count.load() : 0; }

TWQueueNode *TWQueuePeak(TWQueue *queue)
{
    if (!queue) return nullptr;
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->head;
}

uint64_t TWQueueGetSize(TWQueue *queue)
{
    if (!queue) return 0;
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->totalSize;
}

bool TWQueueGetIsFull(TWQueue *queue)
{
    if (!queue) return false;
    return queue->highWaterMark > 0 && queue->count.load() > uint64_t(queue->highWaterMark);
}

TWQueueNode *TWQueueNodeCreate(void *data, uint64_t size)
{
    auto *node = new (std::nothrow) TWQueueNode;
    if (!node) return nullptr;
    node->data = data;
    node->size = size;
    return node;
}

TWQueueNode *TWQueueNodeCreateCopy(const void *bytes, uint64_t size)
{
    void *copy = std::malloc(size ? size : 1);
    if (!copy) return nullptr;
    if (size) std::memcpy(copy, bytes, size);
    TWQueueNode *node = TWQueueNodeCreate(copy, size);
    if (!node) {
        std::free(copy);
        return nullptr;
    }
    node->ownsCopy = true;
    return node;
}

void *TWQueueNodeGetData(TWQueueNode *node) { return node ? node->data : nullptr; }

uint64_t TWQueueNodeGetSize(TWQueueNode *node) { return node ? node->size : 0; }

void TWQueueNodeDestroy(TWQueueNode *node)
{
    if (!node) return;
    if (node->destroy)
        node->destroy(node->data);
    else if (node->ownsCopy)
        std::free(node->data);
    delete node;
}
