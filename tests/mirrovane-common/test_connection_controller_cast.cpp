// A Cast receiver through the connection controller inside the private test
// network, against npm castv2 fakes: in mirroring mode it gets Cast
// mirroring and, once that is up, its audio (and a phone remote that comes
// and goes leaves its capture running); media mode then moves it to a Cast
// media connection, whose LOADed stream the fake reads with ffprobe. A sound
// the server refuses to record ends, the picture staying.
#include <gtest/gtest.h>

#include <regex>

#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/pulse_source_filler.h"
#include "connect_test_support.h"
#include "googlecast/MVOCastMirroringConnectionInternal.h"
#include "googlecast/cast_peer.h"
#include "googlecast/cast_test_support.h"
#include "googlecast/scripted_cast_receiver.h"
#include "googlecast/mirroring_receiver.h"
#include "remote_test_support.h"
#include "test-env/private_network.h"

using namespace connect_test;

namespace {

const std::string g_npmPrefix = casttest::prepareCastNpm();
const bool g_inPrivateNetwork = reexecInPrivateNetwork();

std::string Capture(const std::string &text, const std::string &key) {
    std::smatch m;
    std::regex r("\"" + key + "\":\"([0-9a-fA-F]+)\"");
    return std::regex_search(text, m, r) ? m[1].str() : std::string();
}

std::atomic<int> g_mediaReady{0};
void MediaReady(MVNetworkClient *, void *) { g_mediaReady++; }

// The fake answers the OFFER the controller's Cast connection to the address
// sends (from its event `from` on), with `receiver` taking the stream; false
// when no OFFER came.
bool AnswerTheOffer(casttest::ScriptedCastReceiver &mirror, size_t from, MVNetworkClient *hub,
                    TWString *address, casttest::MirroringReceiver &receiver)
{
    int offerAt = mirror.waitFor(
        [](const casttest::Event &e) {
            return e.count("data") && e.at("data").find("\"OFFER\"") != std::string::npos;
        },
        from);
    if (offerAt < 0) return false;
    const std::string offer = mirror.events()[size_t(offerAt)].at("data");
    uint32_t audioSsrc, videoSsrc;
    {
        auto cast = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, address);
        if (!cast) return false;
        audioSsrc = cast.get()->audioSsrc;
        videoSsrc = cast.get()->videoSsrc;
    }
    if (!receiver.start(audioSsrc, videoSsrc, Capture(offer, "aesKey"), Capture(offer, "aesIvMask"), false))
        return false;
    mirror.send(
        "{\"cmd\":\"send\",\"src\":\"web-7\",\"dst\":\"sender-0\",\"ns\":\"urn:x-cast:com.google.cast."
        "webrtc\","
        "\"data\":" +
        casttest::jsonQuote("{\"type\":\"ANSWER\",\"result\":\"ok\",\"seqNum\":1,\"answer\":{\"udpPort\":" +
                            std::to_string(receiver.port()) + ",\"sendIndexes\":[0,1]}}") +
        "}");
    return true;
}

}  // namespace

