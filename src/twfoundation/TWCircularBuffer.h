// TWCircularBuffer: a byte ring that overwrites its oldest bytes when full.
// Reads, writes and flushes take the ring's mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

typedef struct TWCircularBuffer {
    uint64_t capacity;
    uint8_t *writePosition;
    uint8_t *readPosition;
    uint8_t *start;
    uint8_t *end;
    uint32_t length; // bytes held; the capacity stays below 4 GiB
    pthread_mutex_t mutex;
} TWCircularBuffer;

TWCircularBuffer *TWCircularBufferCreate(uint64_t capacity);
bool TWCircularBufferInit(TWCircularBuffer *ring, uint64_t capacity);
void TWCircularBufferWriteBytes(TWCircularBuffer *ring, const void *bytes, uint64_t count);
uint64_t TWCircularBufferReadBytes(TWCircularBuffer *ring, void *buffer, uint64_t maximum);
void TWCircularBufferFlush(TWCircularBuffer *ring);
uint32_t TWCircularBufferGetLength(TWCircularBuffer *ring);
uint64_t TWCircularBufferGetSize(TWCircularBuffer *ring);
void TWCircularBufferFree(TWCircularBuffer *ring);
void TWCircularBufferDestroy(TWCircularBuffer *ring);
