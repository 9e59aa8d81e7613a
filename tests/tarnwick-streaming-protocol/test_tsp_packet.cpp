// TSP packets: the worked example of a three-chunk video frame byte for byte,
// the chunk and payload edge cases, and the control-data readers on hostile
// item lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"

namespace {

struct Packet {
    TSPPacket *p = nullptr;
    Packet(uint32_t opcode, uint32_t version = 2)
    {
        EXPECT_EQ(TSPPacketCreate(&p), 0);
        p->version = version;
        TSPPacketSetOpcode(p, opcode);
    }
    ~Packet() { TSPPacketDestroy(&p); }
    std::vector<uint8_t> Chunk(uint32_t index, uint32_t capacity = 70000)
    {
        std::vector<uint8_t> out(capacity);
        int n = TSPPacketGetChunk(p, index, out.data(), capacity);
        out.resize(n < 0 ? 0 : size_t(n));
        return out;
    }
};

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + 1);
    return v;
}

TEST(TSPPacket, CreateDefaultsAndDestroyClearsThePointer)
{
    TSPPacket *p = nullptr;
    ASSERT_EQ(TSPPacketCreate(&p), 0);
    EXPECT_EQ(p->version, 2u);
    EXPECT_EQ(TSPVersionGet(), 2u);
    EXPECT_EQ(p->chunkSize, 1024);
    EXPECT_EQ(p->premptShare, 1.0);
    EXPECT_FALSE(TSPPacketIsComplete(p));
    TSPPacketDestroy(&p);
    EXPECT_EQ(p, nullptr);
    TSPPacketDestroy(&p);
    TSPPacketDestroy(nullptr);
}

TEST(TSPPacket, WorkedExampleThreeChunksOfAVideoFrame)
{
    // 3000 stored bytes, header included: 2982 data bytes behind the 18-byte header.
    Packet f(7);
    TSPPacketSetStreamID(f.p, 3);
    std::vector<uint8_t> data = Pattern(2982);
    ASSERT_EQ(TSPPacketSetPayload(f.p, data.data(), uint32_t(data.size())), 0);
    ASSERT_EQ(f.p->size, 3000u);
    EXPECT_EQ(TSPPacketGetChunkCount(f.p), 3);
    EXPECT_EQ(TSPPacketGetSerializedSize(f.p), 3000u + 3 * 4);

    std::vector<uint8_t> c0 = f.Chunk(0), c1 = f.Chunk(1), c2 = f.Chunk(2);
    ASSERT_EQ(c0.size(), 1025u);
    ASSERT_EQ(c1.size(), 1025u);
    ASSERT_EQ(c2.size(), 958u);
    EXPECT_EQ(c0[0], 0x9D);
    EXPECT_EQ(c0[1], 0x03);
    EXPECT_EQ(c1[0], 0x9F);
    EXPECT_EQ(c1[1], 0x03);
    EXPECT_EQ(c2[0], 0x9E);
    EXPECT_EQ(c2[1], 0x03);
    EXPECT_EQ(c2[2], 0xBB); // L = 955
    EXPECT_EQ(c2[3], 0x03);
    // The payload bytes in order: stored data 0-1022, 1023-2045, 2046-2999.
    std::vector<uint8_t> joined(c0.begin() + 2, c0.end());
    joined.insert(joined.end(), c1.begin() + 2, c1.end());
    joined.insert(joined.end(), c2.begin() + 4, c2.end());
    ASSERT_EQ(joined.size(), 3000u);
    EXPECT_EQ(0, std::memcmp(joined.data(), f.p->data, 3000));
    EXPECT_TRUE(f.Chunk(3).empty());
    // A chunk that does not fit the caller's buffer.
    EXPECT_TRUE(f.Chunk(0, 1024).empty());
}

