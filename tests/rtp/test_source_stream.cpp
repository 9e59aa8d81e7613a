// The Cast streaming sender: sizing, the admission window and the key-frame
// rewind, sending order, retransmission from feedback, kicks on repeated
// acknowledgements, the bounds of the missing list, pacing, sender reports
// and RTP clocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "rtp/CastRTPSourceStream.h"
#include "rtp/CastRTPSourceStreamInternal.h"
#include "rtp/RTPBytes.h"
#include "twfoundation/TWData.h"

namespace {

struct Wire {
    std::vector<std::vector<uint8_t>> sent;
    size_t inPieces = 0; // datagrams that came with a separate payload
    int64_t result = 1;  // what the callback answers; <= 0 fails
    static int64_t Send(void *context, const uint8_t *bytes, size_t length)
    {
        auto *w = static_cast<Wire *>(context);
        if (w->result <= 0) return w->result;
        w->sent.emplace_back(bytes, bytes + length);
        return int64_t(length);
    }
    static int64_t SendPieces(void *context, const uint8_t *header, size_t headerLength,
                              const uint8_t *payload, size_t payloadLength)
    {
        auto *w = static_cast<Wire *>(context);
        if (w->result <= 0) return w->result;
        std::vector<uint8_t> d(header, header + headerLength);
        if (payloadLength) {
            d.insert(d.end(), payload, payload + payloadLength);
            w->inPieces++;
        }
        w->sent.push_back(std::move(d));
        return int64_t(headerLength + payloadLength);
    }
};

struct Stream {
    Wire wire;
    timeval start{};
    CastRTPSourceStream *s = nullptr;
    explicit Stream(int32_t maxInFlight = 24, TWData *key = nullptr, TWData *mask = nullptr,
                    CastRTPSourceStreamTimestampCallback clock = CastRTPSourceStreamGetVideoRTPTimestamp)
    {
        gettimeofday(&start, nullptr);
        s = CastRTPSourceStreamCreate(0x1234, 96, key, mask, Wire::Send, &wire, &start, clock, maxInFlight);
    }
    ~Stream() { CastRTPSourceStreamDestroy(s); }
    void Add(size_t length, bool key = false)
    {
        std::vector<uint8_t> frame(length, 0x5A);
        CastRTPSourceAddFrameToQueue(s, frame.data(), frame.size(), nullptr, key);
    }
    int SendAll()
    {
        int n = 0;
        timeval now{};
        gettimeofday(&now, nullptr);
        while (CastRTPSourceStreamSendNextFromQueue(s, &now) > 0)
            n++;
        return n;
    }
    void Feedback(uint8_t ack, std::vector<uint8_t> fields = {})
    {
        CastRTCPSegmentAckNack f{};
        f.mediaSsrc = 0x1234;
        f.ackFrameId = ack;
        f.lossFieldCount = uint16_t(fields.size() / 4);
        f.lossFields = fields.empty() ? nullptr : fields.data();
        f.lossFieldsLength = fields.size();
        CastRTPSourceStreamHandleAckNack(s, &f);
    }
    size_t MissingCount() const
    {
        size_t n = 0;
        for (auto *m = s->missingList; m; m = m->next)
            n++;
        return n;
    }
};

std::vector<size_t> PacketSizes(CastRTPOutboundPacket *chain)
{
    std::vector<size_t> sizes;
    for (; chain; chain = chain->next)
        sizes.push_back(size_t(chain->packet.castPayloadLength));
    return sizes;
}

} // namespace

