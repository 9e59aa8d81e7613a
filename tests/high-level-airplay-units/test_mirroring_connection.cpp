// The mirroring connection: the display rule and settings, and the classic
// path against a 7100 listener inside the private test network: GET
// /stream.xml, POST /stream, codec-data and video packets of x264 output of
// the test pattern that ffprobe decodes, refusals and timeouts.
#include "mirroring_test_support.h"
#include "session_test_support.h"
#include "test-env/private_network.h"
#include "twfoundation/TWPlist.h"

using namespace mirroring_test;
using session_test::Decode;
using session_test::Set;
using session_test::Str;
using session_test::WaitFor;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

TWDictionary *Info(std::function<void(TWDictionary *)> fill)
{
    TWDictionary *d = TWDictionaryWithCapacity(4);
    fill(d);
    return d;
}

TWDictionary *Display(TWObject *w, TWObject *h, TWObject *over)
{
    TWDictionary *d = TWDictionaryWithCapacity(3);
    if (w) Set(d, "width", w);
    if (h) Set(d, "height", h);
    if (over) Set(d, "overscanned", over);
    return d;
}

std::string DisplayPlist(unsigned w, unsigned h, bool over)
{
    TWDictionary *d = TWDictionaryWithCapacity(3);
    Set(d, "width", TWNumberWithUInt32Value(w));
    Set(d, "height", TWNumberWithUInt32Value(h));
    Set(d, "overscanned", TWNumberWithBoolValue(over));
    TWObject *xml = TWPlistEncode((TWObject *)d, kTWPlistFormatXML);
    std::string out = TWStringCString((TWString *)xml);
    TWObjectRelease(xml);
    TWObjectRelease(d);
    return out;
}

// A one-element array that takes over the element.
TWArray *One(TWObject *element)
{
    TWArray *a = TWArrayWithObjects(element, nullptr);
    TWObjectRelease(element);
    return a;
}

} // namespace

TEST(MirroringDisplayRule, Table)
{
    struct Case {
        const char *name;
        std::function<void(TWDictionary *)> fill;
        float w, h;
        uint8_t over;
    } cases[] = {
        {"nothing", [](TWDictionary *) {}, 1280, 720, 1},
        {"4k60", [](TWDictionary *d) { Set(d, "receiverHDRCapability", Str("4k60")); }, 3840, 2160, 1},
        {"1080p60", [](TWDictionary *d) { Set(d, "receiverHDRCapability", Str("1080p60")); }, 1920, 1080, 1},
        {"other capability", [](TWDictionary *d) { Set(d, "receiverHDRCapability", Str("720p")); }, 1280, 720,
         1},
        {"displays entry",
         [](TWDictionary *d) {
             Set(d, "displays",
                 One((TWObject *)Display((TWObject *)TWNumberWithUInt32Value(1920),
                                         (TWObject *)TWNumberWithUInt32Value(1200),
                                         (TWObject *)TWNumberWithUInt32Value(0))));
             Set(d, "receiverHDRCapability", Str("4k60"));
         },
         1920, 1200, 0},
        {"displays entry not a dictionary",
         [](TWDictionary *d) { Set(d, "displays", One((TWObject *)Str("x"))); }, 1280, 720, 1},
        {"width as text is not taken",
         [](TWDictionary *d) {
             Set(d, "displays",
                 One((TWObject *)Display((TWObject *)Str("1920"), (TWObject *)TWNumberWithUInt32Value(1080),
                                         nullptr)));
         },
         1280, 720, 1},
        {"displays not an array",
         [](TWDictionary *d) {
             Set(d, "displays", Str("x"));
             Set(d, "receiverHDRCapability", Str("1080p60"));
         },
         1920, 1080, 1},
    };
    for (auto &k : cases) {
        TWDictionary *info = Info(k.fill);
        mv_size size{};
        uint8_t over = 9;
        MVOMirroringDisplayFromInfo(info, &size, &over);
        EXPECT_EQ(size.width, k.w) << k.name;
        EXPECT_EQ(size.height, k.h) << k.name;
        EXPECT_EQ(over, k.over) << k.name;
        TWObjectRelease((TWObject *)info);
    }
}

