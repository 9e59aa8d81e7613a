// The Cast mirroring connection against npm castv2's TLS Server scripted as a
// mirroring receiver (tests/googlecast/cast_receiver.js) in the private test
// network, with our own Cast RTP receiver streams behind the port that the
// ANSWER names. Video comes from the test pattern through libx264, audio is a
// tone through the Opus encoder; the received video must decode with ffprobe
// and the received Opus packets with libopus.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "audio-tools/TWOpusAudioEncoder.h"
#include "audio-tools/audio_test_util.h"
#include "cast_peer.h"
#include "cast_test_support.h"
#include "scripted_cast_receiver.h"
#include "googlecast/MVOCastMirroringConnectionInternal.h"
#include "h264/TWH264Encoder.h"
#include "h264/TWH264Utilities.h"
#include "h264/TWRGB2YUV.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "mirroring_receiver.h"
#include "test-env/private_network.h"
#include "test-env/programs.h"
#include "testpattern/TWTestPatternGenerator.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/logger/TWLog.h"

using namespace casttest;
using namespace audiotest;
using namespace std::chrono_literals;

namespace {

const std::string g_npmPrefix = casttest::prepareCastNpm();
const bool g_inPrivateNetwork = [] {
    setenv("MV_ENV_DBUS", "0", 1);
    return reexecInPrivateNetwork();
}();

std::string Shell(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

const char *const kWebRTC = "urn:x-cast:com.google.cast.webrtc";
const char *const kReceiverNs = "urn:x-cast:com.google.cast.receiver";

// What the connection called back.
struct Calls {
    std::mutex lock;
    std::condition_variable changed;
    int connected = 0, ready = 0, constraints = 0, fills = 0;
    std::vector<int> disconnects;
    std::vector<std::pair<int, int>> states;
    mv_size size{0, 0};

    bool waitFor(const std::function<bool()> &done, double seconds = 30)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::duration<double>(seconds), done);
    }
    void add(const std::function<void()> &change)
    {
        std::lock_guard<std::mutex> l(lock);
        change();
        changed.notify_all();
    }
    static Calls *of(void *context) { return static_cast<Calls *>(context); }
    static void didConnect(MVOCastMirroringConnection *, void *c)
    {
        of(c)->add([c] { of(c)->connected++; });
    }
    static void didDisconnect(MVOCastMirroringConnection *, MVConnectionFailType type, void *c)
    {
        of(c)->add([c, type] { of(c)->disconnects.push_back(type); });
    }
    static void ready_(MVOCastMirroringConnection *, void *c)
    {
        of(c)->add([c] { of(c)->ready++; });
    }
    static void state(MVOCastMirroringConnection *, MVNCCastMirroringState from, MVNCCastMirroringState to,
                      void *c)
    {
        of(c)->add([c, from, to] { of(c)->states.emplace_back(from, to); });
    }
    static void display(MVOCastMirroringConnection *, mv_size size, uint8_t, void *c)
    {
        of(c)->add([c, size] {
            of(c)->constraints++;
            of(c)->size = size;
        });
    }
    static void fill(MVOCastMirroringConnection *, void *c)
    {
        of(c)->add([c] { of(c)->fills++; });
    }
    template <typename F> auto read(F f)
    {
        std::lock_guard<std::mutex> l(lock);
        return f();
    }
    bool sawState(int to)
    {
        std::lock_guard<std::mutex> l(lock);
        for (auto &s : states)
            if (s.second == to) return true;
        return false;
    }
};

bool isHex32(const std::string &text)
{
    if (text.size() != 32) return false;
    for (char ch : text)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    return true;
}

std::string stringOf(TWObject *o)
{
    return o && TWObjectGetType(o) == kTWObjectTypeString ? TWStringCString(o)
                                                          : std::string("<not a string>");
}

