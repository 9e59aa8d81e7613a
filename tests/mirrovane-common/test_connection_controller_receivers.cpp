// Connecting real receivers through the connection controller inside the
// private test network, with a tone played into the loopback sink of a
// private PulseAudio server: shairport-sync in audio-only mode (the tone
// measured with sox, the session's end on disconnect, storms of connects, the receiver
// killed and back), the mirroring connection that follows audio (and does not
// when the receiver leaves during the wait), a Pin Link code through the port
// walk, a local output (the tone on its monitor; one whose sink is gone), and
// a recording the server refuses.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/pulse_source_filler.h"
#include "connect_test_support.h"
#include "mirrovane-common/MVDeviceQuery.h"
#include "mirrovane-common/MVPinlink.h"
#include "test-env/private_network.h"
#include "test-env/programs.h"

using namespace connect_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
const int kShairportPort = 7002;

std::string ReadAll(const std::string &path) { return ctrl_test::ReadFile(path); }

// A PulseAudio server with the loopback sink and a "speakers" sink, the
// capture back end on it, a controller with the application's callbacks.
class ControllerReceivers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        pulse_ = std::make_unique<PulseTestServer>(std::vector<std::string>{
            kLoopbackModule, "module-null-sink sink_name=speakers sink_properties=device.description=Speakers"});
        ASSERT_TRUE(pulse_->ok());
        backEnd_ = MVAudioCapturePulseCreate();
        ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd_));
        controller_ = std::make_unique<ctrl_test::TestController>(MVAudioCapturePulseGetCaptureMethod(backEnd_));
        app_.install(*controller_);
        tone_ = pulse_->MakeTone(1000, 4.0, 0.5);
    }
    void TearDown() override {
        controller_.reset();
        if (backEnd_) MVAudioCapturePulseDestroy(backEnd_);
        for (pid_t p : receivers_) Kill(p);
        pulse_.reset();
    }
    MVConnectionController *c() const { return controller_->controller; }
    MVNetworkClient *hub() const { return MVConnectionControllerGetNetworkClient(c()); }
    std::string dir() const { return pulse_->dir(); }
    pid_t shairport(const std::string &pcm, int port, const std::string &folder = "", int udpPortBase = 6310,
                    int verbosity = 2) {
        pid_t p = StartShairport(folder.empty() ? dir() : folder, pcm, port, "", udpPortBase, verbosity);
        receivers_.push_back(p);
        EXPECT_TRUE(WaitUntil([port] { return Listening(port); }, 20s));
        return p;
    }
    void playTone() { PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(tone_)); }
    // The tone reaches shairport-sync's PCM (it plays about two seconds behind).
    void expectToneAt(const std::string &pcm) {
        playTone();
        EXPECT_TRUE(WaitUntil([&] { return FileSize(pcm) > size_t(44100 * 4 * 3); }, 30s)) << FileSize(pcm);
        EXPECT_NEAR(HeardToneFrequency(pcm), 1000.0, 30.0);
    }
    bool connected(MVDevice *d) { return MVConnectionControllerIsDeviceConnected(c(), d); }

    ctrl_test::ConfigDir config_;
    App app_;
    std::unique_ptr<PulseTestServer> pulse_;
    MVAudioCapturePulse *backEnd_ = nullptr;
    std::unique_ptr<ctrl_test::TestController> controller_;
    std::vector<pid_t> receivers_;
    std::string tone_;
};

}  // namespace

