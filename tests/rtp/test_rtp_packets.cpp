// RTP, Cast payload header and RTCP readers and writers: the edges of what
// the readers accept, NTP time, frame-id arithmetic and the report limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp/RTCPPacket.h"
#include "rtp/RTPPacket.h"

namespace {

std::vector<uint8_t> RtpHeader(uint8_t first, size_t total)
{
    std::vector<uint8_t> b(total, 0);
    b[0] = first;
    b[1] = 96;
    return b;
}

} // namespace

TEST(RTPPacket, ReaderLimits)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool accepted;
    };
    auto cc15ext = RtpHeader(0x9F, 12 + 60 + 4 + 8 + 5); // CC 15, X, 2 words of extension, 5 payload
    cc15ext[72 + 3] = 2;
    auto extTooLong = RtpHeader(0x90, 12 + 4 + 4);
    extTooLong[12 + 3] = 2; // 8 bytes promised, 4 there
    auto padZero = RtpHeader(0xA0, 20);
    auto padTooLarge = RtpHeader(0xA0, 20);
    padTooLarge[19] = 9; // only 8 bytes after the header
    auto padAll = RtpHeader(0xA0, 20);
    padAll[19] = 8;
    const Case cases[] = {
        {"12-byte header alone", RtpHeader(0x80, 12), false},
        {"13 bytes", RtpHeader(0x80, 13), true},
        {"1500 bytes", RtpHeader(0x80, 1500), true},
        {"1501 bytes", RtpHeader(0x80, 1501), false},
        {"version 1", RtpHeader(0x40, 20), false},
        {"CC 15 with an extension", cc15ext, true},
        {"CSRC list past the end", RtpHeader(0x8F, 40), false},
        {"extension past the end", extTooLong, false},
        {"padding count 0", padZero, false},
        {"padding larger than the rest", padTooLarge, false},
        {"padding of the whole rest", padAll, true},
    };
    for (const Case &c : cases) {
        RTPPacket *p = RTPPacketFromBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(p != nullptr, c.accepted) << c.name;
        if (p && std::string(c.name) == "CC 15 with an extension") {
            EXPECT_EQ(p->csrcCount, 15u);
            EXPECT_EQ(p->extensionLength, 8u);
            EXPECT_EQ(p->payloadLength, 5u);
        }
        RTPPacketDestroy(p);
    }
}

TEST(RTPPacket, WriteThenReadKeepsEveryField)
{
    RTPPacket *p = RTPPacketCreate(3);
    ASSERT_NE(p, nullptr);
    p->payloadType = 127;
    p->marker = 1;
    p->sequenceNumber = 0xBEEF;
    p->timestamp = 0xDEADBEEF;
    p->ssrc = 0x01020304;
    for (uint32_t i = 0; i < 3; i++)
        p->csrcs[i] = 100 + i;
    uint8_t ext[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    p->extensionData = ext;
    p->extensionProfile = 0xBEDE;
    p->extensionLength = 8;
    uint8_t payload[33];
    for (int i = 0; i < 33; i++)
        payload[i] = uint8_t(i);
    p->payload = payload;
    p->payloadLength = sizeof(payload);
    p->paddingLength = 3;
    memset(p->buffer, 0xFF, sizeof(p->buffer)); // what an earlier packet left
    uint64_t n = RTPPacketSerialize(p);
    ASSERT_EQ(n, 12u + 12 + 4 + 8 + 33 + 3);
    EXPECT_EQ(p->buffer[n - 3], 0);
    EXPECT_EQ(p->buffer[n - 2], 0);
    EXPECT_EQ(p->buffer[n - 1], 3);

    RTPPacket *q = RTPPacketFromBytes(p->buffer, n);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->payloadType, 127);
    EXPECT_EQ(q->marker, 1);
    EXPECT_EQ(q->sequenceNumber, 0xBEEF);
    EXPECT_EQ(q->timestamp, 0xDEADBEEFu);
    EXPECT_EQ(q->ssrc, 0x01020304u);
    ASSERT_EQ(q->csrcCount, 3u);
    EXPECT_EQ(q->csrcs[2], 102u);
    EXPECT_EQ(q->extensionProfile, 0xBEDE);
    ASSERT_EQ(q->extensionLength, 8u);
    EXPECT_EQ(memcmp(q->extensionData, ext, 8), 0);
    ASSERT_EQ(q->payloadLength, 33u);
    EXPECT_EQ(memcmp(q->payload, payload, 33), 0);
    EXPECT_EQ(q->paddingLength, 3u);

    // Writing a read packet again gives the same bytes (its payload lives in
    // its own buffer).
    std::vector<uint8_t> first(p->buffer, p->buffer + n);
    EXPECT_EQ(RTPPacketSerialize(q), n);
    EXPECT_EQ(std::vector<uint8_t>(q->buffer, q->buffer + n), first);

    // Too large for 1500 bytes, or a CSRC count past 15: refused.
    p->payloadLength = 1500;
    EXPECT_EQ(RTPPacketSerialize(p), 0u);
    RTPPacketDestroy(p);
    RTPPacketDestroy(q);
    EXPECT_EQ(RTPPacketCreate(16), nullptr);
}

