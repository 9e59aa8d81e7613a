// The output hub end to end inside the private test network: the test pattern
// encoded by libx264 goes through the hub at once to the session's receiver
// role (AirPlay mirroring; the frames decode with ffprobe) and to the castv2
// fake as a Cast mirroring receiver (the first frame after connect carries
// SPS and PPS in Annex B). Closing the receiver role mid-stream ends that
// connection with one didDisconnect, and a new start streams again. A playlist
// played to the Cast media receiver moves on when a clip ends, and its owner
// may replace it while the hub writes the receiver's position into it. A
// receiver that joins as the next clip becomes ready gets a URL of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <pthread.h>

#include <regex>
#include <set>

extern "C" {
#include <libavformat/avformat.h>
}

#include "googlecast/MVOCastMirroringConnectionInternal.h"
#include "googlecast/cast_peer.h"
#include "googlecast/cast_test_support.h"
#include "googlecast/scripted_cast_receiver.h"
#include "googlecast/mirroring_receiver.h"
#include "high-level-airplay-units/mirroring_test_support.h"
#include "high-level-airplay-units/session_test_support.h"
#include "hub_test_support.h"
#include "media-streaming/MVMediaCaptureInternal.h"
#include "media-streaming/MVMediaPlaylist.h"
#include "twfoundation/TWArray.h"
#include "receiver_role.h"
#include "test-env/private_network.h"

using namespace hub_test;

namespace {

const std::string g_npmPrefix = casttest::prepareCastNpm();
const bool g_inPrivateNetwork = [] {
    setenv("MV_ENV_DBUS", "0", 1);
    return reexecInPrivateNetwork();
}();

// "width,height,frames" of the decrypted AirPlay stream.
std::string ProbeAirPlay(mirroring_test::PacketSink &sink, const uint8_t key[16], const uint8_t iv[16]) {
    auto packets = sink.packets();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    std::vector<mirroring_test::Bytes> plain;
    for (auto &p : packets) {
        if (p.type != 0) continue;
        mirroring_test::Bytes out(p.payload.size());
        int n = 0;
        EVP_DecryptUpdate(ctx, out.data(), &n, p.payload.data(), int(p.payload.size()));
        plain.push_back(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    const std::string base = mirroring_test::UniqueTmpBase("mv-hub-airplay"), path = base + ".h264";
    std::string result = mirroring_test::Probe(packets, plain, path);
    std::remove(path.c_str());
    std::remove(base.c_str());
    return result;
}

std::string Capture(const std::string &text, const std::string &key) {
    std::smatch m;
    std::regex r("\"" + key + "\":\"([0-9a-fA-F]+)\"");
    return std::regex_search(text, m, r) ? m[1].str() : std::string();
}

int NalType(const std::vector<uint8_t> &f, size_t at) { return at + 4 < f.size() ? (f[at + 4] & 0x1f) : -1; }

// The NAL types of an Annex B access unit with 4-byte start codes.
std::vector<int> NalTypes(const std::vector<uint8_t> &f) {
    std::vector<int> types;
    for (size_t i = 0; i + 4 < f.size(); i++)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 0 && f[i + 3] == 1) types.push_back(NalType(f, i));
    return types;
}

// The owner's slot sees every frame as delivered (length-prefixed), before
// the Cast path rewrites the buffer in place.
std::atomic<int> g_ownerFrames{0}, g_ownerAnnexB{0};
void OwnerFrame(MVVideoCapture *, const uint8_t *, uint64_t, const uint8_t *frame, uint64_t length, mv_size, int32_t,
                int32_t, int32_t, struct timeval, int32_t, uint64_t, void *) {
    g_ownerFrames++;
    if (length >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1) g_ownerAnnexB++;
}

class NetworkClientStreams : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
        char pattern[] = "/tmp/mv-hubs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("MIRROVANE_CONFIG_DIR", root.c_str(), 1);
        ASSERT_NE(AirPlayPairingSharedStorage(), nullptr);
        if (std::getenv("MV_HUB_LOG")) {
            TWLogStart(kTWLogLevelVerbose);
            TWLogEnableConsoleOutput();
        }
        TWAirPlayClientSessionSetReplyDeadline(15000);
        MVOCastMirroringConnectionSetDefaultConnectionTimeout(20);
    }
    void TearDown() override {
        AirPlayPairingSharedStorageCloseForTesting();
        std::filesystem::remove_all(root);
    }
    std::string root;
};

}  // namespace