// Checks one stream of the OFFER key by key: order, type and value.
// Expected values: "#" an unsigned integer given in `numbers`, "hex" 32
// lower-case hexadecimal digits, "true" the boolean, "res" the resolution
// list, anything else the string itself.
void checkStream(TWObject *stream, const std::vector<std::pair<std::string, std::string>> &expected,
                 const std::map<std::string, uint64_t> &numbers, std::map<std::string, std::string> *hex)
{
    ASSERT_TRUE(stream && TWObjectGetType(stream) == kTWObjectTypeDictionary);
    ASSERT_EQ(TWDictionaryCount(stream), expected.size());
    for (uint32_t i = 0; i < expected.size(); i++) {
        const auto &[key, kind] = expected[i];
        SCOPED_TRACE(key);
        EXPECT_EQ(stringOf(TWDictionaryKeyAtIndex(stream, i)), key);
        TWObject *v = TWDictionaryValueAtIndex(stream, i);
        ASSERT_NE(v, nullptr);
        if (kind == "#") {
            ASSERT_EQ(TWObjectGetType(v), kTWObjectTypeNumber);
            EXPECT_EQ(TWNumberGetType(static_cast<TWNumber *>(v)), uint32_t(kTWNumberTypeUInt64));
            EXPECT_EQ(TWNumberUInt64Value(v), numbers.at(key));
        } else if (kind == "true") {
            ASSERT_EQ(TWObjectGetType(v), kTWObjectTypeNumber);
            EXPECT_EQ(TWNumberGetType(static_cast<TWNumber *>(v)), uint32_t(kTWNumberTypeBool));
            EXPECT_TRUE(TWNumberBoolValue(v));
        } else if (kind == "hex") {
            EXPECT_TRUE(isHex32(stringOf(v))) << stringOf(v).size();
            (*hex)[key] = stringOf(v);
        } else if (kind == "res") {
            ASSERT_EQ(TWObjectGetType(v), kTWObjectTypeArray);
            ASSERT_EQ(TWArrayCount(v), 2u);
            const uint64_t sizes[2][2] = {{720, 1280}, {1080, 1920}};
            for (uint32_t k = 0; k < 2; k++) {
                TWObject *r = TWArrayObjectAtIndex(v, k);
                ASSERT_EQ(TWDictionaryCount(r), 2u);
                EXPECT_EQ(stringOf(TWDictionaryKeyAtIndex(r, 0)), "height");
                EXPECT_EQ(stringOf(TWDictionaryKeyAtIndex(r, 1)), "width");
                EXPECT_EQ(TWNumberUInt64Value(TWDictionaryValueAtIndex(r, 0)), sizes[k][0]);
                EXPECT_EQ(TWNumberUInt64Value(TWDictionaryValueAtIndex(r, 1)), sizes[k][1]);
            }
        } else {
            EXPECT_EQ(stringOf(v), kind);
        }
    }
}

// Length-prefixed x264 output of the test pattern, rewritten to Annex B.
struct EncodedVideo {
    std::vector<std::vector<uint8_t>> units;
    std::vector<bool> keys;
    TWH264BitstreamContextRef context = nullptr;
    static void collect(TWH264EncoderRef, TWH264EncoderStatus status, const uint8_t *avcC,
                        uint64_t avcCLength, const uint8_t *data, uint64_t length, uint64_t, uint64_t,
                        void *user)
    {
        auto *self = static_cast<EncodedVideo *>(user);
        if (status != 0) return;
        std::vector<uint8_t> copy(data, data + length);
        uint8_t *p = copy.data();
        int64_t n = TWH264EncoderNALUToAnnexB(&p, copy.size(), avcC, avcCLength, &self->context);
        if (n > 0) {
            self->units.emplace_back(p, p + n);
            std::free(p);
        } else {
            self->units.push_back(copy);
        }
        self->keys.push_back(TWH264GetFrameTypeAnnexB(self->units.back().data(), self->units.back().size()) ==
                             TWH264FrameTypeIDR);
    }
};