TEST(CastRTPPacket, HeaderWrittenAndRead)
{
    CastRTPPacket *p = CastRTPPacketCreate();
    p->rtp.payloadType = 96;
    p->rtp.ssrc = 7;
    p->isKeyFrame = 1;
    p->frameId = 0x12;
    p->packetId = 2;
    p->packetCount = 3;
    p->referenceFrameId = 0x12;
    uint8_t body[1453];
    memset(body, 0xAB, sizeof(body));
    p->castPayload = body;
    p->castPayloadLength = sizeof(body);
    ASSERT_EQ(CastRTPPacketSerialize(p), 1472u);
    const uint8_t *cast = p->rtp.buffer + 12;
    EXPECT_EQ(cast[0], 0xC0);
    EXPECT_EQ(cast[5], 2); // maximum packet id

    CastRTPPacket *q = CastRTPPacketDeserialize(p->rtp.buffer, 1472);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->isKeyFrame);
    EXPECT_TRUE(q->hasReferenceFrameId);
    EXPECT_EQ(q->frameId, 0x12);
    EXPECT_EQ(q->packetId, 2);
    EXPECT_EQ(q->packetCount, 3);
    EXPECT_EQ(q->castPayloadLength, 1453u);
    EXPECT_EQ(q->castPayload[0], 0xAB);
    CastRTPPacketDestroy(q);

    // Headers alone, the payload written afterwards in place: the same bytes.
    const std::vector<uint8_t> whole(p->rtp.buffer, p->rtp.buffer + 1472);
    memset(p->rtp.buffer, 0x55, sizeof(p->rtp.buffer));
    p->castPayload = nullptr;
    ASSERT_EQ(CastRTPPacketSerializeHeaders(p), 1472u);
    ASSERT_EQ(p->castPayload, p->rtp.buffer + 19);
    memset(p->castPayload, 0xAB, 1453);
    EXPECT_EQ(std::vector<uint8_t>(p->rtp.buffer, p->rtp.buffer + 1472), whole);

    // 12 + 7 + 1481 = 1500 bytes still fit a datagram; one byte more does not.
    uint8_t big[1482] = {};
    p->castPayload = big;
    p->castPayloadLength = 1481;
    EXPECT_EQ(CastRTPPacketSerialize(p), 1500u);
    p->castPayload = big;
    p->castPayloadLength = 1482;
    EXPECT_EQ(CastRTPPacketSerialize(p), 0u);
    CastRTPPacketDestroy(p);
}