TEST_F(NetworkClientStreams, TestPatternToAirPlayAndCastAtOnceThenReceiverLossAndRestart) {
    TestHub t;
    MVNetworkClientSetForce720P(t.hub, true);
    MVNetworkClientSetEncodedVideoFrameCallback(t.hub, OwnerFrame);
    TWString *address = Str("127.0.0.1");

    // The Cast fake.
    casttest::TempDir dir;
    ASSERT_TRUE(casttest::makeCertificate(dir));
    casttest::ScriptedCastReceiver peer(g_npmPrefix, "cast_receiver.js", dir);
    const uint16_t castPort = peer.waitListening();
    ASSERT_NE(castPort, 0);

    // The AirPlay receiver role and its data port.
    auto sink = std::make_unique<mirroring_test::PacketSink>();
    RoleReceiver role;
    role.videoPort = sink->port();
    auto listener = std::make_unique<RoleListener>(t.settings, &role);

    MVNetworkClientStartAirPlayMirroringConnectionV2(t.hub, address, listener->port(), nullptr, true);
    size_t from = peer.count();
    MVNetworkClientStartGoogleCastMirroringConnection(t.hub, address, castPort, nullptr);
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
    peer.send("{\"cmd\":\"send\",\"src\":\"web-7\",\"dst\":\"sender-0\",\"ns\":\"urn:x-cast:com.google.cast.webrtc\","
              "\"data\":" +
              casttest::jsonQuote("{\"type\":\"ANSWER\",\"result\":\"ok\",\"seqNum\":1,\"answer\":{\"udpPort\":" +
                                  std::to_string(cast.port()) + ",\"sendIndexes\":[0,1]}}") +
              "}");

    ASSERT_TRUE(WaitUntil([&] { return t.reports.count("connect 1 127.0.0.1") == 1; })) << t.reports.text();
    ASSERT_TRUE(WaitUntil([&] { return t.reports.count("connect 4 127.0.0.1") == 1; })) << t.reports.text();
    ASSERT_TRUE(WaitUntil([&] { return cast.videoFrames().size() >= 40 && sink->count(0) >= 40; }, 60s))
        << cast.videoFrames().size() << " " << sink->count(0);

    // Cast: the first frame leads with SPS and PPS before its slices; a frame
    // later on that is not a key frame carries none.
    auto frames = cast.videoFrames();
    std::vector<int> first = NalTypes(frames[0].bytes);
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], 7);
    EXPECT_EQ(first[1], 8);
    for (size_t i = frames.size() - 5; i < frames.size(); i++) {
        if (frames[i].key) continue;
        for (int type : NalTypes(frames[i].bytes)) EXPECT_NE(type, 7) << "frame " << i;
    }
    const std::string castBase = mirroring_test::UniqueTmpBase("mv-hub-cast"), castPath = castBase + ".h264";
    {
        std::ofstream out(castPath, std::ios::binary);
        for (auto &f : frames) out.write(reinterpret_cast<const char *>(f.bytes.data()), long(f.bytes.size()));
    }
    EXPECT_EQ(mirroring_test::Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                    "stream=width,height -of csv=p=0 " + castPath),
              "1280,720");
    std::remove(castPath.c_str());
    std::remove(castBase.c_str());

    EXPECT_GE(g_ownerFrames.load(), 40);
    EXPECT_EQ(g_ownerAnnexB.load(), 0);

    // AirPlay: the receiver's frames (copied before the rewrite) decode.
    uint8_t key[32], iv[16];
    {
        auto c = MVNetworkClientLockAirPlayMirroringConnectionForAddress(t.hub, address);
        ASSERT_TRUE(c);
        ASSERT_EQ(MVOMirroringConnectionCopyStreamKeyForTesting(c.get(), key, iv), 1);
    }
    const std::string probed = ProbeAirPlay(*sink, key, iv);
    EXPECT_EQ(probed.rfind("1280,720,", 0), 0u) << probed;
    EXPECT_GE(std::atoi(probed.c_str() + std::min<size_t>(probed.size(), 9)), 40) << probed;
    EXPECT_TRUE(UdpPortInUse(kMVNetworkClientMirroringTimingPort));

    // The Cast receiver goes: mirroring to AirPlay carries on.
    MVNetworkClientStopGoogleCastMirroringConnection(t.hub, address);
    EXPECT_TRUE(MVVideoCaptureIsRunning(MVNetworkClientGetVideoCapture(t.hub)));

    // The receiver role closes mid-stream: one didDisconnect with the
    // connection's fail type, the connection gone, capture and timing server
    // stopped with the last one.
    t.reports.clear();
    listener->close();
    sink.reset();
    ASSERT_TRUE(WaitUntil([&] { return t.reports.countPrefix("disconnect ") >= 1; })) << t.reports.text();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(t.reports.countPrefix("disconnect "), 1u) << t.reports.text();
    EXPECT_EQ(t.reports.countPrefix("disconnect 0 "), 0u) << "a receiver's loss carries its fail type";
    EXPECT_EQ(t.reports.countPrefix("disconnect 2 1 127.0.0.1") + t.reports.countPrefix("disconnect 3 1 127.0.0.1") +
                  t.reports.countPrefix("disconnect 1 1 127.0.0.1"),
              1u)
        << t.reports.text();
    EXPECT_EQ(MVNetworkClientGetAirPlayMirroringConnectionForAddress(t.hub, address), nullptr);
    EXPECT_FALSE(MVVideoCaptureIsRunning(MVNetworkClientGetVideoCapture(t.hub)));
    EXPECT_FALSE(UdpPortInUse(kMVNetworkClientMirroringTimingPort));

    // The receiver back: a new start streams again.
    sink = std::make_unique<mirroring_test::PacketSink>();
    role.videoPort = sink->port();
    listener = std::make_unique<RoleListener>(t.settings, &role);
    t.reports.clear();
    MVNetworkClientStartAirPlayMirroringConnectionV2(t.hub, address, listener->port(), nullptr, true);
    ASSERT_TRUE(WaitUntil([&] { return sink->count(0) >= 10; }, 60s)) << t.reports.text();
    {
        auto c = MVNetworkClientLockAirPlayMirroringConnectionForAddress(t.hub, address);
        ASSERT_TRUE(c);
        ASSERT_EQ(MVOMirroringConnectionCopyStreamKeyForTesting(c.get(), key, iv), 1);
    }
    // Without a Cast receiver the picture keeps its own shape (4:3, less
    // the underscan the Cast receiver left on the capture).
    const std::string again = ProbeAirPlay(*sink, key, iv);
    EXPECT_GE(std::atoi(again.substr(again.rfind(',') + 1).c_str()), 10) << again;

    MVNetworkClientStopAirPlayMirroringConnection(t.hub, address);
    EXPECT_FALSE(MVVideoCaptureIsRunning(MVNetworkClientGetVideoCapture(t.hub)));
    listener->close();
    TWStringRelease(address);
}

