#include "socket-set/TWSocketSetRing.h"

#include <cstdlib>
#include <cstring>

#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "SOCKETSET";

bool SocketSetRingReserve(SocketSetRing *ring, uint64_t length, bool large)
{
    if (ring->buffer && ring->capacity - ring->used >= length) return true;
    if (ring->buffer) {
        uint64_t size = ring->used + length + kSocketSetRingChunk;
        if (size >= kSocketSetRingHardMax) {
            TW_LOGE(kTag, "Failed to expand existing buffer of size %lu to at least size %lu (Would exceed hardmax of %i)",
                    (unsigned long)ring->capacity, (unsigned long)(ring->used + length), int(kSocketSetRingHardMax));
            return false;
        }
        uint64_t read = SocketSetRingReadPosition(ring);
        bool wrapped = ring->used > 0 && read >= ring->writePosition;
        auto *grown = static_cast<uint8_t *>(std::realloc(ring->buffer, size));
        if (!grown) return false;
        if (wrapped) {
            // The older piece (read position to the old end) moves to the new
            // end; the newer piece stays at the start: the order is kept.
            uint64_t older = ring->capacity - read;
            std::memmove(grown + size - older, grown + read, older);
        } else if (ring->used == 0) {
            ring->writePosition = 0;
        }
        ring->buffer = grown;
        ring->capacity = size;
        return true;
    }
    uint64_t size;
    if (large && length <= kSocketSetRingLargeSize) {
        size = kSocketSetRingLargeSize;
    } else if (length <= kSocketSetRingFirstSize) {
        size = kSocketSetRingFirstSize;
    } else if (length > kSocketSetRingHardMax) {
        TW_LOGE(kTag, "Failed to expand existing buffer of size %lu to at least size %lu (Would exceed hardmax of %i)",
                0UL, (unsigned long)length, int(kSocketSetRingHardMax));
        return false;
    } else {
        size = length + kSocketSetRingChunk;
    }
    ring->buffer = static_cast<uint8_t *>(std::malloc(size));
    if (!ring->buffer) return false;
    ring->capacity = size;
    ring->used = 0;
    ring->writePosition = 0;
    return true;
}

void SocketSetRingWrite(SocketSetRing *ring, const void *bytes, uint64_t length)
{
    const auto *src = static_cast<const uint8_t *>(bytes);
    uint64_t first = ring->capacity - ring->writePosition;
    if (first > length) first = length;
    std::memcpy(ring->buffer + ring->writePosition, src, first);
    std::memcpy(ring->buffer, src + first, length - first);
    ring->used += length;
    ring->writePosition = (ring->writePosition + length) % ring->capacity;
}

uint64_t SocketSetRingReadPosition(const SocketSetRing *ring)
{
    if (!ring->capacity) return 0;
    return (ring->writePosition + ring->capacity - ring->used) % ring->capacity;
}

uint64_t SocketSetRingNextChunk(const SocketSetRing *ring, uint64_t limit)
{
    uint64_t n = ring->used < limit ? ring->used : limit;
    uint64_t toEnd = ring->capacity - SocketSetRingReadPosition(ring);
    return n < toEnd ? n : toEnd;
}

void SocketSetRingFree(SocketSetRing *ring)
{
    std::free(ring->buffer);
    *ring = SocketSetRing{};
}