TEST(ControllerCast, MirroringWithAudioThenMediaMode) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
    ctrl_test::ConfigDir config;
    casttest::TempDir dir;
    ASSERT_TRUE(casttest::makeCertificate(dir));
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440 "
                           "-t 4 -c:v libx264 -g 60 -keyint_min 60 -sc_threshold 0 -pix_fmt yuv420p -c:a aac " +
                           dir.file("clip.mp4"))
                              .c_str()),
              0);
    casttest::ScriptedCastReceiver mirror(g_npmPrefix, "cast_receiver.js", dir);
    casttest::ScriptedCastReceiver media(g_npmPrefix, "cast_media_receiver.js", dir);
    const uint16_t mirrorPort = mirror.waitListening(), mediaPort = media.waitListening();
    ASSERT_NE(mirrorPort, 0);
    ASSERT_NE(mediaPort, 0);
    MVOCastMirroringConnectionSetDefaultConnectionTimeout(20);

    App app;
    ctrl_test::TestController c;
    app.install(c);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    MVNetworkClientSetMediaReadyToPlayCallback(hub, MediaReady);
    MVDevice *d = Receiver("Cast", "127.0.0.1", kMVDeviceTypeCast, kMVDeviceProtocolCast, mirrorPort, mirrorPort);
    d->mediaPort = mediaPort;

    // Mirroring mode: Cast mirroring, answered by the fake.
    const size_t from = mirror.count();
    MVConnectionControllerConnectToDevice(c, d);
    casttest::MirroringReceiver receiver;
    ASSERT_TRUE(AnswerTheOffer(mirror, from, hub, d->address, receiver));
    // Mirroring up, then its audio: two did-connects, both flags. A flag is
    // set before its did-connect is called.
    ASSERT_TRUE(WaitUntil([&] {
        State s = StateOf(c, d);
        return s.mirroring && s.audio && app.count("connect Cast") >= 2;
    })) << app.text();
    EXPECT_EQ(app.count("connect Cast"), 2u) << app.text();
    {
        auto cast = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, d->address);
        ASSERT_TRUE(cast);
        EXPECT_EQ(MVOCastMirroringConnectionGetAudioEnabled(cast.get()), 1);
        EXPECT_EQ(MVOCastMirroringConnectionGetVideoEnabled(cast.get()), 1);
    }
    EXPECT_TRUE(WaitUntil([&] { return receiver.videoFrames().size() >= 10; }, 60s));

    // A phone remote comes and goes: the capture goes on for the Cast receiver.
    {
        remote_test::Engine engine;
        remote_test::Phone phone;
        engine.attach(c);
        remote_test::PairAndConnect(c, engine, phone);
        EPRemoteClientDisconnect(phone.client);
        EXPECT_TRUE(WaitUntil([&] { return engine.app.has("disconnected"); }));
        MVConnectionControllerSetRemoteCallbacks(c, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_TRUE(MVConnectionControllerIsMirrorCaptureRunning(c));
    const size_t frames = receiver.videoFrames().size();
    EXPECT_TRUE(WaitUntil([&] { return receiver.videoFrames().size() >= frames + 10; }, 60s))
        << "no frames after the remote left";

    // Media mode: mirroring and its audio end, the media connection comes up
    // and the fake reads the stream the LOAD names.
    MVConnectionControllerSetActiveSourceType(c, kMVSourceTypeMediaFile);
    EXPECT_TRUE(MVConnectionControllerGetIsMediaOnly(c));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> hold(c.controller->stateLock);
        return d->mediaConnected;
    })) << app.text();
    EXPECT_EQ(MVNetworkClientGetGoogleCastMirroringConnectionForAddress(hub, d->address), nullptr);
    State s = StateOf(c, d);
    EXPECT_FALSE(s.mirroring);
    EXPECT_FALSE(s.audio);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(app.count("disconnect"), 0u) << app.text();
    TWString *path = Str(dir.file("clip.mp4"));
    MVNetworkClientSetMediaFile(hub, path);
    TWStringRelease(path);
    ASSERT_TRUE(WaitUntil([] { return g_mediaReady.load() >= 1; }, 60s));
    int probe = media.waitFor([](const casttest::Event &e) { return e.at("event") == "probe"; }, 0, 60);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(media.events()[size_t(probe)].at("ok"), "1") << "ffprobe could not read the stream";

    MVConnectionControllerDisconnectFromDevice(c, d);
    EXPECT_EQ(MVNetworkClientGetGoogleCastMediaState(hub, d->address), 0);
    EXPECT_FALSE(MVConnectionControllerIsAnyDeviceConnected(c));
    MVDeviceRelease(d);
}

