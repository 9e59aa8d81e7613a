// The Cast streaming receiver fed straight from a sender stream: hostile
// packet fields, loss reports and acknowledgements, receiver reports, and
// the scheduler's key-frame skip, pipeline cap and picture loss indication.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "rtp/CastRTPInboundStream.h"
#include "rtp/CastRTPSourceStream.h"
#include "rtp/RTPBytes.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"

using namespace std::chrono_literals;
using rtpbytes::Get16;
using rtpbytes::Get32;

namespace {

// Datagrams a sender stream puts out, kept in order.
struct Outbox {
    std::vector<std::vector<uint8_t>> datagrams;
    static int64_t Send(void *context, const uint8_t *bytes, size_t length)
    {
        static_cast<Outbox *>(context)->datagrams.emplace_back(bytes, bytes + length);
        return int64_t(length);
    }
};

// What the receiver sends back and delivers.
struct Inbox {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> feedback;
    std::vector<uint32_t> delivered;
    std::vector<bool> gaps;
    static void Feedback(CastRTPInboundStream *, const uint8_t *bytes, size_t length, void *context)
    {
        auto *in = static_cast<Inbox *>(context);
        std::lock_guard<std::mutex> l(in->lock);
        in->feedback.emplace_back(bytes, bytes + length);
    }
    static void Ready(CastRTPInboundStream *, void *context, CastRTPFrame *frame, bool gap)
    {
        auto *in = static_cast<Inbox *>(context);
        std::lock_guard<std::mutex> l(in->lock);
        in->delivered.push_back(CastRTPFrameGetFrameID(frame));
        in->gaps.push_back(gap);
    }
    // The Cast feedback messages (past the extended report) of every datagram.
    std::vector<std::vector<uint8_t>> CastMessages()
    {
        std::lock_guard<std::mutex> l(lock);
        std::vector<std::vector<uint8_t>> out;
        for (const auto &d : feedback)
            for (size_t off = 0; off < d.size();) {
                size_t n = RTCPGetLength(d.data() + off, d.size() - off);
                if (!n) break;
                if (d[off] == 0x8F) out.emplace_back(d.begin() + long(off), d.begin() + long(off + n));
                off += n;
            }
        return out;
    }
};

struct Pair {
    Outbox out;
    Inbox in;
    timeval start{};
    CastRTPSourceStream *sender = nullptr;
    CastRTPInboundStream *receiver = nullptr;
    explicit Pair(uint32_t maxFramesPerPass = 8, uint16_t targetDelay = 400)
    {
        gettimeofday(&start, nullptr);
        sender = CastRTPSourceStreamCreate(1, 96, nullptr, nullptr, Outbox::Send, &out, &start,
                                           CastRTPSourceStreamGetVideoRTPTimestamp, 80);
        receiver = CastRTPInboundStreamCreate(maxFramesPerPass);
        CastRTPInboundStreamConfigure(receiver, 2, 1, 90000, targetDelay);
        CastRTPInboundStreamSetSendFeedbackCallback(receiver, Inbox::Feedback, &in);
        CastRTPInboundStreamSetFrameReadyCallback(receiver, Inbox::Ready, &in);
    }
    ~Pair()
    {
        CastRTPInboundStreamDestroy(receiver);
        CastRTPSourceStreamDestroy(sender);
    }
    // Queues and sends one frame; answers its datagrams.
    std::vector<std::vector<uint8_t>> Frame(size_t length, bool key)
    {
        std::vector<uint8_t> bytes(length, uint8_t(length));
        CastRTPSourceAddFrameToQueue(sender, bytes.data(), bytes.size(), &start, key);
        out.datagrams.clear();
        timeval now{};
        gettimeofday(&now, nullptr);
        while (CastRTPSourceStreamSendNextFromQueue(sender, &now) > 0) {
        }
        return out.datagrams;
    }
    void Deliver(const std::vector<uint8_t> &d)
    {
        CastRTPInboundStreamAddRTPPacket(receiver, CastRTPPacketDeserialize(d.data(), d.size()));
    }
    uint64_t Counter(const char *name)
    {
        TWDictionary *perf = CastRTPInboundStreamGetPerfSnapshot(receiver);
        uint64_t v = TWNumberUInt64Value(TWDictionaryObjectForCKey(perf, name));
        TWObjectRelease(perf);
        return v;
    }
};

} // namespace