namespace {
std::atomic<int> g_mediaReady{0};
void MediaReady(MVNetworkClient *, void *) { g_mediaReady++; }
}  // namespace

// A media file given to the hub is hosted on the HLS server and loaded by the
// Cast receiver from our URL (the fake reads it with ffprobe).
TEST_F(NetworkClientStreams, MediaFileReachesTheCastReceiverByLoad) {
    casttest::TempDir media;
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440 "
                           "-t 4 -c:v libx264 -g 60 -keyint_min 60 -sc_threshold 0 -pix_fmt yuv420p -c:a aac " +
                           media.file("clip.mp4"))
                              .c_str()),
              0);
    casttest::TempDir dir;
    ASSERT_TRUE(casttest::makeCertificate(dir));
    casttest::ScriptedCastReceiver peer(g_npmPrefix, "cast_media_receiver.js", dir);
    const uint16_t port = peer.waitListening();
    ASSERT_NE(port, 0);

    TestHub t;
    MVNetworkClientSetMediaReadyToPlayCallback(t.hub, MediaReady);
    TWString *address = Str("127.0.0.1");
    MVNetworkClientStartGoogleCastMediaConnection(t.hub, address, port, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return t.reports.count("connect 3 127.0.0.1") == 1; })) << t.reports.text();
    TWString *path = Str(media.file("clip.mp4"));
    MVNetworkClientSetMediaFile(t.hub, path);
    TWStringRelease(path);
    ASSERT_TRUE(WaitUntil([] { return g_mediaReady.load() >= 1; }, 60s));
    TWString *url = MVNetworkClientGetMediaFile(t.hub);
    ASSERT_NE(url, nullptr);
    std::string expected = TWStringCString(url);
    ASSERT_EQ(expected.find("http://localhost:"), 0u) << expected;
    expected.replace(7, 9, "127.0.0.1");

    int probe = peer.waitFor([](const casttest::Event &e) { return e.at("event") == "probe"; }, 0, 60);
    ASSERT_GE(probe, 0);
    casttest::Event p = peer.events()[size_t(probe)];
    EXPECT_EQ(p.at("url"), expected);
    EXPECT_EQ(p.at("ok"), "1") << "ffprobe could not read the stream";
    // The receiver plays: the first Cast media connection's state goes up.
    EXPECT_TRUE(WaitUntil([&] { return t.reports.countPrefix("status 2 1 127.0.0.1") >= 1; })) << t.reports.text();

    MVNetworkClientStopGoogleCastMediaConnection(t.hub, address);
    EXPECT_EQ(MVNetworkClientGetGoogleCastMediaState(t.hub, address), 0);
    EXPECT_FALSE(MVMediaCaptureIsRunning(MVNetworkClientGetMediaCapture(t.hub)));
    TWStringRelease(address);
}

