// The quality-of-service sender over a real loopback TCP link between two
// socket sets: the type-0 handshake end to end, the interleaving of a video
// frame with a command, the pass order and the tie rule, refused chunks
// reported one at a time, weight 0 without spinning, the bound on queued
// video, and a peer that stops reading (a Stop and a Flush both return).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test-env/private_network.h"
#include "tsp_link.h"

using namespace tsptest;
using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = [] {
    setenv("MV_ENV_DBUS", "0", 1);
    return reexecInPrivateNetwork();
}();

Bytes Pattern(size_t n, unsigned seed)
{
    Bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 131 + seed);
    return v;
}

// Queues a packet and drops the caller's copy.
int Send(TSPQOSManager *qos, TSPPacket *p)
{
    int r = TSPQOSManagerSendPacket(qos, p);
    TSPPacketDestroy(&p);
    return r;
}

TEST(TSPQOS, TypeZeroHandshakeOverLoopbackThroughTwoSenders)
{
    struct Case {
        const char *name;
        uint8_t clientVersion;
        uint32_t clientChunkSize;
        uint16_t agreedChunkSize;
        uint8_t agreedVersion;
    };
    const Case cases[] = {
        {"version 2", 2, 4000, 4000, 2},
        {"version 0 falls back", 0, 5000, 1024, 0},
    };
    for (const Case &c : cases) {
        End client, server;
        // Connections are set up before their sets start reading.
        TSPConnectionSetPacketVersion(client.connection, c.clientVersion);
        TSPConnectionSetChunkSize(client.connection, c.clientChunkSize);
        TSPConnectionSetChunkSize(server.connection, 2000);
        ASSERT_TRUE(Link(client, server)) << c.name;
        ASSERT_EQ(TSPQOSManagerStart(client.qos), 0);
        ASSERT_EQ(TSPQOSManagerStart(server.qos), 0);
        EXPECT_EQ(TSPQOSManagerStart(server.qos), -2);

        TSPPacket *hello = TSPConnectionGetConnectPacket(client.connection);
        ASSERT_NE(hello, nullptr);
        for (int i = 2; i < 34; i++)
            hello->data[i] = uint8_t(0xA0 + i);
        Bytes key(hello->data + 2, hello->data + 34);
        EXPECT_EQ(Send(client.qos, hello), 0);

        ASSERT_TRUE(client.WaitFor([&] { return client.handshakeResults.size() == 2; })) << c.name;
        ASSERT_TRUE(server.WaitFor([&] { return server.handshakeResults.size() == 2; })) << c.name;
        EXPECT_TRUE(TSPConnectionIsConnected(client.connection));
        EXPECT_TRUE(TSPConnectionIsConnected(server.connection));
        {
            std::lock_guard<std::mutex> l(client.lock);
            // Client got SHello and SKeyMade; server got CHello and CMakeKey.
            ASSERT_EQ(client.packets.size(), 2u);
            EXPECT_EQ(client.handshakeResults, (std::vector<int>{3, 4}));
            const Bytes &sHello = client.packets[0].data;
            ASSERT_EQ(sHello.size(), 34u);
            EXPECT_EQ(Bytes(sHello.begin() + 2, sHello.end()), key) << c.name;
            const Bytes &keyMade = client.packets[1].data;
            ASSERT_EQ(keyMade.size(), 34u);
            EXPECT_EQ(Bytes(keyMade.begin() + 2, keyMade.end()), Bytes(32, 0x00));
        }
        {
            std::lock_guard<std::mutex> l(server.lock);
            ASSERT_EQ(server.packets.size(), 2u);
            EXPECT_EQ(server.handshakeResults, (std::vector<int>{2, 4}));
            const Bytes &makeKey = server.packets[1].data;
            ASSERT_EQ(makeKey.size(), 66u);
            EXPECT_EQ(Bytes(makeKey.begin() + 2, makeKey.begin() + 34), Bytes(32, 0x00));
            EXPECT_EQ(Bytes(makeKey.begin() + 34, makeKey.end()), Bytes(32, 0xFF));
        }
        EXPECT_EQ(TSPConnectionGetChunkSize(server.connection), c.agreedChunkSize) << c.name;
        EXPECT_EQ(TSPConnectionGetChunkSize(client.connection), c.agreedChunkSize) << c.name;
        EXPECT_EQ(TSPConnectionGetPacketVersion(server.connection), c.agreedVersion) << c.name;

        // Data now flows in the agreed chunks; a multicast packet without a
        // multicast manager goes out over the link.
        Bytes frame = Pattern(20000, 3);
        TSPPacket *video = MakePacket(server.connection, 7, 2, frame);
        TSPPacketSetMulticastMode(video, kTSPMulticastOnly);
        EXPECT_EQ(Send(server.qos, video), 0);
        ASSERT_TRUE(client.WaitFor([&] { return client.packets.size() == 3; })) << c.name;
        std::lock_guard<std::mutex> l(client.lock);
        EXPECT_EQ(client.packets[2].opcode, 7u);
        EXPECT_EQ(client.packets[2].version, c.agreedVersion);
        EXPECT_EQ(client.packets[2].stream, 2);
        size_t header = c.agreedVersion == 2 ? 18 : 0;
        ASSERT_EQ(client.packets[2].data.size(), frame.size() + header);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), client.packets[2].data.begin() + long(header)));
        EXPECT_EQ(client.readError, 0);
    }
}

