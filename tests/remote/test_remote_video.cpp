// The video relay without a network: the pixel-buffer byte stream, the
// video-control packet read by a remote (sizes, offsets, bounds), the host's
// size rounding, and decoding with pre-cache dropping through x264 and
// libavcodec.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h264/TWH264FFmpegDecoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "remote/EPRemoteManagerInternal.h"
#include "remote/EPRemoteVideoControlInternal.h"
#include "remote/remote.h"
#include "twfoundation/twfoundation.h"

namespace {

std::mutex gLogLock;
std::vector<std::string> gLog;

const bool gSetUp = [] {
    static char dir[] = "/tmp/mvremotevideoXXXXXX";
    if (mkdtemp(dir)) setenv("MIRROVANE_CONFIG_DIR", dir, 1);
    TWLogEnableCallbackOutput(
        [](TWLogLevel, const char *, const char *message, void *) {
            std::lock_guard<std::mutex> l(gLogLock);
            gLog.push_back(message ? message : "");
        },
        nullptr);
    TWLogStart(kTWLogLevelVerbose);
    TWH264X264EncoderRegister();
    TWH264FFmpegDecoderRegister();
    return true;
}();

int LogCount(const std::string &line)
{
    std::lock_guard<std::mutex> l(gLogLock);
    int n = 0;
    for (const std::string &s : gLog)
        n += s == line;
    return n;
}

TWPixelBufferRef Picture(uint32_t width, uint32_t height, int seed)
{
    TWPixelBufferRef b =
        TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeYUV420, width, height, true);
    for (size_t i = 0; i < 3; i++) {
        uint32_t rows = TWPixelBufferPlaneHeightForType(TWPixelBufferTypeYUV420, height, i);
        for (uint32_t r = 0; r < rows; r++)
            for (int32_t x = 0; x < TWPixelBufferGetStride(b, i); x++)
                TWPixelBufferGetPlane(b, i)[size_t(r) * TWPixelBufferGetStride(b, i) + x] =
                    uint8_t((x * 7 + r * 3 + seed * 5 + i * 11) & 0xFF);
    }
    return b;
}

TSPPacket *ControlPacket(TWDictionary *plist, const std::vector<uint8_t> *codec = nullptr, uint8_t index = 0)
{
    TSPPacket *p = nullptr;
    TSPPacketCreate(&p);
    p->version = 0;
    TSPPacketSetOpcode(p, kTSPOpcodeControl1);
    TSPPacketSetStreamID(p, index);
    if (plist) {
        TWObject *xml = TWPlistEncode(plist, kTWPlistFormatXML);
        TSPPacketAddControlData(p, kEPRemoteVideoItemPlist, TWStringCString(xml), TWStringGetLength(xml));
        TWObjectRelease(xml);
    }
    if (codec)
        TSPPacketAddControlData(p, kEPRemoteVideoItemCodecData, codec->data(), uint32_t(codec->size()));
    return p;
}

void SetInt(TWDictionary *d, const char *key, int value)
{
    TWNumber *n = TWNumberWithSInt32Value(value);
    TWString *k = TWStringWithCString(key, 0);
    TWDictionarySetObjectForKey(d, n, k);
    TWObjectRelease(n);
    TWObjectRelease(k);
}

} // namespace

