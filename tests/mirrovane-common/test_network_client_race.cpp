// The output hub under concurrent use inside the private test network:
// starts, stops, end-all and song information from three threads while the
// test pattern's frames flow through the fan-out (no deadlock: a watchdog
// aborts the program), and a start racing the last stop of its kind keeps its
// timing server. Built for ThreadSanitizer too.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "hub_test_support.h"
#include "test-env/private_network.h"
#include "twfoundation/TWData.h"

using namespace hub_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

// Aborts the program when the work has not finished in a generous time: a
// deadlock shows as a hang, never as a slow pass.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(m_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: the hub did not finish (deadlock?)\n");
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

int g_ownerFrames = 0;  // written on the encoder's thread only
std::atomic<int> g_frames{0};
void CountFrame(MVVideoCapture *, const uint8_t *, uint64_t, const uint8_t *, uint64_t, mv_size, int32_t, int32_t,
                int32_t, struct timeval, int32_t, uint64_t, void *) {
    g_ownerFrames++;
    g_frames++;
}

class NetworkClientRace : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        char pattern[] = "/tmp/mv-hubr-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("MIRROVANE_CONFIG_DIR", root.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root;
};

}  // namespace

TEST_F(NetworkClientRace, ThreeThreadsWhileFramesFlow) {
    Watchdog watchdog(std::chrono::seconds(240));
    SilentListener mirror, cast, audio;
    TestHub t;
    MVNetworkClientSetEncodedVideoFrameCallback(t.hub, CountFrame);
    // A connected remote keeps the capture running between connections.
    MVNetworkClientSetRemoteConnected(t.hub, true);
    MVNetworkClientEnableVideoCapture(t.hub, true);
    ASSERT_TRUE(WaitUntil([] { return g_frames.load() > 3; })) << "no frames";

    const int rounds = 15;
    TWString *addresses[3] = {Str("127.0.0.1"), Str("127.0.0.2"), Str("127.0.0.3")};
    std::thread a([&] {
        for (int i = 0; i < rounds; i++) {
            TWString *x = addresses[i % 3];
            MVNetworkClientStartAirPlayMirroringConnectionV2(t.hub, x, mirror.port(), nullptr, true);
            MVNetworkClientSetUnderscanForAddress(t.hub, x, 0.02f);
            MVNetworkClientGetAirPlayMirroringState(t.hub, x);
            MVNetworkClientStopAirPlayMirroringConnection(t.hub, addresses[(i + 1) % 3]);
        }
    });
    std::thread b([&] {
        for (int i = 0; i < rounds; i++) {
            TWString *x = addresses[i % 3];
            MVNetworkClientStartGoogleCastMirroringConnection(t.hub, x, cast.port(), nullptr);
            MVNetworkClientStartGoogleCastAudioConnection(t.hub, x, cast.port(), 0, nullptr, false);
            MVNetworkClientStartAirPlayAudioConnection(t.hub, x, audio.port(), TWAudioModeALAC, nullptr);
            MVNetworkClientStopGoogleCastMirroringConnection(t.hub, addresses[(i + 2) % 3]);
            MVNetworkClientStopGoogleCastAudioConnection(t.hub, addresses[(i + 1) % 3]);
            MVNetworkClientStopAirPlayAudioConnection(t.hub, addresses[(i + 2) % 3]);
        }
    });
    std::thread c([&] {
        for (int i = 0; i < rounds; i++) {
            TWString *artist = Str("Artist " + std::to_string(i));
            TWData *art = TWDataWithBytes("\x89PNG", 4);
            MVNetworkClientSetSongInfo(t.hub, artist, nullptr, artist, art);
            TWStringRelease(artist);
            TWObjectRelease((TWObject *)art);
            if (i % 5 == 4) MVNetworkClientDisconnectAllAirPlayConnectionsAlertingUI(t.hub, true);
            MVNetworkClientGetRequiredAudioModes(t.hub);
            MVNetworkClientDetermineDisplayConstraints(t.hub);
            MVNetworkClientSetPauseState(t.hub, false);
        }
    });
    a.join();
    b.join();
    c.join();
    const int before = g_frames.load();
    EXPECT_TRUE(WaitUntil([&] { return g_frames.load() > before; })) << "frames stopped flowing";
    MVNetworkClientDisconnectAllAirPlayConnectionsAlertingUI(t.hub, false);
    for (TWString *x : addresses) {
        EXPECT_EQ(MVNetworkClientGetAirPlayMirroringState(t.hub, x), 0);
        EXPECT_EQ(MVNetworkClientGetGoogleCastMirroringState(t.hub, x), 0);
        EXPECT_EQ(MVNetworkClientGetAirPlayAudioState(t.hub, x), 0);
    }
    EXPECT_FALSE(UdpPortInUse(kMVNetworkClientMirroringTimingPort));
    EXPECT_FALSE(UdpPortInUse(kMVNetworkClientAudioTimingPort));
    MVNetworkClientSetRemoteConnected(t.hub, false);
    MVNetworkClientEnableVideoCapture(t.hub, false);
    for (TWString *x : addresses) TWStringRelease(x);
}

// One thread stops the last mirroring connection while another starts one to
// another receiver: whenever the new one exists afterwards, its timing
// server runs.
TEST_F(NetworkClientRace, AStartRacingTheLastStopKeepsItsTimingServer) {
    Watchdog watchdog(std::chrono::seconds(240));
    SilentListener mirror;
    TestHub t;
    MVNetworkClientSetDisableCaptureThreads(t.hub, true);
    TWString *one = Str("127.0.0.1"), *two = Str("127.0.0.2");
    for (int i = 0; i < 30; i++) {
        TWString *old = i % 2 ? two : one, *fresh = i % 2 ? one : two;
        MVNetworkClientStartAirPlayMirroringConnectionV2(t.hub, old, mirror.port(), nullptr, true);
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go.load()) std::this_thread::yield();
            MVNetworkClientStopAirPlayMirroringConnection(t.hub, old);
        });
        std::thread starter([&] {
            while (!go.load()) std::this_thread::yield();
            MVNetworkClientStartAirPlayMirroringConnectionV2(t.hub, fresh, mirror.port(), nullptr, true);
        });
        go = true;
        stopper.join();
        starter.join();
        ASSERT_NE(MVNetworkClientGetAirPlayMirroringState(t.hub, fresh), 0) << i;
        ASSERT_EQ(MVNetworkClientGetAirPlayMirroringState(t.hub, old), 0) << i;
        ASSERT_TRUE(UdpPortInUse(kMVNetworkClientMirroringTimingPort)) << "round " << i;
        MVNetworkClientStopAirPlayMirroringConnection(t.hub, fresh);
        ASSERT_FALSE(UdpPortInUse(kMVNetworkClientMirroringTimingPort)) << "round " << i;
    }
    TWStringRelease(one);
    TWStringRelease(two);
}