EncodedVideo encodeTestPattern(int frames, int width, int height)
{
    EncodedVideo out;
    TWH264EncoderRegistrationDropAll();
    TWH264X264EncoderRegister();
    TWH264EncoderRef encoder = nullptr;
    if (TWH264EncoderOpen(TWH264EncodersAll, 30, 0, 0, 2, 0, float(width), float(height), float(width),
                          float(height), TWPixelBufferTypeYUV420, EncodedVideo::collect, nullptr, 4, &out,
                          &encoder) != 0)
        return out;
    TWTestPatternGenerator *pattern =
        TWTestPatternGeneratorCreate(width, height, kTWTestPatternMovingCircles, kTWTestPatternBorderLine);
    TWRGB2YUVConverter *converter = TWRGB2YUVConverterCreate(1);
    for (int i = 0; i < frames; i++) {
        TWPixelBufferRef rgba = TWTestPatternGeneratorGetPixelBuffer(pattern, kTWTestPatternMaximumFrameRate);
        TWPixelBufferRef yuv = TWPixelBufferInitRetainedBufferWithParams(
            TWPixelBufferTypeYUV420, uint32_t(width), uint32_t(height), true);
        TWYUVPlanes planes{TWPixelBufferGetPlane(yuv, 0),  TWPixelBufferGetPlane(yuv, 1),
                           TWPixelBufferGetPlane(yuv, 2),  TWPixelBufferGetStride(yuv, 0),
                           TWPixelBufferGetStride(yuv, 1), TWPixelBufferGetStride(yuv, 2)};
        TWRGB2YUVConverterConvert(converter, TWPixelBufferGetPlane(rgba, 0), TWPixelBufferGetStride(rgba, 0),
                                  kTWRGBByteOrderRGBA, width, height, planes, kTWYUVMatrixBT709Full);
        TWPixelBufferSetPTS(yuv, i * 33);
        TWH264EncoderEncode(encoder, yuv, &out);
        TWPixelBufferRelease(yuv);
        TWPixelBufferRelease(rgba);
    }
    TWRGB2YUVConverterDestroy(converter);
    TWTestPatternGeneratorDestroy(&pattern);
    TWH264EncoderClose(encoder);
    TWH264BitstreamContextFree(out.context);
    out.context = nullptr;
    TWH264EncoderRegistrationDropAll();
    return out;
}

// Opus packets of a 440 Hz tone, 10 ms each.
std::vector<std::vector<uint8_t>> encodeTone(int packets)
{
    std::vector<std::vector<uint8_t>> out;
    TWAudioFormat input = PCMFormat(48000, 2, false);
    TWAudioFormat target = TargetFormat(48000, 2, 480);
    TWOpusAudioEncoder *encoder = TWOpusAudioEncoderCreate(&input, &target);
    if (!encoder) return out;
    TWOpusAudioEncoderSetCallbacks(
        encoder,
        [](void *, const void *data, uint32_t length, timeval, TWTimestamp, uint64_t, void *context) {
            auto *list = static_cast<std::vector<std::vector<uint8_t>> *>(context);
            const auto *bytes = static_cast<const uint8_t *>(data);
            list->emplace_back(bytes, bytes + length);
        },
        &out);
    auto tone = Sine(48000, 2, size_t(packets) * 480, 440, 0.5, false);
    TWOpusAudioEncoderEncode(encoder, tone.data(), uint32_t(tone.size()), uint32_t(packets) * 480,
                             timeval{0, 0}, TWTimestamp{}, 0);
    TWOpusAudioEncoderDestroy(encoder);
    return out;
}

