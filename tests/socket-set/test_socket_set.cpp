// The socket set against real peers on 127.0.0.1 (socat, nc and plain
// sockets): echo, the disconnect reasons, deferred closes, the send ring's
// order, UDP port hunting and datagram replies.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "net_helpers.h"
#include "recorder.h"
#include "test-env/private_network.h"

using namespace nettest;

namespace {

// Ports picked free here stay free: no other program (a second test run
// beside this one) shares the private network's loopback.
const bool g_inPrivateNetwork = reexecInPrivateNetworkWithoutBus();

struct SetFixture : ::testing::Test {
    Recorder rec;
    TWSocketSet *set = nullptr;
    void SetUp() override
    {
        set = createSocketSet();
        ASSERT_NE(set, nullptr);
        rec.Install(set);
        SocketSetSetIdentifier(set, "test");
    }
    void TearDown() override
    {
        // Owners close a set that has not ended by itself.
        if (set && rec.Disconnects().empty() && rec.closeAnswer != 0) SocketSetClose(set);
    }
    // A set whose disconnect callback ran is gone.
    void Forget() { set = nullptr; }
};

TEST_F(SetFixture, EchoThroughSocatAndCloseWithoutCallback)
{
    int port = FreePort();
    Process socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,fork", "EXEC:cat"});
    ASSERT_TRUE(WaitListening(port));
    ASSERT_TRUE(SocketSetAddSocketToSet(set, "127.0.0.1", 0, port, kSocketTypeTCPClient, 7, false));
    ASSERT_TRUE(WaitFor([&] { return rec.Connects() > 0; }));
    const char text[] = "hello, loop";
    ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, text, std::strlen(text), 7));
    ASSERT_TRUE(rec.WaitReceived(7, std::strlen(text)));
    EXPECT_EQ(rec.Received(7), text);
    EXPECT_EQ(SocketSetGetRemotePortForTag(set, 7), port);
    EXPECT_STREQ(SocketSetGetRemoteHostForTag(set, 7), "127.0.0.1");
    EXPECT_TRUE(SocketSetIsValid(set));
    EXPECT_TRUE(SocketSetClose(set));
    Forget();
    EXPECT_TRUE(rec.Disconnects().empty());
}

TEST_F(SetFixture, PeerCloseEndsTheSetWithRecvDisconnect)
{
    int port = FreePort();
    Process socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,fork", "SYSTEM:echo bye"});
    ASSERT_TRUE(WaitListening(port));
    ASSERT_TRUE(SocketSetAddSocketToSet(set, "127.0.0.1", 0, port, kSocketTypeTCPClient, 1, false));
    ASSERT_TRUE(rec.WaitDisconnect());
    Forget();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rec.Disconnects(), std::vector<int>{kRecvDisconnectError});
    EXPECT_EQ(rec.Received(1), "bye\n");
}

TEST_F(SetFixture, RefusedConnectEndsTheSetWithConnectError)
{
    // Blocking connect and connect with a time-out.
    for (int timeout : {0, 2000}) {
        Recorder r;
        TWSocketSet *s = createSocketSet();
        r.Install(s);
        SocketSetSetConnectTimeout(s, timeout);
        ASSERT_TRUE(SocketSetAddSocketToSet(s, "127.0.0.1", 0, FreePort(), kSocketTypeTCPClient, 3, false));
        ASSERT_TRUE(r.WaitDisconnect()) << timeout;
        EXPECT_EQ(r.Disconnects(), std::vector<int>{kConnectError}) << timeout;
        EXPECT_EQ(r.Connects(), 0u);
    }
}

