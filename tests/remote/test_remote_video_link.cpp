// The video relay end to end in the private test network: the test pattern
// through x264 to the host, over TLS and TSP to our client, which writes the
// stream as Annex B for ffprobe and ffmpeg and decodes it; a student that
// joins mid-stream; the students' re-encoding control; a director that stops
// reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "h264/TWH264FFmpegDecoder.h"
#include "h264/h264.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "remote/EPRemoteManagerInternal.h"
#include "remote/EPRemoteVideoControlInternal.h"
#include "remote_peer.h"
#include "test-env/private_network.h"
#include "testpattern/TWTestPatternGenerator.h"

using namespace remotetest;

namespace {

const bool g_inPrivateNetwork = [] {
    bool inside = reexecInPrivateNetwork();
    static char dir[] = "/tmp/mvremotevideolinkXXXXXX";
    if (mkdtemp(dir)) setenv("MIRROVANE_CONFIG_DIR", dir, 1);
    CaptureLog();
    signal(SIGPIPE, SIG_IGN);
    TWH264X264EncoderRegister();
    TWH264FFmpegDecoderRegister();
    return inside;
}();

std::string storeName()
{
    return std::string("com.tarnwick.mvremotes.") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::string Shell(const std::string &command)
{
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (!f) return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), f)) > 0)
        out.append(b, n);
    int status = pclose(f);
    if (status != 0) out.append("[exit ").append(std::to_string(status)).append("]");
    return out;
}

// Test-pattern pictures as 'y420' and their H.264 frames.
struct Source {
    int width, height;
    TWTestPatternGenerator *pattern = nullptr;
    TWPixelBufferTransformRef transform = nullptr;
    TWH264EncoderRef encoder = nullptr;
    std::vector<Bytes> frames;
    Source(int w, int h) : width(w), height(h)
    {
        pattern = TWTestPatternGeneratorCreate(w, h, kTWTestPatternMovingCircles, kTWTestPatternBorderLine);
        TWH264EncoderOpen(
            TWH264EncodersAll, 30, 1, 0, 0, 0, float(w), float(h), float(w), float(h),
            TWPixelBufferTypeYUV420,
            [](TWH264EncoderRef, TWH264EncoderStatus status, const uint8_t *, uint64_t, const uint8_t *data,
               uint64_t length, uint64_t, uint64_t, void *context) {
                if (status == 0) static_cast<Source *>(context)->frames.emplace_back(data, data + length);
            },
            nullptr, 1, this, &encoder);
    }
    ~Source()
    {
        TWH264EncoderClose(encoder);
        TWPixelBufferTransformDestroy(transform);
        TWTestPatternGeneratorDestroy(&pattern);
    }
    Bytes avcc()
    {
        const uint8_t *a = nullptr;
        uint64_t n = 0;
        TWH264EncoderGetExtraData(encoder, &a, &n);
        return Bytes(a, a + n);
    }
    // A new 'y420' picture (+1).
    TWPixelBufferRef picture()
    {
        TWPixelBufferRef rgba = TWTestPatternGeneratorGetPixelBuffer(pattern, kTWTestPatternMaximumFrameRate);
        if (!transform)
            transform =
                TWPixelBufferPixelTransformCreateEx(rgba, TWPixelBufferTypeYUV420, width, height, 0, 0);
        TWPixelBufferRef yuv = TWPixelBufferPixelTransform(transform, rgba);
        TWPixelBufferRef copy = TWPixelBufferInitRetainedBufferWithParams(
            TWPixelBufferTypeYUV420, uint32_t(width), uint32_t(height), true);
        for (size_t i = 0; i < 3; i++)
            std::memcpy(TWPixelBufferGetPlane(copy, i), TWPixelBufferGetPlane(yuv, i),
                        size_t(TWPixelBufferGetStride(copy, i)) *
                            TWPixelBufferPlaneHeightForType(TWPixelBufferTypeYUV420, uint32_t(height), i));
        TWPixelBufferRelease(rgba);
        return copy;
    }
    // Encodes one picture; its frame.
    Bytes next(bool key = false)
    {
        if (key) TWH264EncoderForceKeyFrame(encoder);
        TWPixelBufferRef p = picture();
        size_t before = frames.size();
        TWH264EncoderEncode(encoder, p, this);
        TWPixelBufferRelease(p);
        return frames.size() > before ? frames.back() : Bytes();
    }
};