TEST(MirroringDisplayRule, SourceVersion)
{
    TWDictionary *info = TWDictionaryWithCapacity(1);
    EXPECT_EQ(MVOMirroringSourceVersionFromInfo(info), 150);
    Set(info, "sourceVersion", Str("370.1"));
    EXPECT_DOUBLE_EQ(MVOMirroringSourceVersionFromInfo(info), 370.1);
    Set(info, "sourceVersion", TWNumberWithUInt32Value(220));
    EXPECT_EQ(MVOMirroringSourceVersionFromInfo(info), 220);
    TWObjectRelease((TWObject *)info);
}

TEST(MirroringFrames, KeyFrameDetection)
{
    struct Case {
        Bytes unit;
        bool key;
    } cases[] = {
        {{0, 0, 0, 2, 0x65, 0x88}, true},                   // IDR
        {{0, 0, 0, 1, 0x41}, false},                        // P slice
        {{0, 0, 0, 2, 0x06, 0x01, 0, 0, 0, 1, 0x65}, true}, // SEI then IDR
        {{0, 0, 0, 9, 0x65}, false},                        // length past the end
        {{0, 0, 0}, false},                                 // short
        {{0, 0, 0, 0, 0x65}, false},                        // zero length
    };
    for (auto &k : cases)
        EXPECT_EQ(MVMirroringFrameDataIsKeyFrame(k.unit.data(), k.unit.size()), k.key);
    MVMirroringFrame *f =
        MVMirroringFrameCreate(nullptr, 0, cases[0].unit.data(), cases[0].unit.size(), {}, {}, {});
    ASSERT_NE(f, nullptr);
    MVMirroringFrameDestroy(f);
}

TEST(MirroringSettings, PathPortsUnderscanAndStates)
{
    MVOHTTPHeaderSettings *settings = MVOHTTPHeaderSettingsCreate();
    MVOMirroringConnection *c = MVOMirroringConnectionCreate(settings);
    Events events;
    events.install(c);
    TWString *address = Str("127.0.0.1");
    MVOMirroringConnectionSetAddressAndPort(c, address, 7000);
    EXPECT_EQ(MVOMirroringConnectionGetServerAddress(c), address);
    MVOMirroringConnectionSetUsePairingSession(c, false);
    TWObjectRelease((TWObject *)address);
    TWString *resolved = MVOMirroringConnectionGetResolvedServerAddress(c);
    EXPECT_STREQ(TWStringCString(resolved), "");
    TWObjectRelease((TWObject *)resolved);

    EXPECT_EQ(MVOMirroringConnectionUnderscanIsManual(c), 0);
    MVOMirroringConnectionSetUnderscan(c, 0.1f);
    EXPECT_FLOAT_EQ(MVOMirroringConnectionGetUnderscan(c), 0.1f);
    EXPECT_EQ(MVOMirroringConnectionUnderscanIsManual(c), 1);

    // Not streaming: frames are dropped and the fill stays 0.
    Bytes unit{0, 0, 0, 2, 0x65, 0x88};
    MVOMirroringConnectionSendFrame(c, nullptr, 0, unit.data(), unit.size(), 0, {}, {}, {}, 0);
    EXPECT_EQ(MVOMirroringConnectionGetVideoOutputBufferFill(c), 0.0);
    EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateNotConnected);
    MVOMirroringConnectionSendKeepAlive(c);
    MVOMirroringConnectionStop(c); // never started: nothing
    MVOMirroringConnectionSetError(c);
    EXPECT_EQ(events.states.size(), 0u);

    TWString *id = Str("dev");
    MVOMirroringConnectionSetDeviceId(c, id);
    EXPECT_EQ(MVOMirroringConnectionGetDeviceId(c), id);
    TWObjectRelease((TWObject *)id);
    MVOMirroringConnectionDestroy(c);
    MVOHTTPHeaderSettingsDestroy(settings);
}