namespace {
// What the media capture logs at Warning and above.
struct MediaCaptureWarnings {
    std::mutex lock;
    std::vector<std::string> lines;
    static void collect(TWLogLevel level, const char *tag, const char *message, void *context) {
        auto *self = static_cast<MediaCaptureWarnings *>(context);
        if (level < kTWLogLevelWarning || std::string(tag) != "MEDIACAPTURE") return;
        std::lock_guard<std::mutex> hold(self->lock);
        self->lines.push_back(message);
    }
};
}  // namespace

// A media file given to the hub before any receiver: the media capture starts
// with the file in hand and hosts it, with nothing to warn about.
TEST_F(NetworkClientStreams, AMediaFileGivenFirstIsHostedAsTheCaptureStarts) {
    casttest::TempDir media;
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -t 2 -c:v libx264 "
                           "-pix_fmt yuv420p " + media.file("clip.mp4"))
                              .c_str()),
              0);
    MediaCaptureWarnings warnings;
    TWLogEnableCallbackOutput(MediaCaptureWarnings::collect, &warnings);
    {
        TestHub t;
        g_mediaReady = 0;
        MVNetworkClientSetMediaReadyToPlayCallback(t.hub, MediaReady);
        TWString *path = Str(media.file("clip.mp4"));
        MVNetworkClientSetMediaFile(t.hub, path);
        TWStringRelease(path);
        EXPECT_TRUE(MVMediaCaptureIsRunning(MVNetworkClientGetMediaCapture(t.hub)));
        EXPECT_TRUE(WaitUntil([] { return g_mediaReady.load() >= 1; }, 60s)) << "the file was not hosted";
        EXPECT_NE(MVNetworkClientGetMediaFile(t.hub), nullptr);
    }
    TWLogEnableCallbackOutput(nullptr, nullptr);
    EXPECT_EQ(warnings.lines.size(), 0u) << (warnings.lines.empty() ? "" : warnings.lines.front());
}

// ---- A playlist played to the Cast media receiver ----
namespace {

const char kMediaNamespace[] = "urn:x-cast:com.google.cast.media";

// The hub playing a playlist of 4-s clips to the scripted Cast media
// receiver, which reports the media states the test sends it as its own.
struct CastPlaylist {
    casttest::TempDir dir;
    std::unique_ptr<casttest::ScriptedCastReceiver> peer;
    TestHub t;
    TWString *address = Str("127.0.0.1");
    MVMediaPlaylist *playlist = nullptr;

