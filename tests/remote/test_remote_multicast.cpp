// The client's multicast receiver in the private network: the host sets the
// group up over TLS (item 9), the client joins 226.1.255.252:7201 and hears
// the flares; a command chunk sent to the group under an announced id is
// never handled, and an announced stream packet is delivered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "remote/EPRemoteManagerInternal.h"
#include "remote_peer.h"
#include "test-env/private_network.h"

using namespace remotetest;

namespace {

const bool g_inPrivateNetwork = [] {
    bool inside = reexecInPrivateNetwork();
    static char dir[] = "/tmp/mvremotemcXXXXXX";
    if (mkdtemp(dir)) setenv("MIRROVANE_CONFIG_DIR", dir, 1);
    CaptureLog();
    return inside;
}();

constexpr uint32_t kGroup = 0x01FFFE; // 226.1.255.252

TSPPacket *MulticastItem(uint8_t type, const std::vector<uint8_t> &item)
{
    TSPPacket *p = nullptr;
    TSPPacketCreate(&p);
    TSPPacketSetOpcode(p, kTSPOpcodeMulticastControl);
    TSPPacketAddControlData(p, type, item.data(), uint32_t(item.size()));
    return p;
}

std::vector<uint8_t> LE32s(uint32_t a, uint32_t b, size_t length)
{
    std::vector<uint8_t> out(length, 0);
    for (int i = 0; i < 4; i++) {
        out[size_t(i)] = uint8_t(a >> (8 * i));
        if (length >= 8) out[size_t(4 + i)] = uint8_t(b >> (8 * i));
    }
    return out;
}

TEST(RemoteClientMulticast, JoinsTheGroupAndTakesOnlyAnnouncedStreamData)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    Host host("com.tarnwick.mvremotes.multicast");
    Client phone("com.tarnwick.mvremotes.multicast.client");
    ASSERT_EQ(phone.connect(), 0);
    ASSERT_TRUE(phone.events.waitFor("needs to pair"));
    TypeCode(host, phone);
    ASSERT_TRUE(phone.events.waitFor("connected"));

    char address[16];
    TSPMulticastGroupAddress(kGroup, address);
    EXPECT_STREQ(address, "226.1.255.252");
    TSPMulticastManager *tx = nullptr;
    TSPMulticastManagerCreate(&tx);
    TWSocketSet *txSet = createSocketSet();
    ASSERT_NE(txSet, nullptr);
    TSPMulticastManagerRegisterTransmitterOnSocketSet(tx, txSet, kGroup, 4);

    // A setup item of the wrong length is refused; the right one joins.
    EPRemoteManagerSendPacketToRemote(host.manager, kEPRemoteTargetDirector,
                                      MulticastItem(kTSPControlDataMulticastSetup, LE32s(kGroup, 0, 20)));
    EXPECT_TRUE(LogLines().waitFor("Invalid kTSPControlDataMulticastSetup packet - length was 20 vs 36"));
    EPRemoteManagerSendPacketToRemote(host.manager, kEPRemoteTargetDirector,
                                      MulticastItem(kTSPControlDataMulticastSetup, LE32s(kGroup, 0, 36)));
    // The client joins on its receive thread: flares until it heard one.
    bool heard = false;
    for (int i = 0; i < 50 && !heard; i++) {
        TSPMulticastManagerReleaseFlares(tx);
        heard = LogLines().waitFor("Multicast flare received", 1, 0.2);
    }
    ASSERT_TRUE(heard || LogLines().waitFor("Multicast flare received"));

    // A command chunk under an announced id: never handled.
    TSPPacket *command = EPRemoteManagerBuildCommandPacket("spoofed", nullptr);
    ASSERT_NE(command, nullptr);
    command->chunkSize = 1400;
    ASSERT_EQ(TSPPacketGetChunkCount(command), 1);
    EPRemoteManagerSendPacketToRemote(host.manager, kEPRemoteTargetDirector,
                                      MulticastItem(kTSPControlDataMulticastPlaceholder, LE32s(1, 1, 8)));
    uint8_t datagram[kTSPMulticastMaxDatagram] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    int n = TSPPacketGetChunk(command, 0, datagram + 12, sizeof(datagram) - 12);
    ASSERT_GT(n, 0);
    TSPPacketDestroy(&command);

    // The sender's own packet 1: a stream packet, announced with its chunk count.
    TSPPacket *p = nullptr;
    TSPPacketCreate(&p);
    p->version = 0;
    p->chunkSize = kTSPDefaultChunkSize; // the link's
    TSPPacketSetOpcode(p, kTSPOpcodeStream0);
    std::vector<uint8_t> payload(2500, 0x5A);
    TSPPacketSetPayload(p, payload.data(), uint32_t(payload.size()));
    uint32_t id = 0;
    ASSERT_GT(TSPMulticastManagerPrepToSendPacket(tx, p, &id), 0);
    ASSERT_EQ(id, 1u);
    uint32_t chunks = TSPMulticastManagerGetPacketChunkCount(tx, id);
    ASSERT_EQ(chunks, 3u);
    // The spoofed chunk first, then the real announcement.
    ASSERT_TRUE(SocketSetSendDataToSocketWithTag(txSet, datagram, size_t(12 + n), 4));
    EPRemoteManagerSendPacketToRemote(
        host.manager, kEPRemoteTargetDirector,
        MulticastItem(kTSPControlDataMulticastPlaceholder, LE32s(id, chunks, 8)));
    for (int round = 0; round < 20 && !LogLines().waitFor("Delivered multicast packet 1", 1, 0); round++) {
        for (uint32_t j = 0; j < chunks; j++)
            EXPECT_GT(TSPMulticastManagerSendPacketChunk(tx, p, j), 0);
        LogLines().waitFor("Delivered multicast packet 1", 1, 1);
    }
    EXPECT_TRUE(LogLines().waitFor("Delivered multicast packet 1", 1, 1));
    EXPECT_EQ(LogLines().count("Dropping a multicast chunk of opcode 5"), 1);
    TSPPacketDestroy(&p);
    {
        std::lock_guard<std::mutex> g(phone.events.lock);
        for (const std::string &line : phone.events.lines)
            EXPECT_NE(line, "command spoofed");
    }

    SocketSetClose(txSet);
    TSPMulticastManagerDestroy(&tx);
    EPRemoteClientDisconnect(phone.client);
}

} // namespace