TEST_F(ControllerReceivers, AudioOnlyToShairportThroughTeardownLossAndReturn) {
    const std::string pcm = dir() + "/pcm.raw", log = dir() + "/shairport.log";
    pid_t receiver = shairport(pcm, kShairportPort, "", 6310, 3);
    MVConnectionControllerSetAudioOnly(c(), true);
    MVDevice *d = Receiver("Shairport", "127.0.0.1", kMVDeviceTypeThirdPartyAirPlay, kMVDeviceProtocolAirPlayAudio,
                           kShairportPort, 0, 105.1);
    MVConnectionControllerConnectToDevice(c(), d);
    ASSERT_TRUE(WaitUntil([&] { return connected(d); })) << app_.text();
    EXPECT_EQ(MVNetworkClientGetAirPlayAudioState(hub(), d->address), 96);
    expectToneAt(pcm);

    // 200 more connects of the connected receiver from four threads change nothing.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        MVDevice *copy;
        {
            std::lock_guard<std::mutex> hold(c()->stateLock);  // the hub's events write the record
            copy = MVDeviceCopy(d);
        }
        threads.emplace_back([this, d, copy] {
            for (int i = 0; i < 50; i++) MVConnectionControllerConnectToDevice(c(), i % 2 ? copy : d);
            MVDeviceRelease(copy);
        });
    }
    for (auto &t : threads) t.join();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app_.count("connect Shairport"), 1u) << app_.text();
    EXPECT_EQ(Occurrences(ReadAll(log), "\"ANNOUNCE\""), 1u);

    // Disconnecting ends the session at the receiver (the classic audio
    // connection closes the RTSP conversation without a TEARDOWN request):
    // shairport-sync lets go of its player and of every connection, so that
    // it takes the next session rather than answering it "busy".
    MVConnectionControllerDisconnectFromDevice(c(), d);
    EXPECT_TRUE(WaitUntil([&] { return ShairportIdle(log); }, 30s)) << ShairportBusy(log) << "\n" << ReadAll(log);
    EXPECT_FALSE(StateOf(c(), d).listed);
    EXPECT_EQ(MVNetworkClientGetAirPlayAudioConnectionForAddress(hub(), d->address), nullptr);
    EXPECT_EQ(app_.count("disconnect"), 0u) << "a disconnect the user asked for is no failure";

    // Connected again, then the receiver is killed mid-stream: audio lost
    // (6), with the message naming it, and nothing left connected.
    MVConnectionControllerConnectToDevice(c(), d);
    ASSERT_TRUE(WaitUntil([&] { return connected(d); })) << app_.text();
    playTone();
    Kill(receiver);
    ASSERT_TRUE(WaitUntil([&] { return app_.count("disconnect Shairport 6") == 1; })) << app_.text();
    EXPECT_TRUE(WaitUntil([&] { return app_.count("error 6 Audio could not be connected to Shairport.") == 1; }))
        << app_.text();
    EXPECT_FALSE(MVConnectionControllerIsAnyDeviceConnected(c()));
    EXPECT_EQ(StateOf(c(), d).error, 6);
    EXPECT_FALSE(StateOf(c(), d).listed);

    // The receiver back: connecting again (a failed receiver may) streams the tone.
    std::remove(pcm.c_str());
    shairport(pcm, kShairportPort);
    MVConnectionControllerConnectToDevice(c(), d);
    ASSERT_TRUE(WaitUntil([&] { return connected(d); })) << app_.text();
    EXPECT_EQ(StateOf(c(), d).error, 0);
    expectToneAt(pcm);
    MVConnectionControllerDisconnectAllDevices(c());
    MVDeviceRelease(d);
}

