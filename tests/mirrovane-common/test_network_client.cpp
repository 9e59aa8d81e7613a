// The output hub's rules: the pure display, underscan and volume rules, and
// the hub's lists, timing servers, reports and capture against receivers that
// accept and never answer (inside the private test network).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "hub_test_support.h"
#include "test-env/private_network.h"
#include "twfoundation/logger/TWLog.h"

using namespace hub_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

class NetworkClient : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        char pattern[] = "/tmp/mv-hub-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("MIRROVANE_CONFIG_DIR", root.c_str(), 1);
        if (std::getenv("MV_HUB_LOG")) {
            TWLogStart(kTWLogLevelVerbose);
            TWLogEnableConsoleOutput();
        }
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root;
};

}  // namespace

TEST(NetworkClientRules, DisplayConstraintsFoldInListOrderAndCapAt720p) {
    struct Case {
        std::vector<mv_size> displays;
        bool force720p;
        mv_size expected;
    } cases[] = {
        {{}, false, {0, 0}},
        {{{1920, 1080}, {1280, 1024}}, false, {1920, 1080}},
        {{{1920, 800}, {1600, 1200}}, false, {1600, 1200}},
        {{{1600, 1200}, {1920, 800}}, false, {1920, 800}},
        {{{1920, 1080}}, true, {1280, 720}},
        {{{1280, 800}}, true, {1280, 720}},
        {{{1024, 768}}, true, {1280, 720}},
        {{{1024, 600}}, true, {1024, 600}},
        {{{1280, 720}}, true, {1280, 720}},
    };
    for (const Case &c : cases) {
        mv_size result{0, 0};
        for (mv_size d : c.displays) result = MVNetworkClientFoldDisplayConstraints(result, d);
        result = MVNetworkClientCapDisplayConstraints(result, c.force720p);
        EXPECT_EQ(result.width, c.expected.width);
        EXPECT_EQ(result.height, c.expected.height);
    }
}

TEST(NetworkClientRules, ReceiverUnderscanScalesTheDeviceConstraints) {
    struct Case {
        float receiver, capture;
        mv_size expected;
    } cases[] = {
        {0.05f, 0.0f, {2016, 1134}},  // 1.05 times
        {0.05f, 0.05f, {1920, 1080}},  // a Cast receiver already underscans the picture
        {0.0f, 0.05f, {1920, 1080}},
    };
    for (const Case &c : cases) {
        mv_size s = MVNetworkClientScaledDeviceConstraints(mv_size{1920, 1080}, c.receiver, c.capture);
        EXPECT_NEAR(s.width, c.expected.width, 0.01);
        EXPECT_NEAR(s.height, c.expected.height, 0.01);
    }
}

TEST(NetworkClientRules, ReceiverVolumeToCaptureVolume) {
    struct Case {
        float dB;
        double expected;
    } cases[] = {{-15, 0.5}, {-30, 0}, {-144, 0}, {0, 1}, {6, 1}, {-7.5, 0.75}};
    for (const Case &c : cases) EXPECT_DOUBLE_EQ(MVNetworkClientCaptureVolumeForDecibels(c.dB), c.expected) << c.dB;
}

TEST_F(NetworkClient, UnknownAddressesAnswerNothing) {
    TestHub t;
    TWString *unknown = Str("127.0.0.9");
    for (TWString *a : {unknown, (TWString *)nullptr}) {
        EXPECT_EQ(MVNetworkClientGetAirPlayMirroringState(t.hub, a), 0);
        EXPECT_EQ(MVNetworkClientGetAirPlayAudioState(t.hub, a), 0);
        EXPECT_EQ(MVNetworkClientGetAirPlayMediaState(t.hub, a), 0);
        EXPECT_EQ(MVNetworkClientGetGoogleCastMirroringState(t.hub, a), 0);
        EXPECT_EQ(MVNetworkClientGetGoogleCastMediaState(t.hub, a), 0);
        EXPECT_EQ(MVNetworkClientGetAirPlayMirroringConnectionForAddress(t.hub, a), nullptr);
        EXPECT_EQ(MVNetworkClientGetAirPlayAudioConnectionForAddress(t.hub, a), nullptr);
        EXPECT_EQ(MVNetworkClientGetAirPlayMediaConnectionForAddress(t.hub, a), nullptr);
        EXPECT_EQ(MVNetworkClientGetGoogleCastMirroringConnectionForAddress(t.hub, a), nullptr);
        EXPECT_EQ(MVNetworkClientGetGoogleCastMediaConnectionForAddress(t.hub, a), nullptr);
        EXPECT_EQ(MVNetworkClientGetVolumeForAddress(t.hub, a), 0.0f);
        EXPECT_EQ(MVNetworkClientGetUnderscanForAddress(t.hub, a), 0.0);
        EXPECT_EQ(MVNetworkClientGetRateForMediaConnection(t.hub, a), -1.0);
        EXPECT_EQ(MVNetworkClientGetDurationForMediaConnection(t.hub, a), -1.0);
        EXPECT_EQ(MVNetworkClientGetPositionForMediaConnection(t.hub, a), -1.0);
        EXPECT_FALSE(MVNetworkClientSetPasswordForServerAddress(t.hub, unknown, a));
        MVNetworkClientStopAirPlayMirroringConnection(t.hub, a);
        MVNetworkClientStopGoogleCastAudioConnection(t.hub, a);
    }
    EXPECT_EQ(MVNetworkClientDetermineDisplayConstraints(t.hub).width, 0);
    EXPECT_EQ(MVNetworkClientGetRequiredAudioModes(t.hub), 0);
    EXPECT_EQ(MVNetworkClientGetVolumeLevel(t.hub), -30.0f);  // no audio capture
    TWStringRelease(unknown);
}