TEST(TSPPacket, ChunkEdgeCases)
{
    struct Case {
        const char *name;
        uint32_t opcode;
        uint32_t version;
        size_t length;
        std::vector<uint8_t> head; // first bytes of chunk 0
        size_t chunk0Length;
        int chunks;
    };
    const Case cases[] = {
        {"empty command", 5, 2, 0, {0x94, 0x00, 0x01, 0x09}, 4, 1},
        {"34-byte handshake", 1, 2, 34, {0x84, 0x04, 0x00}, 37, 1},
        // chunk size - 1 bytes of opcode 9 (no header): one full last chunk, L = chunk size.
        {"exact fit", 9, 2, 1023, {0xA4, 0x04, 0x00, 0x09}, 1027, 1},
        {"one past exact fit", 9, 2, 1024, {0xA5, 0x09}, 1025, 2},
        {"opcode 0 full chunk", 0, 0, 1024, {0x00, 0x04, 0x00}, 1027, 1},
        {"opcode 0 two chunks", 0, 1, 1025, {0x41}, 1025, 2},
    };
    for (const Case &c : cases) {
        Packet p(c.opcode, c.version);
        TSPPacketSetStreamID(p.p, 9);
        std::vector<uint8_t> data = Pattern(c.length);
        ASSERT_EQ(TSPPacketSetPayload(p.p, data.data(), uint32_t(data.size())), 0) << c.name;
        EXPECT_EQ(TSPPacketGetChunkCount(p.p), c.chunks) << c.name;
        std::vector<uint8_t> chunk = p.Chunk(0);
        ASSERT_EQ(chunk.size(), c.chunk0Length) << c.name;
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), chunk.begin())) << c.name;
    }
    // An empty payload has exactly one chunk.
    Packet empty(5);
    TSPPacketSetPayload(empty.p, nullptr, 0);
    EXPECT_TRUE(empty.Chunk(1).empty());
    // A chunk size that leaves no room for payload cuts nothing.
    Packet tiny(5);
    tiny.p->chunkSize = 1;
    TSPPacketSetPayload(tiny.p, "x", 1);
    EXPECT_EQ(TSPPacketGetChunkCount(tiny.p), -1);
    EXPECT_TRUE(tiny.Chunk(0).empty());
    EXPECT_EQ(TSPPacketGetSerializedSize(nullptr), 0u);
}

TEST(TSPPacket, StreamHeadersByVersion)
{
    Packet v2(7, 2);
    std::vector<uint8_t> ten = Pattern(10);
    ASSERT_EQ(TSPPacketSetPayload(v2.p, ten.data(), 10), 0);
    EXPECT_EQ(v2.p->size, 28u);
    EXPECT_EQ(TSPPacketGetPayloadSize(v2.p), 10u);
    EXPECT_EQ(0, std::memcmp(TSPPacketGetPayload(v2.p), ten.data(), 10));
    TSPPacketSetIsKeyframe(v2.p, true);
    EXPECT_EQ(v2.p->data[16], 0x80);
    EXPECT_TRUE(TSPPacketGetIsKeyframe(v2.p));
    TSPPacketSetFrameIndex(v2.p, 0x0102030405060708ull);
    EXPECT_EQ(TSPPacketGetFrameIndex(v2.p), 0x0102030405060708ull);
    EXPECT_EQ(v2.p->data[8], 0x01);

    // A timestamp set before the payload lands in bytes 0-7 of versions 1 and 2.
    for (uint32_t version : {1u, 2u}) {
        Packet p(6, version);
        TSPPacketSetTimestamp(p.p, 0x1122334455667788ull);
        ASSERT_EQ(TSPPacketSetPayload(p.p, ten.data(), 10), 0);
        EXPECT_EQ(p.p->size, version == 2 ? 28u : 18u);
        EXPECT_EQ(p.p->data[0], 0x11) << version;
        EXPECT_EQ(p.p->data[7], 0x88) << version;
        EXPECT_EQ(TSPPacketGetTimestamp(p.p), 0x1122334455667788ull) << version;
    }
    // Version 0 stores no header and reads timestamp 0.
    Packet v0(6, 0);
    TSPPacketSetTimestamp(v0.p, 5);
    ASSERT_EQ(TSPPacketSetPayload(v0.p, ten.data(), 10), 0);
    EXPECT_EQ(v0.p->size, 10u);
    EXPECT_EQ(TSPPacketGetTimestamp(v0.p), 0u);
    // Version 1 has no frame index or flags whatever was set.
    Packet v1(7, 1);
    TSPPacketSetFrameIndex(v1.p, 9);
    TSPPacketSetIsKeyframe(v1.p, true);
    ASSERT_EQ(TSPPacketSetPayload(v1.p, ten.data(), 10), 0);
    EXPECT_EQ(TSPPacketGetFrameIndex(v1.p), 0u);
    EXPECT_FALSE(TSPPacketGetIsKeyframe(v1.p));
    EXPECT_TRUE(v1.p->keyFrameSet); // remembered
    // Opcode 9 has no stream header in any version.
    for (uint32_t version : {0u, 1u, 2u}) {
        Packet p(9, version);
        ASSERT_EQ(TSPPacketSetPayload(p.p, ten.data(), 10), 0);
        EXPECT_EQ(p.p->size, 10u);
    }
}