TEST(CastRTPInboundStream, HostilePacketFieldsAreRefused)
{
    struct Case {
        const char *name;
        void (*edit)(std::vector<uint8_t> &);
    };
    const Case cases[] = {
        {"packet count 0 (maximum id 0xFFFF)", [](std::vector<uint8_t> &d) { d[12 + 4] = d[12 + 5] = 0xFF; }},
        {"packet id past the count", [](std::vector<uint8_t> &d) { d[12 + 3] = 5; }},
        {"packet id equal to the count", [](std::vector<uint8_t> &d) { d[12 + 3] = 1; }},
        {"packet count over the per-frame limit", [](std::vector<uint8_t> &d) { d[12 + 4] = 0x7F; }},
        {"another sender's SSRC", [](std::vector<uint8_t> &d) { d[11] = 9; }},
    };
    for (const Case &c : cases) {
        Pair p;
        auto datagrams = p.Frame(100, true);
        ASSERT_EQ(datagrams.size(), 1u);
        c.edit(datagrams[0]);
        p.Deliver(datagrams[0]);
        EXPECT_EQ(p.Counter("NewFramesCreated"), 0u) << c.name;
        EXPECT_EQ(p.Counter("LargestAckedFrameID"), 0xFFFFFFFFu) << c.name;
    }
    // A later packet claiming another count for a frame already started is
    // dropped; the frame still completes from its own packets.
    Pair p;
    auto datagrams = p.Frame(3000, true);
    ASSERT_EQ(datagrams.size(), 3u);
    p.Deliver(datagrams[0]);
    auto odd = datagrams[1];
    odd[12 + 5] = 5; // six packets
    p.Deliver(odd);
    p.Deliver(datagrams[1]);
    p.Deliver(datagrams[2]);
    EXPECT_EQ(p.Counter("DupPktsInFrame"), 1u);
    EXPECT_EQ(p.Counter("LargestAckedFrameID"), 0u);
    // Packets of an acknowledged frame count as old.
    p.Deliver(datagrams[2]);
    EXPECT_EQ(p.Counter("DupOrOldPkts"), 1u);
}

TEST(CastRTPInboundStream, ReportsLossesAndAcknowledgesRepairs)
{
    Pair p;
    auto frame0 = p.Frame(1453 * 5, true); // five packets
    auto frame1 = p.Frame(100, false);
    ASSERT_EQ(frame0.size(), 5u);
    for (size_t i : {0, 2, 4})
        p.Deliver(frame0[i]);
    p.Deliver(frame1[0]); // frame 0 is no longer the newest: its losses are reported at once
    auto messages = p.in.CastMessages();
    ASSERT_FALSE(messages.empty());
    const auto &last = messages.back();
    EXPECT_EQ(last[16], 0xFF); // nothing complete yet
    ASSERT_EQ(last[17], 1);    // one loss field: packet 1, bitmask naming packet 3
    EXPECT_EQ(last[20], 0);
    EXPECT_EQ(Get16(last.data() + 21), 1);
    EXPECT_EQ(last[23], 0x02);
    EXPECT_EQ(Get16(last.data() + 18), 400);

    // The sender takes the report and resends exactly the two packets.
    CastRTCPSegmentAckNack *f = CastRTCPSegmentAckNackFromBytes(last.data(), last.size());
    ASSERT_NE(f, nullptr);
    CastRTPSourceStreamHandleAckNack(p.sender, f);
    CastRTCPSegmentAckNackDestroy(f);
    p.out.datagrams.clear();
    timeval now{};
    gettimeofday(&now, nullptr);
    while (CastRTPSourceStreamSendNextFromMissingQueue(p.sender, &now, nullptr) > 0) {
    }
    ASSERT_EQ(p.out.datagrams.size(), 2u);
    for (const auto &d : p.out.datagrams)
        p.Deliver(d);
    // Both frames complete: the acknowledgement moves to frame 1 at once.
    messages = p.in.CastMessages();
    EXPECT_EQ(messages.back()[16], 1);
    EXPECT_EQ(messages.back()[17], 0);
    EXPECT_EQ(p.Counter("LargestAckedFrameID"), 1u);
}

