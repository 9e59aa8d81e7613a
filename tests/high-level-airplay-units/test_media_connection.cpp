// The media connection against a scripted receiver whose pairing answers come
// from the project's server-role engines: both protocol generations, legacy
// and PIN pairing on each connection, the failure and retry rules, the
// playback requests and their tables.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "high-level-airplay-units/MVOAirPlayMediaConnectionInternal.h"
#include "high-level-airplay-units/high-level-airplay-units.h"
#include "media_test_receiver.h"
#include "pairing/pairing_test_support.h"
#include "test-env/threads.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/logger/TWLog.h"

using media_test::Message;
using media_test::Receiver;
using media_test::Reply;

namespace {

// What the output hub would hear.
struct Hub {
    std::mutex lock;
    std::vector<std::string> events;

    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        events.clear();
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    size_t count(const std::string &prefix)
    {
        size_t n = 0;
        for (auto &e : all())
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
    bool waitFor(const std::string &prefix, size_t n = 1, int seconds = 20)
    {
        return Receiver::WaitFor([&] { return count(prefix) >= n; }, seconds);
    }

    static Hub *of(void *user) { return static_cast<Hub *>(user); }
    static void didConnect(MVOAirPlayMediaConnection *, void *u) { of(u)->add("connect"); }
    static void didDisconnect(MVOAirPlayMediaConnection *, MVMediaConnectionFailType f, void *u)
    {
        of(u)->add("disconnect " + std::to_string(f));
    }
    static void wantsPassword(MVOAirPlayMediaConnection *, uint8_t flag, void *u)
    {
        of(u)->add("password " + std::to_string(flag));
    }
    static void stateDidChange(MVOAirPlayMediaConnection *, MVNCMediaState a, MVNCMediaState b, void *u)
    {
        of(u)->add("state " + std::to_string(a) + "->" + std::to_string(b));
    }
    static void mediaStateDidChange(MVOAirPlayMediaConnection *, uint8_t playing, double d, double p, void *u)
    {
        char text[96];
        std::snprintf(text, sizeof(text), "media %d %.1f %.1f", int(playing), d, p);
        of(u)->add(text);
    }
    static void didDisplayPhoto(MVOAirPlayMediaConnection *, void *u) { of(u)->add("photo"); }
    static void alreadyInUse(MVOAirPlayMediaConnection *, void *u) { of(u)->add("inuse"); }
};

TWDictionary *DecodeBody(const Message &m)
{
    TWData *data = TWDataWithBytes(m.body.data(), uint32_t(m.body.size()));
    TWObject *decoded = TWPlistDecode(data);
    TWObjectRelease(data);
    return decoded;
}

double BodyNumber(const Message &m, const char *key)
{
    TWDictionary *d = DecodeBody(m);
    if (!d) return NAN;
    TWObject *v = TWDictionaryObjectForCKey(d, key);
    double out = v ? TWNumberDoubleValue(v) : NAN;
    TWObjectRelease(d);
    return out;
}

std::string BodyString(const Message &m, const char *key)
{
    TWDictionary *d = DecodeBody(m);
    if (!d) return "";
    TWObject *v = TWDictionaryObjectForCKey(d, key);
    std::string out = v && TWObjectGetType(v) == kTWObjectTypeString ? TWStringCString(v) : "";
    TWObjectRelease(d);
    return out;
}

class MediaConnection : public pairing_test::StoreTest {
  protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        settings = MVOHTTPHeaderSettingsCreate();
    }
    void TearDown() override
    {
        MVOAirPlayMediaConnectionDestroy(connection);
        receiver.reset();
        MVOHTTPHeaderSettingsDestroy(settings);
        StoreTest::TearDown();
    }