// Whether a UDP port on all addresses is taken.
bool UdpPortTaken(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    const bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// Two shairport-syncs in audio-only mode: ending one session leaves the
// audio capture and the audio timing server to the other, which goes on to
// play the tone.
TEST_F(ControllerReceivers, EndingOneOfTwoAudioSessionsKeepsTheOthersAudio) {
    const std::string second = dir() + "/second";
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    const std::string pcmA = dir() + "/a.raw", pcmB = second + "/b.raw";
    shairport(pcmA, kShairportPort);
    shairport(pcmB, kShairportPort + 1, second, 6330);
    MVConnectionControllerSetAudioOnly(c(), true);
    MVDevice *a = Receiver("First", "127.0.0.1", kMVDeviceTypeThirdPartyAirPlay, kMVDeviceProtocolAirPlayAudio,
                           kShairportPort, 0, 105.1);
    // The second at another loopback address: the hub tells connections apart by address.
    MVDevice *b = Receiver("Second", "127.0.0.2", kMVDeviceTypeThirdPartyAirPlay, kMVDeviceProtocolAirPlayAudio,
                           kShairportPort + 1, 0, 105.1);
    MVConnectionControllerConnectToDevice(c(), a);
    MVConnectionControllerConnectToDevice(c(), b);
    ASSERT_TRUE(WaitUntil([&] { return connected(a) && connected(b); })) << app_.text();
    EXPECT_TRUE(UdpPortTaken(kMVNetworkClientAudioTimingPort));

    const size_t ended = Occurrences(ReadAll(dir() + "/shairport.log"), ": terminated.");
    MVConnectionControllerDisconnectFromDevice(c(), a);
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(ReadAll(dir() + "/shairport.log"), ": terminated.") > ended; }))
        << ReadAll(dir() + "/shairport.log");
    EXPECT_TRUE(connected(b));
    EXPECT_TRUE(MVAudioCaptureIsRunning(MVNetworkClientGetAudioCapture(hub())));
    EXPECT_TRUE(UdpPortTaken(kMVNetworkClientAudioTimingPort));
    const size_t from = FileSize(pcmB);
    playTone();
    EXPECT_TRUE(WaitUntil([&] { return FileSize(pcmB) > from + size_t(44100 * 4 * 3); }, 30s)) << FileSize(pcmB);
    EXPECT_NEAR(HeardToneFrequency(pcmB), 1000.0, 30.0);
    MVConnectionControllerDisconnectAllDevices(c());
    MVDeviceRelease(a);
    MVDeviceRelease(b);
}

// shairport-sync lists "et" 0 and 1: the audio goes in the clear and plays.
// A receiver listing 1 alone still gets the RSA/AES sequence (here without a
// key configured it fails before the ANNOUNCE).
TEST_F(ControllerReceivers, ShairportListingBothEncryptionTypesPlaysInTheClear) {
    const std::string pcm = dir() + "/pcm.raw";
    shairport(pcm, kShairportPort);
    MVConnectionControllerSetAudioOnly(c(), true);
    MVDevice *d = Receiver("Shairport", "127.0.0.1", kMVDeviceTypeThirdPartyAirPlay, kMVDeviceProtocolAirPlayAudio,
                           kShairportPort, 0, 105.1);
    d->airplayEncryptionTypes = 1 << 0 | 1 << 1;
    MVConnectionControllerConnectToDevice(c(), d);
    ASSERT_TRUE(WaitUntil([&] { return connected(d); })) << app_.text();
    expectToneAt(pcm);
    MVConnectionControllerDisconnectFromDevice(c(), d);
    ASSERT_TRUE(WaitUntil([&] { return !connected(d); }));
    const size_t announced = Occurrences(ReadAll(dir() + "/shairport.log"), "\"ANNOUNCE\"");
    EXPECT_EQ(announced, 1u);

    {
        std::lock_guard<std::mutex> hold(c()->stateLock);
        d->airplayEncryptionTypes = 1 << 1;
    }
    MVConnectionControllerConnectToDevice(c(), d);
    ASSERT_TRUE(WaitUntil([&] { return app_.count("disconnect Shairport") == 1; })) << app_.text();
    EXPECT_FALSE(connected(d));
    EXPECT_EQ(Occurrences(ReadAll(dir() + "/shairport.log"), "\"ANNOUNCE\""), announced);
    MVConnectionControllerDisconnectAllDevices(c());
    MVDeviceRelease(d);
}

// A Pin Link code of the address alone is probed by the port walk:
// shairport-sync on 5000 answers the RTSP auth-setup with 400 and its
// Server header, so the receiver is AirPlay v1 audio only and plays the tone.
TEST_F(ControllerReceivers, PinLinkCodeThroughThePortWalk) {
    const std::string pcm = dir() + "/pcm.raw";
    shairport(pcm, 5000);
    MVDeviceQuerySetRequestTimeout(1.0);
    int32_t kind = -1;
    MVDevice *d = MVPinlinkCreateDeviceForCode("127.0.0.1", &kind);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(kind, 0);
    MVConnectionControllerConnectToDevice(c(), d);
    ASSERT_TRUE(WaitUntil([&] { return connected(d); })) << app_.text();
    {
        std::lock_guard<std::mutex> hold(c()->stateLock);
        EXPECT_STREQ(TWStringCString(d->name), "127.0.0.1 (AirPlayV1)");
        EXPECT_EQ(d->audioPort, 5000);
        EXPECT_TRUE(d->isAudioOnly);
        EXPECT_FALSE(d->mirroringConnected);
    }
    expectToneAt(pcm);
    MVConnectionControllerDisconnectAllDevices(c());
    MVDeviceRelease(d);
    MVDeviceQuerySetRequestTimeout(0);
}