TEST(MirroringSettings, StreamPlist)
{
    TWData *body = MVOMirroringConnectionCreateStreamPlist(nullptr);
    ASSERT_NE(body, nullptr);
    Bytes bytes(TWDataGetBytes(body), TWDataGetBytes(body) + TWDataGetLength(body));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "bplist");
    TWObject *d = Decode(bytes);
    ASSERT_NE(d, nullptr);
    const char *keys[] = {"latencyMs", "deviceID", "fpsInfo", "timestampInfo", "sessionId", "version"};
    ASSERT_EQ(TWDictionaryCount((TWDictionary *)d), 6u);
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_STREQ(TWStringCString((TWString *)TWDictionaryKeyAtIndex((TWDictionary *)d, i)), keys[i]);
    TWObject *fps = TWDictionaryObjectForCKey((TWDictionary *)d, "fpsInfo");
    EXPECT_EQ(TWArrayCount((TWArray *)fps), 8u);
    EXPECT_STREQ(TWStringCString((TWString *)TWDictionaryObjectForCKey((TWDictionary *)d, "version")),
                 "150.33");
    TWObjectRelease(d);
    TWObjectRelease((TWObject *)body);
}

namespace {

class ClassicMirroring : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        settings = MVOHTTPHeaderSettingsCreate();
        MVOHTTPHeaderSettingsSetUserAgent(settings, "AirPlay/150.33");
        MVOHTTPHeaderSettingsSetDeviceName(settings, "Mirrovane Test");
    }
    void TearDown() override { MVOHTTPHeaderSettingsDestroy(settings); }
    MVOMirroringConnection *Connect(Events &events, int timeout = -1)
    {
        MVOMirroringConnection *c = MVOMirroringConnectionCreate(settings);
        TWString *address = Str("127.0.0.1");
        MVOMirroringConnectionSetAddressAndPort(c, address, kMVOMirroringClassicPort);
        TWObjectRelease((TWObject *)address);
        MVOMirroringConnectionSetConnectionTimeout(c, timeout);
        events.install(c);
        MVOMirroringConnectionStart(c);
        return c;
    }
    MVOHTTPHeaderSettings *settings = nullptr;
};

} // namespace

TEST_F(ClassicMirroring, StreamsTestPatternThatFFprobeDecodes)
{
    const int width = 320, height = 240, frames = 45;
    Encoded video = EncodeTestPattern(frames, width, height);
    ASSERT_EQ(video.units.size(), size_t(frames));
    ASSERT_TRUE(video.keys[0]);

    PacketSink sink(kMVOMirroringClassicPort, true, 200, DisplayPlist(1920, 1080, true));
    ASSERT_TRUE(sink.bound());
    Events events;
    MVOMirroringConnection *c = Connect(events);
    ASSERT_TRUE(WaitFor([&] { return events.ready > 0 || events.disconnected > 0; }));
    ASSERT_EQ(events.ready, 1);
    EXPECT_EQ(events.connected, 1);
    EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateStreaming);
    EXPECT_TRUE(events.sawState(kMVNCMirroringStateStreamInfoRequested));
    EXPECT_TRUE(events.sawState(kMVNCMirroringStateStreamInfoReceived));
    mv_size display = MVOMirroringConnectionGetDisplayConstraints(c);
    EXPECT_EQ(display.width, 1920);
    EXPECT_EQ(display.height, 1080);
    EXPECT_EQ(MVOMirroringConnectionGetIsOverscanned(c), 1);
    EXPECT_EQ(events.displays, 1);

    mv_size source{float(width), float(height)};
    for (int i = 0; i < frames; i++) {
        if (i == 30) { // the first 30 out: the underscan forces codec data again
            ASSERT_TRUE(WaitFor([&] { return sink.count(0) == 30; }));
            MVOMirroringConnectionSetUnderscan(c, 0.05f);
        }
        MVOMirroringConnectionSendFrame(c, video.avcC[0].data(), video.avcC[0].size(),
                                        video.units[size_t(i)].data(), video.units[size_t(i)].size(), 0,
                                        source, source, display, 0);
    }
    ASSERT_TRUE(WaitFor([&] { return sink.count(0) == size_t(frames); }));
    EXPECT_EQ(events.fills, frames);
    MVOMirroringConnectionSendKeepAlive(c);
    ASSERT_TRUE(WaitFor([&] { return sink.count(2) >= 1; }));

    auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /stream.xml HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(requests[0].find("X-Apple-ProtocolVersion: 1"), std::string::npos);
    EXPECT_NE(requests[0].find("x-apple-client-name: Mirrovane Test"), std::string::npos);
    EXPECT_EQ(requests[1].rfind("POST /stream HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(requests[1].find("Content-Type: application/octet-stream"), std::string::npos);
    Bytes body = sink.streamBody();
    EXPECT_EQ(std::string(body.begin(), body.begin() + 6), "bplist");

    // The same avcC throughout: codec data first and again after the underscan.
    auto packets = sink.packets();
    std::vector<Bytes> payloads;
    size_t codec = 0;
    for (auto &p : packets) {
        if (p.type == 1) {
            codec++;
            EXPECT_EQ(p.payload, video.avcC[0]);
            EXPECT_EQ(p.header[6], 6);
        }
        if (p.type == 0) {
            payloads.push_back(p.payload);
            EXPECT_EQ(p.f32(56) + 1, 1920.0f); // scaled to the receiver's display width
        }
    }
    EXPECT_EQ(codec, 2u) << [&] {
        std::string t;
        for (auto &p : packets)
            t += char('0' + p.type);
        return t;
    }();
    EXPECT_EQ(packets[0].type, 1);
    ASSERT_EQ(payloads.size(), size_t(frames));
    for (int i = 0; i < frames; i++)
        EXPECT_EQ(payloads[size_t(i)], video.units[size_t(i)]) << i;
    const std::string base = UniqueTmpBase("mv-mirror-classic"), path = base + ".h264";
    EXPECT_EQ(Probe(packets, payloads, path), "320,240," + std::to_string(frames));
    std::remove(path.c_str());
    std::remove(base.c_str());

    MVOMirroringConnectionStop(c);
    EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateNotConnected);
    EXPECT_EQ(events.disconnected, 0);
    MVOMirroringConnectionDestroy(c);
}