// Queues packets before the sender starts, then records the chunk order.
struct TSPQOSOrder : ::testing::Test {
    End sender, receiver;
    void SetUp() override
    {
        ASSERT_TRUE(Link(sender, receiver));
        receiver.answerHandshakes = false;
    }
    std::vector<int> Run(size_t packets)
    {
        EXPECT_EQ(TSPQOSManagerStart(sender.qos), 0);
        EXPECT_TRUE(receiver.WaitFor([&] { return receiver.packets.size() == packets; }));
        std::lock_guard<std::mutex> l(receiver.lock);
        return ChunkOpcodes(receiver.raw);
    }
};

TEST_F(TSPQOSOrder, CommandGoesOutRightAfterTheFramesNextChunk)
{
    Bytes frame = Pattern(30 * 1023 - 18, 1); // 30 chunks with the header
    TSPPacket *video = MakePacket(sender.connection, 7, 1, frame);
    ASSERT_EQ(TSPPacketGetChunkCount(video), 30);
    Send(sender.qos, video);
    Send(sender.qos, MakePacket(sender.connection, 5, 0, Pattern(40, 2)));
    EXPECT_EQ(TSPQOSManagerCountPackets(sender.qos), 2);
    EXPECT_EQ(TSPQOSManagerCountBytes(sender.qos), int(frame.size() + 40));
    std::vector<int> order = Run(2);
    std::vector<int> expected{7, 5};
    expected.insert(expected.end(), 29, 7);
    EXPECT_EQ(order, expected);
    std::lock_guard<std::mutex> l(receiver.lock);
    EXPECT_EQ(receiver.packets[0].opcode, 5u);
    EXPECT_EQ(receiver.packets[1].data.size(), frame.size() + 18);
}

TEST_F(TSPQOSOrder, PassesFollowTheOrderAndPacketsOfOneQueueNeverInterleave)
{
    // Queues 7 and 3 with three packets each: the tie goes to 3 and every
    // pass serves 3 before 7.
    for (int i = 0; i < 3; i++) {
        Send(sender.qos, MakePacket(sender.connection, 7, 0, Pattern(100, uint8_t(i))));
        Send(sender.qos, MakePacket(sender.connection, 3, 0, Pattern(100, uint8_t(10 + i))));
    }
    EXPECT_EQ(Run(6), (std::vector<int>{3, 7, 3, 7, 3, 7}));
}

TEST_F(TSPQOSOrder, TwoMultiChunkPacketsOfOneOpcodeGoOneAfterTheOther)
{
    Bytes a = Pattern(3 * 1023 - 18, 1), b = Pattern(3 * 1023 - 18, 2), c = Pattern(5 * 1023, 3);
    Send(sender.qos, MakePacket(sender.connection, 7, 4, a));
    Send(sender.qos, MakePacket(sender.connection, 7, 4, b));
    Send(sender.qos, MakePacket(sender.connection, 8, 4, c));
    EXPECT_EQ(Run(3), (std::vector<int>{8, 7, 8, 7, 8, 7, 8, 7, 8, 7, 7}));
    std::lock_guard<std::mutex> l(receiver.lock);
    // Same opcode and stream id: reassembled intact only if never interleaved.
    ASSERT_EQ(receiver.packets.size(), 3u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), receiver.packets[0].data.begin() + 18));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), receiver.packets[2].data.begin() + 18));
}