// A Cast receiver sharing its host with an AirPlay speaker that is on the
// active list first (as two Pin Link codes for one address make them): the
// Cast connection's events are the Cast record's, and the speaker's record
// gets none of them.
TEST(ControllerCast, EventsReachTheCastRecordBesideAnAirPlayOneAtItsAddress) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
    ctrl_test::ConfigDir config;
    casttest::TempDir dir;
    ASSERT_TRUE(casttest::makeCertificate(dir));
    casttest::ScriptedCastReceiver mirror(g_npmPrefix, "cast_receiver.js", dir);
    const uint16_t mirrorPort = mirror.waitListening();
    ASSERT_NE(mirrorPort, 0);
    MVOCastMirroringConnectionSetDefaultConnectionTimeout(20);

    App app;
    ctrl_test::TestController c;
    app.install(c);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    // Waiting for its audio, which nothing here answers.
    MVDevice *speaker = Receiver("Speaker", "127.0.0.1", kMVDeviceTypeTyped, kMVDeviceProtocolAirPlayAudio, 47000);
    ASSERT_TRUE(MVConnectionControllerAddActiveDevice(c, speaker));
    MVDevice *d = Receiver("Cast", "127.0.0.1", kMVDeviceTypeCast, kMVDeviceProtocolCast, mirrorPort, mirrorPort);

    MVConnectionControllerConnectToDevice(c, d);
    const int offerAt = mirror.waitFor(
        [](const casttest::Event &e) { return e.count("data") && e.at("data").find("\"OFFER\"") != std::string::npos; },
        0);
    ASSERT_GE(offerAt, 0);
    const std::string offer = mirror.events()[size_t(offerAt)].at("data");
    uint32_t audioSsrc, videoSsrc;
    {
        auto cast = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, d->address);
        ASSERT_TRUE(cast);
        audioSsrc = cast.get()->audioSsrc;
        videoSsrc = cast.get()->videoSsrc;
    }
    casttest::MirroringReceiver receiver;
    ASSERT_TRUE(receiver.start(audioSsrc, videoSsrc, Capture(offer, "aesKey"), Capture(offer, "aesIvMask"), false));
    mirror.send("{\"cmd\":\"send\",\"src\":\"web-7\",\"dst\":\"sender-0\",\"ns\":\"urn:x-cast:com.google.cast.webrtc\","
                "\"data\":" +
                casttest::jsonQuote("{\"type\":\"ANSWER\",\"result\":\"ok\",\"seqNum\":1,\"answer\":{\"udpPort\":" +
                                    std::to_string(receiver.port()) + ",\"sendIndexes\":[0,1]}}") +
                "}");
    // Mirroring, then its audio, on the Cast record: connected, no longer
    // connecting.
    EXPECT_TRUE(WaitUntil([&] {
        State s = StateOf(c, d);
        return s.mirroring && s.audio;
    })) << app.text();
    EXPECT_TRUE(MVConnectionControllerIsDeviceConnected(c, d));
    {
        std::lock_guard<std::mutex> hold(c.controller->stateLock);
        EXPECT_FALSE(MVDeviceIsConnecting(d));
        EXPECT_FALSE(speaker->mirroringConnected);
        EXPECT_FALSE(speaker->audioConnected);
        EXPECT_TRUE(MVDeviceIsConnecting(speaker));
    }
    EXPECT_TRUE(WaitUntil([&] { return receiver.videoFrames().size() >= 5; }, 60s));

    MVConnectionControllerDisconnectFromDevice(c, d);
    EXPECT_EQ(MVNetworkClientGetGoogleCastMirroringConnectionForAddress(hub, d->address), nullptr);
    MVConnectionControllerDisconnectFromDevice(c, speaker);
    MVDeviceRelease(d);
    MVDeviceRelease(speaker);
}

// Media only, set up as the command-line program sets it (media-only mode with
// a file): the fake reads the LOADed stream; a seek and a pause reach it as
// the media channel's SEEK (at the time asked) and PAUSE, and play again as PLAY.
TEST(ControllerCast, MediaOnlySeekAndPause) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
    ctrl_test::ConfigDir config;
    casttest::TempDir dir;
    ASSERT_TRUE(casttest::makeCertificate(dir));
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440 "
                           "-t 8 -c:v libx264 -g 60 -keyint_min 60 -sc_threshold 0 -pix_fmt yuv420p -c:a aac " +
                           dir.file("clip.mp4"))
                              .c_str()),
              0);
    casttest::ScriptedCastReceiver media(g_npmPrefix, "cast_media_receiver.js", dir);
    const uint16_t mediaPort = media.waitListening();
    ASSERT_NE(mediaPort, 0);

    App app;
    ctrl_test::TestController c;
    app.install(c);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    g_mediaReady = 0;
    MVNetworkClientSetMediaReadyToPlayCallback(hub, MediaReady);
    MVConnectionControllerSetMediaOnly(c, true);
    TWString *path = Str(dir.file("clip.mp4"));
    MVConnectionControllerSetMediaOnlyLocation(c, path);
    TWStringRelease(path);
    MVDevice *d = Receiver("Cast", "127.0.0.1", kMVDeviceTypeCast, kMVDeviceProtocolCast, mediaPort, mediaPort);
    d->mediaPort = mediaPort;
    struct Release {
        MVDevice *d;
        ~Release() { MVDeviceRelease(d); }
    } release{d};
    MVConnectionControllerConnectToDevice(c, d);
    ASSERT_TRUE(WaitUntil([] { return g_mediaReady.load() >= 1; }, 60s)) << app.text();
    int probe = media.waitFor([](const casttest::Event &e) { return e.at("event") == "probe"; }, 0, 60);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(media.events()[size_t(probe)].at("ok"), "1") << "ffprobe could not read the stream";
    // Playing once the fake's MEDIA_STATUS is in: the clip's length is known.
    ASSERT_TRUE(WaitUntil([&] { return MVNetworkClientGetDurationForMediaConnection(hub, d->address) > 7.0; }, 30s));

    auto mediaMessage = [&](const std::string &type, size_t from) {
        return media.waitFor(
            [&](const casttest::Event &e) {
                return e.at("event") == "message" && e.count("data") &&
                       e.at("data").find("\"type\":\"" + type + "\"") != std::string::npos;
            },
            from, 30);
    };
    size_t from = media.count();
    MVNetworkClientSeekForMediaConnection(hub, d->address, 3.0);
    int seek = mediaMessage("SEEK", from);
    ASSERT_GE(seek, 0) << app.text();
    EXPECT_TRUE(std::regex_search(media.events()[size_t(seek)].at("data"), std::regex("\"currentTime\":3(\\.0+)?[,}]")))
        << media.events()[size_t(seek)].at("data");
    from = media.count();
    MVNetworkClientSetRateForMediaConnection(hub, d->address, 0.0);
    EXPECT_GE(mediaMessage("PAUSE", from), 0) << app.text();
    from = media.count();
    MVNetworkClientSetRateForMediaConnection(hub, d->address, 1.0);
    EXPECT_GE(mediaMessage("PLAY", from), 0) << app.text();

    MVConnectionControllerDisconnectFromDevice(c, d);
    EXPECT_FALSE(MVConnectionControllerIsAnyDeviceConnected(c));
}