TEST_F(ClassicMirroring, EmptyDisplayAnswerStillStreams)
{
    PacketSink sink(kMVOMirroringClassicPort, true, 200, "");
    Events events;
    MVOMirroringConnection *c = Connect(events);
    ASSERT_TRUE(WaitFor([&] { return events.ready > 0 || events.disconnected > 0; }));
    EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateStreaming);
    EXPECT_EQ(events.displays, 0);
    MVOMirroringConnectionDestroy(c);
}

TEST_F(ClassicMirroring, RefusalsAndTimeouts)
{
    struct Case {
        int status;
        int inUse;
    } cases[] = {{453, 1}, {403, 0}};
    for (auto &k : cases) {
        PacketSink sink(kMVOMirroringClassicPort, true, k.status, "");
        Events events;
        MVOMirroringConnection *c = Connect(events);
        ASSERT_TRUE(WaitFor([&] { return events.sawState(kMVNCMirroringStateFailed); })) << k.status;
        EXPECT_EQ(MVOMirroringConnectionGetFailType(c), kMVConnectionFailDisconnectedByHost);
        EXPECT_TRUE(WaitFor([&] { return events.inUse == k.inUse; }));
        EXPECT_EQ(events.disconnected, 0) << k.status;
        EXPECT_EQ(events.ready, 0);
        MVOMirroringConnectionDestroy(c);
    }

    // Nobody listening on 7100: unable to connect.
    {
        Events events;
        MVOMirroringConnection *c = Connect(events);
        ASSERT_TRUE(WaitFor([&] { return events.disconnected > 0; }));
        EXPECT_EQ(events.failType, kMVConnectionFailUnableToConnect);
        EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateFailed);
        // A failed connection starts again.
        PacketSink sink(kMVOMirroringClassicPort, true, 200, "");
        MVOMirroringConnectionStart(c);
        ASSERT_TRUE(WaitFor([&] { return events.ready > 0; }));
        MVOMirroringConnectionStart(c); // streaming: nothing
        EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateStreaming);
        MVOMirroringConnectionDestroy(c);
    }

    // A receiver that never answers GET /stream.xml: the timeout fails it.
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(kMVOMirroringClassicPort);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        listen(fd, 2);
        Events events;
        MVOMirroringConnection *c = Connect(events, 1);
        ASSERT_TRUE(WaitFor([&] { return events.sawState(kMVNCMirroringStateFailed); }));
        ASSERT_TRUE(WaitFor([&] { return MVOMirroringConnectionGetState(c) == 0; }));
        EXPECT_EQ(MVOMirroringConnectionGetFailType(c), kMVConnectionFailUnableToConnect);
        EXPECT_EQ(events.disconnected, 0);
        MVOMirroringConnectionDestroy(c);
        close(fd);
    }
}

