// Multicast over real sockets in the private network (group 226.1.255.252,
// port 7201 on lo): flares reach the receiver once, an announced stream
// packet sent chunk by chunk is delivered, a spoofed command chunk sent to
// the same group is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "socket-set/socket-set.h"
#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"
#include "test-env/private_network.h"
#include "tsp_link.h"

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

struct Receiver {
    std::mutex lock;
    TSPMulticastManager *manager = nullptr;
    std::vector<int64_t> results;
    static void OnReceive(TWSocketSet *, int, unsigned char *bytes, size_t length, void *context)
    {
        auto *self = static_cast<Receiver *>(context);
        int64_t r = TSPMulticastManagerProcessData(self->manager, bytes, length);
        std::lock_guard<std::mutex> guard(self->lock);
        self->results.push_back(r);
    }
    size_t Count(int64_t value)
    {
        std::lock_guard<std::mutex> guard(lock);
        return size_t(std::count(results.begin(), results.end(), value));
    }
    size_t Total()
    {
        std::lock_guard<std::mutex> guard(lock);
        return results.size();
    }
};

bool WaitFor(const std::function<bool()> &done)
{
    for (int i = 0; i < 1000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(TSPMulticastNet, FlaresAndAnnouncedPacketsOverTheGroup)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    constexpr uint32_t kGroup = 0x01FFFE;
    Receiver rx;
    TSPMulticastManagerCreate(&rx.manager);
    TSPMulticastManager *tx = nullptr;
    TSPMulticastManagerCreate(&tx);

    TWSocketSet *rxSet = createSocketSet();
    TWSocketSet *txSet = createSocketSet();
    ASSERT_NE(rxSet, nullptr);
    ASSERT_NE(txSet, nullptr);
    SocketSetSetCallbacks(rxSet, nullptr, nullptr, nullptr, Receiver::OnReceive, nullptr, &rx);
    TSPMulticastManagerRegisterReceiverOnSocketSet(rx.manager, rxSet, kGroup, 3);
    TSPMulticastManagerRegisterTransmitterOnSocketSet(tx, txSet, kGroup, 4);
    ASSERT_GE(SocketSetGetFileDescriptorForTag(rxSet, 3), 0);
    ASSERT_GE(SocketSetGetFileDescriptorForTag(txSet, 4), 0);

    TSPMulticastManagerReleaseFlares(tx);
    ASSERT_TRUE(WaitFor([&] { return rx.Count(-1) == 1; }));
    EXPECT_TRUE(TSPMulticastManagerFlareReceived(rx.manager));
    ASSERT_TRUE(WaitFor([&] { return rx.Total() == 10; }));
    EXPECT_EQ(rx.Count(0), 9u);

    // A spoofed command chunk to the group first: dropped.
    TSPPacket *command = nullptr;
    TSPPacketCreate(&command);
    TSPPacketSetOpcode(command, kTSPOpcodeCommand);
    uint8_t body[40] = {};
    TSPPacketSetPayload(command, body, sizeof(body));
    uint8_t datagram[12 + 64] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    int n = TSPPacketGetChunk(command, 0, datagram + 12, 64);
    ASSERT_GT(n, 0);
    TSPMulticastManagerAnnouncePacket(rx.manager, 1, 1);
    ASSERT_TRUE(SocketSetSendDataToSocketWithTag(txSet, datagram, size_t(12 + n), 4));
    TSPPacketDestroy(&command);
    ASSERT_TRUE(WaitFor([&] { return rx.Total() == 11; }));
    EXPECT_EQ(rx.Count(1), 0u);

    // The sender's packet 1 (a three-chunk stream packet), announced as such.
    TSPPacket *p = nullptr;
    TSPPacketCreate(&p);
    p->chunkSize = 400;
    TSPPacketSetOpcode(p, kTSPOpcodeStream1);
    std::vector<uint8_t> payload(1000, 0x5A);
    TSPPacketSetPayload(p, payload.data(), uint32_t(payload.size()));
    uint32_t id = 0;
    ASSERT_GT(TSPMulticastManagerPrepToSendPacket(tx, p, &id), 0);
    ASSERT_EQ(id, 1u);
    uint32_t chunks = TSPMulticastManagerGetPacketChunkCount(tx, id);
    ASSERT_EQ(chunks, 3u);
    TSPMulticastManagerAnnouncePacket(rx.manager, id, chunks);
    for (uint32_t j = 0; j < chunks; j++)
        EXPECT_GT(TSPMulticastManagerSendPacketChunk(tx, p, j), 0);
    ASSERT_TRUE(WaitFor([&] { return rx.Count(int64_t(id)) == 1; }));
    EXPECT_EQ(TSPMulticastManagerGetPacketChunkCount(rx.manager, id), 3u);
    TSPPacketDestroy(&p);

    SocketSetClose(rxSet);
    SocketSetClose(txSet);
    TSPMulticastManagerDestroy(&tx);
    TSPMulticastManagerDestroy(&rx.manager);
}

// The quality-of-service sender with a multicast manager: an announced
// stream packet goes to the group with a placeholder over the link, a
// multicast-only one without, and with multicast support off the packet
// goes over the link as it is.
TEST(TSPMulticastNet, TheSenderSendsOverTheGroupAndAnnouncesOnTheLink)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    constexpr uint32_t kGroup = 0x01FFFD;
    Receiver rx;
    TSPMulticastManagerCreate(&rx.manager);
    TSPMulticastManager *tx = nullptr;
    TSPMulticastManagerCreate(&tx);
    TWSocketSet *rxSet = createSocketSet();
    TWSocketSet *txSet = createSocketSet();
    ASSERT_NE(rxSet, nullptr);
    ASSERT_NE(txSet, nullptr);
    SocketSetSetCallbacks(rxSet, nullptr, nullptr, nullptr, Receiver::OnReceive, nullptr, &rx);
    TSPMulticastManagerRegisterReceiverOnSocketSet(rx.manager, rxSet, kGroup, 3);
    TSPMulticastManagerRegisterTransmitterOnSocketSet(tx, txSet, kGroup, 4);
    {
        tsptest::End sender, receiver;
        receiver.answerHandshakes = false;
        ASSERT_TRUE(tsptest::Link(sender, receiver));
        TSPQOSManagerSetMulticastManager(sender.qos, tx);
        TSPQOSManagerSetMulticastSupported(sender.qos, true);
        ASSERT_EQ(TSPQOSManagerStart(sender.qos), 0);
        // The receiver learns of packets 1 and 2 (three chunks each) beforehand.
        TSPMulticastManagerAnnouncePacket(rx.manager, 1, 3);
        TSPMulticastManagerAnnouncePacket(rx.manager, 2, 3);
        auto send = [&](int32_t mode, uint8_t fill) {
            TSPPacket *p = tsptest::MakePacket(sender.connection, kTSPOpcodeStream1, 1, tsptest::Bytes(3000, fill));
            TSPPacketSetMulticastMode(p, mode);
            EXPECT_EQ(TSPQOSManagerSendPacket(sender.qos, p), 0);
            TSPPacketDestroy(&p);
        };
        send(kTSPMulticastAnnounced, 0x11);
        ASSERT_TRUE(WaitFor([&] { return rx.Count(1) == 1; }));
        send(kTSPMulticastOnly, 0x22);
        ASSERT_TRUE(WaitFor([&] { return rx.Count(2) == 1; }));
        TSPQOSManagerSetMulticastSupported(sender.qos, false);
        send(kTSPMulticastAnnounced, 0x33);
        ASSERT_TRUE(receiver.WaitFor([&] { return receiver.packets.size() == 2; }));
        std::lock_guard<std::mutex> l(receiver.lock);
        EXPECT_EQ(receiver.packets[0].opcode, uint32_t(kTSPOpcodeMulticastControl));
        const tsptest::Bytes &placeholder = receiver.packets[0].data;
        ASSERT_GE(placeholder.size(), 8u);
        EXPECT_EQ(tsptest::Bytes(placeholder.end() - 8, placeholder.end()), (tsptest::Bytes{1, 0, 0, 0, 3, 0, 0, 0}));
        EXPECT_EQ(receiver.packets[1].opcode, uint32_t(kTSPOpcodeStream1));
        EXPECT_EQ(receiver.packets[1].data.back(), 0x33);
        TSPQOSManagerStop(sender.qos);
        TSPQOSManagerSetMulticastManager(sender.qos, nullptr);
    }
    SocketSetClose(rxSet);
    SocketSetClose(txSet);
    TSPMulticastManagerDestroy(&tx);
    TSPMulticastManagerDestroy(&rx.manager);
}

} // namespace