    ~CastPlaylist() {
        MVNetworkClientStopGoogleCastMediaConnection(t.hub, address);
        // As an owner lets a playlist go: detached, then freed.
        if (playlist) {
            MVMediaCaptureDetachMediaPlaylist(MVNetworkClientGetMediaCapture(t.hub), playlist);
            MVMediaPlaylistDestroy(playlist);
        }
        TWStringRelease(address);
    }
    // Up once the receiver has loaded the first clip and said it plays.
    testing::AssertionResult start(int clips) {
        if (!casttest::makeCertificate(dir)) return testing::AssertionFailure() << "no certificate";
        TWArray *paths = TWArrayWithCapacity(uint32_t(clips));
        for (int i = 0; i < clips; i++) {
            const std::string path = dir.file("clip" + std::to_string(i) + ".mp4");
            if (std::system(("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440 "
                             "-t 4 -c:v libx264 -g 60 -keyint_min 60 -sc_threshold 0 -pix_fmt yuv420p -c:a aac " +
                             path)
                                .c_str()) != 0) {
                TWObjectRelease(paths);
                return testing::AssertionFailure() << "ffmpeg made no clip";
            }
            TWString *p = Str(path);
            TWArrayAddObject(paths, p);
            TWStringRelease(p);
        }
        TWString *name = Str("clips");
        playlist = MVMediaPlaylistCreateWithFiles(name, paths);
        TWStringRelease(name);
        TWObjectRelease(paths);
        peer = std::make_unique<casttest::ScriptedCastReceiver>(g_npmPrefix, "cast_media_receiver.js", dir);
        const uint16_t port = peer->waitListening();
        if (port == 0) return testing::AssertionFailure() << "the Cast receiver does not listen";
        MVNetworkClientStartGoogleCastMediaConnection(t.hub, address, port, nullptr);
        if (!WaitUntil([&] { return t.reports.count("connect 3 127.0.0.1") == 1; }))
            return testing::AssertionFailure() << t.reports.text();
        MVNetworkClientSetMediaPlaylist(t.hub, playlist);
        if (loaded(0) < 0) return testing::AssertionFailure() << "the receiver was given no clip to load";
        if (!WaitUntil([&] { return t.reports.countPrefix("status 2 1 127.0.0.1") >= 1; }, 60s))
            return testing::AssertionFailure() << "the receiver's playing state did not come up\n" << t.reports.text();
        return testing::AssertionSuccess();
    }
    // The index of the receiver's next report of a LOAD it read, from that
    // event on; -1 when none came.
    int loaded(size_t from) {
        return peer->waitFor([](const casttest::Event &e) { return e.at("event") == "probe" && e.at("ok") == "1"; },
                             from, 60);
    }
    // A media status of the receiver's own (the one media session it has).
    void sendStatus(const std::string &entry) {
        peer->send("{\"cmd\":\"send\",\"src\":\"media-1\",\"dst\":\"sender-0\",\"ns\":\"" + std::string(kMediaNamespace) +
                   "\",\"data\":" +
                   casttest::jsonQuote("{\"type\":\"MEDIA_STATUS\",\"requestId\":0,\"status\":[{\"mediaSessionId\":1," +
                                       entry + "}]}") +
                   "}");
    }
};

bool OnHubThread() {
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return std::string(name) == "MV Hub Events";
}

}  // namespace

// A film of the playlist played to its end moves the playlist on: the hub
// marks it played, the playlist takes the next clip, and the receiver is given
// that one to load. Moving on calls back into the hub (the capture's file is
// changing) on the hub's own thread; before, the hub held its media lock
// there, and its event thread stopped for good.
TEST_F(NetworkClientStreams, FilmPlayedToItsEndMovesThePlaylistOn) {
    Watchdog watchdog(240s);  // a stopped event thread holds the hub's end for ever
    CastPlaylist p;
    ASSERT_TRUE(p.start(2));
    const std::string first = p.peer->events()[size_t(p.loaded(0))].at("url");
    const size_t from = p.peer->count();
    p.sendStatus("\"playerState\":\"IDLE\",\"idleReason\":\"FINISHED\"");
    const int next = p.peer->waitFor(
        [&](const casttest::Event &e) { return e.at("event") == "probe" && e.at("url") != first; }, from, 60);
    ASSERT_GE(next, 0) << "the receiver was not given the next clip\n" << p.t.reports.text();
    EXPECT_EQ(p.peer->events()[size_t(next)].at("ok"), "1");
    EXPECT_EQ(MVMediaPlaylistGetActiveIndex(p.playlist), 1);
    EXPECT_TRUE(MVMediaPlaylistGetCurrentMediaFile(p.playlist) != nullptr);
}