TEST(CastRTPPacket, ReaderForms)
{
    // RTP header then Cast bytes.
    auto make = [](const std::vector<uint8_t> &cast) {
        std::vector<uint8_t> d(12 + cast.size(), 0);
        d[0] = 0x80;
        d[1] = 96;
        d[3] = 1;
        d[11] = 9;
        for (size_t i = 0; i < cast.size(); i++)
            d[12 + i] = cast[i];
        return d;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool ok;
        uint8_t reference;
        size_t payload;
    };
    const Case cases[] = {
        {"R clear, key frame: reference is itself", make({0x80, 5, 0, 0, 0, 0, 0xEE}), true, 5, 1},
        {"R clear, delta: reference is the previous", make({0x00, 5, 0, 0, 0, 0, 0xEE}), true, 4, 1},
        {"R set, 7-byte header", make({0x40, 5, 0, 0, 0, 0, 3, 0xEE}), true, 3, 1},
        {"one extension skipped", make({0x41, 5, 0, 0, 0, 0, 3, 0x04, 0x02, 1, 2, 0xEE}), true, 3, 1},
        {"extension past the payload", make({0x41, 5, 0, 0, 0, 0, 3, 0x04, 0x09, 1}), false, 0, 0},
        {"6 bytes of payload", make({0x00, 5, 0, 0, 0, 0}), false, 0, 0},
    };
    for (const Case &c : cases) {
        CastRTPPacket *p = CastRTPPacketDeserialize(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(p != nullptr, c.ok) << c.name;
        if (p) {
            EXPECT_EQ(p->referenceFrameId, c.reference) << c.name;
            EXPECT_EQ(p->castPayloadLength, c.payload) << c.name;
        }
        CastRTPPacketDestroy(p);
    }
}

TEST(NTPTime, ConversionsBothWays)
{
    struct Case {
        timeval time;
        uint32_t seconds, fraction;
    };
    const Case cases[] = {
        {{0, 500000}, 2208988800u, 2147483648u},
        {{0, 0}, 2208988800u, 0},
        {{1, 999999}, 2208988801u, 4294963001u},
        {{1700000000, 250000}, uint32_t(1700000000ull + 2208988800ull), 1073741824u},
    };
    for (const Case &c : cases) {
        uint32_t s = 0, f = 0;
        NTPTimestampFromTimeval(&c.time, &s, &f);
        EXPECT_EQ(s, c.seconds);
        EXPECT_EQ(f, c.fraction);
        timeval back{};
        TimevalFromNTPTimestamp(&back, &s, &f);
        EXPECT_EQ(back.tv_sec, c.time.tv_sec);
        EXPECT_EQ(back.tv_usec, c.time.tv_usec);
    }
    // A fraction just below one second rounds up to the next second, never
    // to 1,000,000 microseconds.
    uint32_t s = 2208988800u, f = 0xFFFFFFFFu;
    timeval t{};
    TimevalFromNTPTimestamp(&t, &s, &f);
    EXPECT_EQ(t.tv_sec, 1);
    EXPECT_EQ(t.tv_usec, 0);
}

TEST(FrameIds, ExpansionAndOrder)
{
    struct Case {
        uint32_t reference;
        uint8_t id8;
        uint32_t expected;
    };
    const Case cases[] = {
        {0x1FF, 0x00, 0x200}, {0x200, 0xFF, 0x1FF}, {0xFFFFFFFF, 0x00, 0}, {0, 0xFF, 0xFFFFFFFF},
        {0x100, 0x7F, 0x17F}, {0x100, 0x80, 0x80},  {1000, 0xE8, 1000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CastRTPSourceStream8BitFrameIDTo32(c.reference, c.id8), c.expected)
            << std::hex << c.reference << " " << int(c.id8);
    EXPECT_TRUE(CastRTPIsCastFrameIDBigger(0, 0xFFFFFFFF));
    EXPECT_TRUE(CastRTPIsCastFrameIDBigger(5, 4));
    EXPECT_FALSE(CastRTPIsCastFrameIDBigger(4, 4));
    EXPECT_FALSE(CastRTPIsCastFrameIDBigger(0x100, 0xFFFFFFFF));
    EXPECT_TRUE(CastRTPIsRTPTimestampBigger(3, 0xFFFFFF00));
}

TEST(CastFeedback, WriteAndRead)
{
    RTCPPacketBuffer buffer{};
    CastRTCPSegmentAckNack empty{};
    empty.senderSsrc = 1;
    empty.mediaSsrc = 2;
    empty.ackFrameId = 9;
    empty.targetDelay = 400;
    ASSERT_TRUE(CastRTCPSegmentAckNackEncode(&empty, &buffer));
    ASSERT_EQ(buffer.length, 20u);
    EXPECT_EQ(buffer.bytes[2], 0);
    EXPECT_EQ(buffer.bytes[3], 4); // 20 / 4 - 1
    CastRTCPSegmentAckNack *read = CastRTCPSegmentAckNackFromBytes(buffer.bytes, 20);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->senderSsrc, 1u);
    EXPECT_EQ(read->mediaSsrc, 2u);
    EXPECT_EQ(read->ackFrameId, 9);
    EXPECT_EQ(read->lossFieldsLength, 0u);
    CastRTCPSegmentAckNackDestroy(read);

    // Two loss fields promised but the bytes hold one: only one is written,
    // and the count says so.
    uint8_t fields[4] = {3, 0xFF, 0xFF, 0};
    CastRTCPSegmentAckNack lossy = empty;
    lossy.lossFieldCount = 2;
    lossy.lossFields = fields;
    lossy.lossFieldsLength = 4;
    RTCPPacketBufferReset(&buffer);
    ASSERT_TRUE(CastRTCPSegmentAckNackEncode(&lossy, &buffer));
    ASSERT_EQ(buffer.length, 24u);
    EXPECT_EQ(buffer.bytes[17], 1);
    read = CastRTCPSegmentAckNackFromBytes(buffer.bytes, 24);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->lossFieldCount, 1);
    EXPECT_EQ(read->lossFields[0], 3);
    CastRTCPSegmentAckNackDestroy(read);

    // Readers refuse: wrong length field, loss fields past the end, no "CAST".
    std::vector<uint8_t> bad(buffer.bytes, buffer.bytes + 24);
    EXPECT_EQ(CastRTCPSegmentAckNackFromBytes(bad.data(), 20), nullptr);
    bad[17] = 2;
    EXPECT_EQ(CastRTCPSegmentAckNackFromBytes(bad.data(), 24), nullptr);
    bad[17] = 1;
    bad[12] = 'X';
    EXPECT_EQ(CastRTCPSegmentAckNackFromBytes(bad.data(), 24), nullptr);
}