TEST_F(TSPQOSOrder, TakingTheSetAwayEndsTheSenderAndKeepsWhatItHadNotBegun)
{
    ASSERT_EQ(TSPQOSManagerStart(sender.qos), 0);
    Send(sender.qos, MakePacket(sender.connection, 5, 0, Pattern(10, 1)));
    ASSERT_TRUE(receiver.WaitFor([&] { return receiver.packets.size() == 1; }));
    TSPQOSManagerSetSocketSet(sender.qos, nullptr, 0);
    Send(sender.qos, MakePacket(sender.connection, 5, 0, Pattern(10, 2)));
    // The sender ends at that packet's first chunk and puts it back; it is
    // still queued after the stop, whichever came first.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(TSPQOSManagerStop(sender.qos), 0);
    EXPECT_EQ(TSPQOSManagerCountPackets(sender.qos), 1);
    EXPECT_EQ(TSPQOSManagerStart(sender.qos), -1); // no socket set
    TSPQOSManagerSetSocketSet(sender.qos, sender.set, kLinkTag);
    ASSERT_EQ(TSPQOSManagerStart(sender.qos), 0);
    ASSERT_TRUE(receiver.WaitFor([&] { return receiver.packets.size() == 2; }));
    std::lock_guard<std::mutex> l(receiver.lock);
    EXPECT_EQ(receiver.packets[1].data, Pattern(10, 2));
}

// The wire form of a packet as the format defines it, written out here by
// hand: per chunk a flags byte, a 16-bit length on the last, the stream id
// from opcode 2 up, then up to chunk size (less the id) payload bytes.
Bytes WireForm(uint32_t version, uint32_t opcode, uint8_t stream, const Bytes &stored, size_t chunkSize = 1024)
{
    Bytes out;
    const size_t s = opcode >= 2 ? 1 : 0, room = chunkSize - s;
    size_t offset = 0;
    do {
        size_t n = std::min(room, stored.size() - offset);
        bool last = offset + n == stored.size();
        out.push_back(uint8_t(version << 6 | opcode << 2 | (offset != 0) << 1 | (last ? 0 : 1)));
        if (last) {
            out.push_back(uint8_t((n + s) >> 8));
            out.push_back(uint8_t(n + s));
        }
        if (s) out.push_back(stream);
        out.insert(out.end(), stored.begin() + long(offset), stored.begin() + long(offset + n));
        offset += n;
    } while (offset < stored.size());
    return out;
}

// Packets leave a batch of chunks to a write, straight from their data: the
// stream on the wire is byte for byte the chunks of the format, also when the
// kernel takes a write in pieces (a small send buffer) and when a packet has
// more chunks than one write carries.
TEST_F(TSPQOSOrder, ChunksLeaveByteForByteAsTheFormatCutsThem)
{
    int fd = SocketSetGetFileDescriptorForTag(sender.set, kLinkTag);
    int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(TSPQOSManagerStart(sender.qos), 0);
    struct Case {
        uint32_t opcode;
        uint8_t stream;
        size_t bytes;
    } cases[] = {
        {7, 1, 300 * 1023 + 5}, // past one write's worth of chunks
        {6, 2, 1023 - 18},      // exactly one full chunk with the stream header
        {5, 0, 0},              // no payload: one chunk of header only
        {3, 9, 2 * 1023},       // an exact multiple of the chunk room
        {9, 3, 1500},
    };
    Bytes expected;
    size_t packets = 0;
    for (const Case &c : cases) {
        TSPPacket *p = MakePacket(sender.connection, c.opcode, c.stream, Pattern(c.bytes, c.stream));
        Bytes stored(p->data, p->data + p->size);
        Bytes wire = WireForm(p->version, c.opcode, c.stream, stored);
        // The copying routine cuts the same bytes.
        Bytes cut, chunk(70000);
        for (int i = 0; i < TSPPacketGetChunkCount(p); i++) {
            int n = TSPPacketGetChunk(p, uint32_t(i), chunk.data(), uint32_t(chunk.size()));
            ASSERT_GT(n, 0);
            cut.insert(cut.end(), chunk.begin(), chunk.begin() + n);
        }
        EXPECT_EQ(cut, wire) << "opcode " << c.opcode;
        expected.insert(expected.end(), wire.begin(), wire.end());
        Send(sender.qos, p);
        packets++;
        // One at a time, so the stream holds them in this order.
        ASSERT_TRUE(receiver.WaitFor([&] { return receiver.packets.size() == packets; }));
    }
    std::lock_guard<std::mutex> l(receiver.lock);
    EXPECT_EQ(receiver.raw.size(), expected.size());
    EXPECT_TRUE(receiver.raw == expected);
    EXPECT_EQ(receiver.readError, 0);
    ASSERT_EQ(receiver.packets.size(), std::size(cases));
    EXPECT_EQ(receiver.packets[0].data.size(), 18 + cases[0].bytes);
    EXPECT_TRUE(std::equal(receiver.packets[0].data.begin() + 18, receiver.packets[0].data.end(),
                           Pattern(cases[0].bytes, 1).begin()));
}

