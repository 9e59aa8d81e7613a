// The Cast mirroring send loop and feedback path: the per-slot cap, the
// receiver's RTCP applied to the right stream and only from the receiver,
// the idle wait, and the waits for a blocked socket. The loop runs on a real
// UDP socket in the private test network, sending to a plain socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "googlecast/MVOCastMirroringConnectionInternal.h"
#include "rtp/rtp.h"
#include "test-env/private_network.h"

using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = [] {
    setenv("MV_ENV_DBUS", "0", 1);
    return reexecInPrivateNetwork();
}();

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kMask[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

bool pollUntil(const std::function<bool()> &done, double seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

sockaddr_in ipv4(const char *text, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

timeval now()
{
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

} // namespace

TEST(CastMirroringLoop, SlotCapFollowsTheBacklogAndFallsAfterThreeSlots)
{
    struct Step {
        uint32_t unsent;
        int32_t cap;
    } steps[] = {{0, 10},  {29, 10}, {30, 10}, {45, 15},  {0, 15},  {0, 15}, {0, 10}, {90, 20},
                 {10, 20}, {0, 20},  {0, 10},  {600, 20}, {45, 20}, {0, 20}, {0, 15}, {0, 10}};
    MVOCastMirroringSlotBudget budget;
    for (size_t i = 0; i < std::size(steps); i++)
        EXPECT_EQ(MVOCastMirroringSlotBudgetNext(&budget, steps[i].unsent), steps[i].cap) << "slot " << i;
}

// The output-buffer tickler lets a loop waiting for the slot budget go on,
// leaves any other wait alone, and wakes what waits on its condition.
TEST(CastMirroringLoop, TicklerReleasesOnlyTheSlotBudgetWait)
{
    MVOCastMirroringConnection *c = MVOCastMirroringConnectionCreate();
    ASSERT_NE(c, nullptr);
    const std::pair<int32_t, int32_t> cases[] = {
        {kMVOCastWaitSlotBudget, kMVOCastWaitGoOn},
        {kMVOCastWaitVideoPacing, kMVOCastWaitVideoPacing},
        {kMVOCastWaitNothingToSend, kMVOCastWaitNothingToSend},
        {kMVOCastWaitSocketBlocked, kMVOCastWaitSocketBlocked},
        {kMVOCastWaitGoOn, kMVOCastWaitGoOn},
    };
    for (auto [before, after] : cases) {
        {
            std::lock_guard<std::mutex> l(c->queueMutex);
            c->waitReason = before;
        }
        CastMirroringOutputBufferTickler(nullptr, c);
        std::lock_guard<std::mutex> l(c->queueMutex);
        EXPECT_EQ(c->waitReason, after) << before;
    }
    {
        std::lock_guard<std::mutex> l(c->queueMutex);
        c->waitReason = kMVOCastWaitSlotBudget;
    }
    std::thread waiter([c] {
        std::unique_lock<std::mutex> l(c->queueMutex);
        c->spareCondition.wait(l, [c] { return c->waitReason != kMVOCastWaitSlotBudget; });
    });
    CastMirroringOutputBufferTickler(nullptr, c);
    waiter.join();
    CastMirroringOutputBufferTickler(nullptr, nullptr);
    MVOCastMirroringConnectionDestroy(c);
}

TEST(CastMirroringLoop, MirroringStatesMapToAudioStates)
{
    const std::pair<int32_t, int32_t> map[] = {{0, 0},   {32, 32}, {96, 96},   {64, 32},
                                               {65, 32}, {66, 32}, {192, 160}, {7, 160}};
    for (auto [state, audio] : map)
        EXPECT_EQ(MVNCCastMirroringState2MVNCAudioState(state), audio) << state;
}

namespace {

// A connection whose streams exist without a thread: feedback is applied to
// them directly.
struct FeedbackFixture {
    MVOCastMirroringConnection *c = MVOCastMirroringConnectionCreate();
    int fills = 0;
    timeval start = now();

    static int64_t sink(void *, const uint8_t *, size_t length) { return int64_t(length); }
    FeedbackFixture()
    {
        c->receiverRtpAddress = ipv4("10.0.0.5", 5000);
        c->audioStream = CastRTPSourceStreamCreate(c->audioSsrc, 127, nullptr, nullptr, sink, nullptr, &start,
                                                   CastRTPSourceStreamGetAudioRTPTimestamp, 80);
        c->videoStream = CastRTPSourceStreamCreate(c->videoSsrc, 96, nullptr, nullptr, sink, nullptr, &start,
                                                   CastRTPSourceStreamGetVideoRTPTimestamp, 24);
        MVOCastMirroringConnectionSetCallbacks(
            c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            [](MVOCastMirroringConnection *, void *context) { (*static_cast<int *>(context))++; }, &fills);
        std::vector<uint8_t> frame(3000, 0x55);
        for (int i = 0; i < 3; i++) {
            timeval t = now();
            CastRTPSourceAddFrameToQueue(c->videoStream, frame.data(), frame.size(), &t, i == 0);
        }
        while (CastRTPSourceStreamSendNextFromQueue(c->videoStream, &start) > 0) {
        }
    }
    ~FeedbackFixture() { MVOCastMirroringConnectionDestroy(c); }
};

void appendFeedback(RTCPPacketBuffer *buffer, uint32_t mediaSsrc, uint8_t ack)
{
    CastRTCPSegmentAckNack f{};
    f.mediaSsrc = mediaSsrc;
    f.senderSsrc = 0x5150;
    f.ackFrameId = ack;
    f.targetDelay = 400;
    ASSERT_TRUE(CastRTCPSegmentAckNackEncode(&f, buffer));
}

void appendReceiverReport(RTCPPacketBuffer *buffer)
{
    RTCPReceiverReport *rr = RTCPReceiverReportCreateWithExistingBuffer(0x5150, buffer);
    ASSERT_NE(rr, nullptr);
    RTCPReceiverReportAddSource(rr, 1, 0, 0, 10, 0, 0, 0);
    RTCPReceiverReportDestroy(rr);
}

void appendExtendedReport(RTCPPacketBuffer *buffer)
{
    RTCPExtendedReport *xr = RTCPExtendedReportCreateWithExistingBuffer(0x5150, buffer);
    ASSERT_NE(xr, nullptr);
    const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    RTCPExtendedReportAddBlock(xr, kRTCPExtendedReportReceiverReferenceTime, block, sizeof(block));
    RTCPExtendedReportDestroy(xr);
}

} // namespace

TEST(CastMirroringLoop, FeedbackIsAppliedOnceToItsStreamAndOnlyFromTheReceiver)
{
    enum From { Receiver, Mapped, Stranger };
    struct Case {
        const char *name;
        From from;
        bool rr, xr;
        int ssrc; // 0 video, 1 unknown
        bool truncate;
        bool applied;
    } cases[] = {
        {"feedback alone", Receiver, false, false, 0, false, true},
        {"report, feedback and extended report", Receiver, true, true, 0, false, true},
        {"from the receiver as an IPv4-mapped address", Mapped, true, false, 0, false, true},
        {"unknown SSRC", Receiver, true, true, 1, false, false},
        {"from another address", Stranger, false, false, 0, false, false},
        {"length past the datagram", Receiver, false, false, 0, true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        FeedbackFixture fx;
        RTCPPacketBuffer buffer{};
        if (k.rr) appendReceiverReport(&buffer);
        appendFeedback(&buffer, k.ssrc == 0 ? fx.c->videoSsrc : fx.c->videoSsrc + 7, 1);
        if (k.xr) appendExtendedReport(&buffer);
        size_t length = size_t(buffer.length) - (k.truncate ? 4 : 0);
        sockaddr_storage from{};
        uint32_t fromLength;
        if (k.from == Mapped) {
            auto *a6 = reinterpret_cast<sockaddr_in6 *>(&from);
            a6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, "::ffff:10.0.0.5", &a6->sin6_addr);
            fromLength = sizeof(sockaddr_in6);
        } else {
            *reinterpret_cast<sockaddr_in *>(&from) =
                ipv4(k.from == Receiver ? "10.0.0.5" : "10.0.0.6", 5000);
            fromLength = sizeof(sockaddr_in);
        }
        MVOCastMirroringReceivedUDPData(nullptr, buffer.bytes, long(length),
                                        reinterpret_cast<sockaddr *>(&from), fromLength, fx.c);
        EXPECT_EQ(CastRTPSourceStreamGetLastAckedFrameId(fx.c->videoStream), k.applied ? 1u : 0xFFFFFFFFu);
        EXPECT_EQ(fx.fills, k.applied ? 1 : 0);
        EXPECT_EQ(CastRTPSourceStreamGetLastAckedFrameId(fx.c->audioStream), 0xFFFFFFFFu);
    }
}

namespace {

// A plain UDP socket standing in for the receiver's port.
struct Sink {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    Sink()
    {
        sockaddr_in a = ipv4("127.0.0.1", 0);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Sink() { close(fd); }
    // RTP datagrams of the SSRC received within the time (RTCP is skipped).
    int drain(uint32_t ssrc, double seconds, int want)
    {
        int got = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        uint8_t bytes[2048];
        while (got < want && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
            if (n < 12 || bytes[1] == kRTCPTypeSenderReport) continue;
            uint32_t s = uint32_t(bytes[8]) << 24 | bytes[9] << 16 | bytes[10] << 8 | bytes[11];
            if (s == ssrc) got++;
        }
        return got;
    }
};

struct LoopFixture {
    MVOCastMirroringConnection *c = MVOCastMirroringConnectionCreate();
    Sink sink;
    bool start()
    {
        sockaddr_in to = ipv4("127.0.0.1", sink.port);
        return _MVOCastMirroringConnectionStartStreamingForTesting(c, &to, kKey, kMask) &&
               pollUntil([&] { return c->state.load() == MVNCCastMirroringStateStreaming; });
    }
    uint64_t passes()
    {
        std::lock_guard<std::mutex> l(c->queueMutex);
        return c->loopPasses;
    }
    int32_t waitReason()
    {
        std::lock_guard<std::mutex> l(c->queueMutex);
        return c->waitReason;
    }
    ~LoopFixture() { MVOCastMirroringConnectionDestroy(c); }
};

} // namespace

TEST(CastMirroringLoop, IdleLoopWaitsWithoutALimitAndWakesOnAFrame)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    LoopFixture fx;
    ASSERT_TRUE(fx.start());
    // The first sender reports go out, then nothing is due.
    ASSERT_TRUE(pollUntil([&] { return fx.waitReason() == kMVOCastWaitNothingToSend; }));
    uint64_t idle = fx.passes();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fx.passes(), idle) << "an idle loop does not wake by itself";

    const uint8_t opus[60] = {0xfc};
    MVOCastMirroringConnectionSendAudioFrame(fx.c, opus, sizeof(opus), now());
    EXPECT_EQ(fx.sink.drain(fx.c->audioSsrc, 10, 1), 1);
    EXPECT_GT(fx.passes(), idle);
    MVOCastMirroringConnectionStop(fx.c);
    EXPECT_EQ(fx.c->state.load(), MVNCCastMirroringStateNotConnected);
}

TEST(CastMirroringLoop, LargeFrameRaisesTheSlotCapAndIsPaced)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    LoopFixture fx;
    ASSERT_TRUE(fx.start());
    // About 290 packets queued at once: a backlog of 90 and more.
    std::vector<uint8_t> frame(400000, 0x11);
    MVOCastMirroringConnectionSendFrame(fx.c, frame.data(), frame.size(), now(), 1, 0);
    const int packets = int((frame.size() + kCastRTPMaxPayloadPerPacket - 1) / kCastRTPMaxPayloadPerPacket);
    EXPECT_EQ(fx.sink.drain(fx.c->videoSsrc, 30, packets), packets);
    std::lock_guard<std::mutex> l(fx.c->queueMutex);
    EXPECT_EQ(fx.c->highestSlotBudget, 20);
    EXPECT_GT(fx.c->waits[kMVOCastWaitVideoPacing] + fx.c->waits[kMVOCastWaitSlotBudget], 0u);
}

TEST(CastMirroringLoop, BlockedSocketIsWaitedForInShortSteps)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    // A slow link: the socket's send buffer fills and sends would block.
    ASSERT_EQ(system("tc qdisc add dev lo root tbf rate 2mbit burst 4kb limit 8mb"), 0);
    {
        LoopFixture fx;
        ASSERT_TRUE(fx.start());
        std::vector<uint8_t> frame(1400 * 1000, 0x22);
        for (int i = 0; i < 3; i++)
            MVOCastMirroringConnectionSendFrame(fx.c, frame.data(), frame.size(), now(), i == 0, 0);
        ASSERT_TRUE(pollUntil([&] {
            std::lock_guard<std::mutex> l(fx.c->queueMutex);
            return fx.c->waits[kMVOCastWaitSocketBlocked] > 0;
        }));
        uint64_t before;
        {
            std::lock_guard<std::mutex> l(fx.c->queueMutex);
            before = fx.c->waits[kMVOCastWaitSocketBlocked];
        }
        std::this_thread::sleep_for(1s);
        uint64_t blockedWaits;
        {
            std::lock_guard<std::mutex> l(fx.c->queueMutex);
            blockedWaits = fx.c->waits[kMVOCastWaitSocketBlocked] - before;
        }
        // Waits of at most 10 ms: a hundred a second at most, and far more
        // than a handful while the link stays full.
        EXPECT_GE(blockedWaits, 10u);
        EXPECT_LE(blockedWaits, 400u) << "the loop must not spin on a blocked socket";
        MVOCastMirroringConnectionStop(fx.c);
    }
    EXPECT_EQ(system("tc qdisc del dev lo root"), 0);
}