// Frames are taken up to one window (256) ahead of the last acknowledged
// one: a frame exactly 256 ahead is refused, 255 ahead is taken.
TEST(CastRTPInboundStream, FramesAWholeWindowAheadAreRefused)
{
    Pair p;
    for (const auto &d : p.Frame(100, true))
        p.Deliver(d); // frame 0, acknowledged
    ASSERT_EQ(p.Counter("LargestAckedFrameID"), 0u);
    auto first = p.Frame(3000, false)[0]; // the first of three packets of frame 1
    // Frames 1 to 200 started and never finished, so the acknowledgement stays at 0.
    for (int id = 1; id <= 200; id++) {
        auto d = first;
        d[12 + 1] = uint8_t(id);
        p.Deliver(d);
    }
    ASSERT_EQ(p.Counter("LargestWitnessedFrameID"), 200u);
    uint64_t created = p.Counter("NewFramesCreated"), late = p.Counter("FrameQPktsTooLate");
    auto d = first;
    d[12 + 1] = 0; // frame 256: one window ahead
    p.Deliver(d);
    EXPECT_EQ(p.Counter("NewFramesCreated"), created);
    EXPECT_EQ(p.Counter("FrameQPktsTooLate"), late + 1);
    EXPECT_EQ(p.Counter("LargestWitnessedFrameID"), 200u);
    d[12 + 1] = 255; // frame 255
    p.Deliver(d);
    EXPECT_EQ(p.Counter("NewFramesCreated"), created + 1);
    EXPECT_EQ(p.Counter("LargestWitnessedFrameID"), 255u);
    EXPECT_EQ(p.Counter("LargestAckedFrameID"), 0u);
}

// Receiver reports count wraps of the 16-bit sequence number: the extended
// highest number and the loss after a wrap.
TEST(CastRTPInboundStream, ReceiverReportsCountSequenceWraps)
{
    struct Case {
        std::vector<uint16_t> sequence;
        uint32_t extendedHighest, lost;
    } cases[] = {
        {{65533, 65534, 65535, 0, 2}, 65536 + 2, 1},
        {{65535, 1, 0, 3}, 65536 + 3, 1},        // reordered across the wrap
        {{65000, 65535, 10}, 65536 + 10, 544},   // losses on both sides
        {{10, 11, 65535}, 11, 0xFFFFFF},         // a late packet from before: no wrap, -1 lost
        {{100, 200, 300}, 300, 198},
    };
    for (const Case &c : cases) {
        Pair p;
        RTPPacket packet{};
        packet.ssrc = 2;
        timeval arrival{};
        for (uint16_t sequence : c.sequence) {
            packet.sequenceNumber = sequence;
            gettimeofday(&arrival, nullptr);
            CastRTPInboundStreamUpdateStatisticsWithRTPPacket(p.receiver, &packet, &arrival);
        }
        RTCPPacketBuffer buffer{};
        ASSERT_TRUE(CastRTPInboundStreamWriteReceiverReportStatisticsToRTCPPacket(p.receiver, &buffer));
        const uint8_t *block = buffer.bytes + 8;
        EXPECT_EQ(Get32(block + 8), c.extendedHighest) << c.sequence.front();
        EXPECT_EQ(rtpbytes::Get24(block + 5), c.lost) << c.sequence.front();
    }
}

TEST(CastRTPInboundStream, ReceiverReportFields)
{
    Pair p;
    timeval t{1000, 0};
    RTCPPacketSenderReport *sr = RTCPPacketSenderReportCreate(1, &t, 0, 0, 0);
    CastRTPInboundStreamAddRTCPSenderReport(p.receiver, sr);
    auto frame0 = p.Frame(1453 * 4, true);
    for (size_t i : {0, 1, 3})
        p.Deliver(frame0[i]); // one sequence number never arrives
    RTCPPacketBuffer buffer{};
    ASSERT_TRUE(CastRTPInboundStreamWriteReceiverReportStatisticsToRTCPPacket(p.receiver, &buffer));
    ASSERT_EQ(buffer.length, 32u);
    const uint8_t *block = buffer.bytes + 8;
    EXPECT_EQ(buffer.bytes[0], 0x81);
    EXPECT_EQ(Get32(block), 1u);                                       // the sender's SSRC
    EXPECT_EQ(rtpbytes::Get24(block + 5), 1u);                         // one lost
    EXPECT_EQ(Get32(block + 8) & 0xFFFF, Get16(frame0[3].data() + 2)); // highest sequence number
    EXPECT_EQ(Get32(block + 16), ((sr->ntpSeconds & 0xFFFF) << 16) | (sr->ntpFraction >> 16));
    EXPECT_LT(Get32(block + 20), 65536u * 5); // well under five seconds since the report
    RTCPPacketSenderReportDestroy(sr);
    ASSERT_TRUE(CastRTPInboundStreamWriteExtendedReportToRTCPPacket(p.receiver, &buffer));
    EXPECT_EQ(buffer.bytes[32 + 1], kRTCPTypeExtendedReport);
    EXPECT_EQ(buffer.bytes[32 + 8], kRTCPExtendedReportReceiverReferenceTime);
}