TEST_F(ClassicMirroring, FillAndTheQueueCapOnAStalledSender)
{
    PacketSink sink(kMVOMirroringClassicPort, true, 200, "");
    Events events;
    MVOMirroringConnection *c = Connect(events);
    ASSERT_TRUE(WaitFor([&] { return events.ready > 0; }));
    // Hold the sender thread inside its fill callback: frames stay queued.
    static std::atomic<bool> hold;
    static std::atomic<int> held;
    hold = true;
    held = 0;
    MVOMirroringConnectionSetCallbacks(
        c, Events::DidConnect, Events::DidDisconnect, Events::WantsPassword, Events::Ready, Events::InUse,
        Events::State, Events::Display,
        [](MVOMirroringConnection *, void *) {
            held++;
            while (hold)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        &events);
    Bytes key{0, 0, 0, 2, 0x65, 0x88}, delta{0, 0, 0, 2, 0x41, 0x9a};
    Bytes avcC{1, 0x42, 0, 0x1e, 0xff, 0xe0, 0};
    mv_size s{16, 16};
    MVOMirroringConnectionSendFrame(c, avcC.data(), avcC.size(), key.data(), key.size(), 0, s, s, s, 0);
    ASSERT_TRUE(WaitFor([&] { return held == 1; })); // first frame taken, sender held
    for (int i = 0; i < 24; i++)
        MVOMirroringConnectionSendFrame(c, avcC.data(), avcC.size(), delta.data(), delta.size(), 0, s, s, s,
                                        0);
    EXPECT_DOUBLE_EQ(MVOMirroringConnectionGetVideoOutputBufferFill(c), 0.5);
    for (int i = 0; i < 24; i++)
        MVOMirroringConnectionSendFrame(c, avcC.data(), avcC.size(), delta.data(), delta.size(), 0, s, s, s,
                                        0);
    EXPECT_DOUBLE_EQ(MVOMirroringConnectionGetVideoOutputBufferFill(c), 1.0);
    for (int i = 0; i < 100; i++)
        MVOMirroringConnectionSendFrame(c, avcC.data(), avcC.size(), delta.data(), delta.size(), 0, s, s, s,
                                        0);
    EXPECT_DOUBLE_EQ(MVOMirroringConnectionGetVideoOutputBufferFill(c),
                     double(kMVOMirroringMaxQueuedFrames) / 48.0);
    hold = false;
    ASSERT_TRUE(WaitFor([&] { return MVOMirroringConnectionGetVideoOutputBufferFill(c) == 0.0; }));
    // Past the cap, delta frames stay dropped until a key frame comes.
    MVOMirroringConnectionSendFrame(c, avcC.data(), avcC.size(), delta.data(), delta.size(), 0, s, s, s, 0);
    MVOMirroringConnectionSendFrame(c, avcC.data(), avcC.size(), key.data(), key.size(), 0, s, s, s, 0);
    MVOMirroringConnectionSendFrame(c, avcC.data(), avcC.size(), delta.data(), delta.size(), 0, s, s, s, 0);
    ASSERT_TRUE(WaitFor([&] { return sink.count(0) == size_t(1 + kMVOMirroringMaxQueuedFrames + 2); }));
    auto packets = sink.packets();
    std::vector<uint8_t> kinds;
    for (auto &p : packets)
        if (p.type == 0) kinds.push_back(p.payload[4]);
    EXPECT_EQ(kinds[kinds.size() - 2], 0x65);
    EXPECT_EQ(kinds.back(), 0x41);
    MVOMirroringConnectionDestroy(c);
}

TEST_F(ClassicMirroring, StopFromASocketCallbackAndFromTheHubWhileFramesFlow)
{
    Bytes key{0, 0, 0, 2, 0x65, 0x88}, delta{0, 0, 0, 2, 0x41, 0x9a};
    Bytes avcC{1, 0x42, 0, 0x1e, 0xff, 0xe0, 0};
    mv_size s{16, 16};
    for (int round = 0; round < 2; round++) {
        auto sink = std::make_unique<PacketSink>(kMVOMirroringClassicPort, true, 200, "");
        Events events;
        MVOMirroringConnection *c = Connect(events);
        ASSERT_TRUE(WaitFor([&] { return events.ready > 0; }));
        // Round 0: the receiver goes away and the disconnect callback (on the
        // socket set's thread) stops the connection. Round 1: the hub stops it.
        MVOMirroringConnectionSetCallbacks(
            c, Events::DidConnect,
            [](MVOMirroringConnection *connection, int32_t type, void *context) {
                Events::DidDisconnect(connection, type, context);
                MVOMirroringConnectionStop(connection);
            },
            Events::WantsPassword, Events::Ready, Events::InUse, Events::State, Events::Display, Events::Fill,
            &events);
        std::atomic<bool> pump{true};
        std::thread producer([&] {
            for (int i = 0; pump; i++) {
                const Bytes &unit = i % 10 == 0 ? key : delta;
                MVOMirroringConnectionSendFrame(c, avcC.data(), avcC.size(), unit.data(), unit.size(), 0, s,
                                                s, s, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(WaitFor([&] { return sink->count(0) > 20; }));
        if (round == 0) {
            sink.reset();
            ASSERT_TRUE(WaitFor([&] { return events.disconnected > 0; }));
            // With frames flowing, a write may meet the closed socket before the
            // receive side reads its end: either report names the receiver's going.
            EXPECT_TRUE(events.failType == kMVConnectionFailDisconnectedByHost ||
                        events.failType == kMVConnectionFailUnknown)
                << events.failType;
        } else {
            MVOMirroringConnectionStop(c);
            EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateNotConnected);
        }
        ASSERT_TRUE(
            WaitFor([&] { return MVOMirroringConnectionGetState(c) == kMVNCMirroringStateNotConnected; }));
        pump = false;
        producer.join();
        EXPECT_EQ(MVOMirroringConnectionGetVideoOutputBufferFill(c), 0.0);
        MVOMirroringConnectionDestroy(c);
    }
}

// Stop landing as an idle sender thread goes to wait for its first frame
// (ReadyForFrames is its last call before the wait): the stop must never be
// lost, or Stop blocks for ever. A second thread takes the queue lock all the
// while, which widens the window between the sender's look at its run flag and
// its wait. A watchdog ends the program when one round stops making progress.
TEST_F(ClassicMirroring, StopRacingAnIdleSenderIsNeverLost)
{
    const int rounds = 500;
    Events events;
    MVOMirroringConnection *c = MVOMirroringConnectionCreate(settings);
    TWString *address = Str("127.0.0.1");
    MVOMirroringConnectionSetAddressAndPort(c, address, kMVOMirroringClassicPort);
    TWObjectRelease((TWObject *)address);
    events.install(c);

    {
        std::atomic<int> round{0};
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
            int seen = -1;
            auto since = std::chrono::steady_clock::now();
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (round != seen) {
                    seen = round;
                    since = std::chrono::steady_clock::now();
                } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(60)) {
                    std::fprintf(stderr, "Stop never returned in round %d\n", seen);
                    std::abort();
                }
            }
        });
        std::thread contender([&] {
            while (!done)
                MVOMirroringConnectionGetVideoOutputBufferFill(c);
        });
        struct Join {
            std::atomic<bool> &done;
            std::thread &a, &b;
            ~Join()
            {
                done = true;
                a.join();
                b.join();
            }
        } join{done, contender, watchdog};
        for (int i = 0; i < rounds; i++) {
            PacketSink sink(kMVOMirroringClassicPort, true, 200, "");
            ASSERT_TRUE(sink.bound());
            MVOMirroringConnectionStart(c);
            while (events.ready <= i && events.disconnected == 0)
                std::this_thread::yield();
            ASSERT_EQ(events.disconnected, 0) << "round " << i;
            MVOMirroringConnectionStop(c);
            ASSERT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateNotConnected);
            round = i + 1;
        }
    } // the contender and the watchdog end before the connection goes
    MVOMirroringConnectionDestroy(c);
}