// The local output of that name on the controller's list (+1), NULL when
// it is not listed.
MVDevice *LocalOutputNamed(MVConnectionController *c, const std::string &name)
{
    MVDevice *found = nullptr;
    TWList *devices = MVConnectionControllerGetDevices(c);
    for (TWList *node = devices; node; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        if (!found && d->deviceType == kMVDeviceTypeLocalAudio && App::Name(d) == name)
            found = MVDeviceRetain(d);
    }
    MVConnectionControllerReleaseDeviceList(devices);
    return found;
}

// A local output alone: the audio capture runs for it, so the system's audio
// (a tone played to the default output) plays on its sink and not on the
// person's own output; ended by the user it is no failure. The same output
// once its sink is gone (a record kept from before) ends at once as a
// receiver that went away does, and is never said to be connected.
TEST_F(ControllerReceivers, ALocalOutputPlaysAloneAndOneWhoseSinkIsGoneEndsAtOnce)
{
    PulseTestServer::Run("pactl load-module module-null-sink sink_name=headphones "
                         "sink_properties=device.description=Headphones");
    MVDevice *headphones = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (headphones = LocalOutputNamed(c(), "Headphones")) != nullptr; }))
        << "the headphones are not listed";
    MVConnectionControllerConnectToDevice(c(), headphones);
    ASSERT_TRUE(WaitUntil([&] { return connected(headphones); })) << app_.text();
    EXPECT_EQ(app_.count("connect Headphones"), 1u);
    auto heardOn = [&](const std::string &sink) {
        const std::string raw = dir() + "/heard-" + sink + ".f32";
        PulseTestServer::Run("timeout 3 parec --latency-msec=20 -d " + sink +
                             ".monitor --format=float32le --rate=44100 --channels=2 " +
                             PulseTestServer::Quote(raw) + " & paplay --latency-msec=20 " +
                             PulseTestServer::Quote(tone_) + "; wait");
        return PulseTestServer::AnalyseRawFloat(raw);
    };
    EXPECT_NEAR(heardOn("headphones").frequency, 1000.0, 50.0);
    EXPECT_LT(heardOn("speakers").maximum, 0.01) << "the system's audio still plays on the default output";
    MVConnectionControllerDisconnectFromDevice(c(), headphones);
    EXPECT_FALSE(MVConnectionControllerIsAnyDeviceConnected(c()));
    EXPECT_EQ(app_.count("disconnect"), 0u) << "a disconnect the user asked for is no failure";
    EXPECT_EQ(PulseTestServer::Run("pactl get-default-sink"), "speakers");

    std::istringstream modules(PulseTestServer::Run("pactl list short modules"));
    for (std::string line; std::getline(modules, line);)
        if (line.find("sink_name=headphones ") != std::string::npos)
            PulseTestServer::Run("pactl unload-module " + line.substr(0, line.find('\t')));
    ASSERT_TRUE(WaitUntil([&] {
        MVDevice *listed = LocalOutputNamed(c(), "Headphones");
        if (listed) MVDeviceRelease(listed);
        return listed == nullptr;
    })) << "the headphones are still listed";
    app_.clear();
    MVConnectionControllerConnectToDevice(c(), headphones);
    ASSERT_TRUE(WaitUntil([&] { return app_.count("disconnect Headphones 6") == 1; })) << app_.text();
    EXPECT_EQ(app_.count("connect Headphones"), 0u) << app_.text();
    EXPECT_FALSE(MVConnectionControllerIsAnyDeviceConnected(c()));
    EXPECT_FALSE(MVAudioCaptureIsRunning(MVNetworkClientGetAudioCapture(hub())));
    MVDeviceRelease(headphones);
}