TEST(CastRTPSourceStream, PacketSizing)
{
    struct Case {
        size_t length;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {1, {1}},
        {1453, {1453}},
        {1454, {727, 727}},
        {2906, {1453, 1453}},
        {2907, {969, 969, 969}},
        {2911, {971, 971, 969}},
    };
    for (const Case &c : cases) {
        Stream st;
        st.Add(c.length);
        EXPECT_EQ(PacketSizes(st.s->frames[0]), c.sizes) << c.length;
        EXPECT_EQ(CastRTPSourceStreamUnsentPacketCount(st.s), c.sizes.size());
    }
    // Beyond about 2 MB the even spread keeps every packet non-empty.
    Stream st(24);
    st.Add(1453 * 1500 + 1);
    std::vector<size_t> sizes = PacketSizes(st.s->frames[0]);
    ASSERT_EQ(sizes.size(), 1501u);
    size_t total = 0;
    for (size_t n : sizes) {
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, 1453u);
        total += n;
    }
    EXPECT_EQ(total, 1453u * 1500 + 1);
}

TEST(CastRTPSourceStream, AdmissionWindowAndKeyFrameRewind)
{
    Stream st(24);
    for (int i = 0; i <= 25; i++)
        st.Add(100);
    EXPECT_EQ(CastRTPSourceStreamGetLastFrameId(st.s), 24u); // 0..24 in, 25 refused
    EXPECT_EQ(st.s->frames[25], nullptr);

    // Window 14: frames 0..14 queued, frame 9 being sent (its first packet of
    // three gone). A key frame replaces 10..14 and takes id 10.
    Stream rw(14);
    for (int i = 0; i <= 14; i++)
        rw.Add(i == 9 ? 3000 : 100);
    timeval now{};
    gettimeofday(&now, nullptr);
    for (int i = 0; i < 10; i++)
        ASSERT_GT(CastRTPSourceStreamSendNextFromQueue(rw.s, &now), 0);
    EXPECT_EQ(CastRTPSourceStreamGetLastSentFrameId(rw.s), 9u);
    rw.Add(100, false); // a delta frame is simply refused
    EXPECT_EQ(CastRTPSourceStreamGetLastFrameId(rw.s), 14u);
    rw.Add(500, true);
    EXPECT_EQ(CastRTPSourceStreamGetLastFrameId(rw.s), 10u);
    ASSERT_NE(rw.s->frames[10], nullptr);
    EXPECT_TRUE(rw.s->frames[10]->packet.isKeyFrame);
    for (int i = 11; i <= 14; i++)
        EXPECT_EQ(rw.s->frames[i], nullptr);
    EXPECT_EQ(CastRTPSourceStreamUnsentPacketCount(rw.s), 2u + 1); // frame 9's rest and the key frame
    // Sending goes on with frame 9's remaining packets, then the key frame.
    EXPECT_EQ(rw.SendAll(), 3);
    EXPECT_EQ(CastRTPSourceStreamGetLastSentFrameId(rw.s), 10u);
}

TEST(CastRTPSourceStream, SendingPatchesSequenceNumbersAndKeepsFailuresQueued)
{
    Stream st;
    st.Add(3000);
    st.wire.result = -1;
    timeval now{};
    gettimeofday(&now, nullptr);
    EXPECT_EQ(CastRTPSourceStreamSendNextFromQueue(st.s, &now), -1);
    EXPECT_EQ(CastRTPSourceStreamUnsentPacketCount(st.s), 3u);
    st.wire.result = 1;
    EXPECT_EQ(st.SendAll(), 3);
    ASSERT_EQ(st.wire.sent.size(), 3u);
    uint16_t first = rtpbytes::Get16(st.wire.sent[0].data() + 2);
    for (size_t i = 0; i < 3; i++) {
        CastRTPPacket *p = CastRTPPacketDeserialize(st.wire.sent[i].data(), st.wire.sent[i].size());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->rtp.sequenceNumber, uint16_t(first + i));
        EXPECT_EQ(p->packetId, i);
        EXPECT_EQ(p->packetCount, 3);
        EXPECT_EQ(p->frameId, 0);
        CastRTPPacketDestroy(p);
    }
    EXPECT_EQ(CastRTPSourceStreamUnsentPacketCount(st.s), 0u);
    EXPECT_EQ(st.SendAll(), 0);
}

