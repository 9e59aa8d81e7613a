// The send ring of one socket: the unsent bytes are the `used` bytes that end
// at the write position, wrapping at the capacity. The caller holds the locks
// that guard it (the set's send poll lock and, for growth, its send-buffer lock).
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint64_t {
    kSocketSetRingFirstSize = 0x8000,        // 32 KiB
    kSocketSetRingLargeSize = 0x100000,      // 1 MiB
    kSocketSetRingHardMax = 0x2800000,       // 40 MiB: a ring never reaches it
    kSocketSetRingChunk = 0x8000,            // what the send thread moves per turn
};

struct SocketSetRing {
    uint8_t *buffer = nullptr;
    uint64_t used = 0;
    uint64_t writePosition = 0;
    uint64_t capacity = 0;
};

// Makes room for `length` more bytes: allocates the first ring or grows it,
// keeping the unsent bytes in order from offset 0. False (with the Error line)
// when the ring would reach the hard maximum; the ring is then unchanged.
bool SocketSetRingReserve(SocketSetRing *ring, uint64_t length, bool large);
// Copies bytes in at the write position; the room must have been reserved.
void SocketSetRingWrite(SocketSetRing *ring, const void *bytes, uint64_t length);
// Offset of the first unsent byte.
uint64_t SocketSetRingReadPosition(const SocketSetRing *ring);
// The next contiguous piece of at most `limit` unsent bytes.
uint64_t SocketSetRingNextChunk(const SocketSetRing *ring, uint64_t limit);
void SocketSetRingFree(SocketSetRing *ring);