TEST_F(SetFixture, OptionalSocketFailureKeepsTheSetServingOthers)
{
    int port = FreePort();
    Process socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,fork", "EXEC:cat"});
    ASSERT_TRUE(WaitListening(port));
    ASSERT_TRUE(SocketSetAddSocketToSet(set, "127.0.0.1", 0, port, kSocketTypeTCPClient, 1, false));
    ASSERT_TRUE(SocketSetAddOptionalSocketToSet(set, "127.0.0.1", 0, FreePort(), kSocketTypeTCPClient, 2, false, true));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> l(rec.lock);
        return !rec.socketDisconnects.empty();
    }));
    {
        std::lock_guard<std::mutex> l(rec.lock);
        EXPECT_EQ(rec.socketDisconnects, (std::vector<std::pair<int, int>>{{2, -1}}));
    }
    EXPECT_EQ(SocketSetGetFileDescriptorForTag(set, 2), -1);
    ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, "x", 1, 1));
    EXPECT_TRUE(rec.WaitReceived(1, 1));
    EXPECT_TRUE(rec.Disconnects().empty());
}

TEST_F(SetFixture, OptionalLastSocketEndsASetThatMayNotBeEmpty)
{
    ASSERT_TRUE(SocketSetAddOptionalSocketToSet(set, "127.0.0.1", 0, FreePort(), kSocketTypeTCPClient, 2, false, true));
    ASSERT_TRUE(rec.WaitDisconnect());
    Forget();
    EXPECT_EQ(rec.Disconnects(), std::vector<int>{kConnectError});
    std::lock_guard<std::mutex> l(rec.lock);
    EXPECT_TRUE(rec.socketDisconnects.empty());
}

// A set that adopted one end of a connection made by the test; the test
// keeps the other end.
struct PairFixture : SetFixture {
    int peer = -1;
    void Adopt(int tag = 5)
    {
        int port = 0;
        int l = Listen(&port);
        ASSERT_GE(l, 0);
        int mine = Connect(port);
        peer = accept(l, nullptr, nullptr);
        close(l);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(SocketSetAddExistingConnectedTCPSocketToSet(set, mine, tag, false));
    }
    void TearDown() override
    {
        SetFixture::TearDown();
        if (peer >= 0) close(peer);
    }
    std::string ReadPeer(size_t bytes, double seconds = 5)
    {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        char buffer[65536];
        while (out.size() < bytes && std::chrono::steady_clock::now() < end) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(peer, buffer, sizeof(buffer));
            if (n <= 0) break;
            out.append(buffer, size_t(n));
        }
        return out;
    }
};

TEST_F(PairFixture, CloseFromReceiveCallbackIsDeferred)
{
    Adopt();
    rec.closeInReceive = true;
    ASSERT_EQ(write(peer, "now", 3), 3);
    ASSERT_TRUE(WaitFor([&] { return rec.closeAnswer != -1; }));
    EXPECT_EQ(rec.closeAnswer, 0);
    // The receive thread tears the set down once the callback returned: the
    // peer sees the end of the stream, and no disconnect callback runs.
    char c;
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(read(peer, &c, 1), 0);
    Forget();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(rec.Disconnects().empty());
}

TEST_F(PairFixture, SendRingKeepsOrderAcrossGrowthAndChunks)
{
    Adopt();
    // Pieces of varied sizes, some larger than a chunk and than the first ring.
    std::string expected;
    uint32_t seed = 1;
    for (int i = 0; i < 80; i++) {
        seed = seed * 1103515245 + 12345;
        size_t n = 1 + (seed >> 8) % 70000;
        std::string piece(n, '\0');
        for (size_t k = 0; k < n; k++) piece[k] = char((expected.size() + k) * 31 % 251);
        ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, piece.data(), piece.size(), 5));
        expected += piece;
    }
    std::string got = ReadPeer(expected.size(), 20);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(WaitFor([&] { return rec.sentBytes.load() == expected.size(); }));
    EXPECT_EQ(TWSocketSetGetSendBufferSizeForTag(set, 5), 0u);
}