TEST(CastRTPSourceStream, EncryptsEachFrameFromItsOwnCounterBlock)
{
    uint8_t keyBytes[16], maskBytes[16];
    for (int i = 0; i < 16; i++) {
        keyBytes[i] = uint8_t(i * 7 + 1);
        maskBytes[i] = uint8_t(0xF0 - i);
    }
    TWData *key = TWDataWithBytes(keyBytes, 16);
    TWData *mask = TWDataWithBytes(maskBytes, 16);
    Stream st(24, key, mask);
    std::vector<uint8_t> plain(3000);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = uint8_t(i * 31);
    for (int f = 0; f < 2; f++)
        CastRTPSourceAddFrameToQueue(st.s, plain.data(), plain.size(), nullptr, f == 0);
    st.SendAll();
    ASSERT_EQ(st.wire.sent.size(), 6u);
    for (uint32_t f = 0; f < 2; f++) {
        std::vector<uint8_t> cipher;
        for (int j = 0; j < 3; j++) {
            CastRTPPacket *p =
                CastRTPPacketDeserialize(st.wire.sent[f * 3 + j].data(), st.wire.sent[f * 3 + j].size());
            cipher.insert(cipher.end(), p->castPayload, p->castPayload + p->castPayloadLength);
            CastRTPPacketDestroy(p);
        }
        uint8_t iv[16];
        memcpy(iv, maskBytes, 16);
        iv[11] ^= uint8_t(f);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        std::vector<uint8_t> out(cipher.size());
        int n = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, keyBytes, iv);
        EVP_DecryptUpdate(ctx, out.data(), &n, cipher.data(), int(cipher.size()));
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(out, plain) << "frame " << f;
        EXPECT_NE(cipher, plain);
    }
    TWObjectRelease(key);
    TWObjectRelease(mask);
    TWData *shortKey = TWDataWithBytes(keyBytes, 8);
    TWData *m = TWDataWithBytes(maskBytes, 16);
    timeval start{};
    EXPECT_EQ(CastRTPSourceStreamCreate(1, 96, shortKey, m, nullptr, nullptr, &start, nullptr, 24), nullptr);
    EXPECT_EQ(CastRTPSourceStreamCreate(1, 96, nullptr, nullptr, nullptr, nullptr, &start, nullptr, 256),
              nullptr);
    TWObjectRelease(shortKey);
    TWObjectRelease(m);
}