timeval now()
{
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

class CastMirroringTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        captureLog(MVMIRROR_TAG);
    }
    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs root to make a private network namespace";
        ASSERT_TRUE(Installed("node", "nodejs"));
        clearCapturedLog();
        ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
        ASSERT_TRUE(makeCertificate(dir));
        peer = std::make_unique<ScriptedCastReceiver>(g_npmPrefix, "cast_receiver.js", dir);
        port = peer->waitListening();
        ASSERT_NE(port, 0) << "the receiver did not start";
        MVOCastMirroringConnectionSetDefaultConnectionTimeout(20);
    }
    void TearDown() override
    {
        MVOCastMirroringConnectionDestroy(connection);
        connection = nullptr;
        receiver.stop();
        peer.reset();
    }

    void create(uint16_t toPort = 0)
    {
        connection = MVOCastMirroringConnectionCreate();
        ASSERT_NE(connection, nullptr);
        TWString *address = TWStringWithCString("127.0.0.1", 0);
        MVOCastMirroringConnectionSetAddressAndPort(connection, address, toPort ? toPort : port);
        TWObjectRelease(address);
        MVOCastMirroringConnectionSetCallbacks(connection, Calls::didConnect, Calls::didDisconnect, nullptr,
                                               Calls::ready_, nullptr, Calls::state, Calls::display,
                                               Calls::fill, &calls);
    }
    void command(const std::string &json)
    {
        size_t from = peer->count();
        peer->send(json);
        ASSERT_GE(peer->waitFor([](const Event &e) { return e.at("event") == "ack"; }, from), 0);
    }
    void sendFromApp(const std::string &ns, const std::string &data)
    {
        command("{\"cmd\":\"send\",\"src\":\"web-7\",\"dst\":\"sender-0\",\"ns\":" + jsonQuote(ns) +
                ",\"data\":" + jsonQuote(data) + "}");
    }
    // The payload of the first message from `from` on matching.
    std::string waitMessage(const std::string &ns, const std::string &holding, size_t from = 0,
                            double seconds = 20)
    {
        int at = peer->waitFor(
            [&](const Event &e) {
                return e.count("ns") && e.at("ns") == ns && e.at("data").find(holding) != std::string::npos;
            },
            from, seconds);
        return at < 0 ? std::string() : peer->events()[size_t(at)].at("data");
    }
    // Starts the connection and answers its OFFER with `answer` ("" to not
    // answer); the OFFER's payload.
    std::string startAndAnswer(const std::string &answer)
    {
        size_t from = peer->count();
        MVOCastMirroringConnectionStart(connection);
        std::string offer = waitMessage(kWebRTC, "\"OFFER\"", from);
        if (!offer.empty() && !answer.empty()) sendFromApp(kWebRTC, answer);
        return offer;
    }
    void expectFailed(int failType, int finalState)
    {
        ASSERT_TRUE(pollUntil([&] { return connection->failType.load() == failType; }, 30));
        ASSERT_TRUE(pollUntil(
            [&] {
                std::lock_guard<std::mutex> l(connection->threadMutex);
                return connection->threadEnded;
            },
            30));
        EXPECT_EQ(MVOCastMirroringConnectionGetState(connection), finalState);
        EXPECT_TRUE(calls.sawState(MVNCCastMirroringStateFailed));
    }

    TempDir dir;
    std::unique_ptr<ScriptedCastReceiver> peer;
    uint16_t port = 0;
    Calls calls;
    MVOCastMirroringConnection *connection = nullptr;
    MirroringReceiver receiver;
};

} // namespace