// Runs a type-2 handshake between the two connections in memory, before
// their sets carry anything.
bool SealedHandshake(TSPConnection *client, TSPConnection *server)
{
    TSPConnectionSetEncryptionType(client, kTSPEncryptionEphemeral);
    TSPConnectionSetEncryptionType(server, kTSPEncryptionEphemeral);
    TSPPacket *packet = TSPConnectionGetConnectPacket(client);
    TSPConnection *to = server, *from = client;
    Bytes chunk(70000);
    for (int steps = 0; packet && steps < 10; steps++) {
        Bytes wire;
        for (int i = 0; i < TSPPacketGetChunkCount(packet); i++) {
            int n = TSPPacketGetChunk(packet, uint32_t(i), chunk.data(), uint32_t(chunk.size()));
            wire.insert(wire.end(), chunk.begin(), chunk.begin() + n);
        }
        TSPPacketDestroy(&packet);
        TSPPacket *got = nullptr;
        if (TSPConnectionProcessData(to, wire.data(), wire.size(), &got) != int(wire.size()) || !got) return false;
        TSPConnectionProcessHandshake(to, got, &packet);
        TSPPacketDestroy(&got);
        std::swap(to, from);
    }
    return TSPConnectionIsConnected(client) && TSPConnectionIsConnected(server);
}

// Sealed packets of one opcode may finish long after later packets of
// another: a 100-chunk frame queued ahead of many one-chunk commands, which
// overtake it, still opens, and so does every command.
TEST(TSPQOS, InterleavedSealedPacketsAllOpen)
{
    End sender, receiver;
    // Keys are agreed before the link's threads start.
    ASSERT_TRUE(SealedHandshake(sender.connection, receiver.connection));
    receiver.answerHandshakes = false;
    ASSERT_TRUE(Link(sender, receiver));
    Bytes frame = Pattern(100 * 1023 - 18 - 24, 1); // 100 chunks with the header and the seal
    TSPPacket *video = MakePacket(sender.connection, 7, 1, frame);
    Send(sender.qos, video);
    for (int i = 0; i < 80; i++)
        Send(sender.qos, MakePacket(sender.connection, 5, 0, Pattern(40, uint8_t(i))));
    ASSERT_EQ(TSPQOSManagerStart(sender.qos), 0);
    ASSERT_TRUE(receiver.WaitFor([&] { return receiver.packets.size() == 81; }));
    std::vector<int> order;
    {
        std::lock_guard<std::mutex> l(receiver.lock);
        order = ChunkOpcodes(receiver.raw);
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), 7), 100);
    std::lock_guard<std::mutex> l(receiver.lock);
    EXPECT_EQ(receiver.readError, 0);
    ASSERT_EQ(receiver.packets.size(), 81u);
    // The frame finished last, and everything arrived as it was sent.
    EXPECT_EQ(receiver.packets.back().opcode, 7u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), receiver.packets.back().data.begin() + 18));
    for (int i = 0; i < 80; i++)
        EXPECT_EQ(receiver.packets[size_t(i)].data, Pattern(40, uint8_t(i))) << i;
}

double CPUSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(TSPQOSOrder, WeightZeroWaitsWithoutSpinningUntilItsWeightChanges)
{
    TSPQOSManagerSetPriorityForQueue(sender.qos, 5, 0.0);
    TSPQOSManagerSetPriorityForQueue(sender.qos, 5, -1.0); // ignored
    TSPQOSManagerSetPriorityForQueue(sender.qos, 15, 1.0); // ignored
    TSPQOSManagerSetPriorityForQueue(nullptr, 5, 1.0);
    Send(sender.qos, MakePacket(sender.connection, 5, 0, Pattern(10, 1)));
    Send(sender.qos, MakePacket(sender.connection, 7, 0, Pattern(5000, 2)));
    ASSERT_EQ(TSPQOSManagerStart(sender.qos), 0);
    ASSERT_TRUE(receiver.WaitFor([&] { return receiver.packets.size() == 1; }));
    double before = CPUSeconds();
    std::this_thread::sleep_for(500ms);
    double spent = CPUSeconds() - before;
    {
        std::lock_guard<std::mutex> l(receiver.lock);
        EXPECT_EQ(receiver.packets.size(), 1u);
        EXPECT_EQ(receiver.packets[0].opcode, 7u);
    }
    EXPECT_LT(spent, 0.25); // a spinning sender would use the whole half second
    TSPQOSManagerSetPriorityForQueue(sender.qos, 5, 2.0);
    ASSERT_TRUE(receiver.WaitFor([&] { return receiver.packets.size() == 2; }));
}