TEST(CastMirroringLoop, ReceiverNamesResolveAndSkipALinkLocalFirstAddress)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    // The private namespace has its own mounts: a hosts file of our own.
    char path[] = "/tmp/mv-hosts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string hosts = "127.0.0.1 localhost\n169.254.7.7 castbox.test\n10.9.8.7 castbox.test\n"
                              "169.254.1.1 lonely.test\n";
    ASSERT_EQ(write(fd, hosts.data(), hosts.size()), ssize_t(hosts.size()));
    close(fd);
    ASSERT_EQ(system((std::string("mount --bind ") + path + " /etc/hosts").c_str()), 0);
    struct Case {
        const char *name, *address;
    } cases[] = {
        {"castbox.test", "10.9.8.7"},     // link-local first: the second address
        {"lonely.test", "169.254.1.1"},   // nothing else to take
        {"192.168.40.2", "192.168.40.2"}, // dotted text as it stands
        {"nowhere.test", "0.0.0.0"},      // unresolved
    };
    for (const Case &k : cases) {
        MVOCastMirroringConnection *c = MVOCastMirroringConnectionCreate();
        TWString *name = TWStringWithCString(k.name, 0);
        MVOCastMirroringConnectionSetAddressAndPort(c, name, 8009);
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &c->receiverRtpAddress.sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, k.address) << k.name;
        EXPECT_EQ(c->receiverRtpAddress.sin_family, AF_INET);
        EXPECT_EQ(c->port, 8009);
        EXPECT_EQ(MVOCastMirroringConnectionGetServerAddress(c), name);
        TWObjectRelease(name);
        MVOCastMirroringConnectionDestroy(c);
    }
    EXPECT_EQ(system("umount /etc/hosts"), 0);
    unlink(path);
}