// What one client received of device `index`.
struct VideoSeen {
    Events events;
    std::mutex lock;
    std::vector<Bytes> frames;
    int pictures = 0;
    void attach(Client &c)
    {
        EPRemoteClientSetGotVideoControlCallback(c.client, [](EPRemoteClient *client, int index, void *ctx) {
            auto *self = static_cast<Client *>(ctx);
            (void)client;
            self->events.add("control " + std::to_string(index));
        });
        EPRemoteClientSetHasVideoEncodedFrameCallback(
            c.client, [](EPRemoteClient *client, int, const uint8_t *bytes, size_t length, void *) {
                VideoSeen *s = Registry()[client];
                std::lock_guard<std::mutex> l(s->lock);
                s->frames.emplace_back(bytes, bytes + length);
                s->events.add("frame");
            });
        EPRemoteClientSetHasVideoFrameCallback(c.client,
                                               [](EPRemoteClient *client, int, TWPixelBufferRef, void *) {
                                                   VideoSeen *s = Registry()[client];
                                                   std::lock_guard<std::mutex> l(s->lock);
                                                   s->pictures++;
                                                   s->events.add("picture");
                                               });
        Registry()[c.client] = this;
    }
    static std::map<EPRemoteClient *, VideoSeen *> &Registry()
    {
        static std::map<EPRemoteClient *, VideoSeen *> r;
        return r;
    }
    size_t frameCount()
    {
        std::lock_guard<std::mutex> l(lock);
        return frames.size();
    }
    // Writes the codec data and the frames as Annex B.
    bool write(const std::string &path, TWData *avcc)
    {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f || !avcc) return false;
        uint8_t *head = nullptr;
        uint64_t headLength = 0;
        bool ok = TWH264EncoderAvcCToAnnexB(TWDataGetBytes(avcc), TWDataGetLength(avcc), &head, &headLength);
        if (ok) fwrite(head, 1, headLength, f);
        std::free(head);
        std::lock_guard<std::mutex> l(lock);
        for (Bytes frame : frames) {
            uint8_t *p = frame.data();
            ok = ok && TWH264EncoderNALUToAnnexB(&p, frame.size(), nullptr, 0, nullptr) >= 0;
            fwrite(frame.data(), 1, frame.size(), f);
        }
        fclose(f);
        return ok;
    }
};

class RemoteVideoLinkTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    }
    std::string clientStore(const char *who) { return storeName() + ".client." + who; }
    void admit(Host &host, Client &client, int port, const std::string &connected)
    {
        ASSERT_EQ(client.connect(port), 0);
        ASSERT_TRUE(client.events.waitFor("needs to pair"));
        TypeCode(host, client);
        ASSERT_TRUE(client.events.waitFor("connected"));
        ASSERT_TRUE(host.events.waitFor(connected));
    }
    std::string tempFile(const char *name)
    {
        return std::string(getenv("MIRROVANE_CONFIG_DIR")) + "/" + name;
    }
};

} // namespace

TEST_F(RemoteVideoLinkTest, TestPatternReachesTheDirectorAndDecodes)
{
    Host host(storeName());
    EPRemoteManagerSetSendEncodedFramesToDirector(host.manager, true);
    VideoSeen seen; // outlives the client, whose threads report to it
    Client phone(clientStore("a"));
    seen.attach(phone);
    admit(host, phone, kPort, "connected Phone 0");

    // A frame for a device without a control is dropped with its log line.
    int dropped = LogLines().count(
        "EPRemoteManager: Attempt to send raw video frame with an uninitiallized video control");
    const uint8_t stray[] = {0, 0, 0, 2, 0x65, 0x88};
    EPRemoteManagerSendFrame(host.manager, 3, stray, sizeof(stray), 0);
    EXPECT_EQ(LogLines().count(
                  "EPRemoteManager: Attempt to send raw video frame with an uninitiallized video control"),
              dropped + 1);

    Source source(640, 360);
    Bytes avcc = source.avcc();
    EPRemoteManagerDeviceResolutionChanged(host.manager, 0, 642, 360, 0, 0, 0, 0, false, avcc.data(),
                                           int(avcc.size()), 0, false, true, 0);
    ASSERT_TRUE(phone.events.waitFor("control 0"));
    EPRemoteVideoControl *control = EPRemoteClientGetVideoControlForDevice(phone.client, 0);
    int w = 0, h = 0;
    EPRemoteVideoControlGetFrameSize(control, &w, &h);
    EXPECT_EQ(w, 640); // 642 is announced rounded down
    EXPECT_EQ(h, 360);
    const int frames = 60;
    for (int i = 0; i < frames; i++) {
        Bytes f = source.next();
        ASSERT_FALSE(f.empty());
        EPRemoteManagerSendFrame(host.manager, 0, f.data(), uint32_t(f.size()), 0);
    }
    ASSERT_TRUE(seen.events.waitFor("frame", frames));
    ASSERT_TRUE(seen.events.waitFor("picture", frames / 2, 60)); // the decoder may hold some back
    std::string path = tempFile("director.h264");
    TWData *codec = EPRemoteVideoControlCopyCodecData(control);
    ASSERT_TRUE(seen.write(path, codec));
    TWObjectRelease(codec);
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                    "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                    path),
              "h264,640,360,60\n");
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -f h264 -i " + path + " -f null - 2>&1"), "");

    // The same size with codec data again: the control packet goes out again.
    EPRemoteManagerDeviceResolutionChanged(host.manager, 0, 640, 360, 0, 0, 0, 0, false, avcc.data(),
                                           int(avcc.size()), 0, false, true, 0);
    EXPECT_TRUE(phone.events.waitFor("control 0", 2));
}