// The datagrams are the same whether the owner takes them whole or in two
// pieces, and a resent packet is its first send but for the sequence number,
// also once the frame's buffer was handed on to later frames.
TEST(CastRTPSourceStream, PacketsAreTheSameWholeInPiecesAndResent)
{
    uint8_t keyBytes[16], maskBytes[16];
    for (int i = 0; i < 16; i++) {
        keyBytes[i] = uint8_t(i * 5 + 3);
        maskBytes[i] = uint8_t(0x80 + i);
    }
    TWData *key = TWDataWithBytes(keyBytes, 16);
    TWData *mask = TWDataWithBytes(maskBytes, 16);
    Stream whole(24, key, mask), pieces(24, key, mask);
    pieces.start = whole.start;
    CastRTPSourceStreamSetPiecesSendCallback(pieces.s, Wire::SendPieces);
    auto withoutSequence = [](std::vector<std::vector<uint8_t>> sent) {
        for (auto &d : sent)
            d[2] = d[3] = 0;
        return sent;
    };
    timeval capture = whole.start;
    const size_t lengths[] = {3000, 1, 1453 * 3 + 17};
    for (Stream *st : {&whole, &pieces}) {
        for (size_t f = 0; f < std::size(lengths); f++) {
            std::vector<uint8_t> frame(lengths[f]);
            for (size_t i = 0; i < frame.size(); i++)
                frame[i] = uint8_t(i * 13 + f);
            capture.tv_usec = long(f) * 33000;
            CastRTPSourceAddFrameToQueue(st->s, frame.data(), frame.size(), &capture, f == 0);
        }
        // A chain made outside the stream leaves whole either way.
        auto *own = CastRTPOutboundPacketCreate();
        uint8_t body[40] = {7, 7, 7};
        own->packet.rtp.payloadType = 96;
        own->packet.packetCount = 1;
        own->packet.frameId = 3;
        own->packet.castPayload = body;
        own->packet.castPayloadLength = sizeof(body);
        own->frameId32 = 3;
        ASSERT_GT(CastRTPPacketSerialize(&own->packet), 0u);
        CastRTPSourceStreamAddToQueue(st->s, 3, own, nullptr, nullptr);
        EXPECT_EQ(st->SendAll(), 3 + 1 + 4 + 1);
    }
    EXPECT_EQ(pieces.wire.inPieces, 8u);
    EXPECT_EQ(withoutSequence(pieces.wire.sent), withoutSequence(whole.wire.sent));

    for (Stream *st : {&whole, &pieces}) {
        const auto first = withoutSequence(st->wire.sent);
        st->wire.sent.clear();
        // Frame 0 acknowledged (its buffer goes back for reuse) and a new frame
        // queued; then frames 1 and 2 are reported missing entirely.
        st->Feedback(0);
        std::vector<uint8_t> next(5000, 0x33);
        CastRTPSourceAddFrameToQueue(st->s, next.data(), next.size(), &capture, false);
        st->Feedback(0, {1, 0xFF, 0xFF, 0, 2, 0xFF, 0xFF, 0});
        timeval now{};
        gettimeofday(&now, nullptr);
        while (CastRTPSourceStreamSendNextFromMissingQueue(st->s, &now, nullptr) > 0) {
        }
        const std::vector<std::vector<uint8_t>> expected(first.begin() + 3, first.begin() + 8);
        EXPECT_EQ(withoutSequence(st->wire.sent), expected);
    }
    TWObjectRelease(key);
    TWObjectRelease(mask);
}

TEST(CastRTPSourceStream, RetransmitsEveryPacketOfAMissingFrame)
{
    Stream st;
    st.Add(3000); // three packets
    st.SendAll();
    st.wire.sent.clear();
    st.Feedback(0xFF, {0, 0xFF, 0xFF, 0}); // nothing acknowledged, frame 0 missing entirely
    timeval now{};
    gettimeofday(&now, nullptr);
    for (int i = 0; i < 3; i++)
        EXPECT_GT(CastRTPSourceStreamSendNextFromMissingQueue(st.s, &now, nullptr), 0);
    EXPECT_EQ(st.MissingCount(), 0u);
    EXPECT_EQ(CastRTPSourceStreamSendNextFromMissingQueue(st.s, &now, nullptr), 0);
    ASSERT_EQ(st.wire.sent.size(), 3u);
    for (uint16_t i = 0; i < 3; i++)
        EXPECT_EQ(rtpbytes::Get16(st.wire.sent[i].data() + 12 + 2), i);

    // A single packet and its bitmask; a failed send keeps the node.
    st.Feedback(0xFF, {0, 0, 0, 0x02}); // packets 0 and 2
    EXPECT_EQ(st.MissingCount(), 2u);
    st.wire.result = 0;
    EXPECT_EQ(CastRTPSourceStreamSendNextFromMissingQueue(st.s, &now, nullptr), 0);
    EXPECT_EQ(st.MissingCount(), 2u);
    st.wire.result = 1;
    EXPECT_GT(CastRTPSourceStreamSendNextFromMissingQueue(st.s, &now, nullptr), 0);
    EXPECT_GT(CastRTPSourceStreamSendNextFromMissingQueue(st.s, &now, nullptr), 0);
    EXPECT_EQ(rtpbytes::Get16(st.wire.sent.back().data() + 12 + 2), 2);
    // The acknowledgement of frame 0 clears what is left.
    st.Feedback(0xFF, {0, 1, 0, 0});
    st.Feedback(0);
    EXPECT_EQ(st.MissingCount(), 0u);
    EXPECT_EQ(CastRTPSourceStreamGetLastAckedFrameId(st.s), 0u);
    EXPECT_EQ(st.s->frames[0], nullptr);
}