TEST(CastRTPInboundStream, SchedulerSkipsToKeyFramesAndAsksForThem)
{
    // Frame 1 never completes; key frame 3 lets playout go on past it.
    {
        Pair p(8, 0);
        std::vector<std::vector<std::vector<uint8_t>>> frames;
        for (int i = 0; i < 4; i++)
            frames.push_back(p.Frame(i == 1 ? 3000 : 100, i == 0 || i == 3));
        for (int i = 0; i < 4; i++)
            for (size_t j = 0; j < frames[size_t(i)].size(); j++)
                if (!(i == 1 && j == 0)) p.Deliver(frames[size_t(i)][j]);
        ASSERT_TRUE(CastRTPInboundStreamLaunchScheduler(p.receiver));
        for (int i = 0; i < 200; i++) {
            {
                std::lock_guard<std::mutex> l(p.in.lock);
                if (p.in.delivered.size() >= 2) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        CastRTPInboundStreamShutdownScheduler(p.receiver);
        EXPECT_EQ(p.in.delivered, (std::vector<uint32_t>{0, 3}));
        EXPECT_EQ(p.in.gaps, (std::vector<bool>{false, true}));
        EXPECT_EQ(p.Counter("FramesSkippedForKeyFrame"), 2u);
    }
    // Two frames a pass: the oldest delta frame is dropped, the delta frame
    // after it cannot be decoded, and a picture loss indication goes out.
    {
        Pair p(2, 0);
        for (int i = 0; i < 3; i++)
            for (const auto &d : p.Frame(100, i == 0))
                p.Deliver(d);
        ASSERT_TRUE(CastRTPInboundStreamLaunchScheduler(p.receiver));
        bool pli = false;
        for (int i = 0; i < 200 && !pli; i++) {
            std::this_thread::sleep_for(10ms);
            std::lock_guard<std::mutex> l(p.in.lock);
            for (const auto &d : p.in.feedback)
                for (size_t off = 0; off + 4 <= d.size();) {
                    size_t n = RTCPGetLength(d.data() + off, d.size() - off);
                    if (!n) break;
                    if (d[off] == 0x81 && d[off + 1] == kRTCPTypePayloadSpecificFeedback) pli = true;
                    off += n;
                }
        }
        CastRTPInboundStreamShutdownScheduler(p.receiver);
        EXPECT_TRUE(pli);
        EXPECT_EQ(p.in.delivered, (std::vector<uint32_t>{0}));
        EXPECT_EQ(p.Counter("DeltaPipelineDrops"), 1u);
        EXPECT_EQ(p.Counter("DeltaFramesDroppedMissingKey"), 1u);
        EXPECT_GE(p.Counter("PLIsSent"), 1u);
    }
}

TEST(CastRTPInboundStream, ExternalTaskAndStallRunOnTheScheduler)
{
    Pair p;
    std::atomic<int> ran{0};
    CastRTPInboundStreamScheduleExternalTask(
        p.receiver, [](CastRTPInboundStream *, void *c) { static_cast<std::atomic<int> *>(c)->fetch_add(1); },
        &ran, nullptr);
    ASSERT_TRUE(CastRTPInboundStreamLaunchScheduler(p.receiver));
    for (int i = 0; i < 200 && ran.load() == 0; i++)
        std::this_thread::sleep_for(10ms);
    CastRTPInboundStreamShutdownScheduler(p.receiver);
    EXPECT_EQ(ran.load(), 1);
    // Shut down twice, then destroyed: nothing runs after.
    CastRTPInboundStreamShutdownScheduler(p.receiver);
}