// A peer that sends all its requests, ends its side and only then reads gets
// every queued response before the set ends the connection.
TEST_F(PairFixture, PeerThatEndsItsSideStillGetsTheQueuedResponses)
{
    Adopt();
    rec.echo = true;
    std::string request(6 * 1024 * 1024, '\0');
    for (size_t i = 0; i < request.size(); i++) request[i] = char(i * 13 % 251);
    size_t written = 0;
    while (written < request.size()) {
        ssize_t n = write(peer, request.data() + written, request.size() - written);
        ASSERT_GT(n, 0);
        written += size_t(n);
    }
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    // Generous bounds: under ThreadSanitizer on two busy cores the 6 MiB echo
    // takes over ten seconds.
    ASSERT_TRUE(rec.WaitReceived(5, request.size(), 60));
    // Everything echoed, then the end of the stream.
    std::string got = ReadPeer(request.size() + 1, 60);
    ASSERT_EQ(got.size(), request.size());
    EXPECT_TRUE(got == request);
    ASSERT_TRUE(rec.WaitDisconnect(10));
    Forget();
    EXPECT_EQ(rec.Disconnects(), std::vector<int>{kRecvDisconnectError});
}

TEST_F(PairFixture, StalledPeerFillsTheRingUpToTheHardMaximum)
{
    Adopt();
    // The peer reads nothing, and small socket buffers on both ends leave the
    // kernel a chunk at most: what is sent stays in the ring. Three
    // sends reach the limit (a first ring, one growth, one refused growth),
    // where many small growths would each copy the whole ring, which took
    // most of a minute under ThreadSanitizer on two busy cores.
    int small = 4096;
    setsockopt(SocketSetGetFileDescriptorForTag(set, 5), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const size_t MiB = 1024 * 1024;
    // Never read by anyone, so left as it comes (filling it costs as much as sending it).
    std::unique_ptr<char[]> bytes(new char[34 * MiB]);
    ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, bytes.get(), 1 * MiB, 5));
    ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, bytes.get(), 34 * MiB, 5));  // grows to about 35 MiB
    const uint64_t queued = TWSocketSetGetSendBufferSizeForTag(set, 5);
    EXPECT_GT(queued, 32 * MiB);
    // 8 MiB more would pass 40 MiB: refused, and the ring keeps what it had.
    EXPECT_FALSE(SocketSetSendDataToSocketWithTag(set, bytes.get(), 8 * MiB, 5));
    EXPECT_LE(TWSocketSetGetSendBufferSizeForTag(set, 5), queued);
    EXPECT_LT(TWSocketSetGetSendBufferSizeForTag(set, 5), SocketSetGetOutboundBufferMaxBufferSize());
    EXPECT_GT(SocketSetGetOutboundBufferMaxFillPercent(set, 5), 0.75f);
    EXPECT_FALSE(SocketSetCanSendDataToSocketWithTag(set, 8 * MiB, 5));
    // A piece that fits what is left is still taken: the set serves on.
    EXPECT_TRUE(SocketSetSendDataToSocketWithTag(set, bytes.get(), 1024, 5));
    EXPECT_TRUE(SocketSetIsValid(set));
}

TEST_F(PairFixture, DirectSendsAndDisconnectAfterSend)
{
    Adopt();
    disableSendBufferForTag(set, 5);
    ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, "direct", 6, 5));
    EXPECT_EQ(ReadPeer(6), "direct");
    EXPECT_EQ(rec.sentBytes.load(), 6u);
    // Nothing queued: the set ends at once, with the callback and reason 0.
    EXPECT_TRUE(SocketSetDisconnectAfterSendWithCallback(set));
    Forget();
    EXPECT_EQ(rec.Disconnects(), std::vector<int>{0});
}