TEST(RemoteVideoByteStream, RoundTripsAtOddAndEvenSizes)
{
    const uint32_t sizes[][2] = {{2, 2}, {1, 1}, {3, 3}, {5, 4}, {4, 5}, {17, 9}, {64, 36}};
    for (const auto &s : sizes) {
        const uint32_t w = s[0], h = s[1];
        TWPixelBufferRef in = Picture(w, h, int(w + h));
        uint32_t size = 0;
        uint8_t *stream = TWPixelBufferToByteStream(in, &size);
        ASSERT_NE(stream, nullptr) << w << "x" << h;
        TWPixelBufferRef out = TWPixelBufferFromByteStream(stream, size);
        ASSERT_NE(out, nullptr) << w << "x" << h;
        EXPECT_EQ(TWPixelBufferGetType(out), TWPixelBufferTypeYUV420);
        EXPECT_EQ(TWPixelBufferGetWidth(out), w);
        EXPECT_EQ(TWPixelBufferGetHeight(out), h);
        for (size_t i = 0; i < 3; i++) {
            const uint32_t cols = i ? (w + 1) / 2 : w, rows = i ? h / 2 : h;
            for (uint32_t r = 0; r < rows; r++)
                EXPECT_EQ(std::memcmp(TWPixelBufferGetPlane(out, i) + r * TWPixelBufferGetStride(out, i),
                                      TWPixelBufferGetPlane(in, i) + r * TWPixelBufferGetStride(in, i), cols),
                          0)
                    << w << "x" << h << " plane " << i << " row " << r;
            // An odd height's last chroma row is not carried: it repeats the one above.
            if (i && (h & 1) && rows) {
                EXPECT_EQ(
                    std::memcmp(TWPixelBufferGetPlane(out, i) + rows * TWPixelBufferGetStride(out, i),
                                TWPixelBufferGetPlane(out, i) + (rows - 1) * TWPixelBufferGetStride(out, i),
                                cols),
                    0);
            }
        }
        // Every byte short of the whole stream is refused.
        EXPECT_EQ(TWPixelBufferFromByteStream(stream, size - 1), nullptr);
        std::free(stream);
        TWPixelBufferRelease(in);
        TWPixelBufferRelease(out);
    }
}

TEST(RemoteVideoByteStream, RefusesWhatDoesNotFit)
{
    auto stream = [](uint32_t w, uint32_t h, uint64_t planes, std::vector<uint32_t> strides, size_t body) {
        std::vector<uint8_t> b(16 + 4 * strides.size() + body, 0x55);
        std::memcpy(b.data(), &w, 4);
        std::memcpy(b.data() + 4, &h, 4);
        std::memcpy(b.data() + 8, &planes, 8);
        for (size_t i = 0; i < strides.size(); i++)
            std::memcpy(b.data() + 16 + 4 * i, &strides[i], 4);
        return b;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {"whole", stream(4, 4, 3, {4, 2, 2}, 16 + 4 + 4), true},
        {"two planes", stream(4, 4, 2, {4, 2}, 64), false},
        {"four planes", stream(4, 4, 4, {4, 2, 2, 2}, 64), false},
        {"huge plane count", stream(4, 4, 0x100000003ull, {4, 2, 2}, 64), false},
        {"luma stride below width", stream(4, 4, 3, {3, 2, 2}, 64), false},
        {"chroma stride below half", stream(5, 4, 3, {5, 2, 3}, 64), false},
        {"short body", stream(4, 4, 3, {4, 2, 2}, 23), false},
        {"stride that overflows 32 bits", stream(4, 16384, 3, {0xFFFFFFFFu, 2, 2}, 64), false},
        {"zero width", stream(0, 4, 3, {4, 2, 2}, 64), false},
        {"too wide", stream(20000, 2, 3, {20000, 10000, 10000}, 40000), false},
        {"head only", std::vector<uint8_t>(20, 0), false},
    };
    for (Case &c : cases) {
        TWPixelBufferRef b = TWPixelBufferFromByteStream(c.bytes.data(), uint32_t(c.bytes.size()));
        EXPECT_EQ(b != nullptr, c.accepted) << c.what;
        TWPixelBufferRelease(b);
    }
}