// The sound server refuses to record the loopback device (here its streams
// are full; PipeWire without its session manager refuses the same way): the
// receivers that were to get the sound, shairport-sync and a local output,
// fail with error type 7 and the server's reason, none stays connected, and
// the person's default output is as it was. Once the server records again,
// connecting again plays.
TEST_F(ControllerReceivers, ARecordingTheServerRefusesFailsItsReceiversWithTheReason)
{
    const std::string pcm = dir() + "/pcm.raw", log = dir() + "/shairport.log";
    shairport(pcm, kShairportPort, "", 6310, 3);
    const std::string before = PulseTestServer::Run("pactl get-default-sink");
    auto filler = std::make_unique<SourceFiller>("Mirrovane.monitor");
    ASSERT_TRUE(filler->full) << "the loopback device's monitor could not be filled";
    MVConnectionControllerSetAudioOnly(c(), true);
    MVDevice *d = Receiver("Shairport", "127.0.0.1", kMVDeviceTypeThirdPartyAirPlay,
                           kMVDeviceProtocolAirPlayAudio, kShairportPort, 0, 105.1);
    MVDevice *speakers = LocalOutputNamed(c(), "Speakers");
    ASSERT_NE(speakers, nullptr);
    MVConnectionControllerConnectToDevice(c(), d);
    MVConnectionControllerConnectToDevice(c(), speakers);
    ASSERT_TRUE(WaitUntil([&] {
        return app_.count("disconnect Shairport 7") == 1 && app_.count("disconnect Speakers 7") == 1;
    })) << app_.text();
    const std::string why = "the sound server did not record Mirrovane.monitor (Too large).";
    EXPECT_TRUE(WaitUntil([&] {
        return app_.count("error 7 The system's audio could not be recorded for Shairport: " + why) == 1 &&
               app_.count("error 7 The system's audio could not be recorded for Speakers: " + why) == 1;
    })) << app_.text();
    EXPECT_FALSE(MVConnectionControllerIsAnyDeviceConnected(c()));
    EXPECT_EQ(StateOf(c(), d).error, 7);
    EXPECT_FALSE(StateOf(c(), d).listed);
    EXPECT_EQ(MVNetworkClientGetAirPlayAudioConnectionForAddress(hub(), d->address), nullptr);
    EXPECT_FALSE(MVAudioCaptureIsRunning(MVNetworkClientGetAudioCapture(hub())));
    EXPECT_EQ(PulseTestServer::Run("pactl get-default-sink"), before);
    EXPECT_TRUE(WaitUntil([&] { return ShairportIdle(log); }, 30s)) << ShairportBusy(log);

    filler.reset();
    MVConnectionControllerConnectToDevice(c(), d);
    ASSERT_TRUE(WaitUntil([&] { return connected(d); })) << app_.text();
    EXPECT_EQ(StateOf(c(), d).error, 0);
    expectToneAt(pcm);
    MVConnectionControllerDisconnectAllDevices(c());
    MVDeviceRelease(speakers);
    MVDeviceRelease(d);
}