// Pieces leave back to back, through the send ring and written directly,
// also when the kernel takes a direct write in parts (a small send buffer
// and a reader that lags) and parts end inside a piece.
TEST_F(PairFixture, VectoredSendsKeepThePiecesInOrder)
{
    Adopt();
    std::string expected;
    std::vector<std::string> texts;
    for (int i = 0; i < 700; i++) // more pieces than one system call takes
        texts.push_back(std::string(size_t(i % 7 == 0 ? 0 : 1 + i * 37 % 3000), char('a' + i % 26)));
    std::vector<iovec> pieces;
    for (std::string &t : texts) {
        pieces.push_back(iovec{t.data(), t.size()});
        expected += t;
    }
    ASSERT_TRUE(SocketSetSendVectorToSocketWithTag(set, pieces.data(), 3, 5)); // through the ring
    EXPECT_EQ(ReadPeer(texts[0].size() + texts[1].size() + texts[2].size()), texts[0] + texts[1] + texts[2]);
    int small = 4096;
    setsockopt(SocketSetGetFileDescriptorForTag(set, 5), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    disableSendBufferForTag(set, 5);
    std::string got;
    std::thread reader([&] { got = ReadPeer(expected.size(), 30); });
    EXPECT_TRUE(SocketSetSendVectorToSocketWithTag(set, pieces.data(), int(pieces.size()), 5));
    reader.join();
    EXPECT_TRUE(got == expected);
    iovec none{nullptr, 4};
    EXPECT_FALSE(SocketSetSendVectorToSocketWithTag(set, &none, 1, 5));
    EXPECT_FALSE(SocketSetSendVectorToSocketWithTag(set, pieces.data(), -1, 5));
}

TEST_F(PairFixture, DirectWriteToAStalledPeerFailsAtItsTimeLimit)
{
    Adopt();
    int small = 4096;
    setsockopt(SocketSetGetFileDescriptorForTag(set, 5), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    disableSendBufferForTag(set, 5);
    SocketSetSetSendTimeLimitForTag(set, 5, 200);
    // The peer reads nothing: without the limit this write would wait as long
    // as the set runs.
    std::vector<char> block(8 * 1024 * 1024, 'q');
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SocketSetSendDataToSocketWithTag(set, block.data(), block.size(), 5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_TRUE(rec.WaitDisconnect());
    Forget();
    EXPECT_EQ(rec.Disconnects(), std::vector<int>{kSendError});
}

TEST_F(PairFixture, UnknownTagsAndMulticastReceiversRefuseSends)
{
    Adopt();
    EXPECT_FALSE(SocketSetSendDataToSocketWithTag(set, "x", 1, 99));
    int group = FreePort(SOCK_DGRAM);
    SocketSetDescriptor d;
    SocketSetMakeUDPDescriptorForLocalPort(&d, kSocketSetFamilyIPv4, group, 6);
    d.type = kSocketTypeMulticastReceiver;
    auto *g = reinterpret_cast<sockaddr_in *>(&d.remoteAddress);
    g->sin_family = AF_INET;
    inet_pton(AF_INET, "239.255.0.1", &g->sin_addr);
    if (SocketSetAddSocketDescriptorToSet(set, &d)) {
        EXPECT_FALSE(SocketSetSendDataToSocketWithTag(set, "x", 1, 6));
    }
}

TEST_F(PairFixture, StealGivesBackAConnectedDescriptor)
{
    Adopt();
    int fd = SocketSetStealSocketFromSet(set, 5);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SocketSetStealSocketFromSet(set, 5), -1);
    ASSERT_EQ(write(peer, "abc", 3), 3);
    char buffer[3];
    ASSERT_EQ(read(fd, buffer, 3), 3);  // the set no longer reads it
    EXPECT_EQ(rec.Received(5), "");
    close(fd);
}

TEST_F(SetFixture, ListenWithoutAcceptCallbackClosesNewConnections)
{
    SocketSetSetCallbacks(set, Recorder::OnDisconnect, nullptr, nullptr, nullptr, nullptr, &rec);
    ASSERT_TRUE(SocketSetAddSocketToSet(set, "127.0.0.1", 0, 0, kSocketTypeTCPServer, 1, false));
    int port = SocketSetGetLocalPortForTag(set, 1);
    ASSERT_GT(port, 0);
    EXPECT_STREQ(SocketSetGetLocalHostForTag(set, 1), "127.0.0.1");
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);
    close(fd);
}

TEST_F(SetFixture, AcceptedConnectionsAreHandedToTheOwner)
{
    ASSERT_TRUE(SocketSetAddSocketToSet(set, nullptr, 0, 0, kSocketTypeTCPServer, 1, false));
    int port = SocketSetGetLocalPortForTag(set, 1);
    // The peer closes only when told, so the remote port is asked while it is there.
    int peer = Connect(port);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(write(peer, "hi", 2), 2);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> l(rec.lock);
        return !rec.accepted.empty();
    }));
    int fd;
    {
        std::lock_guard<std::mutex> l(rec.lock);
        fd = rec.accepted[0];
    }
    // Optional: when the peer leaves, only that socket goes and the listener stays.
    ASSERT_TRUE(SocketSetAddExistingOptionalConnectedTCPSocketToSet(set, fd, 2, false, true));
    EXPECT_GT(SocketSetGetRemotePortForTag(set, 2), 0);
    EXPECT_TRUE(rec.WaitReceived(2, 2));
    EXPECT_EQ(rec.Received(2), "hi");
    close(peer);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> l(rec.lock);
        return !rec.socketDisconnects.empty();
    }));
    std::lock_guard<std::mutex> l(rec.lock);
    EXPECT_EQ(rec.socketDisconnects, (std::vector<std::pair<int, int>>{{2, kRecvDisconnectError}}));
    EXPECT_TRUE(rec.disconnects.empty());
}

