// The output hub's audio end to end inside the private test network: a tone
// played into the loopback sink of a private PulseAudio server is captured,
// encoded as ALAC for shairport-sync (classic RTSP; its PCM measured with sox)
// and at once as Opus for the castv2 fake's Cast audio mirroring. Killing
// shairport-sync mid-stream ends that connection with one didDisconnect; a
// new start to the restarted receiver streams again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/pulse_test_server.h"
#include "googlecast/MVOCastMirroringConnectionInternal.h"
#include "googlecast/cast_peer.h"
#include "googlecast/cast_test_support.h"
#include "googlecast/scripted_cast_receiver.h"
#include "googlecast/mirroring_receiver.h"
#include "hub_test_support.h"
#include "test-env/private_network.h"
#include "test-env/shairport.h"
#include "test-env/tone_frequency.h"

using namespace hub_test;

namespace {

const std::string g_npmPrefix = casttest::prepareCastNpm();
const bool g_inPrivateNetwork = reexecInPrivateNetwork();
const int kShairportPort = 7002;

const char *kLoopbackModule =
    "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane format=float32le rate=44100 "
    "channels=2";

// shairport-sync writing the PCM it plays to `pcm`.
pid_t StartShairport(const std::string &dir, const std::string &pcm) {
    ShairportOptions o;
    o.dir = dir;
    o.port = kShairportPort;
    o.udpPortBase = 6310;
    o.name = "MV Hub Test";
    o.stdoutPath = pcm;
    return StartShairportSync(o);
}

bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

size_t FileSize(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

std::string Capture(const std::string &text, const std::string &key) {
    std::smatch m;
    std::regex r("\"" + key + "\":\"([0-9a-fA-F]+)\"");
    return std::regex_search(text, m, r) ? m[1].str() : std::string();
}

}  // namespace

TEST(NetworkClientAudio, AlacToShairportAndOpusToCastThenReceiverKilledAndBack) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
    PulseTestServer pulse({kLoopbackModule});
    const std::string dir = pulse.dir();
    const std::string pcm = dir + "/pcm.raw";
    pid_t shairport = StartShairport(dir, pcm);
    ASSERT_TRUE(WaitUntil([] { return Listening(kShairportPort); }, 20s));

    casttest::TempDir certs;
    ASSERT_TRUE(casttest::makeCertificate(certs));
    casttest::ScriptedCastReceiver peer(g_npmPrefix, "cast_receiver.js", certs);
    const uint16_t castPort = peer.waitListening();
    ASSERT_NE(castPort, 0);

