// Internal layout of the synchronized queue, for the foundation's own files
// and its tests (which hold the lock to play a busy consumer).
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "twfoundation/TWSynchronizedQueue.h"
#include "twfoundation/logger/TWLog.h"

namespace twsq {
// A 16-byte link header followed by the payload.
struct Element {
    Element *next;     // toward the newer element (queue), the next free one (pool, caches)
    Element *previous; // toward the older element
};
static_assert(sizeof(Element) == 16, "the payload follows a 16-byte header");

inline void *payloadOf(Element *element) { return element ? reinterpret_cast<uint8_t *>(element) + sizeof(Element) : nullptr; }
inline Element *elementOf(void *payload)
{
    return payload ? reinterpret_cast<Element *>(static_cast<uint8_t *>(payload) - sizeof(Element)) : nullptr;
}

// A chain with an oldest and a newest end.
struct Chain {
    Element *oldest = nullptr;
    Element *newest = nullptr;

    void pushNewest(Element *element)
    {
        element->next = nullptr;
        element->previous = newest;
        if (newest)
            newest->next = element;
        else
            oldest = element;
        newest = element;
    }

    Element *popOldest()
    {
        Element *element = oldest;
        if (!element) return nullptr;
        oldest = element->next;
        if (oldest)
            oldest->previous = nullptr;
        else
            newest = nullptr;
        element->next = element->previous = nullptr;
        return element;
    }

    void freeAll()
    {
        while (Element *element = popOldest()) std::free(element);
    }
};

// A stack of free elements linked through `next`.
struct FreeList {
    Element *top = nullptr;
    int32_t count = 0;

    void push(Element *element)
    {
        element->previous = nullptr;
        element->next = top;
        top = element;
        count++;
    }

    Element *pop()
    {
        Element *element = top;
        if (!element) return nullptr;
        top = element->next;
        element->next = nullptr;
        count--;
        return element;
    }

    void freeAll()
    {
        while (Element *element = pop()) std::free(element);
    }
};

} // namespace twsq

struct TWSynchronizedQueue {
    using Element = twsq::Element;
    std::mutex mutex;
    std::condition_variable changed;
    twsq::Chain queued;
    twsq::FreeList pool;
    uint64_t payloadSize = 0;
    uint64_t depth = 0;
    int32_t references = 1;
    int32_t status = 0;
    int32_t policy = kTWSynchronizedQueueOverfillNone;
    int32_t limit = 0;

    Element *newElement() const
    {
        auto *element = static_cast<Element *>(std::calloc(1, sizeof(Element) + payloadSize));
        if (!element) TW_LOGE("TWCORE", "Synchronized queue: no memory for a %llu-byte buffer", (unsigned long long)payloadSize);
        return element;
    }

    // The enqueue rule; called with the lock held.
    void enqueueLocked(Element *element)
    {
        uint64_t before = depth;
        if (policy == kTWSynchronizedQueueOverfillRecycleOldest && before >= uint64_t(limit) && before > 0) {
            pool.push(queued.popOldest());
            queued.pushNewest(element);
        } else if (policy == kTWSynchronizedQueueOverfillDropNewest && before >= uint64_t(limit)) {
            pool.push(element);
        } else {
            queued.pushNewest(element);
            depth = before + 1;
        }
        if (before == 0) changed.notify_one();
    }
};

struct TWSynchronizedQueueThreadLocalCache {
    twsq::FreeList free;
    int32_t freeTarget = 0;
    int32_t intermediateLimit = 0;
    twsq::Chain intermediates;
    int32_t intermediateCount = 0;
    int32_t policy = 0;
    uint64_t payloadSize = 0;
};