TEST_F(SetFixture, UDPPortHunting)
{
    // A plain socket holds the port (without SO_REUSEADDR): a fixed one with
    // free ports above it, where a bind to port 0 in the private network may
    // get 65535 (the kernel's own ports come from 56000-65535 there).
    int busy = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(40000);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);

    // Without hunting the add fails; with it the next free port is taken.
    EXPECT_FALSE(SocketSetAddSocketToSet(set, nullptr, port, 0, kSocketTypeUDPLocal, 1, false));
    SocketSetSetHuntForPorts(set, true);
    ASSERT_TRUE(SocketSetAddSocketToSet(set, nullptr, port, 0, kSocketTypeUDPLocal, 1, false));
    int got = SocketSetGetLocalPortForTag(set, 1);
    EXPECT_GT(got, port);
    EXPECT_LT(got, port + 50);
    close(busy);

    // A datagram from socat arrives, and the reply goes back to its source.
    Process socat({"sh", "-c", "printf ping | socat -t 3 - UDP:127.0.0.1:" + std::to_string(got) + " > /dev/null"});
    ASSERT_TRUE(rec.WaitReceived(1, 4));
    EXPECT_EQ(rec.Received(1), "ping");
    EXPECT_STREQ(SocketSetGetLastRxAddressForTag(set, 1), "127.0.0.1");
    EXPECT_GT(SocketSetGetLastRxSrcPortForTag(set, 1), 0);
}

// A datagram socket on a port the kernel picks has that port to itself: to a
// socket with SO_REUSEADDR Linux may give a port that another such socket
// holds, and then only one of the two receives (an audio connection's
// retransmit requests would go to another program). Here the kernel has one
// port to give, and another program's socket with that option holds it.
TEST_F(SetFixture, ADatagramSocketOnAPortTheKernelPicksHasItToItself)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root) to narrow its port range";
    const char *rangeFile = "/proc/sys/net/ipv4/ip_local_port_range";
    std::string range;
    std::getline(std::ifstream(rangeFile), range);
    ASSERT_FALSE(range.empty());
    ASSERT_TRUE(static_cast<bool>(std::ofstream(rangeFile) << "56100 56100\n"));
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Loopback(0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = bind(other, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    socklen_t length = sizeof(a);
    getsockname(other, reinterpret_cast<sockaddr *>(&a), &length);

    const bool added = SocketSetAddSocketToSet(set, nullptr, 0, 0, kSocketTypeUDPLocal, 1, false);
    const int got = added ? SocketSetGetLocalPortForTag(set, 1) : -1;
    std::ofstream(rangeFile) << range << "\n";
    close(other);
    ASSERT_TRUE(bound);
    ASSERT_EQ(ntohs(a.sin_port), 56100);
    EXPECT_FALSE(added) << "it shares port " << got << " with another socket";
}

// An empty datagram is a datagram: delivered with length 0, never taken for
// the peer closing, and the socket goes on receiving.
TEST_F(SetFixture, EmptyDatagramIsDeliveredAsOne)
{
    ASSERT_TRUE(SocketSetAddSocketToSet(set, nullptr, 0, 0, kSocketTypeUDPLocal, 8, false));
    int port = SocketSetGetLocalPortForTag(set, 8);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 1);
    ASSERT_TRUE(rec.WaitReceived(8, 1));
    close(fd);
    std::lock_guard<std::mutex> l(rec.lock);
    EXPECT_EQ(rec.deliveries, (std::vector<std::pair<int, size_t>>{{8, 0}, {8, 1}}));
    EXPECT_TRUE(rec.disconnects.empty());
    EXPECT_TRUE(rec.socketDisconnects.empty());
}