namespace {

// RTP datagrams that arrive at a plain socket, in arrival order (sender
// reports are left out).
std::vector<std::vector<uint8_t>> receiveRtp(int fd, size_t want, double seconds)
{
    std::vector<std::vector<uint8_t>> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint8_t bytes[2048];
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
        if (n < 12 || bytes[1] == kRTCPTypeSenderReport) continue;
        got.emplace_back(bytes, bytes + n);
    }
    return got;
}

uint32_t ssrcOf(const std::vector<uint8_t> &d)
{
    return uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11];
}

} // namespace

// A fixed input (key, mask, frames and capture times) gives the same
// datagrams on the wire as the recorded ones: per stream in order, with the
// SSRC and sequence number fields (random at start) zeroed once the
// sequence numbers were checked to count up by one. MV_RECORD_FIXTURES=1
// writes the fixture instead.
TEST(CastMirroringLoop, DatagramsOfAFixedInputMatchTheRecordedOnes)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    LoopFixture fx;
    ASSERT_TRUE(fx.start());
    // Capture times well ahead of the clock, so that no sender report sent
    // meanwhile moves the audio clock (it keeps the later of the two).
    auto at = [&](int ms) {
        timeval t = fx.c->startTime;
        t.tv_sec += 100;
        t.tv_usec += ms * 1000;
        t.tv_sec += t.tv_usec / 1000000;
        t.tv_usec %= 1000000;
        return t;
    };
    struct Frame {
        size_t length;
        bool video, key;
        int ms;
    } frames[] = {
        {4000, true, true, 100}, {160, false, true, 100},  {2 * 1453 + 5, true, false, 133},
        {160, false, true, 110}, {1, true, false, 166},     {160, false, true, 120},
        {1453, true, false, 200},
    };
    size_t video = 0, audio = 0;
    for (size_t i = 0; i < std::size(frames); i++) {
        std::vector<uint8_t> bytes(frames[i].length);
        for (size_t k = 0; k < bytes.size(); k++)
            bytes[k] = uint8_t(k * 7 + i * 31 + 1);
        if (frames[i].video) {
            MVOCastMirroringConnectionSendFrame(fx.c, bytes.data(), bytes.size(), at(frames[i].ms), frames[i].key, 0);
            video += (frames[i].length + kCastRTPMaxPayloadPerPacket - 1) / kCastRTPMaxPayloadPerPacket;
        } else {
            MVOCastMirroringConnectionSendAudioFrame(fx.c, bytes.data(), bytes.size(), at(frames[i].ms));
            audio++;
        }
    }
    auto got = receiveRtp(fx.sink.fd, video + audio, 20);
    ASSERT_EQ(got.size(), video + audio);

    std::vector<uint8_t> wire;
    for (uint32_t ssrc : {fx.c->videoSsrc, fx.c->audioSsrc}) {
        int previous = -1;
        for (auto d : got) {
            if (ssrcOf(d) != ssrc) continue;
            int sequence = d[2] << 8 | d[3];
            if (previous >= 0) {
                EXPECT_EQ(sequence, (previous + 1) & 0xFFFF) << "SSRC " << ssrc;
            }
            previous = sequence;
            d[2] = d[3] = 0;
            d[8] = d[9] = d[10] = d[11] = 0;
            wire.push_back(uint8_t(d.size() >> 8));
            wire.push_back(uint8_t(d.size()));
            wire.insert(wire.end(), d.begin(), d.end());
        }
    }
    const std::string path = std::string(MV_FIXTURES_DIR) + "/cast/mirroring-datagrams.bin";
    const char *record = getenv("MV_RECORD_FIXTURES");
    if (record && std::string(record) == "1") {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(wire.data(), 1, wire.size(), f);
        fclose(f);
        GTEST_SKIP() << "recorded " << path;
    }
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    std::vector<uint8_t> recorded(64 * 1024);
    recorded.resize(fread(recorded.data(), 1, recorded.size(), f));
    fclose(f);
    ASSERT_EQ(wire.size(), recorded.size());
    EXPECT_TRUE(wire == recorded) << "the datagrams differ from the recorded ones";
    MVOCastMirroringConnectionStop(fx.c);
}