TEST(CastRTPSourceStream, MissingListHoldsOnlyPacketsOfTheRing)
{
    Stream st;
    st.Add(3000);
    st.Add(100);
    st.SendAll();
    // Frame 7 was never queued; packet 3 of frame 0 does not exist; bits past
    // the frame's count are ignored; repeats are recorded once.
    std::vector<uint8_t> fields = {7, 0, 0, 0xFF, 0, 0, 3, 0, 0, 0, 1, 0xFF, 0, 0, 1, 0, 1, 0, 0, 0};
    for (int i = 0; i < 50; i++)
        st.Feedback(0xFF, fields);
    EXPECT_EQ(st.MissingCount(), 3u); // frame 0 packets 1 and 2, frame 1 packet 0
    // An all-packets node stands for packet ids at or past its position.
    st.Feedback(0xFF, {1, 0xFF, 0xFF, 0});
    st.Feedback(0xFF, {1, 0xFF, 0xFF, 0, 1, 0, 0, 0});
    EXPECT_EQ(st.MissingCount(), 4u);
    EXPECT_EQ(CastRTPSourceStreamFindSpotForMissing(st.s, 1, 0), nullptr);
    EXPECT_EQ(CastRTPSourceStreamFindSpotForMissing(st.s, 1, 0xFFFF), nullptr);
    // An acknowledgement of a frame never queued changes nothing.
    st.Feedback(5);
    EXPECT_EQ(CastRTPSourceStreamGetLastAckedFrameId(st.s), 0xFFFFFFFFu);
    EXPECT_EQ(st.MissingCount(), 4u);
}