// The playlist's owner replaces it (detaches it from the media capture and
// frees it) while the hub records the receiver's paused position in it: the
// detach lets it go only once the capture's call into it has ended, so the
// hub never reaches a freed playlist. The replacement comes at the worst
// moment, from the playlist's report that it should be saved, which it makes
// on the hub's thread inside that call: whenever the capture lets a detach
// through there, the replacement is made and waited for at once (the hub then
// used the freed playlist: AddressSanitizer reports it); else it waits on a
// thread of its own.
TEST_F(NetworkClientStreams, PlaylistReplacedWhileTheHubWritesItIsFreedOnceTheHubIsDone) {
    Watchdog watchdog(240s);
    CastPlaylist p;
    ASSERT_TRUE(p.start(1));
    MVMediaCapture *media = MVNetworkClientGetMediaCapture(p.t.hub);
    struct Race {
        Race(MVMediaCapture *m, MVMediaPlaylist *&p) : media(m), playlist(p) {}
        MVMediaCapture *media;
        MVMediaPlaylist *&playlist;  // the test's own, NULL once freed
        std::atomic<bool> armed{false}, replaced{false};
        bool replacedInsideTheCall = false;
        std::thread replacement;
        ~Race() {
            if (replacement.joinable()) replacement.join();
            if (replaced) playlist = nullptr;
        }
    } race(media, p.playlist);
    MVMediaPlaylistAddPlaylistShouldSaveCallback(
        p.playlist,
        [](MVMediaPlaylist *, void *context) {
            auto *r = static_cast<Race *>(context);
            if (!OnHubThread() || !r->armed.exchange(false)) return;
            bool free = false;  // asked on a thread of its own: this one may hold it
            std::thread([&] {
                free = r->media->operation.try_lock();
                if (free) r->media->operation.unlock();
            }).join();
            r->replacement = std::thread([r] {
                MVMediaCaptureDetachMediaPlaylist(r->media, r->playlist);
                MVMediaPlaylistDestroy(r->playlist);
                r->replaced = true;
            });
            if (free) {
                r->replacement.join();
                r->replacedInsideTheCall = true;
            }
        },
        &race);
    race.armed = true;
    p.sendStatus("\"playerState\":\"PAUSED\",\"currentTime\":1.5");
    // The hub went on with the event (and so left the report): the receiver's
    // pause is reported.
    ASSERT_TRUE(WaitUntil([&] { return p.t.reports.countPrefix("status 3 0 127.0.0.1") >= 1; }, 60s))
        << p.t.reports.text();
    ASSERT_TRUE(WaitUntil([&] { return race.replaced.load(); }, 60s))
        << "the paused position was not written, or the replacement never ended";
    race.replacement.join();
    EXPECT_FALSE(race.replacedInsideTheCall);
    EXPECT_EQ(MVMediaCaptureGetMediaPlaylist(media), nullptr);
}

// ---- A receiver joining as the next file becomes ready ----
namespace {

// The media capture's file opener: the opening of a held path waits until
// the test lets it go, so a file becomes ready when the test says.
struct OpenGate {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> held;
    static AVFormatContext *Open(MVHLSServer *, uint32_t, TWString *path, void *context) {
        auto *g = static_cast<OpenGate *>(context);
        const std::string file = TWStringCString(path);
        {
            std::unique_lock<std::mutex> hold(g->lock);
            EXPECT_TRUE(g->changed.wait_for(hold, 120s, [&] { return g->held.count(file) == 0; }))
                << "the test never let " << file << " be opened";
        }
        AVFormatContext *format = nullptr;
        return avformat_open_input(&format, file.c_str(), nullptr, nullptr) == 0 ? format : nullptr;
    }
    void hold(const std::string &file) {
        std::lock_guard<std::mutex> l(lock);
        held.insert(file);
    }
    void release(const std::string &file) {
        std::lock_guard<std::mutex> l(lock);
        held.erase(file);
        changed.notify_all();
    }
    void releaseAll() {
        std::lock_guard<std::mutex> l(lock);
        held.clear();
        changed.notify_all();
    }
};

}  // namespace