    void Make(bool v2, const std::string &server = "AirTunes/366.0")
    {
        receiver = std::make_unique<Receiver>();
        receiver->server = server;
        connection = MVOAirPlayMediaConnectionCreate(settings);
        ASSERT_NE(connection, nullptr);
        TWString *address = TWStringWithCString("127.0.0.1", 0);
        MVOAirPlayMediaConnectionSetAddressAndPort(connection, address, uint16_t(receiver->port));
        TWStringRelease(address);
        if (!v2) MVOAirPlayMediaConnectionSetDoPairSetup(connection, false);
        MVOAirPlayMediaConnectionSetCallbacks(connection, Hub::didConnect, Hub::didDisconnect,
                                              Hub::wantsPassword, Hub::stateDidChange,
                                              Hub::mediaStateDidChange, Hub::didDisplayPhoto, &hub);
        MVOAirPlayMediaConnectionSetAlreadyInUseCallback(connection, Hub::alreadyInUse);
    }

    void StartMedia(const char *url = "http://localhost:8111/clip.mp4", double start = 0.0)
    {
        TWString *u = TWStringWithCString(url, 0);
        MVOAirPlayMediaConnectionStartMedia(connection, u, start);
        TWStringRelease(u);
    }

    // Connected and playing (the /play reply has come).
    void Play(bool v2, const std::string &server = "AirTunes/366.0")
    {
        Make(v2, server);
        StartMedia();
        MVOAirPlayMediaConnectionStart(connection);
        ASSERT_TRUE(Receiver::WaitFor(
            [&] { return MVOAirPlayMediaConnectionGetState(connection) == kMVNCMediaStateKeepingAlive; }));
        // The accepted play sends the volume and the mute state; once they
        // are in, a test's own settings are the newest the receiver has.
        ASSERT_TRUE(receiver->WaitCount("/setProperty?volume", 1));
        ASSERT_TRUE(receiver->WaitCount("/setProperty?muted", 1));
    }

    void SetPassword(const char *password)
    {
        TWString *p = TWStringWithCString(password, 0);
        MVOAirPlayMediaConnectionSetSavedPassword(connection, p);
        TWStringRelease(p);
    }

    template <typename F> auto Locked(F f)
    {
        MVOMediaScope scope(connection);
        return f(connection);
    }