TEST(TSPQOS, RefusedChunksAreReportedOnePerSend)
{
    TSPConnection *connection = nullptr;
    TSPConnectionCreate(&connection);
    TSPQOSManager *qos = nullptr;
    ASSERT_EQ(TSPQOSManagerCreate(&qos, connection), 1);
    EXPECT_EQ(TSPQOSManagerStart(qos), -1); // no socket set
    EXPECT_EQ(TSPQOSManagerStart(nullptr), -1);
    TWSocketSet *set = createSocketSet();
    SocketSetSetCanBeEmpty(set, true);
    TSPQOSManagerSetSocketSet(qos, set, 77); // no socket has this tag: every chunk is refused
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(Send(qos, MakePacket(connection, 5, 0, Pattern(10, 1))), 0);
    // Each flush ends at its first refused chunk.
    TSPQOSManagerFlush(qos);
    EXPECT_EQ(TSPQOSManagerCountPackets(qos), 1);
    TSPQOSManagerFlush(qos);
    EXPECT_EQ(TSPQOSManagerCountPackets(qos), 0);
    EXPECT_EQ(Send(qos, MakePacket(connection, 5, 0, Pattern(10, 1))), -2);
    EXPECT_EQ(Send(qos, MakePacket(connection, 5, 0, Pattern(10, 1))), -1);
    EXPECT_EQ(Send(qos, MakePacket(connection, 5, 0, Pattern(10, 1))), 0);
    EXPECT_EQ(TSPQOSManagerSendPacket(qos, nullptr), -1);
    TSPQOSManagerClear(qos);
    EXPECT_EQ(TSPQOSManagerCountPackets(qos), 0);
    EXPECT_EQ(TSPQOSManagerCountBytes(qos), 0);
    TSPQOSManagerSetSocketSet(qos, nullptr, 0);
    SocketSetClose(set);
    TSPQOSManagerDestroy(&qos);
    EXPECT_EQ(qos, nullptr);
    TSPConnectionDestroy(&connection);
}

// A video frame of stream `stream` with its frame index and key-frame flag.
TSPPacket *Frame(TSPConnection *connection, uint8_t stream, uint64_t index, bool key, size_t bytes)
{
    TSPPacket *p = nullptr;
    TSPConnectionNewPacket(connection, &p);
    TSPPacketSetOpcode(p, 7);
    TSPPacketSetStreamID(p, stream);
    TSPPacketSetFrameIndex(p, index);
    TSPPacketSetIsKeyframe(p, key);
    Bytes data(bytes, uint8_t(index));
    TSPPacketSetPayload(p, data.data(), uint32_t(data.size()));
    return p;
}