TEST_F(SetFixture, UDPClientSendsToItsRemoteAndCountsPings)
{
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(sink, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);

    ASSERT_TRUE(SocketSetAddSocketToSet(set, "127.0.0.1", 0, 1, kSocketTypeUDPClient, 4, false));
    SocketSetSetRemotePortForTag(set, port, 4);  // the port comes before the tag
    ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, "dgram", 5, 4));
    char buffer[16];
    pollfd p{sink, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(sink, buffer, sizeof(buffer), 0), 5);
    EXPECT_EQ(rec.sentBytes.load(), 5u);

    // Pings count on the receive thread until data arrives.
    ASSERT_TRUE(SocketSetAddSocketToSet(set, nullptr, 0, 0, kSocketTypeUDPLocal, 8, false));
    for (int i = 0; i < 4; i++) SocketSetPing(set);
    EXPECT_TRUE(WaitFor([&] { return SocketSetPingsWithoutData(set) == 4; }));
    sockaddr_in to = Loopback(SocketSetGetLocalPortForTag(set, 8));
    sendto(sink, "d", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    EXPECT_TRUE(WaitFor([&] { return SocketSetPingsWithoutData(set) == 0; }));
    close(sink);
}

TEST_F(SetFixture, AtMost96SocketsAllReceiving)
{
    for (int i = 0; i < kSocketSetMaxSockets; i++)
        ASSERT_TRUE(SocketSetAddSocketToSet(set, nullptr, 0, 0, kSocketTypeUDPLocal, i, false)) << i;
    EXPECT_FALSE(SocketSetAddSocketToSet(set, "127.0.0.1", 0, 9, kSocketTypeUDPClient, 96, false));
    // Every one of the 96 is polled: the last one added receives too.
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = Loopback(SocketSetGetLocalPortForTag(set, 95));
    sendto(sink, "last", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    EXPECT_TRUE(rec.WaitReceived(95, 4));
    close(sink);
    EXPECT_TRUE(SocketSetRemoveSocketFromSet(set, 40));
    EXPECT_FALSE(SocketSetRemoveSocketFromSet(set, 40));
    EXPECT_TRUE(SocketSetAddSocketToSet(set, "127.0.0.1", 0, 9, kSocketTypeUDPClient, 96, false));
}

TEST(SocketSetResolve, DottedTextsNamesAndFailures)
{
    char *out = reinterpret_cast<char *>(1);
    EXPECT_TRUE(SocketSetResolveHost("127.0.0.1", &out));
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(SocketSetResolveHost("localhost", &out));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "127.0.0.1");
    free(out);
    // A shortened dotted form is not taken as an address: it is resolved.
    ASSERT_TRUE(SocketSetResolveHost("127.1", &out));
    EXPECT_STREQ(out, "127.0.0.1");
    free(out);
    EXPECT_FALSE(SocketSetResolveHost("no-such-host.invalid", &out));
    EXPECT_FALSE(SocketSetResolveHost(nullptr, &out));
}

TEST(SocketSetLifecycle, CloseOfAnEmptySetStartsNoThread)
{
    TWSocketSet *set = createSocketSet();
    EXPECT_TRUE(SocketSetIsValid(set));
    EXPECT_TRUE(SocketSetClose(set));
    EXPECT_FALSE(SocketSetIsValid(nullptr));
    EXPECT_FALSE(SocketSetClose(nullptr));
}

}  // namespace