// In mirroring mode an AirPlay receiver gets audio first; the mirroring
// connection follows when audio is up: 750 ms later for source version 800
// and above, at once below, and not at all when the receiver was
// disconnected meanwhile. shairport-sync plays the audio (a legacy receiver
// takes the classic path); its log, timed from its start, shows when the
// mirroring connection dialled in after the audio's RECORD.
TEST_F(ControllerReceivers, MirroringFollowsAudio) {
    const std::string pcm = dir() + "/pcm.raw";
    shairport(pcm, kShairportPort, "", 6310, 3);
    const std::string log = dir() + "/shairport.log";
    // The times of the log lines holding the text, from the byte offset on.
    auto times = [&](const std::string &text, size_t from) {
        std::vector<double> out;
        std::string all = ReadAll(log);
        std::istringstream lines(all.substr(std::min(from, all.size())));
        std::string line;
        while (std::getline(lines, line))
            if (line.find(text) != std::string::npos) out.push_back(std::atof(line.c_str()));
        return out;
    };
    struct Case {
        double version;
        bool disconnect;
        bool mirrors;
    } cases[] = {{800.0, false, true}, {799.0, false, true}, {800.0, true, false}};
    std::map<double, double> gaps;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.version) + (k.disconnect ? " disconnected" : ""));
        const size_t from = ReadAll(log).size();
        MVDevice *d = Receiver("Legacy", "127.0.0.1", kMVDeviceTypeAppleTV, kMVDeviceProtocolAirPlayFamily,
                               kShairportPort, kShairportPort, k.version);
        d->isLegacyAirPlay = true;
        app_.clear();
        MVConnectionControllerConnectToDevice(c(), d);
        ASSERT_TRUE(WaitUntil([&] { return app_.count("connect Legacy") == 1; }))
            << app_.text() << "shairport-sync's log of this case:\n"
            << ReadAll(log).substr(std::min(from, ReadAll(log).size()));
        if (k.disconnect) MVConnectionControllerDisconnectFromDevice(c(), d);
        // The connections dialled after the audio's RECORD.
        ASSERT_EQ(times("\"RECORD\"", from).size(), 1u);
        const double record = times("\"RECORD\"", from)[0];
        auto dialled = [&] {
            std::vector<double> after;
            for (double t : times(": new connection", from))
                if (t > record) after.push_back(t);
            return after;
        };
        if (k.mirrors) {
            ASSERT_TRUE(WaitUntil([&] { return dialled().size() == 1; }, 10s)) << ReadAll(log).substr(from);
            gaps[k.version] = dialled()[0] - record;
            std::printf("mirroring dialled %.3f s after RECORD (source version %.0f)\n", gaps[k.version], k.version);
        } else {
            std::this_thread::sleep_for(2250ms);  // three times the wait
            EXPECT_EQ(dialled().size(), 0u) << ReadAll(log).substr(from);
            EXPECT_EQ(MVNetworkClientGetAirPlayMirroringConnectionForAddress(hub(), d->address), nullptr);
        }
        MVConnectionControllerDisconnectAllDevices(c());
        MVConnectionControllerClearDeviceErrorState(c(), d);
        // shairport-sync turns the next case away until this one has let go of it.
        EXPECT_TRUE(WaitUntil([&] { return ShairportIdle(log); }, 30s))
            << ShairportBusy(log) << "\n" << ReadAll(log).substr(from);
        MVDeviceRelease(d);
    }
    // Audio comes up a little after RECORD; version 800 then waits 750 ms
    // more, the version below does not.
    EXPECT_GE(gaps[800.0], 0.75);
    EXPECT_GE(gaps[800.0] - gaps[799.0], 0.5);
}