TEST_F(TSPQOSOrder, QueuedVideoIsBoundedBackToTheNextKeyFrame)
{
    const uint32_t limit = 1024 * 1024;
    TSPQOSManagerSetVideoQueueLimits(sender.qos, limit, 0);
    TSPConnection *c = sender.connection;
    // Stream 1: a key frame, then deltas until the bound is passed with no key
    // frame queued behind the oldest: everything goes, and deltas are dropped
    // until the next key frame.
    Send(sender.qos, Frame(c, 1, 0, true, 300000));
    for (uint64_t i = 1; i <= 5; i++)
        Send(sender.qos, Frame(c, 1, i, false, 200000));
    EXPECT_EQ(TSPQOSManagerCountPackets(sender.qos), 0);
    Send(sender.qos, Frame(c, 1, 6, false, 1000));
    EXPECT_EQ(TSPQOSManagerCountPackets(sender.qos), 0);
    Send(sender.qos, Frame(c, 1, 7, true, 300000));
    Send(sender.qos, Frame(c, 1, 8, false, 200000));
    // Stream 2 is counted apart: a key frame is queued behind the oldest, so
    // passing the bound drops only what comes before it.
    Send(sender.qos, Frame(c, 2, 100, false, 400000));
    Send(sender.qos, Frame(c, 2, 101, true, 400000));
    Send(sender.qos, Frame(c, 2, 102, false, 400000));
    EXPECT_EQ(TSPQOSManagerCountPackets(sender.qos), 4);
    EXPECT_LE(TSPQOSManagerCountBytes(sender.qos), int(2 * limit));
    // Stream 3 carries no key-frame marks (version 0): the oldest frames go
    // one by one.
    for (uint64_t i = 0; i < 8; i++) {
        TSPPacket *p = MakePacket(nullptr, 7, 3, Bytes(300000, uint8_t(200 + i)));
        p->version = 0;
        TSPPacketSetPayload(p, Bytes(300000, uint8_t(200 + i)).data(), 300000);
        Send(sender.qos, p);
    }
    EXPECT_EQ(TSPQOSManagerCountPackets(sender.qos), 4 + 3);
    std::vector<int> order = Run(7);
    (void)order;
    std::lock_guard<std::mutex> l(receiver.lock);
    std::vector<std::pair<int, int>> got; // stream, frame index or first byte
    for (const Received &r : receiver.packets)
        got.emplace_back(r.stream, r.version == 2 ? int(r.data[15]) : int(r.data[0]));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{
                       {1, 7}, {1, 8}, {2, 101}, {2, 102}, {3, 205}, {3, 206}, {3, 207}}));
}

TEST_F(TSPQOSOrder, QueuedVideoIsBoundedByAge)
{
    TSPQOSManagerSetVideoQueueLimits(sender.qos, 0, 100);
    TSPConnection *c = sender.connection;
    Send(sender.qos, Frame(c, 1, 0, true, 1000));
    Send(sender.qos, Frame(c, 1, 1, false, 1000));
    std::this_thread::sleep_for(300ms);
    Send(sender.qos, Frame(c, 1, 2, true, 1000));
    EXPECT_EQ(TSPQOSManagerCountPackets(sender.qos), 1);
}

// A link whose far end reads nothing, with small socket buffers.
struct TSPQOSStalled : ::testing::Test {
    End sender;
    int peer = -1;
    void SetUp() override
    {
        int fds[2];
        ASSERT_TRUE(TCPPair(fds));
        int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        peer = fds[1];
        ASSERT_TRUE(sender.Adopt(fds[0]));
    }
    void TearDown() override
    {
        sender.Close();
        if (peer >= 0) close(peer);
    }
    void QueueBigFrame()
    {
        TSPPacket *p = MakePacket(sender.connection, 7, 0, Bytes(8 * 1024 * 1024, 0x5A));
        Send(sender.qos, p);
    }
};

TEST_F(TSPQOSStalled, StopReturnsWhileThePeerReadsNothing)
{
    TSPQOSManagerSetWriteTimeLimit(sender.qos, 600000); // the limit alone would take ten minutes
    QueueBigFrame();
    ASSERT_EQ(TSPQOSManagerStart(sender.qos), 0);
    // The sender takes the frame and blocks in a write soon after.
    for (int i = 0; i < 500 && TSPQOSManagerCountPackets(sender.qos) > 0; i++)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TSPQOSManagerStop(sender.qos), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // The link was shut down to end the write: the peer sees its end.
    char buffer[65536];
    ssize_t n;
    while ((n = read(peer, buffer, sizeof(buffer))) > 0) {
    }
    EXPECT_EQ(n, 0);
}

TEST_F(TSPQOSStalled, FlushEndsAtTheWriteTimeLimit)
{
    TSPQOSManagerSetWriteTimeLimit(sender.qos, 300);
    QueueBigFrame();
    Send(sender.qos, MakePacket(sender.connection, 5, 0, Pattern(10, 1)));
    EXPECT_EQ(TSPQOSManagerFlush(sender.qos), 0);
    // The write failed: the set ended with a send failure, and the failure is
    // reported by the next send.
    ASSERT_TRUE(sender.WaitFor([&] { return !sender.disconnects.empty(); }));
    EXPECT_EQ(sender.disconnects, std::vector<int>{kSendError});
    EXPECT_EQ(Send(sender.qos, MakePacket(sender.connection, 5, 0, Pattern(10, 1))), -1);
}

} // namespace