TEST_F(NetworkClient, TwoMirroringStartsMakeOneConnectionAndOneTimingServer) {
    SilentListener receiver;
    TestHub t;
    TWString *address = Str("127.0.0.1");
    ASSERT_FALSE(UdpPortInUse(kMVNetworkClientMirroringTimingPort));
    MVNetworkClientStartAirPlayMirroringConnectionV2(t.hub, address, receiver.port(), nullptr, true);
    MVOMirroringConnection *first = MVNetworkClientGetAirPlayMirroringConnectionForAddress(t.hub, address);
    MVNetworkClientStartAirPlayMirroringConnectionV2(t.hub, address, receiver.port(), nullptr, true);
    EXPECT_EQ(MVNetworkClientGetAirPlayMirroringConnectionForAddress(t.hub, address), first);
    EXPECT_NE(first, nullptr);
    EXPECT_TRUE(UdpPortInUse(kMVNetworkClientMirroringTimingPort));
    EXPECT_NE(MVNetworkClientGetAirPlayMirroringState(t.hub, address), 0);
    MVNetworkClientStopAirPlayMirroringConnection(t.hub, address);
    EXPECT_EQ(MVNetworkClientGetAirPlayMirroringConnectionForAddress(t.hub, address), nullptr);
    EXPECT_FALSE(UdpPortInUse(kMVNetworkClientMirroringTimingPort));
    TWStringRelease(address);
}

// Receivers on port 47000 always take the classic RTSP path, whatever the
// session flag; others on the session path begin with GET /info.
TEST_F(NetworkClient, AudioOnPort47000TakesTheClassicPath) {
    struct Case {
        uint16_t port;
        bool session;
        bool expectInfo;
    } cases[] = {{47000, true, false}, {0, true, true}, {0, false, false}};
    for (const Case &c : cases) {
        SilentListener receiver(c.port);
        TestHub t;
        TWString *address = Str("127.0.0.1");
        MVNetworkClientStartAirPlayAudioConnectionV2(t.hub, address, receiver.port(), TWAudioModeALAC, nullptr,
                                                     c.session, false);
        ASSERT_TRUE(WaitUntil([&] { return !receiver.firstBytes().empty(); }, 10s)) << c.port;
        const std::string first = receiver.firstBytes();
        EXPECT_EQ(first.rfind("GET /info", 0) == 0, c.expectInfo) << c.port << ": " << first.substr(0, 40);
        MVNetworkClientStopAirPlayAudioConnection(t.hub, address);
        TWStringRelease(address);
    }
}

TEST_F(NetworkClient, RequiredAudioModesAndTheAudioTimingServer) {
    SilentListener a, b, cast;
    TestHub t;
    TWString *one = Str("127.0.0.1"), *two = Str("127.0.0.2"), *three = Str("127.0.0.3");
    MVNetworkClientStartAirPlayAudioConnection(t.hub, one, a.port(), TWAudioModeAAC_ELD, nullptr);
    MVNetworkClientStartAirPlayAudioConnection(t.hub, two, b.port(), TWAudioModeALAC, nullptr);
    EXPECT_EQ(MVNetworkClientGetRequiredAudioModes(t.hub), 20);
    EXPECT_TRUE(UdpPortInUse(kMVNetworkClientAudioTimingPort));
    MVNetworkClientStartGoogleCastAudioConnection(t.hub, three, cast.port(), 0, nullptr, true);
    EXPECT_EQ(MVNetworkClientGetRequiredAudioModes(t.hub), 52);
    MVNetworkClientStopAirPlayAudioConnection(t.hub, one);
    MVNetworkClientStopAirPlayAudioConnection(t.hub, two);
    // A Cast connection is left: the audio timing server stays.
    EXPECT_TRUE(UdpPortInUse(kMVNetworkClientAudioTimingPort));
    MVNetworkClientStopGoogleCastAudioConnection(t.hub, three);
    EXPECT_FALSE(UdpPortInUse(kMVNetworkClientAudioTimingPort));
    EXPECT_EQ(MVNetworkClientGetRequiredAudioModes(t.hub), 0);
    for (TWString *s : {one, two, three}) TWStringRelease(s);
}