TEST(RemoteVideoControl, PacketRoundTripAndDecodeSizes)
{
    EPRemoteVideoControl *host = EPRemoteVideoControlCreate();
    EPRemoteVideoControlSetDeviceIndex(host, 4);
    EXPECT_TRUE(EPRemoteVideoControlSetFrameInfo(host, 1280, 720, 0, 0, 1, 90, 2));
    EXPECT_FALSE(EPRemoteVideoControlSetFrameInfo(host, 1280, 720, 0, 0, 1, 90, 2));
    const uint8_t avcc[] = {1, 0x4d, 0, 0x1f, 0xff, 0xe1, 0, 0};
    EXPECT_TRUE(EPRemoteVideoControlSetAvcc(host, avcc, sizeof(avcc)));
    EXPECT_FALSE(EPRemoteVideoControlSetAvcc(host, avcc, sizeof(avcc)));
    EXPECT_TRUE(
        EPRemoteVideoControlNeedsToRelay(host, avcc, sizeof(avcc), 1280, 720, 0, 0, true)); // rotation 0
    EPRemoteVideoControlSetDataType(host, kEPRemoteVideoDataRaw); // no decoder for raw bytes
    TSPPacket *p = EPRemoteVideoControlPacketRepresentationPreCache(host, 3);
    EPRemoteVideoControl *remote = EPRemoteVideoControlWithPacket(nullptr, p);
    ASSERT_NE(remote, nullptr);
    int w, h;
    EPRemoteVideoControlGetFrameSize(remote, &w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(EPRemoteVideoControlGetDeviceIndex(remote), 4);
    EXPECT_EQ(EPRemoteVideoControlGetPreCacheCount(remote), 3);
    EXPECT_EQ(EPRemoteVideoControlGetDataType(remote), kEPRemoteVideoDataRaw);
    EXPECT_TRUE(EPRemoteVideoControlThumbnailsSupported(remote));
    TWData *codec = EPRemoteVideoControlCopyCodecData(remote);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(TWDataGetLength(codec), sizeof(avcc));
    TWObjectRelease(codec);
    TSPPacketDestroy(&p);

    struct Case {
        int width, height, x, y;
        bool accepted;
        int decodeWidth, decodeHeight;
    } cases[] = {
        {1280, 720, 8, 0, true, 1296, 720},   {1280, 720, 0, 6, true, 1280, 732},
        {1280, 720, -8, -6, true, 1280, 720}, {20000, 720, 0, 0, false, 0, 0},
        {1280, 720, 8000, 0, false, 0, 0},    {-4, 720, 0, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        TWDictionary *d = TWDictionaryWithCapacity(4);
        SetInt(d, "width", c.width);
        SetInt(d, "height", c.height);
        SetInt(d, "xOffset", c.x);
        SetInt(d, "yOffset", c.y);
        SetInt(d, "DataType", kEPRemoteVideoDataRaw);
        TSPPacket *q = ControlPacket(d);
        EXPECT_EQ(EPRemoteVideoControlWithPacket(remote, q) != nullptr, c.accepted) << c.width << " " << c.x;
        if (c.accepted) {
            EPRemoteVideoControlGetDecodeSize(remote, &w, &h);
            EXPECT_EQ(w, c.decodeWidth);
            EXPECT_EQ(h, c.decodeHeight);
        }
        TSPPacketDestroy(&q);
        TWObjectRelease(d);
    }
    // An item longer than 8192 bytes is refused and changes nothing.
    std::vector<uint8_t> big(kEPRemoteVideoMaxItem + 1, 1);
    TSPPacket *q = ControlPacket(nullptr, &big);
    EXPECT_EQ(EPRemoteVideoControlWithPacket(remote, q), nullptr);
    codec = EPRemoteVideoControlCopyCodecData(remote);
    EXPECT_EQ(TWDataGetLength(codec), sizeof(avcc));
    TWObjectRelease(codec);
    TSPPacketDestroy(&q);
    EPRemoteVideoControlDestroy(remote);
    EPRemoteVideoControlDestroy(host);
    EXPECT_FALSE(EPRemoteVideoControlDecodePacket(nullptr, avcc, sizeof(avcc)));
    EXPECT_GE(
        LogCount("EPRemoteVideoControl: Attempting to decode a frame with no Video Control Initialized."), 1);
}

TEST(RemoteVideoControl, HostRoundsSizesAndResendsOnNewCodecData)
{
    EPRemoteManager *m = EPRemoteManagerCreate("com.tarnwick.mvremotes.video");
    ASSERT_NE(m, nullptr);
    const uint8_t avcc1[] = {1, 0x4d, 0, 0x1f}, avcc2[] = {1, 0x64, 0, 0x28};
    struct Case {
        int width, height, announcedWidth, announcedHeight;
    } cases[] = {{1366, 768, 1364, 768}, {1280, 720, 1280, 720}, {1921, 1081, 1920, 1080}};
    for (const Case &c : cases) {
        EPRemoteManagerDeviceResolutionChanged(m, 0, c.width, c.height, 0, 0, 0, 0, false, avcc1,
                                               sizeof(avcc1), 0, false, true, 0);
        ASSERT_TRUE(EPRemoteManagerHasVideoControlForClient(m, 0));
        TSPPacket *p = EPRemoteVideoControlPacketRepresentation(m->videoControls[0]);
        EPRemoteVideoControl *remote = EPRemoteVideoControlWithPacket(nullptr, p);
        int w = 0, h = 0;
        EPRemoteVideoControlGetFrameSize(remote, &w, &h);
        EXPECT_EQ(w, c.announcedWidth) << c.width;
        EXPECT_EQ(h, c.announcedHeight) << c.width;
        EPRemoteVideoControlDestroy(remote);
        TSPPacketDestroy(&p);
    }
    // New codec data at the same size is stored (and sent).
    EPRemoteManagerDeviceResolutionChanged(m, 0, 1920, 1080, 0, 0, 0, 0, false, avcc2, sizeof(avcc2), 0,
                                           false, true, 0);
    TWData *stored = EPRemoteVideoControlCopyCodecData(m->videoControls[0]);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::memcmp(TWDataGetBytes(stored), avcc2, sizeof(avcc2)), 0);
    TWObjectRelease(stored);
    EXPECT_FALSE(EPRemoteManagerHasVideoControlForClient(m, 1));
    // Disabling needs the source's tag.
    EPRemoteManagerDisableVideoForClient(m, 0, 7);
    EXPECT_TRUE(EPRemoteManagerHasVideoControlForClient(m, 0));
    EPRemoteManagerDisableVideoForClient(m, 0, 0);
    EXPECT_FALSE(EPRemoteManagerHasVideoControlForClient(m, 0));
    EPRemoteManagerDestroy(m);
}

TEST(RemoteVideoControl, PreCacheThreeDropsTwoDecodedPictures)
{
    const int w = 320, h = 240, frames = 40;
    struct Sink {
        std::mutex lock;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint8_t> avcc;
    } sink;
    TWH264EncoderRef encoder = nullptr;
    ASSERT_EQ(TWH264EncoderOpen(
                  TWH264EncodersAll, 30, 1, 0, 0, 0, w, h, w, h, TWPixelBufferTypeYUV420,
                  [](TWH264EncoderRef, TWH264EncoderStatus status, const uint8_t *avcC, uint64_t avcCLength,
                     const uint8_t *data, uint64_t length, uint64_t, uint64_t, void *context) {
                      auto *s = static_cast<Sink *>(context);
                      if (status) return;
                      s->avcc.assign(avcC, avcC + avcCLength);
                      s->frames.emplace_back(data, data + length);
                  },
                  nullptr, 1, &sink, &encoder),
              0);
    for (int i = 0; i < frames; i++) {
        TWPixelBufferRef b = Picture(w, h, i);
        TWH264EncoderEncode(encoder, b, &sink);
        TWPixelBufferRelease(b);
    }
    TWH264EncoderClose(encoder);
    ASSERT_EQ(int(sink.frames.size()), frames);

    EPRemoteVideoControl *host = EPRemoteVideoControlCreate();
    EPRemoteVideoControlSetFrameInfo(host, w, h, 0, 0, 0, 0, 0);
    EPRemoteVideoControlSetAvcc(host, sink.avcc.data(), uint32_t(sink.avcc.size()));
    TSPPacket *p = EPRemoteVideoControlPacketRepresentationPreCache(host, 3);
    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        int pictures = 0;
    } seen;
    EPRemoteVideoControl *remote = EPRemoteVideoControlCreate();
    EPRemoteVideoControlSetOwner(remote, &seen);
    EPRemoteVideoControlSetFrameCallback(remote,
                                         [](EPRemoteVideoControl *, TWPixelBufferRef frame, void *owner) {
                                             auto *s = static_cast<Seen *>(owner);
                                             EXPECT_EQ(TWPixelBufferGetWidth(frame), 320u);
                                             std::lock_guard<std::mutex> l(s->lock);
                                             s->pictures++;
                                             s->changed.notify_all();
                                         });
    int discards = LogCount("Discarding pre-cache frame, 2 remaining") +
                   LogCount("Discarding pre-cache frame, 1 remaining");
    ASSERT_EQ(EPRemoteVideoControlWithPacket(remote, p), remote);
    for (const auto &f : sink.frames)
        EXPECT_TRUE(EPRemoteVideoControlDecodePacket(remote, f.data(), uint32_t(f.size())));
    {
        // The decoder may keep up to 16 pictures back until it is flushed.
        std::unique_lock<std::mutex> l(seen.lock);
        EXPECT_TRUE(seen.changed.wait_for(l, std::chrono::seconds(60), [&] { return seen.pictures >= 10; }));
    }
    EXPECT_EQ(LogCount("Discarding pre-cache frame, 2 remaining") +
                  LogCount("Discarding pre-cache frame, 1 remaining") - discards,
              2);
    EXPECT_EQ(LogCount("Discarding pre-cache frame, 0 remaining"), 0);
    EPRemoteVideoControlDestroy(remote);
    int after;
    {
        std::lock_guard<std::mutex> l(seen.lock);
        after = seen.pictures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.pictures, after); // nothing after Destroy
    TSPPacketDestroy(&p);
    EPRemoteVideoControlDestroy(host);
}

