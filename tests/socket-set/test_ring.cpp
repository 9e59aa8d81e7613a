// The send ring's sizes, growth and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "socket-set/TWSocketSetRing.h"

namespace {

struct SizeCase {
    uint64_t length;
    bool large;
    bool ok;
    uint64_t capacity;
};

TEST(SocketSetRing, FirstRingSizes)
{
    const SizeCase cases[] = {
        {100, false, true, 32768},
        {32768, false, true, 32768},
        {40000, false, true, 40000 + 32768},
        {1048576, true, true, 1048576},
        {1048577, true, true, 1048577 + 32768},
        {100, true, true, 1048576},
        {0x2800000, false, true, 0x2800000 + 32768},  // the first ring may pass the maximum by one chunk
        {0x2800001, false, false, 0},
    };
    for (const SizeCase &c : cases) {
        SocketSetRing ring;
        EXPECT_EQ(SocketSetRingReserve(&ring, c.length, c.large), c.ok) << c.length;
        EXPECT_EQ(ring.capacity, c.capacity) << c.length;
        SocketSetRingFree(&ring);
    }
}

TEST(SocketSetRing, GrowthKeepsWrappedBytesInOrder)
{
    SocketSetRing ring;
    std::vector<uint8_t> bytes(70000);
    std::iota(bytes.begin(), bytes.end(), 0);
    ASSERT_TRUE(SocketSetRingReserve(&ring, 30000, false));
    SocketSetRingWrite(&ring, bytes.data(), 30000);
    ring.used -= 20000;  // 20000 bytes went out
    // 10000 unsent bytes at 20000..30000; 5000 more wrap to the start.
    ASSERT_TRUE(SocketSetRingReserve(&ring, 5000, false));
    EXPECT_EQ(ring.capacity, 32768u);
    SocketSetRingWrite(&ring, bytes.data() + 30000, 5000);
    EXPECT_LT(ring.writePosition, SocketSetRingReadPosition(&ring));
    // 40000 more do not fit: grows to used + length + 32768.
    ASSERT_TRUE(SocketSetRingReserve(&ring, 35000, false));
    EXPECT_EQ(ring.capacity, 15000u + 35000u + 32768u);
    SocketSetRingWrite(&ring, bytes.data() + 35000, 35000);
    ASSERT_EQ(ring.used, 50000u);
    std::vector<uint8_t> out;
    while (ring.used) {
        uint64_t n = SocketSetRingNextChunk(&ring, kSocketSetRingChunk);
        uint64_t at = SocketSetRingReadPosition(&ring);
        out.insert(out.end(), ring.buffer + at, ring.buffer + at + n);
        ring.used -= n;
    }
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 20000));
    SocketSetRingFree(&ring);
}

// Drains the ring the way the send thread does, chunk by chunk.
std::vector<uint8_t> Drain(SocketSetRing &ring)
{
    std::vector<uint8_t> out;
    while (ring.used) {
        uint64_t n = SocketSetRingNextChunk(&ring, kSocketSetRingChunk);
        uint64_t at = SocketSetRingReadPosition(&ring);
        out.insert(out.end(), ring.buffer + at, ring.buffer + at + n);
        ring.used -= n;
    }
    return out;
}

// A ring filled to exactly its capacity has its write position on its read
// position; growing it then must keep both pieces in order, wherever the
// write position stands (at the start, inside, on the last byte).
TEST(SocketSetRing, GrowthOfAnExactlyFullRingKeepsOrder)
{
    for (uint64_t sent : {0ull, 1ull, 12345ull, 32767ull}) {
        SocketSetRing ring;
        std::vector<uint8_t> bytes(32768 * 3);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7 + i / 251);
        ASSERT_TRUE(SocketSetRingReserve(&ring, 32768, false));
        ASSERT_EQ(ring.capacity, 32768u);
        // `sent` bytes went out earlier, so the full ring wraps at `sent`.
        SocketSetRingWrite(&ring, bytes.data(), sent);
        ring.used -= sent;
        ASSERT_TRUE(SocketSetRingReserve(&ring, 32768, false));
        SocketSetRingWrite(&ring, bytes.data() + sent, 32768);
        ASSERT_EQ(ring.used, ring.capacity) << sent;
        ASSERT_EQ(ring.writePosition, SocketSetRingReadPosition(&ring)) << sent;
        // One more piece makes it grow.
        ASSERT_TRUE(SocketSetRingReserve(&ring, 5000, false)) << sent;
        EXPECT_GT(ring.capacity, 32768u);
        SocketSetRingWrite(&ring, bytes.data() + sent + 32768, 5000);
        std::vector<uint8_t> out = Drain(ring);
        ASSERT_EQ(out.size(), 32768u + 5000u) << sent;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + long(sent))) << "sent before: " << sent;
        SocketSetRingFree(&ring);
    }
}

TEST(SocketSetRing, GrowthNeverReachesTheHardMaximum)
{
    SocketSetRing ring;
    ASSERT_TRUE(SocketSetRingReserve(&ring, 0x2000000, false));
    std::vector<uint8_t> block(0x2000000, 7);
    SocketSetRingWrite(&ring, block.data(), block.size());
    uint64_t before = ring.capacity;
    // used + length + 32768 would reach 40 MiB: refused, content kept.
    EXPECT_FALSE(SocketSetRingReserve(&ring, 0x2800000 - 0x2000000 - 0x8000, false));
    EXPECT_EQ(ring.capacity, before);
    // One byte less stays below it.
    EXPECT_TRUE(SocketSetRingReserve(&ring, 0x2800000 - 0x2000000 - 0x8000 - 1, false));
    EXPECT_EQ(ring.capacity, 0x2800000u - 1);
    EXPECT_EQ(ring.used, 0x2000000u);
    EXPECT_EQ(ring.buffer[0], 7);
    SocketSetRingFree(&ring);
}

}  // namespace