TEST_F(NetworkClient, CastAudioOnACastMirrorReportsAtOnceWithoutASecondConnection) {
    SilentListener cast;
    TestHub t;
    MVNetworkClientSetDisableCaptureThreads(t.hub, true);
    TWString *address = Str("127.0.0.1");
    MVNetworkClientStartGoogleCastMirroringConnection(t.hub, address, cast.port(), nullptr);
    MVOCastMirroringConnection *c = MVNetworkClientGetGoogleCastMirroringConnectionForAddress(t.hub, address);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return t.reports.count("mirror 0 32 127.0.0.1") == 1; })) << t.reports.text();
    t.reports.clear();
    MVNetworkClientStartGoogleCastAudioConnection(t.hub, address, cast.port(), 0, nullptr, false);
    // Reported before the call returned.
    EXPECT_EQ(t.reports.all(), (std::vector<std::string>{"connect 5 127.0.0.1", "audio 0 96 127.0.0.1"}));
    EXPECT_EQ(MVNetworkClientGetGoogleCastMirroringConnectionForAddress(t.hub, address), c);
    EXPECT_EQ(MVNetworkClientGetRequiredAudioModes(t.hub), 32);
    t.reports.clear();
    MVNetworkClientStopGoogleCastMirroringConnection(t.hub, address);
    EXPECT_EQ(t.reports.all(), (std::vector<std::string>{"mirror 96 0 127.0.0.1"}));
    EXPECT_EQ(MVNetworkClientGetGoogleCastMirroringConnectionForAddress(t.hub, address), c);
    EXPECT_EQ(MVNetworkClientGetUnderscanForAddress(t.hub, address), 0.0);  // audio only now
    t.reports.clear();
    MVNetworkClientStopGoogleCastAudioConnection(t.hub, address);
    EXPECT_EQ(t.reports.all(), (std::vector<std::string>{"audio 96 0 127.0.0.1"}));
    EXPECT_EQ(MVNetworkClientGetGoogleCastMirroringConnectionForAddress(t.hub, address), nullptr);
    TWStringRelease(address);
}

TEST_F(NetworkClient, EndAllReportsMirroringAndCastSidesWithFailTypeZero) {
    SilentListener mirror, cast, audio;
    TestHub t;
    MVNetworkClientSetDisableCaptureThreads(t.hub, true);
    TWString *a = Str("127.0.0.1"), *b = Str("127.0.0.2"), *c = Str("127.0.0.3");
    MVNetworkClientStartAirPlayMirroringConnectionV2(t.hub, a, mirror.port(), nullptr, true);
    MVNetworkClientStartGoogleCastMirroringConnection(t.hub, b, cast.port(), nullptr);
    MVNetworkClientStartGoogleCastAudioConnection(t.hub, b, cast.port(), 0, nullptr, false);
    MVNetworkClientStartAirPlayAudioConnection(t.hub, c, audio.port(), TWAudioModeALAC, nullptr);
    ASSERT_TRUE(UdpPortInUse(kMVNetworkClientMirroringTimingPort));
    ASSERT_TRUE(UdpPortInUse(kMVNetworkClientAudioTimingPort));
    t.reports.clear();
    MVNetworkClientDisconnectAllAirPlayConnectionsAlertingUI(t.hub, true);
    std::vector<std::string> ends;
    for (auto &line : t.reports.all())
        if (line.rfind("disconnect", 0) == 0) ends.push_back(line);
    EXPECT_EQ(ends, (std::vector<std::string>{"disconnect 0 1 127.0.0.1", "disconnect 0 4 127.0.0.2",
                                              "disconnect 0 5 127.0.0.2"}));
    for (TWString *s : {a, b, c}) {
        EXPECT_EQ(MVNetworkClientGetAirPlayMirroringState(t.hub, s), 0);
        EXPECT_EQ(MVNetworkClientGetGoogleCastMirroringState(t.hub, s), 0);
        EXPECT_EQ(MVNetworkClientGetAirPlayAudioState(t.hub, s), 0);
    }
    EXPECT_FALSE(UdpPortInUse(kMVNetworkClientMirroringTimingPort));
    EXPECT_FALSE(UdpPortInUse(kMVNetworkClientAudioTimingPort));
    for (TWString *s : {a, b, c}) TWStringRelease(s);
}

// A capture whose encoder mask opens nothing reports it through the hub's
// error path: the own receiver's mirroring connection fails.
TEST_F(NetworkClient, NoEncoderFailsTheOwnReceiversMirroring) {
    SilentListener receiver;
    TestHub t(0);
    TWString *address = Str("127.0.0.1");
    MVNetworkClientSetServerAddress(t.hub, address, receiver.port(), 0);
    MVNetworkClientStartMirroringV2(t.hub, true);
    ASSERT_TRUE(WaitUntil([&] { return MVNetworkClientGetMirroringState(t.hub) == 32; }, 10s));
    MVNetworkClientEnableVideoCapture(t.hub, true);
    EXPECT_TRUE(WaitUntil([&] { return t.reports.count("mirror 32 192 127.0.0.1") == 1; })) << t.reports.text();
    MVNetworkClientStopMirroring(t.hub);
    TWStringRelease(address);
}
