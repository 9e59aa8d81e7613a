// Multicast manager logic, sender and receiver in one process (datagrams are
// handed over directly): group addresses, ordered delivery of announced
// stream packets, chunk re-requests with their bitmap, one resend per round of
// requests, acknowledgements freeing the sender's cache, spoofed and flooding
// datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutLE(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t GetLE(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Manager {
    TSPMulticastManager *m = nullptr;
    Manager() { TSPMulticastManagerCreate(&m); }
    ~Manager() { TSPMulticastManagerDestroy(&m); }
};

// A stream packet (opcode 7) of `chunks` chunks of chunk size 100.
TSPPacket *StreamPacket(uint32_t chunks, uint8_t fill, uint32_t opcode = kTSPOpcodeStream1)
{
    TSPPacket *p = nullptr;
    TSPPacketCreate(&p);
    p->chunkSize = 100;
    TSPPacketSetOpcode(p, opcode);
    TSPPacketSetStreamID(p, 1);
    Bytes payload(100 * (chunks - 1) + 50, fill);
    TSPPacketSetPayload(p, payload.data(), uint32_t(payload.size()));
    return p;
}

// The datagram of chunk j of a packet the sender cached.
Bytes Datagram(TSPMulticastManager *sender, uint32_t id, uint32_t j)
{
    uint8_t chunk[kTSPMulticastMaxChunkBytes];
    uint32_t n = TSPMulticastManagerGetPacketGetChunk(sender, id, j, chunk, sizeof(chunk));
    EXPECT_GT(n, 0u);
    Bytes d(12 + n);
    PutLE(d.data(), id);
    PutLE(d.data() + 4, j);
    PutLE(d.data() + 8, TSPMulticastManagerGetPacketChunkCount(sender, id));
    std::memcpy(d.data() + 12, chunk, n);
    return d;
}

int64_t Give(TSPMulticastManager *receiver, const Bytes &d)
{
    return TSPMulticastManagerProcessData(receiver, d.data(), d.size());
}