// A receiver joins (the hub hands it the capture's URL) just as the next clip
// of the playlist becomes ready, whose report replaces the capture's URL:
// the receiver is handed a URL it holds itself. The playing clip is removed
// first, so the server lets go of it and the capture's URL is its last
// reference; the next clip's opening waits at the capture's file opener.
// The capture's hook, right after the hand-over has read the URL, lets that
// opening go and waits until the report has replaced the URL (its report to
// the hub then waits for the hand-over to end). Before, the hand-over went on
// with the URL the report had just freed (AddressSanitizer:
// heap-use-after-free).
TEST_F(NetworkClientStreams, AReceiverJoiningAsTheNextFileBecomesReadyIsHandedAURLOfItsOwn) {
    Watchdog watchdog(240s);
    casttest::TempDir dir;
    std::vector<std::string> clips;
    TWArray *paths = TWArrayWithCapacity(3);
    for (int i = 0; i < 3; i++) {
        clips.push_back(dir.file("clip" + std::to_string(i) + ".mp4"));
        ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 2 -c:v libx264 "
                               "-pix_fmt yuv420p " +
                               clips.back())
                                  .c_str()),
                  0);
        TWString *path = Str(clips.back());
        TWArrayAddObject(paths, path);
        TWStringRelease(path);
    }
    SilentListener receiver;  // takes the connections, never answers
    TestHub t;
    MVNetworkClientSetMediaReadyToPlayCallback(t.hub, MediaReady);
    MVMediaCapture *media = MVNetworkClientGetMediaCapture(t.hub);
    OpenGate gate;
    MVMediaCaptureSetCustomFileReferenceCallback(media, OpenGate::Open, nullptr, &gate);
    gate.hold(clips[1]);
    gate.hold(clips[2]);
    MVMediaPlaylist *playlist = MVMediaPlaylistCreateWithFiles(nullptr, paths);
    TWObjectRelease(paths);
    const int before = g_mediaReady.load();
    MVNetworkClientSetMediaPlaylist(t.hub, playlist);
    ASSERT_TRUE(WaitUntil([&] { return g_mediaReady.load() > before; }, 60s)) << "the first clip was not hosted";

    TWString *address = Str("127.0.0.1");
    struct Case {
        const char *receiver;
        std::function<void()> join, leave;
    } cases[] = {
        {"AirPlay",
         [&] { MVNetworkClientStartAirPlayMediaConnectionV2(t.hub, address, receiver.port(), nullptr, false, false); },
         [&] { MVNetworkClientStopAirPlayMediaConnection(t.hub, address); }},
        {"Cast", [&] { MVNetworkClientStartGoogleCastMediaConnection(t.hub, address, receiver.port(), nullptr); },
         [&] { MVNetworkClientStopGoogleCastMediaConnection(t.hub, address); }},
    };
    struct Race {
        MVMediaCapture *media;
        OpenGate *gate;
        std::string next;
        std::thread::id joining = std::this_thread::get_id();
        bool armed = false, replaced = false;
    } race{media, &gate, "", std::this_thread::get_id()};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(cases[i].receiver);
        const int ready = g_mediaReady.load();
        TWString *playing = Str(clips[i]);
        MVMediaPlaylistRemoveFileAtPath(playlist, playing);
        TWStringRelease(playing);
        race.next = clips[i + 1];
        race.armed = true;
        race.replaced = false;
        _MVMediaCaptureSetReadHook(
            media,
            [](const char *read, void *context) {
                auto *r = static_cast<Race *>(context);
                if (std::this_thread::get_id() != r->joining || std::string(read) != "media url" || !r->armed)
                    return;
                r->armed = false;
                TWString *seen = MVMediaCaptureGetMediaURL(r->media);  // compared, never read
                r->gate->release(r->next);
                r->replaced = WaitUntil([r, seen] { return MVMediaCaptureGetMediaURL(r->media) != seen; }, 60s);
            },
            &race);
        cases[i].join();
        _MVMediaCaptureSetReadHook(media, nullptr, nullptr);
        EXPECT_FALSE(race.armed) << "the hand-over did not read the capture's URL";
        EXPECT_TRUE(race.replaced) << "the next clip's report did not replace the URL";
        // The report reaches the hub once the hand-over is done.
        EXPECT_TRUE(WaitUntil([&] { return g_mediaReady.load() > ready; }, 60s)) << "the next clip was not reported";
        cases[i].leave();
    }
    gate.releaseAll();
    TWStringRelease(address);
    MVMediaCaptureDetachMediaPlaylist(media, playlist);
    MVMediaPlaylistDestroy(playlist);
}