TEST(CastRTPSourceStream, RepeatedAcknowledgementsKick)
{
    Stream st;
    for (int i = 0; i < 4; i++)
        st.Add(3000);
    st.SendAll();
    std::vector<size_t> missing;
    for (int n = 1; n <= 8; n++) {
        st.Feedback(1); // the same acknowledgement, no loss fields
        missing.push_back(st.MissingCount());
        // Each kick queues the last packet of frame 2 (the next after the
        // acknowledged one); resend it so a later kick can add it again.
        timeval now{};
        gettimeofday(&now, nullptr);
        while (CastRTPSourceStreamSendNextFromMissingQueue(st.s, &now, nullptr) > 0) {
        }
    }
    // Kicks on the second, fifth and eighth acknowledgement only.
    EXPECT_EQ(missing, (std::vector<size_t>{0, 1, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(rtpbytes::Get16(st.wire.sent.back().data() + 12 + 2), 2);
    EXPECT_EQ(st.wire.sent.back()[12 + 1], 2);
}

TEST(CastRTPSourceStream, PacingDeadlineFollowsTheByteRate)
{
    Stream st;
    CastRTPSourceStreamSetPacingMicrosecondsPerByte(st.s, 0.625);
    st.Add(14530); // ten packets of 1453 bytes
    timeval sample = st.s->pacingSampleTime;
    EXPECT_EQ(st.SendAll(), 10);
    timeval deadline = CastRTPSourceStreamGetPacingDeadline(st.s);
    int64_t delta =
        (int64_t(deadline.tv_sec) - sample.tv_sec) * 1000000 + (deadline.tv_usec - sample.tv_usec);
    EXPECT_EQ(delta, 9081);
    EXPECT_GE(deadline.tv_usec, 0);
    EXPECT_LT(deadline.tv_usec, 1000000);
}

TEST(CastRTPSourceStream, SenderReportSchedule)
{
    Stream st;
    timeval now{};
    gettimeofday(&now, nullptr);
    // One report per packet for the first hundred.
    EXPECT_GT(CastRTPSourceStreamSendSenderReportIfNeeded(st.s, &now), 0);
    EXPECT_EQ(CastRTPSourceStreamSendSenderReportIfNeeded(st.s, &now), 0);
    st.Add(100);
    st.SendAll();
    EXPECT_GT(CastRTPSourceStreamSendSenderReportIfNeeded(st.s, &now), 0);
    ASSERT_EQ(st.wire.sent.size(), 3u);
    EXPECT_EQ(st.wire.sent[0].size(), 28u);
    EXPECT_EQ(st.wire.sent[0][1], 200);
    EXPECT_EQ(rtpbytes::Get32(st.wire.sent[2].data() + 20), 1u);   // packets
    EXPECT_EQ(rtpbytes::Get32(st.wire.sent[2].data() + 24), 100u); // octets
    // After a hundred: one every 500 ms; a failed send keeps the schedule.
    CastRTPSourceStreamSetSenderReportCount(st.s, 100);
    EXPECT_EQ(CastRTPSourceStreamSendSenderReportIfNeeded(st.s, &now), 0);
    timeval later = now;
    later.tv_sec += 1;
    st.wire.result = -1;
    EXPECT_EQ(CastRTPSourceStreamSendSenderReportIfNeeded(st.s, &later), -1);
    st.wire.result = 1;
    EXPECT_EQ(CastRTPSourceStreamSendSenderReportIfNeeded(st.s, &later), 1);
    EXPECT_EQ(CastRTPSourceStreamSendSenderReportIfNeeded(st.s, &later), 0);
}

TEST(CastRTPSourceStream, RTPClocks)
{
    Stream audio(80, nullptr, nullptr, CastRTPSourceStreamGetAudioRTPTimestamp);
    auto at = [&](int milliseconds) {
        timeval t = audio.start;
        t.tv_usec += milliseconds * 1000;
        t.tv_sec += t.tv_usec / 1000000;
        t.tv_usec %= 1000000;
        return t;
    };
    timeval t10 = at(10), t25 = at(25), t300 = at(300);
    EXPECT_EQ(CastRTPSourceStreamGetAudioRTPTimestamp(audio.s, &t10, true), 480u);
    EXPECT_EQ(CastRTPSourceStreamGetAudioRTPTimestamp(audio.s, &t25, false), 480u);
    EXPECT_EQ(CastRTPSourceStreamGetAudioRTPTimestamp(audio.s, &t25, true), 960u);
    // Fallen behind: the clock jumps to the capture time.
    EXPECT_EQ(CastRTPSourceStreamGetAudioRTPTimestamp(audio.s, &t300, true), 14400u);

    // A frame of several packets carries one timestamp and moves the audio
    // clock by one frame.
    std::vector<uint8_t> frame(3000, 1);
    timeval t310 = at(310);
    CastRTPSourceAddFrameToQueue(audio.s, frame.data(), frame.size(), &t310, true);
    audio.SendAll();
    ASSERT_EQ(audio.wire.sent.size(), 3u);
    for (const auto &d : audio.wire.sent)
        EXPECT_EQ(rtpbytes::Get32(d.data() + 4), 14880u);
    EXPECT_EQ(audio.s->lastRtpTimestamp, 14880u);

    Stream video;
    timeval v = video.start;
    v.tv_sec += 1;
    EXPECT_EQ(CastRTPSourceStreamGetVideoRTPTimestamp(video.s, &v, true), 90000u);
    v.tv_sec -= 1;
    v.tv_usec = video.start.tv_usec;
    EXPECT_EQ(CastRTPSourceStreamGetVideoRTPTimestamp(video.s, &v, true), 0u); // out of order, not stored
    EXPECT_EQ(video.s->lastRtpTimestamp, 90000u);
}