// A socket that blocks in the middle of a batch: what it did not take stays
// queued, in order, and leaves on the next tries; nothing is lost, doubled
// or reordered.
TEST(CastMirroringLoop, BlockedSocketKeepsTheRestOfABatchInOrder)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    ASSERT_EQ(system("tc qdisc add dev lo root tbf rate 8mbit burst 4kb limit 8mb"), 0);
    struct RemoveQdisc {
        ~RemoveQdisc() { EXPECT_EQ(system("tc qdisc del dev lo root"), 0); }
    } removeQdisc;
    {
        Sink sink;
        MVOCastMirroringConnection *c = MVOCastMirroringConnectionCreate();
        c->udpServer = TWUDPServerCreate(0, 0, kTWUDPServerOptionNonBlocking, nullptr, nullptr, nullptr);
        ASSERT_NE(c->udpServer, nullptr);
        TWUDPServerSetBindIPV4Only(c->udpServer, htonl(INADDR_LOOPBACK));
        TWUDPServerSetOutputBufferSize(c->udpServer, 16384, 16384);
        ASSERT_NE(TWUDPServerLaunch(c->udpServer, true), 0);
        c->receiverRtpAddress = ipv4("127.0.0.1", sink.port);

        constexpr uint32_t kDatagrams = 200;
        uint32_t accepted = 0, blockedWithProgress = 0;
        std::unique_lock<std::mutex> l(c->queueMutex);
        while (accepted < kDatagrams || c->outgoing.count) {
            while (accepted < kDatagrams) {
                uint8_t d[1400];
                memset(d, int(accepted), sizeof(d));
                d[0] = uint8_t(accepted >> 8);
                d[1] = uint8_t(accepted);
                if (CastMirroringSendPacketCallback(c, d, sizeof(d)) < 0) break;
                accepted++;
            }
            uint32_t before = c->outgoing.count;
            int32_t wait = MVOCastMirroringFlushOutgoing(c);
            if (wait == kMVOCastWaitGoOn) {
                EXPECT_EQ(c->outgoing.count, 0u);
                continue;
            }
            ASSERT_EQ(wait, kMVOCastWaitSocketBlocked);
            ASSERT_GT(c->outgoing.count, 0u);
            if (c->outgoing.count < before) blockedWithProgress++;
            timeval limit{0, 10000};
            TWUDPServerWaitForUnblock(c->udpServer, &limit);
        }
        EXPECT_GT(blockedWithProgress, 0u) << "no send blocked in the middle of a batch";
        EXPECT_EQ(c->datagramsSent, kDatagrams);

        std::vector<uint32_t> order;
        uint8_t bytes[2048];
        while (order.size() < kDatagrams) {
            pollfd p{sink.fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = recv(sink.fd, bytes, sizeof(bytes), 0);
            ASSERT_EQ(n, 1400);
            order.push_back(uint32_t(bytes[0]) << 8 | bytes[1]);
        }
        ASSERT_EQ(order.size(), kDatagrams);
        for (uint32_t i = 0; i < kDatagrams; i++)
            ASSERT_EQ(order[i], i) << "datagram " << i;
        l.unlock();
        TWUDPServerShutdown(&c->udpServer);
        MVOCastMirroringConnectionDestroy(c);
    }
}