// One receiver's wait between its audio and its mirroring holds up no other
// receiver's event: a speaker whose connection ends as the first receiver's
// audio comes up is reported while that wait still runs, before the first
// receiver's mirroring connection starts.
TEST_F(ControllerReceivers, OneReceiversWaitHoldsUpNoOtherEvent) {
    const std::string pcm = dir() + "/pcm.raw";
    shairport(pcm, kShairportPort);
    hub_test::SilentListener quiet;  // a speaker that never answers, until it hangs up
    struct Bench {
        App app;
        MVNetworkClient *hub = nullptr;
        hub_test::SilentListener *quiet = nullptr;
        TWString *newer = nullptr;
        std::atomic<int> mirroringWhenReported{-1};  // 1: the newer receiver's mirroring had started
    } bench;
    bench.hub = hub();
    bench.quiet = &quiet;
    bench.newer = Str("127.0.0.1");
    MVConnectionControllerSetCallbacks(
        c(),
        [](MVConnectionController *, MVDevice *d, void *context) {
            auto *b = static_cast<Bench *>(context);
            b->app.add("connect " + App::Name(d));
            if (App::Name(d) == "Newer") b->quiet->hangUp();
        },
        [](MVConnectionController *, MVDevice *d, int32_t error, void *context) {
            auto *b = static_cast<Bench *>(context);
            if (App::Name(d) == "Speaker")
                b->mirroringWhenReported = MVNetworkClientGetAirPlayMirroringConnectionForAddress(b->hub, b->newer) != nullptr;
            b->app.add("disconnect " + App::Name(d) + " " + std::to_string(error));
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &bench);
    MVDevice *speaker = Receiver("Speaker", "127.0.0.2", kMVDeviceTypeSpeaker, kMVDeviceProtocolAirPlayAudio,
                                 quiet.port(), 0, 105.1);
    MVDevice *d = Receiver("Newer", "127.0.0.1", kMVDeviceTypeAppleTV, kMVDeviceProtocolAirPlayFamily, kShairportPort,
                           kShairportPort, 800.0);
    d->isLegacyAirPlay = true;
    MVConnectionControllerConnectToDevice(c(), speaker);
    ASSERT_TRUE(WaitUntil([&] { return quiet.accepted() == 1; }));
    MVConnectionControllerConnectToDevice(c(), d);
    ASSERT_TRUE(WaitUntil([&] { return bench.mirroringWhenReported >= 0; })) << bench.app.text();
    EXPECT_EQ(bench.mirroringWhenReported, 0) << "the speaker's end waited for the other receiver's wait";
    MVConnectionControllerDisconnectAllDevices(c());
    MVConnectionControllerSetCallbacks(c(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    TWStringRelease(bench.newer);
    MVDeviceRelease(speaker);
    MVDeviceRelease(d);
}

// uxplay in mirroring mode: GET /info and the older pairing pass, but it
// sets up streams only after a FairPlay setup no open sender performs, so
// the audio that mirroring waits for fails: the receiver ends with its error
// type and message, and nothing is left running.
TEST_F(ControllerReceivers, UxPlayFailsCleanly) {
    ASSERT_TRUE(Installed("uxplay", "uxplay"));
    const std::string log = dir() + "/uxplay.log";
    pid_t child = fork();
    if (child == 0) {
        if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
        execlp("stdbuf", "stdbuf", "-oL", "-eL", "uxplay", "-n", "MVConnect", "-nh", "-p", "-vs", "fakesink", "-as",
               "fakesink", "-d", (char *)nullptr);
        _exit(127);
    }
    receivers_.push_back(child);
    ASSERT_TRUE(WaitUntil([] { return Listening(7000); }, 60s)) << ReadAll(log);
    MVDevice *d = Receiver("UxPlay", "127.0.0.1", kMVDeviceTypeThirdPartyAirPlay, kMVDeviceProtocolAirPlayFamily,
                           7000, 7000, 220.68);
    MVConnectionControllerConnectToDevice(c(), d);
    ASSERT_TRUE(WaitUntil([&] { return app_.count("disconnect UxPlay") == 1; }, 60s)) << app_.text() << ReadAll(log);
    EXPECT_EQ(app_.count("disconnect UxPlay 6"), 1u) << app_.text();
    // The message follows the report.
    EXPECT_TRUE(WaitUntil([&] { return app_.count("error 6 Audio could not be connected to UxPlay.") == 1; }))
        << app_.text();
    EXPECT_EQ(app_.count("connect UxPlay"), 0u) << app_.text();
    EXPECT_NE(ReadAll(log).find("GET /info"), std::string::npos) << ReadAll(log);
    EXPECT_NE(ReadAll(log).find("pair-verify"), std::string::npos) << ReadAll(log);
    const State s = StateOf(c(), d);
    EXPECT_EQ(s.error, 6);
    EXPECT_FALSE(s.listed);
    EXPECT_EQ(MVNetworkClientGetAirPlayAudioConnectionForAddress(hub(), d->address), nullptr);
    EXPECT_EQ(MVNetworkClientGetAirPlayMirroringConnectionForAddress(hub(), d->address), nullptr);
    EXPECT_FALSE(MVAudioCaptureIsRunning(MVNetworkClientGetAudioCapture(hub())));
    MVDeviceRelease(d);
}