TEST_F(CastMirroringTest, OffersAnswersAndStreamsVideoAndAudioThroughLoss)
{
    const EncodedVideo video = encodeTestPattern(60, 640, 360);
    ASSERT_EQ(video.units.size(), 60u);
    ASSERT_TRUE(video.keys[0]);
    const auto audio = encodeTone(150);
    ASSERT_GE(audio.size(), 140u);

    create();
    std::string offerText = startAndAnswer("");
    ASSERT_FALSE(offerText.empty());
    EXPECT_GE(waitMessage(kReceiverNs, "\"appId\":\"0F5096E8\"").size(), 1u);
    EXPECT_EQ(calls.read([&] { return calls.connected; }), 1);
    EXPECT_EQ(MVOCastMirroringConnectionGetState(connection), MVNCCastMirroringStateChannelReady);

    // The OFFER, key by key.
    TWData *offerData = dataOf(offerText);
    TWObject *offer = TWPlistDecode(offerData);
    TWObjectRelease(offerData);
    ASSERT_TRUE(offer && TWObjectGetType(offer) == kTWObjectTypeDictionary);
    ASSERT_EQ(TWDictionaryCount(offer), 3u);
    EXPECT_EQ(stringOf(TWDictionaryKeyAtIndex(offer, 0)), "offer");
    EXPECT_EQ(stringOf(TWDictionaryKeyAtIndex(offer, 1)), "type");
    EXPECT_EQ(stringOf(TWDictionaryKeyAtIndex(offer, 2)), "seqNum");
    EXPECT_EQ(stringOf(TWDictionaryValueAtIndex(offer, 1)), "OFFER");
    TWObject *seqNum = TWDictionaryValueAtIndex(offer, 2);
    EXPECT_EQ(TWNumberGetType(static_cast<TWNumber *>(seqNum)), uint32_t(kTWNumberTypeUInt64));
    EXPECT_LT(TWNumberUInt64Value(seqNum), 1u << 30);
    TWObject *inner = TWDictionaryValueAtIndex(offer, 0);
    ASSERT_EQ(TWDictionaryCount(inner), 1u);
    EXPECT_EQ(stringOf(TWDictionaryKeyAtIndex(inner, 0)), "supportedStreams");
    TWObject *streams = TWDictionaryValueAtIndex(inner, 0);
    ASSERT_EQ(TWArrayCount(streams), 2u);
    std::map<std::string, std::string> audioHex, videoHex;
    checkStream(TWArrayObjectAtIndex(streams, 0),
                {{"aesIvMask", "hex"},
                 {"aesKey", "hex"},
                 {"bitRate", "#"},
                 {"channels", "#"},
                 {"codecName", "opus"},
                 {"index", "#"},
                 {"receiverRtcpDscp", "#"},
                 {"receiverRtcpEventLog", "true"},
                 {"rtpPayloadType", "#"},
                 {"rtpProfile", "cast"},
                 {"sampleRate", "#"},
                 {"ssrc", "#"},
                 {"storeTime", "#"},
                 {"targetDelay", "#"},
                 {"timeBase", "1/48000"},
                 {"type", "audio_source"}},
                {{"bitRate", 128000},
                 {"channels", 2},
                 {"index", 0},
                 {"receiverRtcpDscp", 46},
                 {"rtpPayloadType", 127},
                 {"sampleRate", 48000},
                 {"ssrc", connection->audioSsrc},
                 {"storeTime", 400},
                 {"targetDelay", 400}},
                &audioHex);
    checkStream(TWArrayObjectAtIndex(streams, 1),
                {{"aesIvMask", "hex"},
                 {"aesKey", "hex"},
                 {"codecName", "h264"},
                 {"index", "#"},
                 {"maxBitRate", "#"},
                 {"maxFrameRate", "#"},
                 {"resolutions", "res"},
                 {"receiverRtcpDscp", "#"},
                 {"receiverRtcpEventLog", "true"},
                 {"rtpPayloadType", "#"},
                 {"rtpProfile", "cast"},
                 {"ssrc", "#"},
                 {"storeTime", "#"},
                 {"targetDelay", "#"},
                 {"timeBase", "1/90000"},
                 {"type", "video_source"}},
                {{"index", 1},
                 {"maxBitRate", 2000},
                 {"maxFrameRate", 60},
                 {"receiverRtcpDscp", 46},
                 {"rtpPayloadType", 96},
                 {"ssrc", connection->videoSsrc},
                 {"storeTime", 400},
                 {"targetDelay", 400}},
                &videoHex);
    TWObjectRelease(offer);
    EXPECT_EQ(audioHex, videoHex);
    EXPECT_NE(audioHex["aesKey"], audioHex["aesIvMask"]);
    EXPECT_NE(connection->audioSsrc, connection->videoSsrc);
    // The keys never reach a log line.
    EXPECT_FALSE(logged(audioHex["aesKey"]));
    EXPECT_FALSE(logged(audioHex["aesIvMask"]));

    // One UDP port for both receiver streams, keyed as offered.
    ASSERT_TRUE(receiver.start(connection->audioSsrc, connection->videoSsrc, audioHex["aesKey"],
                               audioHex["aesIvMask"], true));
    size_t beforeAnswer = peer->count();
    sendFromApp(kWebRTC, "{\"type\":\"ANSWER\",\"result\":\"ok\",\"seqNum\":1,\"answer\":{\"udpPort\":" +
                             std::to_string(receiver.port()) + ",\"sendIndexes\":[0,1]}}");
    ASSERT_TRUE(calls.waitFor([&] { return calls.ready == 1; }));
    EXPECT_EQ(calls.read([&] { return calls.constraints; }), 1);
    EXPECT_EQ(calls.read([&] { return calls.size.width; }), 1920.0f);
    EXPECT_EQ(calls.read([&] { return calls.size.height; }), 1080.0f);
    EXPECT_FALSE(waitMessage("urn:x-cast:com.google.cast.media", "\"GET_STATUS\"", beforeAnswer).empty());
    ASSERT_TRUE(pollUntil(
        [&] { return MVOCastMirroringConnectionGetState(connection) == MVNCCastMirroringStateStreaming; }));
    {
        std::lock_guard<std::mutex> l(calls.lock);
        std::vector<std::pair<int, int>> expected{{0, 32}, {32, 64}, {64, 66}, {66, 96}};
        EXPECT_EQ(calls.states, expected);
    }

    // 30 video frames a second, audio every 10 ms.
    size_t nextAudio = 0;
    for (size_t i = 0; i < video.units.size(); i++) {
        MVOCastMirroringConnectionSendFrame(connection, video.units[i].data(), video.units[i].size(), now(),
                                            video.keys[i] ? 1 : 0, 0);
        for (int k = 0; k < 3 && nextAudio < audio.size(); k++, nextAudio++) {
            MVOCastMirroringConnectionSendAudioFrame(connection, audio[nextAudio].data(),
                                                     audio[nextAudio].size(), now());
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(3ms);
    }
    ASSERT_TRUE(pollUntil([&] { return receiver.videoFrames().size() >= video.units.size(); }, 60));
    ASSERT_TRUE(pollUntil([&] { return receiver.audioFrames().size() >= nextAudio; }, 60));
    EXPECT_GT(receiver.dropped(), 0) << "about one datagram in a hundred is lost";
    EXPECT_GT(calls.read([&] { return calls.fills; }), 0);

    auto frames = receiver.videoFrames();
    ASSERT_EQ(frames.size(), video.units.size());
    for (size_t i = 0; i < frames.size(); i++) {
        ASSERT_EQ(frames[i].bytes, video.units[i]) << "video frame " << i;
        EXPECT_FALSE(frames[i].gap);
    }
    std::filesystem::path received = dir.file("received.h264");
    {
        std::ofstream out(received, std::ios::binary);
        for (const auto &f : frames)
            out.write(reinterpret_cast<const char *>(f.bytes.data()), long(f.bytes.size()));
    }
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                    "stream=width,height,nb_read_frames -of csv=p=0 " +
                    received.string()),
              "640,360,60\n");

    auto sounds = receiver.audioFrames();
    ASSERT_EQ(sounds.size(), nextAudio);
    int error = 0;
    OpusDecoder *decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_NE(decoder, nullptr);
    std::vector<opus_int16> pcm(5760 * 2);
    double energy = 0;
    for (size_t i = 0; i < sounds.size(); i++) {
        ASSERT_EQ(sounds[i].bytes, audio[i]) << "audio frame " << i;
        int n = opus_decode(decoder, sounds[i].bytes.data(), opus_int32(sounds[i].bytes.size()), pcm.data(),
                            5760, 0);
        ASSERT_EQ(n, 480) << "audio frame " << i;
        for (int k = 0; k < n * 2; k++)
            energy += double(pcm[size_t(k)]) * pcm[size_t(k)];
    }
    opus_decoder_destroy(decoder);
    EXPECT_GT(std::sqrt(energy / double(sounds.size() * 960)), 3000.0) << "the tone is heard";

    // Volume: the curve 10^(dB / 30), muted at the mute value.
    struct VolumeCase {
        float decibels;
        double level;
        bool muted;
    } volumes[] = {{-30, 0.1, false}, {0, 1.0, false}, {-144, std::pow(10.0, -144.0 / 30), true}};
    for (const auto &v : volumes) {
        SCOPED_TRACE(v.decibels);
        size_t from = peer->count();
        MVOCastMirroringConnectionSetVolumeLevel(connection, v.decibels);
        std::string setVolume = waitMessage(kReceiverNs, "\"SET_VOLUME\"", from);
        ASSERT_FALSE(setVolume.empty());
        EXPECT_FALSE(waitMessage(kReceiverNs, "\"GET_STATUS\"", from).empty());
        TWData *d = dataOf(setVolume);
        TWObject *json = TWPlistDecode(d);
        TWObjectRelease(d);
        TWObject *volume = TWDictionaryObjectForCKey(json, "volume");
        ASSERT_NE(volume, nullptr);
        EXPECT_NEAR(TWNumberDoubleValue(TWDictionaryObjectForCKey(volume, "level")), v.level, 1e-9);
        EXPECT_EQ(TWNumberBoolValue(TWDictionaryObjectForCKey(volume, "muted")), v.muted);
        TWObjectRelease(json);
    }

    // Video off: the audio-only picture twice (key, then not), only on the
    // off transition; frames given while off are dropped.
    size_t picturesBefore = receiver.videoFrames().size();
    MVOCastMirroringConnectionSetVideoEnabled(connection, 0);
    MVOCastMirroringConnectionSendFrame(connection, video.units[1].data(), video.units[1].size(), now(), 0,
                                        0);
    MVOCastMirroringConnectionSetVideoEnabled(connection, 0);
    MVOCastMirroringConnectionSetVideoEnabled(connection, 1);
    ASSERT_TRUE(pollUntil([&] { return receiver.videoFrames().size() >= picturesBefore + 2; }, 30));
    std::this_thread::sleep_for(800ms); // target delay and more: nothing further arrives
    frames = receiver.videoFrames();
    ASSERT_EQ(frames.size(), picturesBefore + 2);
    size_t pictureLength = 0;
    const uint8_t *picture = MVOCastMirroringAudioOnlyPicture(&pictureLength);
    const std::vector<uint8_t> pictureBytes(picture, picture + pictureLength);
    EXPECT_EQ(frames[picturesBefore].bytes, pictureBytes);
    EXPECT_TRUE(frames[picturesBefore].key);
    EXPECT_EQ(frames[picturesBefore + 1].bytes, pictureBytes);
    EXPECT_FALSE(frames[picturesBefore + 1].key);
    {
        std::ofstream out(dir.file("picture.h264"), std::ios::binary);
        out.write(reinterpret_cast<const char *>(picture), long(pictureLength));
    }
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                    "stream=profile,width,height,nb_read_frames -of csv=p=0 " +
                    dir.file("picture.h264")),
              "Constrained Baseline,1920,1080,1\n");

    MVOCastMirroringConnectionStop(connection);
    EXPECT_EQ(MVOCastMirroringConnectionGetState(connection), MVNCCastMirroringStateNotConnected);
    EXPECT_TRUE(calls.read([&] { return calls.disconnects.empty(); }));
    EXPECT_FALSE(waitMessage(kReceiverNs, "\"STOP\"").empty());
}

