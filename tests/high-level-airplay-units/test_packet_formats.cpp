#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "high-level-airplay-units/high-level-airplay-units.h"

namespace {

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
float leFloat(const uint8_t *p)
{
    uint32_t bits = le32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Bytes outside the given set of offsets are all zero.
void expectZeroOutside(const uint8_t *h, std::vector<int> used)
{
    for (int i = 0; i < 128; i++) {
        bool isUsed = false;
        for (int u : used)
            if (i >= u && i < u + 4) isUsed = true;
        if (!isUsed) {
            EXPECT_EQ(h[i], 0) << "byte " << i;
        }
    }
}

} // namespace

TEST(MirrorHeader, TypesAndGeometry)
{
    struct Case {
        uint8_t type;
        mv_size source, target;
        float reference;
        float hOffset, vOffset, scaledW1, scaledH1;
    } cases[] = {
        // Source equal to the target at the reference width: no offsets, the size minus 1.
        {0, {1920, 1080}, {1920, 1080}, 1920, 0, 0, 1919, 1079},
        {1, {1920, 1080}, {1920, 1080}, 1920, 0, 0, 1919, 1079},
        // A narrower source centred in a wider target, scaled by 1280/1920.
        {0, {1440, 1080}, {1920, 1080}, 1280, 160, 0, 959, 719},
        // Offsets are truncated toward zero, also when negative.
        {0, {1921, 1081}, {1920, 1080}, 1920, -0.0f, -0.0f, 1920, 1080},
        {1, {1000, 503}, {1001, 500}, 1001, 0, -1, 999, 502},
    };
    for (const Case &c : cases) {
        uint8_t h[128];
        std::memset(h, 0xAB, sizeof(h));
        initHeader(h, c.type, c.source, c.target, c.reference);
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(h[4], c.type);
        EXPECT_EQ(h[6], 6);
        EXPECT_EQ(leFloat(h + 40), c.source.width);
        EXPECT_EQ(leFloat(h + 44), c.source.height);
        EXPECT_EQ(leFloat(h + 48), c.hOffset);
        EXPECT_EQ(leFloat(h + 52), c.vOffset);
        EXPECT_FLOAT_EQ(leFloat(h + 56), c.scaledW1);
        EXPECT_FLOAT_EQ(leFloat(h + 60), c.scaledH1);
        if (c.type == 1) {
            EXPECT_EQ(leFloat(h + 16), c.source.width);
            EXPECT_EQ(leFloat(h + 20), c.source.height);
        } else {
            EXPECT_EQ(le32(h + 16), 0u);
            EXPECT_EQ(le32(h + 20), 0u);
        }
        h[4] = h[6] = 0;
        expectZeroOutside(h, {16, 20, 40, 44, 48, 52, 56, 60});
    }
}

TEST(MirrorHeader, HeartbeatAndUnknownTypes)
{
    uint8_t h[128];
    std::memset(h, 0xAB, sizeof(h));
    initHeader(h, 2, {1920, 1080}, {1280, 720}, 1280);
    EXPECT_EQ(h[4], 2);
    EXPECT_EQ(h[6], 0x1E);
    h[4] = h[6] = 0;
    expectZeroOutside(h, {});
    for (uint8_t type : {3, 7, 255}) {
        std::memset(h, 0xAB, sizeof(h));
        initHeader(h, type, {1920, 1080}, {1280, 720}, 1280);
        expectZeroOutside(h, {});
    }
    std::memset(h, 0xAB, sizeof(h)); // a zero target leaves the geometry empty instead of dividing by it
    initHeader(h, 0, {1920, 1080}, {0, 0}, 1280);
    EXPECT_EQ(le32(h + 48), 0u);
    EXPECT_EQ(le32(h + 56), 0u);
}

TEST(MirrorHeader, PresentationTimeAndLength)
{
    struct Case {
        long sec, usec;
        uint32_t seconds, fraction;
    } cases[] = {
        {1329095810, 500000, 0, 2147483647u},
        {1329095810, 0, 0, 0},
        {1329095811, 999999, 1, 4294963000u},
        {1700000000, 250000, 1700000000u - 1329095810u, 1073741823u},
    };
    for (const Case &c : cases) {
        uint8_t h[128];
        initHeader(h, 0, {640, 480}, {640, 480}, 640);
        struct timeval tv = {c.sec, c.usec};
        headerSetPresentationTime(h, &tv);
        EXPECT_EQ(tv.tv_sec, long(c.seconds)); // the rebased seconds are written back
        EXPECT_EQ(le32(h + 12), c.seconds);
        EXPECT_EQ(le32(h + 8), c.fraction) << c.usec;
    }
    uint8_t h[128];
    initHeader(h, 0, {640, 480}, {640, 480}, 640);
    headerSetDataLength(h, 0x01020304u);
    EXPECT_EQ(h[0], 4);
    EXPECT_EQ(h[3], 1);
}

TEST(AudioPackets, MarkersHeadersAndSync)
{
    uint8_t p[20];
    init_mv_audio_cntrl_pkt(p, true);
    EXPECT_EQ(be32(p), 0x90D40004u);
    init_mv_audio_cntrl_pkt(p, false);
    EXPECT_EQ(be32(p), 0x80D40004u);
    init_mv_audio_resync_pkt(p);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], 0xD5);

    uint8_t rtp[12];
    std::memset(rtp, 0xAB, sizeof(rtp));
    MVAudioDataHeaderFill(rtp, 0xBEEF, 0x12345678u);
    const uint8_t wantRTP[12] = {0x80, 0x60, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(rtp, wantRTP, 12), 0);

    // Latency larger than the timestamp wraps like the receiver's own arithmetic.
    MVAudioSyncPacketFill(p, true, 1000, 11025, 77, 500000);
    EXPECT_EQ(be32(p), 0x90D40004u);
    EXPECT_EQ(be32(p + 4), uint32_t(1000 - 11025));
    EXPECT_EQ(be32(p + 8), 77u);
    EXPECT_EQ(be32(p + 12), 2147483647u);
    EXPECT_EQ(be32(p + 16), 1000u);
}

TEST(AudioPackets, RetransmitRequests)
{
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        uint16_t first, count;
    } cases[] = {
        {{0x80, 0xD5, 0x00, 0x01, 0x12, 0x34, 0x00, 0x05}, true, 0x1234, 5},
        {{0x80, 0xD5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x99}, true, 0xFFFF, 0xFFFF},
        {{0x80, 0xD5, 0x00, 0x01, 0x12, 0x34, 0x00}, false, 0, 0}, // one byte short
        {{0x80, 0xD4, 0x00, 0x04, 0x12, 0x34, 0x00, 0x05}, false, 0, 0},
        {{0x90, 0xD5, 0x00, 0x01, 0x12, 0x34, 0x00, 0x05}, false, 0, 0},
        {{}, false, 0, 0},
    };
    for (const Case &c : cases) {
        uint16_t first = 0, count = 0;
        EXPECT_EQ(MVAudioRetransmitRequestParse(c.bytes.data(), c.bytes.size(), &first, &count), c.ok);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(count, c.count);
    }
    uint8_t answer[4];
    MVAudioRetransmitAnswerHeaderFill(answer);
    EXPECT_EQ(be32(answer), 0x80D60001u);
}