TEST_F(RemoteVideoLinkTest, StudentJoiningMidStreamWaitsForAKeyFrame)
{
    Host host(storeName());
    EPRemoteManagerSetWantsPreCacheCallback(host.manager, [](EPRemoteManager *, void *) {});
    Source source(320, 240);
    Bytes avcc = source.avcc();
    EPRemoteManagerDeviceResolutionChanged(host.manager, 0, 320, 240, 0, 0, 0, 0, false, avcc.data(),
                                           int(avcc.size()), 0, false, true, 0);
    for (int i = 0; i < 5; i++)
        source.next(); // the stream runs before anyone watches
    VideoSeen seen; // outlives the client, whose threads report to it
    Client student(clientStore("s"), "Student");
    seen.attach(student);
    admit(host, student, kStudentPort, "connected Student " + std::to_string(kEPRemoteStudentTagBase));
    ASSERT_TRUE(student.events.waitFor("control 0"));
    for (int i = 0; i < 5; i++) {
        Bytes f = source.next();
        ASSERT_FALSE(TWH264FrameIsKeyframe(f.data(), f.size()));
        EPRemoteManagerSendFrame(host.manager, 0, f.data(), uint32_t(f.size()), 0);
    }
    for (int i = 0; i < 10; i++) {
        Bytes f = source.next(i == 0);
        EPRemoteManagerSendFrame(host.manager, 0, f.data(), uint32_t(f.size()), 0);
    }
    ASSERT_TRUE(seen.events.waitFor("frame", 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> l(seen.lock);
    ASSERT_EQ(seen.frames.size(), 10u);
    EXPECT_TRUE(TWH264FrameIsKeyframe(seen.frames[0].data(), seen.frames[0].size()));
}

TEST_F(RemoteVideoLinkTest, ReencodingControlSendsStudentsPacedFrames)
{
    Host host(storeName());
    EPRemoteManagerSetWantsPreCacheCallback(host.manager, [](EPRemoteManager *, void *) {});
    VideoSeen seen; // outlives the client, whose threads report to it
    Client student(clientStore("s"), "Student");
    seen.attach(student);
    admit(host, student, kStudentPort, "connected Student " + std::to_string(kEPRemoteStudentTagBase));
    Source source(320, 240);
    EPRemoteManagerDeviceResolutionChanged(host.manager, 1, 320, 240, 0, 0, 0, 0, false, nullptr, 0, 0, true,
                                           false, 0);
    EPRemoteVideoControl *control = host.manager->videoControls[1];
    ASSERT_NE(control, nullptr);
    uint64_t mostWaiting = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 150; i++) {
        TWPixelBufferRef p = source.picture();
        EPRemoteManagerSendDecodedPixelBuffer(host.manager, 1, p);
        TWPixelBufferRelease(p);
        mostWaiting = std::max(mostWaiting, TWQueueGetNumberOfNodes(control->queue));
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    ASSERT_TRUE(student.events.waitFor("control 1"));
    ASSERT_TRUE(seen.events.waitFor("frame", 3));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EPRemoteManagerDeviceResolutionChanged(host.manager, 1, 640, 480, 0, 0, 0, 0, false, nullptr, 0, 0, true,
                                           false,
                                           0); // stops the encoder
    EXPECT_LE(mostWaiting, 3u);
    size_t count = seen.frameCount();
    EXPECT_LE(double(count), seconds * 15.0 + 3) << seconds;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string path = tempFile("student.h264");
    TWData *codec =
        EPRemoteVideoControlCopyCodecData(EPRemoteClientGetVideoControlForDevice(student.client, 1));
    ASSERT_TRUE(seen.write(path, codec));
    TWObjectRelease(codec);
    std::string probe = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                              path);
    EXPECT_EQ(probe.rfind("h264,320,240,", 0), 0u) << probe;
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -f h264 -i " + path + " -f null - 2>&1"), "");
}

TEST_F(RemoteVideoLinkTest, DirectorThatStopsReadingKeepsHostMemoryBounded)
{
    Host host(storeName());
    EPRemoteManagerSetSendEncodedFramesToDirector(host.manager, true);
    EVP_PKEY *key = epremote::GenerateRSAKey();
    RawRemote raw;
    ASSERT_TRUE(raw.open());
    ASSERT_TRUE(raw.handshake());
    {
        std::string pem = epremote::PublicKeyPEM(key);
        Bytes sealed;
        ASSERT_TRUE(epremote::PrivateEncrypt(key, reinterpret_cast<const uint8_t *>("2468"), 4, sealed));
        TWDictionary *info = TWDictionaryWithCapacity(3);
        TWString *name = TWStringWithCString("Raw", 0), *pub = TWStringWithCString(pem.c_str(), 0);
        TWData *sealedData = TWDataWithBytes(sealed.data(), uint32_t(sealed.size()));
        TWDictionarySetObjectForKey(info, name, TWSTR("kEPRemoteName"));
        TWDictionarySetObjectForKey(info, pub, TWSTR("kEPRemotePublic"));
        TWDictionarySetObjectForKey(info, sealedData, TWSTR("kEPRemotePairCode"));
        ASSERT_TRUE(raw.command("kEPRemoteInfoCommand", info));
        for (TWObject *o : {name, pub, sealedData, info})
            TWObjectRelease(o);
        ASSERT_TRUE(host.events.waitFor("auth Raw 0"));
        TWString *code = TWStringWithCString("2468", 0);
        EPRemoteManagerVerifyAuthenticationCode(host.manager, 0, code);
        TWObjectRelease(code);
        TWObject *challenge = nullptr;
        std::string cmd;
        while ((cmd = raw.nextCommand(&challenge)) != "kEPRemoteValidateCommand" && !cmd.empty())
            if (challenge) TWObjectRelease(challenge);
        ASSERT_EQ(cmd, "kEPRemoteValidateCommand");
        TWData *bytes = TWObjectGetType(challenge) == kTWObjectTypeString
                            ? TWDataWithBase64EncodedString(challenge)
                            : TWObjectRetain(challenge);
        Bytes answer;
        ASSERT_TRUE(epremote::PrivateEncrypt(key, TWDataGetBytes(bytes), TWDataGetLength(bytes), answer));
        TWData *answerData = TWDataWithBytes(answer.data(), uint32_t(answer.size()));
        ASSERT_TRUE(raw.command("kEPRemoteValidateCommand", answerData));
        for (TWObject *o : {static_cast<TWObject *>(bytes), challenge, answerData})
            TWObjectRelease(o);
        ASSERT_TRUE(host.events.waitFor("connected Raw 0"));
    }
    EVP_PKEY_free(key);
    // The remote reads nothing from here on; the host keeps sending 100-KB frames.
    const uint8_t avcc[] = {1, 0x4d, 0, 0x1f, 0xff, 0xe1, 0, 0};
    EPRemoteManagerDeviceResolutionChanged(host.manager, 0, 1280, 720, 0, 0, 0, 0, false, avcc, sizeof(avcc),
                                           0, false, true, 0);
    Bytes frame(100000, 0x5a);
    const uint8_t head[] = {0, 1, 0x86, 0x9c, 0x41};
    std::memcpy(frame.data(), head, sizeof(head));
    int64_t most = 0;
    for (int i = 0; i < 300; i++) {
        frame[4] = i % 30 == 0 ? 0x65 : 0x41;
        EPRemoteManagerSendFrame(host.manager, 0, frame.data(), uint32_t(frame.size()), 0);
        std::lock_guard<std::mutex> l(host.manager->lock);
        if (host.manager->director && host.manager->director->qos)
            most = std::max<int64_t>(most, TSPQOSManagerCountBytes(host.manager->director->qos));
    }
    EXPECT_GT(most, 0);
    EXPECT_LE(most, int64_t(kTSPQOSDefaultVideoQueueBytes) + int64_t(frame.size()) + 65536);
}