TEST_F(CastMirroringTest, AudioOnlyReceiverRunsTheAudioApplicationAndGetsThePicture)
{
    create();
    MVOCastMirroringConnectionSetIsAudioOnly(connection, 1);
    MVOCastMirroringConnectionSetVideoEnabled(connection, 0);
    MVOCastMirroringConnectionStart(connection);
    EXPECT_FALSE(waitMessage(kReceiverNs, "\"appId\":\"85CDB22F\"").empty());
    std::string offerText = waitMessage(kWebRTC, "\"OFFER\"");
    ASSERT_FALSE(offerText.empty());
    TWData *d = dataOf(offerText);
    TWObject *offer = TWPlistDecode(d);
    TWObjectRelease(d);
    TWObject *first = TWArrayObjectAtIndex(
        TWDictionaryObjectForCKey(TWDictionaryObjectForCKey(offer, "offer"), "supportedStreams"), 0);
    std::string key = stringOf(TWDictionaryObjectForCKey(first, "aesKey"));
    std::string mask = stringOf(TWDictionaryObjectForCKey(first, "aesIvMask"));
    TWObjectRelease(offer);
    ASSERT_TRUE(receiver.start(connection->audioSsrc, connection->videoSsrc, key, mask, false));
    sendFromApp(kWebRTC, "{\"type\":\"ANSWER\",\"result\":\"ok\",\"answer\":{\"udpPort\":" +
                             std::to_string(receiver.port()) + "}}");
    // Streaming starts with video off: the picture goes out twice.
    ASSERT_TRUE(pollUntil([&] { return receiver.videoFrames().size() >= 2; }, 30));
    size_t length = 0;
    const uint8_t *picture = MVOCastMirroringAudioOnlyPicture(&length);
    auto frames = receiver.videoFrames();
    EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>(picture, picture + length));
    EXPECT_TRUE(frames[0].key);
    EXPECT_FALSE(frames[1].key);
    MVOCastMirroringConnectionStop(connection);
}