// Item 8 of a control packet: bytes.
Bytes Item(TSPPacket *p, int index = 0)
{
    int n = TSPPacketGetControlData(p, index, nullptr, 0);
    Bytes out(size_t(n > 0 ? n : 0) + 1);
    TSPPacketGetControlData(p, index, out.data(), uint32_t(out.size()));
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

TEST(TSPMulticast, GroupAddress)
{
    struct Case {
        uint32_t group;
        const char *address;
    } cases[] = {{0x01FFFE, "226.1.255.252"},
                 {0x01FF05, "226.1.255.5"},
                 {0x01FFFF, "226.1.255.253"},
                 {0xAB000000 | 0x020304, "226.2.3.4"}};
    for (const Case &c : cases) {
        char address[16];
        TSPMulticastGroupAddress(c.group, address);
        EXPECT_STREQ(address, c.address);
    }
}

TEST(TSPMulticast, DeliversAnnouncedPacketsInOrderAndRerequestsHoles)
{
    Manager sender, receiver;
    uint32_t ids[3];
    TSPPacket *packets[3];
    for (int i = 0; i < 3; i++) {
        packets[i] = StreamPacket(3, uint8_t(i));
        ASSERT_GT(TSPMulticastManagerPrepToSendPacket(sender.m, packets[i], &ids[i]), 0);
        EXPECT_EQ(TSPMulticastManagerPrepToSendPacket(sender.m, packets[i], &ids[i]), 0); // once only
        TSPMulticastManagerAnnouncePacket(receiver.m, ids[i], 3);
    }
    EXPECT_EQ(ids[0], 1u);
    // Packet 1 complete: delivered.
    for (uint32_t j = 0; j < 3; j++)
        EXPECT_EQ(Give(receiver.m, Datagram(sender.m, ids[0], j)), j == 2 ? int64_t(ids[0]) : 0);
    // Packet 2 loses chunk 1; packet 3 arrives whole but waits for 2.
    EXPECT_EQ(Give(receiver.m, Datagram(sender.m, ids[1], 0)), 0);
    EXPECT_EQ(Give(receiver.m, Datagram(sender.m, ids[1], 2)), 0);
    for (uint32_t j = 0; j < 3; j++)
        EXPECT_EQ(Give(receiver.m, Datagram(sender.m, ids[2], j)), 0);
    TSPPacket *request = nullptr;
    EXPECT_EQ(TSPMulticastManagerGetNextPacketRerequest(receiver.m, &request), ids[1]);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(TSPPacketGetOpcode(request), uint32_t(kTSPOpcodeMulticastControl));
    EXPECT_EQ(TSPPacketGetControlDataType(request, 0), kTSPControlDataMulticast);
    Bytes item = Item(request);
    ASSERT_EQ(item.size(), 9u);
    EXPECT_EQ(GetLE(item.data()), ids[1]);
    EXPECT_EQ(GetLE(item.data() + 4), 3u);
    EXPECT_EQ(item[8], 0x02);
    // The sender answers with the missing chunk (also as a unicast item).
    TSPMulticastManagerAddClient(sender.m);
    TSPPacket *reply = nullptr;
    TSPMulticastManagerProcessControlPacket(sender.m, request, &reply);
    ASSERT_NE(reply, nullptr);
    Bytes resent = Item(reply);
    EXPECT_EQ(GetLE(resent.data()), ids[1]);
    EXPECT_EQ(GetLE(resent.data() + 4), 1u);
    EXPECT_EQ(Give(receiver.m, resent), int64_t(ids[1]));
    // Then the waiting packet, on the next datagram of any kind.
    EXPECT_EQ(Give(receiver.m, Datagram(sender.m, ids[2], 0)), int64_t(ids[2]));
    uint8_t chunk[200];
    EXPECT_GT(TSPMulticastManagerGetPacketGetChunk(receiver.m, ids[2], 0, chunk, sizeof(chunk)), 0u);
    TSPMulticastManagerDoneWithPacket(receiver.m, ids[2]);
    EXPECT_EQ(TSPMulticastManagerGetPacketChunkCount(receiver.m, ids[2]), 0u);
    TSPPacketDestroy(&request);
    TSPPacketDestroy(&reply);
    for (TSPPacket *&p : packets)
        TSPPacketDestroy(&p);
}

TEST(TSPMulticast, OneResendPerRoundAndAcknowledgementsFree)
{
    Manager sender, a, b;
    TSPMulticastManagerAddClient(sender.m);
    TSPMulticastManagerAddClient(sender.m);
    TSPPacket *p = StreamPacket(3, 7);
    uint32_t id = 0;
    ASSERT_GT(TSPMulticastManagerPrepToSendPacket(sender.m, p, &id), 0);
    // Both clients miss chunk 1 and ask for it.
    int resends = 0;
    for (TSPMulticastManager *r : {a.m, b.m}) {
        TSPMulticastManagerAnnouncePacket(r, id, 3);
        Give(r, Datagram(sender.m, id, 0));
        Give(r, Datagram(sender.m, id, 2));
        TSPPacket *later = StreamPacket(1, 9);
        uint32_t laterID = 0;
        TSPMulticastManagerPrepToSendPacket(sender.m, later, &laterID);
        Give(r, Datagram(sender.m, laterID, 0));
        TSPPacketDestroy(&later);
        TSPPacket *request = nullptr, *reply = nullptr;
        ASSERT_EQ(TSPMulticastManagerGetNextPacketRerequest(r, &request), id);
        TSPMulticastManagerProcessControlPacket(sender.m, request, &reply);
        if (reply) resends += TSPPacketGetControlMsgCount(reply);
        TSPPacketDestroy(&request);
        TSPPacketDestroy(&reply);
    }
    EXPECT_EQ(resends, 1);

    // Acknowledged by one of two: kept; by both: gone.
    TSPPacket *ack = nullptr;
    TSPMulticastManagerAnnouncePacket(a.m, id, 3);
    ASSERT_EQ(TSPMulticastManagerGetAckPacket(sender.m, id, &ack), id);
    Bytes item = Item(ack);
    EXPECT_EQ(GetLE(item.data() + 4), 0u);
    TSPMulticastManagerProcessControlPacket(sender.m, ack, nullptr);
    EXPECT_EQ(TSPMulticastManagerGetPacketChunkCount(sender.m, id), 3u);
    TSPMulticastManagerProcessControlPacket(sender.m, ack, nullptr);
    EXPECT_EQ(TSPMulticastManagerGetPacketChunkCount(sender.m, id), 0u);
    TSPPacketDestroy(&ack);
    TSPPacketDestroy(&p);
}

TEST(TSPMulticast, SpoofedAndUnannouncedDatagramsAreNeverDelivered)
{
    Manager sender, receiver;
    // A one-chunk command (opcode 5) with a valid head.
    TSPPacket *command = StreamPacket(1, 1, kTSPOpcodeCommand);
    Bytes chunk(200);
    int n = TSPPacketGetChunk(command, 0, chunk.data(), uint32_t(chunk.size()));
    ASSERT_GT(n, 0);
    Bytes d(12 + size_t(n));
    PutLE(d.data(), 1);
    PutLE(d.data() + 4, 0);
    PutLE(d.data() + 8, 1);
    std::memcpy(d.data() + 12, chunk.data(), size_t(n));
    TSPMulticastManagerAnnouncePacket(receiver.m, 1, 1);
    EXPECT_EQ(Give(receiver.m, d), 0);
    EXPECT_EQ(TSPMulticastManagerCachedPackets(receiver.m), 0u);
    TSPPacketDestroy(&command);

    // A stream chunk of an id never announced waits forever; a wrong count for an announced id is dropped.
    TSPPacket *p = StreamPacket(1, 2);
    uint32_t id = 0;
    TSPMulticastManagerPrepToSendPacket(sender.m, p, &id);
    Bytes stream = Datagram(sender.m, id, 0);
    PutLE(stream.data(), 5);
    EXPECT_EQ(Give(receiver.m, stream), 0);
    PutLE(stream.data(), 1);
    PutLE(stream.data() + 8, 2);
    EXPECT_EQ(Give(receiver.m, stream), 0);
    PutLE(stream.data() + 8, 1);
    EXPECT_EQ(Give(receiver.m, stream), 1);
    TSPPacketDestroy(&p);

    // Malformed heads: short, index past count, count past the cap.
    struct Case {
        uint32_t index, count;
        size_t length;
    } cases[] = {{0, 1, 11}, {3, 3, 40}, {0, 5000, 40}, {0, 0, 40}};
    for (const Case &c : cases) {
        Bytes bad(c.length, 0x18);
        if (c.length >= 12) {
            PutLE(bad.data(), 2);
            PutLE(bad.data() + 4, c.index);
            PutLE(bad.data() + 8, c.count);
        }
        EXPECT_EQ(Give(receiver.m, bad), 0);
    }
}

TEST(TSPMulticast, FloodsStayWithinTheCaps)
{
    Manager receiver;
    Bytes d(12 + 8000, 0);
    d[12] = uint8_t(kTSPOpcodeStream1 << 2 | 1); // a first chunk with more to follow
    for (uint32_t id = 1; id < 5000; id++) {
        PutLE(d.data(), id * 7919u);
        PutLE(d.data() + 4, id % 2048);
        PutLE(d.data() + 8, 2048);
        EXPECT_EQ(Give(receiver.m, d), 0);
    }
    EXPECT_LE(TSPMulticastManagerCachedPackets(receiver.m), uint32_t(kTSPMulticastMaxCachedPackets));
    EXPECT_LE(TSPMulticastManagerCachedBytes(receiver.m), size_t(kTSPMulticastMaxCachedBytes));
    // Re-requests stay bounded too.
    TSPPacket *request = nullptr;
    TSPMulticastManagerGetNextPacketRerequest(receiver.m, &request);
    TSPPacketDestroy(&request);
}

TEST(TSPMulticast, FlaresAndSetup)
{
    Manager sender, receiver;
    uint8_t flare[12];
    PutLE(flare, 0);
    PutLE(flare + 4, 0xFEDCBA98u);
    PutLE(flare + 8, 0x76543210u);
    EXPECT_EQ(TSPMulticastManagerProcessData(receiver.m, flare, 12), -1);
    EXPECT_TRUE(TSPMulticastManagerFlareReceived(receiver.m));
    EXPECT_EQ(TSPMulticastManagerProcessData(receiver.m, flare, 12), 0);

    TSPMulticastManagerRegisterTransmitterOnSocketSet(sender.m, nullptr, 0x01FFFE, 7);
    TSPMulticastManagerRegisterReceiverOnSocketSet(receiver.m, nullptr, 0x01FFFE, 7);
    TSPPacket *confirm = TSPMulticastManagerGetSetupPacket(receiver.m, true);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(Item(confirm).size(), 36u);
    EXPECT_EQ(TSPMulticastManagerProcessControlPacket(sender.m, confirm, nullptr), 1);
    TSPPacketDestroy(&confirm);
    Manager other;
    TSPMulticastManagerRegisterReceiverOnSocketSet(other.m, nullptr, 0x020202, 7);
    confirm = TSPMulticastManagerGetSetupPacket(other.m, true);
    EXPECT_EQ(TSPMulticastManagerProcessControlPacket(sender.m, confirm, nullptr), 0);
    TSPPacketDestroy(&confirm);
}

} // namespace