// Cast mirroring whose sound the sound server refuses to record (the
// loopback device's streams are full): the audio side ends with error type 7
// and the server's reason, the connection goes on carrying the picture
// alone, and its frames still flow.
TEST(ControllerCast, ARefusedRecordingEndsTheSoundAndKeepsThePicture)
{
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
    ctrl_test::ConfigDir config;
    casttest::TempDir dir;
    ASSERT_TRUE(casttest::makeCertificate(dir));
    PulseTestServer pulse({"module-null-sink sink_name=speakers", kLoopbackModule});
    ASSERT_TRUE(pulse.ok());
    SourceFiller filler("Mirrovane.monitor");
    ASSERT_TRUE(filler.full) << "the loopback device's monitor could not be filled";
    MVAudioCapturePulse *backEnd = MVAudioCapturePulseCreate();
    ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd));
    casttest::ScriptedCastReceiver mirror(g_npmPrefix, "cast_receiver.js", dir);
    const uint16_t mirrorPort = mirror.waitListening();
    ASSERT_NE(mirrorPort, 0);
    MVOCastMirroringConnectionSetDefaultConnectionTimeout(20);
    {
        App app;
        ctrl_test::TestController c(MVAudioCapturePulseGetCaptureMethod(backEnd));
        app.install(c);
        MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
        MVDevice *d =
            Receiver("Cast", "127.0.0.1", kMVDeviceTypeCast, kMVDeviceProtocolCast, mirrorPort, mirrorPort);
        const size_t from = mirror.count();
        MVConnectionControllerConnectToDevice(c, d);
        casttest::MirroringReceiver receiver;
        ASSERT_TRUE(AnswerTheOffer(mirror, from, hub, d->address, receiver));
        ASSERT_TRUE(WaitUntil([&] { return app.count("disconnect Cast 7") == 1; }, 60s)) << app.text();
        // Said after the report of its end.
        EXPECT_TRUE(WaitUntil([&] {
            return app.count(
                       "error 7 The system's audio could not be recorded for Cast: the sound server did not "
                       "record Mirrovane.monitor (Too large).") == 1;
        })) << app.text();
        const State s = StateOf(c, d);
        EXPECT_TRUE(s.mirroring);
        EXPECT_FALSE(s.audio);
        EXPECT_EQ(s.error, 7);
        {
            auto cast = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, d->address);
            ASSERT_TRUE(cast);
            EXPECT_EQ(MVOCastMirroringConnectionGetAudioEnabled(cast.get()), 0);
            EXPECT_EQ(MVOCastMirroringConnectionGetVideoEnabled(cast.get()), 1);
        }
        const size_t frames = receiver.videoFrames().size();
        EXPECT_TRUE(WaitUntil([&] { return receiver.videoFrames().size() >= frames + 10; }, 60s))
            << "no frames after the sound ended";
        MVConnectionControllerDisconnectAllDevices(c);
        MVDeviceRelease(d);
    }
    MVAudioCapturePulseDestroy(backEnd);
}