TEST_F(CastMirroringTest, BadAnswersFailTheConnection)
{
    struct Case {
        const char *answer;
        const char *logText;
    } cases[] = {
        {R"({"type":"ANSWER","result":"error","error":{"code":1}})", "saw negative response"},
        {R"({"type":"ANSWER","result":"ok"})", "saw corrupt response"},
        {R"({"type":"ANSWER","result":"ok","answer":{}})", "saw corrupt response"},
        {R"({"type":"ANSWER","result":"ok","answer":{"udpPort":0}})", "saw corrupt response"},
        {R"({"type":"ANSWER","result":"ok","answer":{"udpPort":70000}})", "saw corrupt response"},
        {R"({"type":"ANSWER","result":"ok","answer":{"udpPort":-5}})", "saw corrupt response"},
        {R"({"type":"ANSWER","result":"ok","answer":{"udpPort":"5000"}})", "saw corrupt response"},
        {R"({"type":"ANSWER","result":"ok","answer":{"udpPort":true}})", "saw corrupt response"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        clearCapturedLog();
        calls.add([&] { calls.states.clear(); });
        create();
        ASSERT_FALSE(startAndAnswer(c.answer).empty());
        // The answer's handler fails the connection on the channel's thread.
        expectFailed(MVConnectionFailTypeUnknown, MVNCCastMirroringStateNotConnected);
        EXPECT_TRUE(logged(c.logText));
        EXPECT_EQ(calls.read([&] { return calls.ready; }), 0);
        MVOCastMirroringConnectionDestroy(connection);
        connection = nullptr;
    }
    // Not-ANSWER messages and other forms of the payload are ignored.
    create();
    ASSERT_FALSE(
        startAndAnswer("<plist><dict><key>type</key><string>ANSWER</string></dict></plist>").empty());
    sendFromApp(kWebRTC, R"({"type":"PRESENTATION"})");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(MVOCastMirroringConnectionGetState(connection), MVNCCastMirroringStateChannelReady);
    EXPECT_EQ(connection->failType.load(), 0);
}

TEST_F(CastMirroringTest, NoAnswerTimesOutWithTheDefaultLimit)
{
    // The limit covers the whole way from the connect to the ANSWER, so the
    // OFFER must go out well within it: the fixture's default of 20 s, the
    // time every test here allows for the way to the ANSWER (a shorter one
    // ran out before the OFFER on a busy machine).
    create();
    ASSERT_FALSE(startAndAnswer("").empty()) << "no OFFER";
    expectFailed(MVConnectionFailTypeUnableToConnect, MVNCCastMirroringStateNotConnected);

    // Nothing was launched at all: the same, whatever step the limit ends.
    MVOCastMirroringConnectionDestroy(connection);
    calls.add([&] { calls.states.clear(); });
    command(R"({"cmd":"launch","mode":"silent"})");
    MVOCastMirroringConnectionSetDefaultConnectionTimeout(1);
    create();
    MVOCastMirroringConnectionStart(connection);
    expectFailed(MVConnectionFailTypeUnableToConnect, MVNCCastMirroringStateNotConnected);
}

TEST_F(CastMirroringTest, ChannelLossAndRefusedConnectionReachTheOwner)
{
    // The receiver drops the channel twice in a row (the first loss is
    // repaired by the channel itself): disconnected by the host.
    create();
    ASSERT_FALSE(startAndAnswer("").empty());
    size_t from = peer->count();
    command(R"({"cmd":"drop"})");
    ASSERT_GE(peer->waitFor(
                  [](const Event &e) { return e.at("event") == "connection" && e.at("count") == "2"; }, from),
              0);
    ASSERT_FALSE(waitMessage("urn:x-cast:com.google.cast.tp.connection", "CONNECT", from).empty());
    command(R"({"cmd":"drop"})");
    ASSERT_TRUE(calls.waitFor([&] { return calls.disconnects.size() == 1; }));
    EXPECT_EQ(calls.read([&] { return calls.disconnects[0]; }), MVConnectionFailTypeDisconnectedByHost);
    expectFailed(MVConnectionFailTypeDisconnectedByHost, MVNCCastMirroringStateFailed);
    MVOCastMirroringConnectionDestroy(connection);
    connection = nullptr;

    // Nothing listens: unable to connect.
    calls.add([&] {
        calls.disconnects.clear();
        calls.states.clear();
    });
    create(1);
    MVOCastMirroringConnectionStart(connection);
    ASSERT_TRUE(calls.waitFor([&] { return calls.disconnects.size() == 1; }));
    EXPECT_EQ(calls.read([&] { return calls.disconnects[0]; }), MVConnectionFailTypeUnableToConnect);
    expectFailed(MVConnectionFailTypeUnableToConnect, MVNCCastMirroringStateFailed);
    EXPECT_TRUE(logged("Socket Error: kConnectError"));
    // A failed connection starts again.
    MVOCastMirroringConnectionStart(connection);
    ASSERT_TRUE(calls.waitFor([&] { return calls.disconnects.size() == 2; }));
}