TEST(TSPPacket, ControlItemsAndInvalidPayloads)
{
    Packet p(2);
    ASSERT_EQ(TSPPacketAddControlData(p.p, 4, "abc", 3), 0);
    ASSERT_EQ(TSPPacketAddControlData(p.p, 9, nullptr, 0), 0);
    EXPECT_EQ(p.p->size, 2u + 8 + 5);
    EXPECT_EQ(TSPPacketGetControlMsgCount(p.p), 2);
    EXPECT_EQ(TSPPacketGetControlDataType(p.p, 0), 4);
    EXPECT_EQ(TSPPacketGetControlDataType(p.p, 1), 9);
    EXPECT_EQ(TSPPacketGetControlDataType(p.p, 2), -1);
    char out[8] = {};
    EXPECT_EQ(TSPPacketGetControlData(p.p, 0, out, sizeof(out)), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(TSPPacketGetControlData(p.p, 0, out, 2), -1); // too small
    EXPECT_EQ(TSPPacketGetControlData(p.p, 0, nullptr, 0), 3);

    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        int count, type0, data0;
    };
    const Case cases[] = {
        {"two bytes: no items", {0, 0}, 0, 0, 0},
        {"three bytes", {0, 0, 4}, -1, -1, -1},
        {"six bytes", {0, 0, 4, 0, 0, 0}, -1, -1, -1},
        {"length past the end", {0, 0, 4, 0, 0, 0, 9, 'x'}, 1, 4, -1},
        {"negative length", {0, 0, 4, 0x80, 0, 0, 0, 'x'}, 1, 4, -1},
        {"huge length then nothing", {0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 1, 4, -1},
    };
    for (const Case &c : cases) {
        Packet q(5);
        ASSERT_EQ(TSPPacketSetPayload(q.p, c.payload.data(), uint32_t(c.payload.size())), 0);
        uint8_t buffer[16];
        EXPECT_EQ(TSPPacketGetControlMsgCount(q.p), c.count) << c.name;
        EXPECT_EQ(TSPPacketGetControlDataType(q.p, 0), c.type0) << c.name;
        EXPECT_EQ(TSPPacketGetControlDataType(q.p, 7), c.count == 0 ? 0 : -1) << c.name;
        EXPECT_EQ(TSPPacketGetControlData(q.p, 0, buffer, sizeof(buffer)), c.data0) << c.name;
    }
    // Not a control opcode.
    Packet video(7);
    TSPPacketSetPayload(video.p, "\0\0", 2);
    EXPECT_EQ(TSPPacketGetControlMsgCount(video.p), -1);
}

TEST(TSPPacket, PreemptionShareIsClamped)
{
    Packet p(7);
    const std::pair<double, double> cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.25, 0.25}, {0.0 / 0.0, 0.0}};
    for (auto [given, stored] : cases) {
        TSPPacketSetPremptPercent(p.p, given);
        EXPECT_EQ(p.p->premptShare, stored) << given;
    }
}

TEST(TSPPacket, AppendedChunksAreCappedBeforeAuthentication)
{
    std::vector<uint8_t> block(60000, 0xAB);
    for (uint32_t opcode : {5u, 7u}) {
        Packet p(opcode);
        uint64_t stored = 0;
        int result = 0;
        while (result == 0 && stored < 64ull * 1024 * 1024) {
            result = TSPPacketProcessAppendChunk(p.p, block.data(), uint16_t(block.size()));
            if (result == 0) stored = p.p->size;
        }
        EXPECT_EQ(result, -1) << opcode;
        EXPECT_LE(stored, TSPPacketMaxReceivedSize(opcode)) << opcode;
        EXPECT_GT(stored + block.size(), TSPPacketMaxReceivedSize(opcode)) << opcode;
        EXPECT_EQ(p.p->streamID, 0xAB); // the first byte of the first chunk
    }
    EXPECT_EQ(TSPPacketMaxReceivedSize(7), 16u * 1024 * 1024);
    EXPECT_EQ(TSPPacketMaxReceivedSize(5), 1024u * 1024);
}

} // namespace