TEST(RemoteVideoControl, VP8HasNoDecoderHere)
{
    TWDictionary *d = TWDictionaryWithCapacity(4);
    SetInt(d, "width", 640);
    SetInt(d, "height", 480);
    SetInt(d, "CodecType", kEPRemoteVideoCodecVP8);
    std::vector<uint8_t> cookie = {1, 2, 3};
    int failed = LogCount("VP8Decoder failed to init.");
    TSPPacket *p = ControlPacket(d, &cookie);
    EPRemoteVideoControl *remote = EPRemoteVideoControlWithPacket(nullptr, p);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(LogCount("VP8Decoder failed to init."), failed + 1);
    const uint8_t frame[] = {0x10, 0x02, 0x00};
    EXPECT_FALSE(EPRemoteVideoControlDecodePacket(remote, frame, sizeof(frame)));
    EXPECT_GE(LogCount("EPRemoteVideoControl: Attempting to decode a frame with no vp8 Decoder Initialized."),
              1);
    // Every new cookie restarts the decoding thread, which may already have
    // left by the time it is stopped.
    for (uint8_t i = 0; i < 20; i++) {
        std::vector<uint8_t> next = {i, 9, 9};
        TSPPacket *q = ControlPacket(d, &next);
        EXPECT_EQ(EPRemoteVideoControlWithPacket(remote, q), remote);
        TSPPacketDestroy(&q);
    }
    EXPECT_EQ(LogCount("VP8Decoder failed to init."), failed + 21);
    EPRemoteVideoControlDestroy(remote);
    TSPPacketDestroy(&p);
    TWObjectRelease(d);
}