    MVOHTTPHeaderSettings *settings = nullptr;
    std::unique_ptr<Receiver> receiver;
    MVOAirPlayMediaConnection *connection = nullptr;
    Hub hub;
};

std::vector<std::string> On(Receiver &r, int connection)
{
    std::vector<std::string> out;
    for (auto &m : r.Messages())
        if (m.connection == connection && !m.response) out.push_back(m.line());
    return out;
}

// ---- v2: pairing on both connections ----

TEST_F(MediaConnection, V2PairsEachConnectionThenPlaysAtTheLocalAddress)
{
    // The media server's URL carries its access token: the receiver gets it,
    // the log at any level does not.
    const std::string token = "0123456789abcdef0123456789abcdef";
    TWLogStart(kTWLogLevelVerbose);
    Make(true);
    StartMedia(("http://localhost:8111/" + token + "/media_1.m3u8").c_str()); // waits until ready
    MVOAirPlayMediaConnectionStart(connection);
    ASSERT_TRUE(receiver->WaitCount("/play", 1));
    ASSERT_TRUE(hub.waitFor("connect"));

    auto first = On(*receiver, 1);
    first.resize(5);
    EXPECT_EQ(first, (std::vector<std::string>{"POST /pair-setup", "POST /pair-verify", "POST /pair-verify",
                                               "GET /server-info", "POST /play"}));
    EXPECT_EQ(On(*receiver, 2),
              (std::vector<std::string>{"POST /pair-verify", "POST /pair-verify", "POST /reverse"}));
    EXPECT_TRUE(AirPlayPairingIsPeerKnown("127.0.0.1"));

    Message play = receiver->Requests("/play")[0];
    EXPECT_EQ(BodyString(play, "Content-Location"), "http://127.0.0.1:8111/" + token + "/media_1.m3u8");
    EXPECT_TRUE(log.has("sending play for http://127.0.0.1:8111/<redacted>/media_1.m3u8"));
    EXPECT_FALSE(log.has(token));
    EXPECT_FALSE(log.has(token.substr(0, 16)));
    EXPECT_EQ(BodyNumber(play, "rate"), 1.0);
    EXPECT_EQ(BodyString(play, "uuid").size(), 36u);
    EXPECT_EQ(play.header("x-apple-session-id").size(), 36u);
    EXPECT_EQ(play.header("rmodel"), "PC1,1");

    // The pairing requests: RTSP, in header order, "X-Apple-PD" once the
    // version (366) is known, i.e. not on the very first request.
    auto setup = receiver->Requests("/pair-setup")[0];
    auto verify = receiver->Requests("/pair-verify")[0];
    EXPECT_EQ(setup.protocol, "RTSP/1.0");
    EXPECT_EQ(setup.headers[0].first, "dacp-id");
    EXPECT_EQ(setup.header("content-type"), "application/octet-stream");
    EXPECT_FALSE(setup.has("x-apple-pd"));
    EXPECT_EQ(verify.header("x-apple-pd"), "1");

    // States: 64 and 65 show as 66 (64 -> 65 still reported), 71 as 71.
    ASSERT_TRUE(hub.waitFor("state 96->224"));
    auto events = hub.all();
    std::vector<std::string> states;
    for (auto &e : events)
        if (e.rfind("state", 0) == 0) states.push_back(e);
    EXPECT_EQ(states, (std::vector<std::string>{"state 0->32", "state 32->66", "state 66->66", "state 66->71",
                                                "state 71->66", "state 66->96", "state 96->224"}));
    EXPECT_EQ(MVOAirPlayMediaconnectionGetStateForTag(connection, kMVOMediaEventTag),
              kMVNCMediaV2StateConnectedReadyToPlay);

    // Above AirTunes 300: the poll is GET /playback-info and the rate is POST /rate.
    ASSERT_TRUE(receiver->WaitCount("/playback-info", 1));
    ASSERT_TRUE(hub.waitFor("media 1 120.0 30.0"));
    MVOAirPlayMediaConnectionSetRate(connection, 0.0);
    ASSERT_TRUE(receiver->WaitCount("/rate?value=0.000000", 1));
    EXPECT_EQ(receiver->Count("/scrub"), 0u);
    EXPECT_EQ(receiver->Count("/setProperty?rate"), 0u);
}

TEST_F(MediaConnection, AirTunesVersionChoosesThePollAndThePairingHeader)
{
    struct Case {
        const char *server;
        const char *poll;
        bool pd;
    } cases[] = {{"AirTunes/366.0", "/playback-info", true},
                 {"AirTunes/220.68", "/scrub", true},
                 {"AirTunes/150.33", "/scrub", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        hub.reset();
        Play(true, c.server);
        ASSERT_TRUE(receiver->WaitCount(c.poll, 1));
        EXPECT_EQ(receiver->Requests("/pair-verify")[0].has("x-apple-pd"), c.pd);
        MVOAirPlayMediaConnectionDestroy(connection);
        connection = nullptr;
        AirPlayPairingClearKnownPeers();
    }
}

TEST_F(MediaConnection, PinPairingAsksAgainAfterAWrongPinThenVerifies)
{
    Make(true);
    MVOAirPlayMediaConnectionSetHasPin(connection, true);
    MVOAirPlayMediaConnectionStart(connection);
    ASSERT_TRUE(hub.waitFor("password 0"));
    ASSERT_TRUE(receiver->WaitCount("/pair-pin-start", 1));
    ASSERT_TRUE(Receiver::WaitFor([&] { return log.has("waiting on user password"); }));

    SetPassword("0000"); // the receiver shows 1234: its engine refuses the proof (470)
    ASSERT_TRUE(hub.waitFor("password 0", 2));
    EXPECT_TRUE(log.has("Pin pairing invalid password, prompting again."));
    EXPECT_EQ(MVOAirPlayMediaconnectionGetStateForTag(connection, kMVOMediaRequestTag),
              kMVNCMediaV2StateConnectedWaitingOnPairPinStart);

    SetPassword("1234");
    ASSERT_TRUE(hub.waitFor("connect"));
    EXPECT_TRUE(log.has("Pin Pairing finished."));
    EXPECT_EQ(On(*receiver, 1), (std::vector<std::string>{
                                    "POST /pair-pin-start", "POST /pair-setup-pin", "POST /pair-setup-pin",
                                    "POST /pair-setup-pin", "POST /pair-setup-pin", "POST /pair-setup-pin",
                                    "POST /pair-verify", "POST /pair-verify", "GET /server-info"}));
    auto first = receiver->Requests("/pair-setup-pin")[0];
    EXPECT_EQ(first.header("content-type"), "application/x-apple-binary-plist");
    EXPECT_EQ(BodyString(first, "method"), "pin");
    EXPECT_EQ(BodyString(first, "user"), "0xd44d963ddb42");
    EXPECT_TRUE(AirPlayPairingIsPeerKnown("127.0.0.1"));
    // The event connection verifies with the key learnt on the request connection.
    ASSERT_TRUE(receiver->WaitCount("/reverse", 1));
    EXPECT_EQ(On(*receiver, 2),
              (std::vector<std::string>{"POST /pair-verify", "POST /pair-verify", "POST /reverse"}));
}

TEST_F(MediaConnection, PinAskedForByPairingRepliesAndA500WrongPin)
{
    // A receiver that answers pair-setup with 470 wants a PIN; one that
    // answers the first PIN message with 500 refuses the PIN.
    Make(true);
    // Script state lives as long as the receiver's threads may read it.
    auto pinMessages = std::make_shared<std::atomic<int>>(0);
    receiver->script = [pinMessages](const Message &m) -> std::optional<Reply> {
        if (m.uri == "/pair-setup") return media_test::Status(470, "Auth");
        if (m.uri == "/pair-setup-pin" && ++*pinMessages == 1) return media_test::Status(500, "Error");
        return std::nullopt;
    };
    SetPassword("1234");
    MVOAirPlayMediaConnectionStart(connection);
    ASSERT_TRUE(hub.waitFor("password 0", 2));
    EXPECT_TRUE(log.has("Pair-Setup Connection wants pin"));
    SetPassword("1234");
    ASSERT_TRUE(hub.waitFor("connect"));
    EXPECT_EQ(receiver->Count("/pair-pin-start"), 1u);
    EXPECT_EQ(receiver->Count("/pair-setup-pin"), 4u);
}

TEST_F(MediaConnection, A511ToPairVerifyStartsPairSetupAfresh)
{
    // A stale key for the receiver: the connection verifies first.
    AirPlayPairingContext *stale = AirPlayPairingContextCreate(1);
    uint8_t key[32] = {1, 2, 3};
    AirPlayPairingSessionSavePeer(stale, key, "127.0.0.1");
    AirPlayPairingContextDestroy(stale);

    Make(true);
    auto refused = std::make_shared<std::atomic<bool>>(false);
    receiver->script = [refused](const Message &m) -> std::optional<Reply> {
        if (m.uri == "/pair-verify" && !refused->exchange(true)) {
            return media_test::Status(511, "Network Authentication Required");
        }
        return std::nullopt;
    };
    MVOAirPlayMediaConnectionStart(connection);
    ASSERT_TRUE(hub.waitFor("connect"));
    auto lines = On(*receiver, 1);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "POST /pair-verify");
    EXPECT_EQ(lines[1], "POST /pair-setup");
    EXPECT_EQ(hub.count("disconnect"), 0u);
}

TEST_F(MediaConnection, OneRePairOrRestartPerAttemptThenDisconnect)
{
    // A pair-verify answered 200 without a body re-pairs; a 403 to
    // /pair-pin-start restarts from scratch. Either happens once.
    struct Case {
        const char *uri;
        int status;
        bool pin;
    } cases[] = {{"/pair-verify", 200, false}, {"/pair-pin-start", 403, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        hub.reset();
        Make(true);
        receiver->script = [c](const Message &m) -> std::optional<Reply> {
            if (m.uri == c.uri) return media_test::Status(c.status, "No");
            return std::nullopt;
        };
        MVOAirPlayMediaConnectionSetHasPin(connection, c.pin);
        MVOAirPlayMediaConnectionStart(connection);
        ASSERT_TRUE(hub.waitFor("disconnect 2"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(receiver->Count(c.uri), 2u);
        EXPECT_EQ(hub.count("disconnect"), 1u);
        EXPECT_EQ(hub.count("connect"), 0u);
        MVOAirPlayMediaConnectionDestroy(connection);
        connection = nullptr;
    }
    EXPECT_TRUE(log.has("Attempting to Re-Pair with destination."));
}

TEST_F(MediaConnection, A500ToPlayIsReplayedTwiceThenFails)
{
    Make(true);
    receiver->script = [](const Message &m) -> std::optional<Reply> {
        if (m.uri == "/play") return media_test::Status(500, "Internal Server Error");
        return std::nullopt;
    };
    StartMedia();
    MVOAirPlayMediaConnectionStart(connection);
    ASSERT_TRUE(hub.waitFor("disconnect 2"));
    EXPECT_EQ(receiver->Count("/play"), 3u);
    EXPECT_TRUE(log.has("Re-sending start playing attempt 2"));
    EXPECT_EQ(MVOAirPlayMediaConnectionGetState(connection), kMVNCMediaStateNotConnected);
}

TEST_F(MediaConnection, StatusFilterOfTheRequestConnection)
{
    // 453 (in use) calls alreadyInUse and not didDisconnect; 404 to /play
    // fails the connection; 404 to /setProperty is only logged.
    struct Case {
        int playStatus;
        const char *expected;
    } cases[] = {{453, "inuse"}, {404, "disconnect 2"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.playStatus);
        hub.reset();
        Make(false);
        receiver->script = [c](const Message &m) -> std::optional<Reply> {
            if (m.uri == "/play") return media_test::Status(c.playStatus, "No");
            return std::nullopt;
        };
        StartMedia();
        MVOAirPlayMediaConnectionStart(connection);
        ASSERT_TRUE(hub.waitFor(c.expected));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(hub.count("inuse") + hub.count("disconnect"), 1u);
        MVOAirPlayMediaConnectionDestroy(connection);
        connection = nullptr;
    }
}

// ---- Playback tables (classic protocol) ----

TEST_F(MediaConnection, VolumeLevels)
{
    Play(false);
    struct Case {
        float dB;
        double level;
        float kept;
    } cases[] = {
        {-20.0f, 1.0 / 3.0, -20.0f}, {-144.0f, 0.0, -144.0f}, {-50.0f, 0.0, -144.0f}, {5.0f, 1.0, -144.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dB);
        size_t before = receiver->Count("/setProperty?volume");
        MVOAirPlayMediaConnectionSetVolumeLevel(connection, c.dB);
        ASSERT_TRUE(receiver->WaitCount("/setProperty?volume", before + 1));
        EXPECT_NEAR(BodyNumber(receiver->Requests("/setProperty?volume").back(), "value"), c.level, 1e-9);
        EXPECT_EQ(MVOAirPlayMediaConnectionGetVolumeLevel(connection), c.kept);
    }
}

// Mute reaches the receiver while playing; StartPlaying plays the URL again
// once stopped; SetError fails the connection (192) and stops it, with no
// callback and no requests after it.
TEST_F(MediaConnection, MuteStartPlayingAndSetError)
{
    Play(false);
    for (bool muted : {true, false}) {
        size_t before = receiver->Count("/setProperty?muted");
        MVOAirPlayMediaConnectionSetMuted(connection, muted);
        ASSERT_TRUE(receiver->WaitCount("/setProperty?muted", before + 1));
        EXPECT_EQ(BodyNumber(receiver->Requests("/setProperty?muted").back(), "value"), muted ? 1.0 : 0.0);
    }
    MVOAirPlayMediaConnectionStopPlaying(connection);
    ASSERT_TRUE(receiver->WaitCount("/stop", 1));
    size_t plays = receiver->Count("/play");
    size_t startMutes = receiver->Count("/setProperty?muted");
    MVOAirPlayMediaConnectionStartPlaying(connection);
    ASSERT_TRUE(receiver->WaitCount("/play", plays + 1));
    ASSERT_TRUE(Receiver::WaitFor(
        [&] { return MVOAirPlayMediaConnectionGetState(connection) == kMVNCMediaStateKeepingAlive; }));
    // The accepted play sends the mute state once more; it is sent before the
    // error below, so it is waited for here rather than counted against it.
    ASSERT_TRUE(receiver->WaitCount("/setProperty?muted", startMutes + 1));

    hub.reset();
    MVOAirPlayMediaConnectionSetError(connection);
    EXPECT_TRUE(hub.waitFor("state 224->192")); // failed, then stopped
    EXPECT_EQ(MVOAirPlayMediaConnectionGetState(connection), kMVNCMediaStateNotConnected);
    EXPECT_EQ(hub.count("disconnect"), 0u);
    size_t muted = receiver->Count("/setProperty?muted");
    MVOAirPlayMediaConnectionSetMuted(connection, true); // not ready or playing: nothing is sent
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(receiver->Count("/setProperty?muted"), muted);
}

TEST_F(MediaConnection, StopAtAQuarterResumesAtAQuarter)
{
    Play(false);
    ASSERT_TRUE(hub.waitFor("media 1 120.0 30.0") || hub.waitFor("media 0 120.0 30.0"));
    MVOAirPlayMediaConnectionStopPlaying(connection);
    ASSERT_TRUE(receiver->WaitCount("/stop", 1));
    EXPECT_EQ(MVOAirPlayMediaConnectionGetState(connection), kMVNCMediaStateReadyToPlay);
    EXPECT_EQ(MVOAirPlayMediaConnectionGetMediaState(connection), kMVOMediaStateStopped);
    MVOAirPlayMediaConnectionSetRate(connection, 1.0);
    ASSERT_TRUE(receiver->WaitCount("/play", 2));
    EXPECT_DOUBLE_EQ(BodyNumber(receiver->Requests("/play").back(), "Start-Position"), 0.25);
}

TEST_F(MediaConnection, ASeekSwallowsTheNextTwoPlaybackReports)
{
    Play(false);
    ASSERT_TRUE(hub.waitFor("media"));
    MVOAirPlayMediaConnectionSeek(connection, 60.0);
    size_t reports = hub.count("media");
    ASSERT_TRUE(receiver->WaitCount("/scrub?position=60.000000", 1));
    EXPECT_EQ(receiver->Requests("/scrub?position=60.000000")[0].method, "POST");
    ASSERT_TRUE(Receiver::WaitFor([&] { return Locked([](auto *c) { return c->holdCount; }) == 0; }));
    EXPECT_EQ(hub.count("media"), reports);
    ASSERT_TRUE(hub.waitFor("media", reports + 1));

    // Seeking while not playing sends nothing.
    MVOAirPlayMediaConnectionStopPlaying(connection);
    MVOAirPlayMediaConnectionSeek(connection, 10.0);
    EXPECT_TRUE(log.has("Asked to seek media  but we do not appear to be playing any media"));
}

TEST_F(MediaConnection, ReconnectOnlyAfterTenSeconds)
{
    struct Case {
        int age;
        bool reconnects;
    } cases[] = {{0, false}, {11, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        hub.reset();
        Play(false);
        MVOAirPlayMediaConnectionSetEnableReConnect(connection, true);
        // The age counts from now, not from the connect: setting up the
        // playback can take seconds on a busy machine.
        Locked([&](auto *m) {
            gettimeofday(&m->connectTime, nullptr);
            return m->connectTime.tv_sec -= c.age;
        });
        receiver->DropConnections();
        if (c.reconnects) {
            ASSERT_TRUE(hub.waitFor("state 224->208"));
            ASSERT_TRUE(hub.waitFor("state 208->224"));
            EXPECT_EQ(hub.count("disconnect"), 0u);
        } else {
            ASSERT_TRUE(hub.waitFor("disconnect 2"));
            EXPECT_EQ(hub.count("state 224->208"), 0u);
        }
        MVOAirPlayMediaConnectionDestroy(connection);
        connection = nullptr;
    }
}

TEST_F(MediaConnection, ForceDisconnectEventEndsWithoutReconnect)
{
    Play(false);
    MVOAirPlayMediaConnectionSetEnableReConnect(connection, true);
    Locked([](auto *m) { return m->connectTime.tv_sec -= 60; });
    ASSERT_TRUE(receiver->WaitCount("/reverse", 1));
    TWDictionary *event = TWDictionaryWithCapacity(1);
    TWDictionarySetObjectForKey(event, TWSTR("forceDisconnect"), TWSTR("state"));
    ASSERT_TRUE(receiver->SendEvent(event));
    TWObjectRelease(event);
    ASSERT_TRUE(hub.waitFor("disconnect 3"));
    receiver->DropConnections();
    ASSERT_TRUE(Receiver::WaitFor(
        [&] { return MVOAirPlayMediaConnectionGetState(connection) == kMVNCMediaStateNotConnected; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hub.count("state 192->208"), 0u);
    EXPECT_EQ(hub.count("disconnect"), 1u);
    EXPECT_EQ(receiver->EventReplies(), 0u);
}

TEST_F(MediaConnection, V2ReconnectPairsAgainFromTheStart)
{
    Play(true);
    MVOAirPlayMediaConnectionSetEnableReConnect(connection, true);
    Locked([](auto *m) { return m->connectTime.tv_sec -= 11; });
    size_t setups = receiver->Count("/pair-verify");
    receiver->DropConnections();
    ASSERT_TRUE(hub.waitFor("state 224->208"));
    ASSERT_TRUE(Receiver::WaitFor(
        [&] { return MVOAirPlayMediaConnectionGetState(connection) == kMVNCMediaStateKeepingAlive; }, 5))
        << testing::PrintToString(hub.all()) << testing::PrintToString(receiver->Lines());
    EXPECT_GE(receiver->Count("/pair-verify"), setups + 4);
    EXPECT_EQ(receiver->Count("/play"), 2u);
    EXPECT_EQ(hub.count("disconnect"), 0u);
}

// ---- the end of the connection against the end of its socket set ----

// Runs `act` on the thread that logs the first line holding `text`, at that
// moment; every line is collected as the fixture does. Installed for its own
// length.
struct AtLogLine {
    pairing_test::LogLines &log;
    const char *text;
    std::function<void()> act;
    std::atomic<bool> reached{false}, done{false};

    AtLogLine(pairing_test::LogLines &lines, const char *line, std::function<void()> action)
        : log(lines), text(line), act(std::move(action))
    {
        TWLogEnableCallbackOutput(Callback, this);
    }
    ~AtLogLine() { TWLogEnableCallbackOutput(pairing_test::LogLines::collect, &log); }
    static void Callback(TWLogLevel level, const char *tag, const char *message, void *context)
    {
        auto *self = static_cast<AtLogLine *>(context);
        pairing_test::LogLines::collect(level, tag, message, &self->log);
        if (std::strstr(message, self->text) && !self->reached.exchange(true)) {
            self->act();
            self->done = true;
        }
    }
};

// The connection's socket set has no thread left: they all let go of it.
bool SetThreadsEnded()
{
    for (const char *kind : {"CN", "RX", "TX"})
        if (ThreadsNamed(std::string(kind) + " MV Media") != 0) return false;
    return true;
}

TEST_F(MediaConnection, ClosedAfterItsSetEndedByItself)
{
    // The receiver hangs up once the connection has let go of its set and
    // before the set's close has run; the set ends on its own, and its
    // threads are done with it, before that close comes.
    Play(true);
    ASSERT_FALSE(SetThreadsEnded());
    {
        AtLogLine hangUp(log, "Closing the media connection's sockets.", [&] {
            receiver->DropConnections();
            EXPECT_TRUE(Receiver::WaitFor(SetThreadsEnded)) << "the set's threads did not end";
        });
        MVOAirPlayMediaConnectionDestroy(connection);
        connection = nullptr;
        EXPECT_TRUE(hangUp.done);
    }
    EXPECT_EQ(hub.count("disconnect"), 0u);
}

TEST_F(MediaConnection, DestroyedWhileItsSetsDisconnectCallbackRuns)
{
    // The receiver hangs up; the set's disconnect callback has started but
    // not reached the connection yet when the hub destroys it.
    Play(true);
    std::atomic<bool> destroyed{false};
    AtLogLine held(log, "Media connection's socket set ended", [&] {
        EXPECT_TRUE(Receiver::WaitFor([&] { return destroyed.load(); })) << "Destroy did not return";
    });
    receiver->DropConnections();
    ASSERT_TRUE(Receiver::WaitFor([&] { return held.reached.load(); })) << "the set's disconnect callback did not run";
    MVOAirPlayMediaConnectionDestroy(connection);
    connection = nullptr;
    destroyed = true;
    EXPECT_TRUE(Receiver::WaitFor([&] { return held.done.load(); })) << "the disconnect callback did not go on";
    EXPECT_TRUE(Receiver::WaitFor(SetThreadsEnded)) << "the set's threads did not end";
    // A connection destroyed reports nothing more.
    EXPECT_EQ(hub.count("disconnect"), 0u);
}

TEST_F(MediaConnection, SessionIdentifiersAreDistinctWithinOneSecond)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 50; i++) {
        TWString *id = MVOAirplayMediaConnectionGenerateSessionID();
        ASSERT_NE(id, nullptr);
        ids.push_back(TWStringCString(id));
        TWStringRelease(id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids[0].size(), 36u);
}

TEST_F(MediaConnection, StartOnlyFromIdleFailedOrReconnecting)
{
    Play(false);
    size_t connections = receiver->Messages().size();
    MVOAirPlayMediaConnectionStart(connection); // playing: ignored
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(hub.count("state 224->32"), 0u);
    EXPECT_GE(receiver->Messages().size(), connections);
    // The classic protocol moves to 32 without a state callback.
    MVOAirPlayMediaConnectionStop(connection);
    hub.reset();
    MVOAirPlayMediaConnectionStart(connection);
    ASSERT_TRUE(hub.waitFor("state 32->66"));
    EXPECT_EQ(hub.count("state 0->32"), 0u);
}

} // namespace

namespace {

TEST(MediaConnectionResolve, NumericAddressAvoidingLinkLocal)
{
    struct Case {
        const char *name;
        const char *resolved;
    } cases[] = {{"127.0.0.1", "127.0.0.1"},
                 {"localhost", "127.0.0.1"},
                 {"169.254.10.20", "169.254.10.20"}, // nothing better: the name itself
                 {"no-such-host.invalid", "no-such-host.invalid"}};
    for (const Case &c : cases) {
        TWString *name = TWStringWithCString(c.name, 0);
        TWString *resolved = MVOMediaConnectionResolveServerAddress(name);
        ASSERT_NE(resolved, nullptr);
        EXPECT_STREQ(TWStringCString(resolved), c.resolved) << c.name;
        TWStringRelease(resolved);
        TWStringRelease(name);
    }
    EXPECT_EQ(MVOMediaConnectionResolveServerAddress(nullptr), nullptr);
}

} // namespace