    MVAudioCapturePulse *backEnd = MVAudioCapturePulseCreate();
    ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd));
    {
        TestHub t(1, 320, 240, MVAudioCapturePulseGetCaptureMethod(backEnd));
        MVOCastMirroringConnectionSetDefaultConnectionTimeout(20);
        TWString *address = Str("127.0.0.1");

        MVNetworkClientStartAirPlayAudioConnection(t.hub, address, kShairportPort, TWAudioModeALAC, nullptr);
        size_t from = peer.count();
        MVNetworkClientStartGoogleCastAudioConnection(t.hub, address, castPort, 0, nullptr, true);
        int offerAt = peer.waitFor(
            [](const casttest::Event &e) {
                return e.count("data") && e.at("data").find("\"OFFER\"") != std::string::npos;
            },
            from);
        ASSERT_GE(offerAt, 0);
        const std::string offer = peer.events()[size_t(offerAt)].at("data");
        uint32_t audioSsrc, videoSsrc;
        {
            auto c = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(t.hub, address);
            ASSERT_TRUE(c);
            audioSsrc = c.get()->audioSsrc;
            videoSsrc = c.get()->videoSsrc;
        }
        casttest::MirroringReceiver cast;
        ASSERT_TRUE(cast.start(audioSsrc, videoSsrc, Capture(offer, "aesKey"), Capture(offer, "aesIvMask"), false));
        peer.send(
            "{\"cmd\":\"send\",\"src\":\"web-7\",\"dst\":\"sender-0\",\"ns\":\"urn:x-cast:com.google.cast.webrtc\","
            "\"data\":" +
            casttest::jsonQuote("{\"type\":\"ANSWER\",\"result\":\"ok\",\"seqNum\":1,\"answer\":{\"udpPort\":" +
                                std::to_string(cast.port()) + ",\"sendIndexes\":[0]}}") +
            "}");
        ASSERT_TRUE(WaitUntil([&] { return t.reports.count("connect 0 127.0.0.1") == 1; })) << t.reports.text();
        ASSERT_TRUE(WaitUntil([&] { return t.reports.count("connect 5 127.0.0.1") == 1; })) << t.reports.text();
        ASSERT_TRUE(WaitUntil([&] {
            return MVNetworkClientGetAirPlayAudioState(t.hub, address) == 96 &&
                   MVNetworkClientGetGoogleCastMirroringState(t.hub, address) == 96 &&
                   MVAudioCaptureIsRunning(MVNetworkClientGetAudioCapture(t.hub));
        })) << t.reports.text();
        EXPECT_EQ(MVNetworkClientGetRequiredAudioModes(t.hub), TWAudioModeALAC | TWAudioModeOpus);

        // Song information replaced while the receivers stream.
        TWString *title = Str("Tone");
        MVNetworkClientSetSongInfo(t.hub, nullptr, nullptr, title, nullptr);
        TWStringRelease(title);
        const std::string tone = pulse.MakeTone(1000, 4.0, 0.5);
        PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
        // shairport-sync plays about two seconds behind.
        EXPECT_TRUE(WaitUntil([&] { return FileSize(pcm) > size_t(44100 * 4 * 3); }, 30s)) << FileSize(pcm);
        EXPECT_NEAR(HeardToneFrequency(pcm), 1000.0, 30.0);
        EXPECT_GT(cast.audioFrames().size(), 300u) << "Opus frames of 10 ms for the tone";

        // shairport-sync dies: one didDisconnect with the connection's fail
        // type; the Cast audio keeps the capture and the audio timing server.
        t.reports.clear();
        kill(shairport, SIGKILL);
        waitpid(shairport, nullptr, 0);
        ASSERT_TRUE(WaitUntil([&] { return t.reports.countPrefix("disconnect ") >= 1; })) << t.reports.text();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(t.reports.countPrefix("disconnect "), 1u) << t.reports.text();
        EXPECT_EQ(t.reports.countPrefix("disconnect 0 "), 0u) << t.reports.text();
        EXPECT_EQ(MVNetworkClientGetAirPlayAudioConnectionForAddress(t.hub, address), nullptr);
        EXPECT_TRUE(UdpPortInUse(kMVNetworkClientAudioTimingPort));
        EXPECT_EQ(MVNetworkClientGetRequiredAudioModes(t.hub), TWAudioModeOpus);

        // The receiver back: a new start streams again.
        shairport = StartShairport(dir, pcm);
        ASSERT_TRUE(WaitUntil([] { return Listening(kShairportPort); }, 20s));
        MVNetworkClientStartAirPlayAudioConnection(t.hub, address, kShairportPort, TWAudioModeALAC, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return MVNetworkClientGetAirPlayAudioState(t.hub, address) == 96; }))
            << t.reports.text();
        PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
        EXPECT_TRUE(WaitUntil([&] { return FileSize(pcm) > size_t(44100 * 4 * 2); }, 30s)) << FileSize(pcm);
        EXPECT_NEAR(HeardToneFrequency(pcm), 1000.0, 30.0);

        // The last audio receivers go: capture and timing server with them.
        MVNetworkClientStopAirPlayAudioConnection(t.hub, address);
        MVNetworkClientStopGoogleCastAudioConnection(t.hub, address);
        EXPECT_FALSE(MVAudioCaptureIsRunning(MVNetworkClientGetAudioCapture(t.hub)));
        EXPECT_FALSE(UdpPortInUse(kMVNetworkClientAudioTimingPort));
        TWStringRelease(address);
    }
    MVAudioCapturePulseDestroy(backEnd);
    kill(shairport, SIGKILL);
    waitpid(shairport, nullptr, 0);
}
