#include "twfoundation/TWCircularBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "twfoundation/logger/TWLog.h"

TWCircularBuffer *TWCircularBufferCreate(uint64_t capacity)
{
    auto *ring = static_cast<TWCircularBuffer *>(std::calloc(1, sizeof(TWCircularBuffer)));
    if (!ring) return nullptr;
    if (!TWCircularBufferInit(ring, capacity)) {
        std::free(ring);
        return nullptr;
    }
    return ring;
}

bool TWCircularBufferInit(TWCircularBuffer *ring, uint64_t capacity)
{
    if (!ring) return false;
    std::memset(ring, 0, sizeof(*ring));
    if (capacity == 0 || capacity >= (uint64_t(1) << 32)) {
        TW_LOGE("TWCORE", "Circular buffer capacity %llu out of range", (unsigned long long)capacity);
        return false;
    }
    ring->start = static_cast<uint8_t *>(std::malloc(capacity));
    if (!ring->start) return false;
    ring->capacity = capacity;
    ring->end = ring->start + capacity;
    ring->readPosition = ring->writePosition = ring->start;
    pthread_mutex_init(&ring->mutex, nullptr);
    return true;
}

void TWCircularBufferWriteBytes(TWCircularBuffer *ring, const void *bytes, uint64_t count)
{
    if (!ring || !ring->start || !bytes) return;
    const uint8_t *from = static_cast<const uint8_t *>(bytes);
    // Only the newest `capacity` bytes can survive.
    if (count > ring->capacity) {
        from += count - ring->capacity;
        count = ring->capacity;
    }
    pthread_mutex_lock(&ring->mutex);
    while (count > 0) {
        uint64_t run = std::min<uint64_t>(count, uint64_t(ring->end - ring->writePosition));
        std::memcpy(ring->writePosition, from, run);
        from += run;
        count -= run;
        ring->writePosition += run;
        if (ring->writePosition == ring->end) ring->writePosition = ring->start;
        uint64_t length = uint64_t(ring->length) + run;
        if (length >= ring->capacity) {
            // Full: the oldest unread byte is the one the next write overwrites.
            length = ring->capacity;
            ring->readPosition = ring->writePosition;
        }
        __atomic_store_n(&ring->length, uint32_t(length), __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&ring->mutex);
}

uint64_t TWCircularBufferReadBytes(TWCircularBuffer *ring, void *buffer, uint64_t maximum)
{
    if (!ring || !ring->start || !buffer) return 0;
    uint8_t *to = static_cast<uint8_t *>(buffer);
    pthread_mutex_lock(&ring->mutex);
    uint64_t total = std::min<uint64_t>(maximum, ring->length);
    uint64_t left = total;
    while (left > 0) {
        uint64_t run = std::min<uint64_t>(left, uint64_t(ring->end - ring->readPosition));
        std::memcpy(to, ring->readPosition, run);
        to += run;
        left -= run;
        ring->readPosition += run;
        if (ring->readPosition == ring->end) ring->readPosition = ring->start;
    }
    __atomic_store_n(&ring->length, uint32_t(ring->length - total), __ATOMIC_RELAXED);
    pthread_mutex_unlock(&ring->mutex);
    return total;
}

void TWCircularBufferFlush(TWCircularBuffer *ring)
{
    if (!ring || !ring->start) return;
    pthread_mutex_lock(&ring->mutex);
    ring->readPosition = ring->writePosition = ring->start;
    __atomic_store_n(&ring->length, 0u, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&ring->mutex);
}

uint32_t TWCircularBufferGetLength(TWCircularBuffer *ring)
{
    return ring ? __atomic_load_n(&ring->length, __ATOMIC_RELAXED) : 0;
}

uint64_t TWCircularBufferGetSize(TWCircularBuffer *ring) { return ring ? ring->capacity : 0; }

void TWCircularBufferFree(TWCircularBuffer *ring)
{
    if (!ring) return;
    if (ring->start) {
        pthread_mutex_destroy(&ring->mutex);
        std::free(ring->start);
    }
    std::memset(ring, 0, sizeof(*ring));
}

void TWCircularBufferDestroy(TWCircularBuffer *ring)
{
    if (!ring) return;
    TWCircularBufferFree(ring);
    std::free(ring);
}
