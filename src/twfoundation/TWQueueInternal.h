// Internal layout of TWQueue, for the foundation's own files and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "twfoundation/TWQueue.h"

struct TWQueueNode {
    void *data = nullptr;
    uint64_t size = 0;
    TWQueueDestroyCallback destroy = nullptr;
    bool ownsCopy = false; // made by TWQueueNodeCreateCopy
    TWQueueNode *next = nullptr;
};

struct TWQueue {
    std::mutex mutex;
    std::condition_variable nodeArrived;
    std::condition_variable spaceFreed;
    TWQueueNode *head = nullptr;
    TWQueueNode *tail = nullptr;
    std::atomic<uint64_t> count{0};
    uint64_t totalSize = 0;
    bool aborted = false;
    TWQueueDestroyCallback destroy = nullptr;
    int32_t waitMode = 0;
    int32_t highWaterMark = 0;
    int64_t timeoutSeconds = 0;
    int32_t timeoutMicroseconds = 0;

    std::chrono::microseconds timeout() const
    {
        return std::chrono::seconds(timeoutSeconds) + std::chrono::microseconds(timeoutMicroseconds);
    }
};