TEST(RTCPReports, ReceiverReportLimits)
{
    RTCPPacketBuffer buffer{};
    RTCPReceiverReport *first = RTCPReceiverReportCreateWithExistingBuffer(1, &buffer);
    ASSERT_NE(first, nullptr);
    // The count field has 5 bits: 31 sources fit one report, the 32nd does not.
    for (uint32_t i = 0; i < 31; i++)
        ASSERT_TRUE(RTCPReceiverReportAddSource(first, i, 0, 0, 0, 0, 0, 0));
    EXPECT_FALSE(RTCPReceiverReportAddSource(first, 99, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(buffer.bytes[0], 0x80 | 31);
    EXPECT_EQ(RTCPGetLength(buffer.bytes, buffer.length), 8u + 31 * 24);
    RTCPReceiverReportDestroy(first);
    // A second report fills the datagram: 752 + 8 + 30 x 24 = 1480 bytes; one
    // more source would pass 1500.
    RTCPReceiverReport *second = RTCPReceiverReportCreateWithExistingBuffer(2, &buffer);
    ASSERT_NE(second, nullptr);
    for (uint32_t i = 0; i < 30; i++)
        ASSERT_TRUE(RTCPReceiverReportAddSource(second, i, 1, 0x1234567, 5, 6, 7, 8));
    EXPECT_EQ(buffer.length, 1480u);
    EXPECT_FALSE(RTCPReceiverReportAddSource(second, 99, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(buffer.length, 1480u);
    // Cumulative lost is masked to 24 bits.
    const uint8_t *block = buffer.bytes + 752 + 8;
    EXPECT_EQ(block[4], 1);
    EXPECT_EQ(block[5], 0x23);
    RTCPReceiverReportDestroy(second);
}

TEST(RTCPReports, ExtendedReportSenderReportAndLength)
{
    RTCPPacketBuffer buffer{};
    RTCPExtendedReport *xr = RTCPExtendedReportCreateWithExistingBuffer(5, &buffer);
    ASSERT_NE(xr, nullptr);
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(RTCPExtendedReportAddBlock(xr, 4, block, 6)); // not whole words
    ASSERT_TRUE(RTCPExtendedReportAddBlock(xr, 4, block, 8));
    EXPECT_EQ(buffer.length, 20u);
    EXPECT_EQ(RTCPGetLength(buffer.bytes, buffer.length), 20u);
    // A block never takes the buffer past 1500 bytes.
    std::vector<uint8_t> big(1480, 0);
    EXPECT_FALSE(RTCPExtendedReportAddBlock(xr, 9, big.data(), big.size()));
    ASSERT_TRUE(RTCPExtendedReportAddBlock(xr, 9, big.data(), 1476));
    EXPECT_EQ(buffer.length, 1500u);
    RTCPExtendedReportDestroy(xr);
    EXPECT_TRUE(RTCPPacketBufferBytesAvailable(&buffer) == 0);

    timeval t{0, 500000};
    RTCPPacketSenderReport *sr = RTCPPacketSenderReportCreate(0x11223344, &t, 960, 10, 14530);
    const uint8_t *wire = RTCPPacketSenderReportSerialize(sr);
    EXPECT_EQ(RTCPGetLength(wire, 28), 28u);
    EXPECT_EQ(RTCPGetLength(wire, 27), 0u);
    RTCPPacketSenderReport *back = RTCPPacketSenderReportFromBytes(wire, 28);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ssrc, 0x11223344u);
    EXPECT_EQ(back->ntpSeconds, 2208988800u);
    EXPECT_EQ(back->ntpFraction, 2147483648u);
    EXPECT_EQ(back->octetCount, 14530u);
    EXPECT_EQ(RTCPPacketSenderReportFromBytes(wire, 27), nullptr);
    RTCPPacketSenderReportDestroy(sr);
    RTCPPacketSenderReportDestroy(back);

    RTCPPacketBufferReset(&buffer);
    ASSERT_TRUE(RTCPPictureLossIndicationEncode(1, 2, &buffer));
    EXPECT_EQ(buffer.bytes[0], 0x81);
    EXPECT_EQ(RTCPGetLength(buffer.bytes, buffer.length), 12u);
}

TEST(RTCPSourceDescription, ChunksAndItems)
{
    // Two chunks: CNAME "ab" and TOOL "x" in the first, NOTE "n" in the second;
    // chunks are padded to 32-bit boundaries after the end byte.
    std::vector<uint8_t> d = {0x82, 202, 0,   0, 0, 0, 0, 1, 1, 2, 'a', 'b',
                              6,    1,   'x', 0, 0, 0, 0, 2, 7, 1, 'n', 0};
    RTCPSourceDescription *s = RTCPSourceDescriptionFromBytes(d.data(), d.size());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(RTCPSourceDescriptionGetCanonicalName(s), "ab");
    EXPECT_STREQ(RTCPSourceDescriptionGetTool(s), "x");
    EXPECT_STREQ(RTCPSourceDescriptionGetNote(s), "n");
    EXPECT_EQ(RTCPSourceDescriptionGetName(s), nullptr);
    RTCPSourceDescriptionDestroy(s);
    // An item running past the end ends the parse with what was read.
    std::vector<uint8_t> cut = {0x81, 202, 0, 0, 0, 0, 0, 1, 2, 1, 'q', 3, 9, 'z'};
    s = RTCPSourceDescriptionFromBytes(cut.data(), cut.size());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(RTCPSourceDescriptionGetName(s), "q");
    EXPECT_EQ(RTCPSourceDescriptionGetEmail(s), nullptr);
    RTCPSourceDescriptionDestroy(s);
    EXPECT_EQ(RTCPSourceDescriptionFromBytes(cut.data(), 3), nullptr);
}
