// Mirroring through the connection controller to the AirPlay session's
// receiver role inside the private test network: audio is set up first, the
// mirroring stream follows once audio is up (750 ms later for source version
// 800, at once below), as the role's own record of SETUP and RECORD shows,
// and also when the sound server refuses to record the audio; a picture that
// fails after that is what the receiver shows. The person's disconnect of
// such a receiver, announced on the network, through the engine's call and
// the phone's command: its picture ends; one that failed outright is left as
// it was.
#include <gtest/gtest.h>

#include <algorithm>

#include "../capture/audio_capture_test_backend.h"
#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/pulse_source_filler.h"
#include "connect_test_support.h"
#include "high-level-airplay-units/TWAirPlayClientSession.h"
#include "high-level-airplay-units/mirroring_test_support.h"
#include "remote_test_support.h"
#include "test-env/held.h"
#include "test-env/helper_program.h"
#include "test-env/private_network.h"

using namespace connect_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

using Clock = std::chrono::steady_clock;

// The receiver role on one listener, a session for each connection the
// sender makes (mirroring makes one of its own once the audio's session has
// gone): answers SETUP with the packet sink's port and notes when each
// stream type was set up and recorded.
class TimedRole {
public:
    explicit TimedRole(MVOHTTPHeaderSettings *settings, uint16_t sinkPort) : settings_(settings), sinkPort_(sinkPort) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd_, 4);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (int served = 0;; served++) {
                int fd = -1;
                // Looks for the next connection until the role ends.
                while (fd < 0) {
                    {
                        std::lock_guard<std::mutex> hold(lock_);
                        if (ending_) return;
                    }
                    pollfd p{fd_, POLLIN, 0};
                    if (poll(&p, 1, 100) == 1) fd = accept(fd_, nullptr, nullptr);
                }
                TWAirPlayClientSession *s = nullptr;
                TWString *endpoint = Str("role-" + std::to_string(port_) + "-" + std::to_string(served));
                TWAirPlayClientSessionForEndpoint(&s, endpoint, kTWAirPlayClientSessionRoleReceiver,
                                                  settings_, fd, 0, Negotiation, DidEnd, Password, nullptr,
                                                  this, true);
                TWStringRelease(endpoint);
                if (!s) continue;
                TWAirPlayClientSessionSetSetupStreamCallback(s, Setup);
                TWAirPlayClientSessionSetRecordStreamCallback(s, Record);
                TWAirPlayClientSessionSetTeardownStreamCallback(s, Teardown);
                TWAirPlayClientSessionStart(s);
                std::lock_guard<std::mutex> hold(lock_);
                served_.push_back(s);
            }
        });
    }
    ~TimedRole() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        if (thread_.joinable()) thread_.join();
        close(fd_);
        hangUp();
    }
    uint16_t port() const { return port_; }
    // Ends every session served so far, as a receiver that hangs up.
    void hangUp() {
        std::vector<TWAirPlayClientSession *> served;
        {
            std::lock_guard<std::mutex> hold(lock_);
            served.swap(served_);
        }
        for (TWAirPlayClientSession *s : served) {
            TWAirPlayClientSessionClearCallbacks(s);
            TWAirPlayClientSessionManagerRemoveSession(s);
            TWAirPlayClientSessionRelease(s);
        }
    }
    // "setup 96", "record N", "setup 110", "teardown N", "end" (a sender
    // that ended its connection) ... in order, with their times.
    std::vector<std::pair<std::string, Clock::time_point>> events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    bool has(const std::string &event) { return count(event) > 0; }
    size_t count(const std::string &event) {
        size_t n = 0;
        for (auto &e : events()) n += e.first == event;
        return n;
    }
    std::string text() {
        std::string seen;
        for (auto &e : events()) seen += e.first + ", ";
        return seen;
    }
    Clock::time_point at(const std::string &event) {
        for (auto &e : events())
            if (e.first == event) return e.second;
        return {};
    }

private:
    static TimedRole *Of(void *c) { return static_cast<TimedRole *>(c); }
    void note(const std::string &event) {
        std::lock_guard<std::mutex> hold(lock_);
        events_.emplace_back(event, Clock::now());
    }
    static void Negotiation(TWAirPlayClientSession *, TWAirPlayClientSessionError, void *) {}
    static void Password(TWAirPlayClientSession *, const char *, int, int8_t, void *) {}
    static void Setup(TWAirPlayClientSession *, uint32_t type, TWDictionary *, uint16_t *port, TWDictionary *,
                      void *c) {
        *port = Of(c)->sinkPort_;
        Of(c)->note("setup " + std::to_string(type));
    }
    static void Record(TWAirPlayClientSession *, uint32_t type, int, int, void *c) {
        Of(c)->note("record " + std::to_string(type));
    }
    static void Teardown(TWAirPlayClientSession *, uint32_t type, void *c) {
        Of(c)->note("teardown " + std::to_string(type));
    }
    static void DidEnd(TWAirPlayClientSession *, TWAirPlayClientSessionError, void *c) { Of(c)->note("end"); }

    MVOHTTPHeaderSettings *settings_;
    uint16_t sinkPort_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    bool ending_ = false;                          // under lock_
    std::vector<TWAirPlayClientSession *> served_; // under lock_
    std::vector<std::pair<std::string, Clock::time_point>> events_;
};

}  // namespace

TEST(ControllerRole, MirroringFollowsAudioAtTheReceiverRole) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ctrl_test::ConfigDir config;
    struct Case {
        double version;
        bool waits;
    } cases[] = {{800.0, true}, {220.68, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.version);
        App app;
        TestAudioBackEnd audio;  // mirroring follows audio only where audio can be sent
        ctrl_test::TestController c(audio.record());
        app.install(c);
        mirroring_test::PacketSink sink;
        TimedRole role(c.settings, sink.port());
        MVDevice *d = Receiver("Role", "127.0.0.1", kMVDeviceTypeAppleTV, kMVDeviceProtocolAirPlayFamily, role.port(),
                               role.port(), k.version);
        MVConnectionControllerConnectToDevice(c, d);
        ASSERT_TRUE(WaitUntil([&] { return StateOf(c, d).mirroring; }, 60s)) << app.text();
        EXPECT_TRUE(StateOf(c, d).audio);
        // The role sees SETUP 96, the audio's RECORD, then SETUP 110.
        auto events = role.events();
        std::string seen;
        for (auto &e : events) seen += e.first + ", ";
        ASSERT_GE(events.size(), 3u) << seen;
        EXPECT_EQ(events[0].first, "setup 96") << seen;
        EXPECT_EQ(events[1].first.rfind("record ", 0), 0u) << seen;
        EXPECT_EQ(events[2].first, "setup 110") << seen;
        const double gap = std::chrono::duration<double>(events[2].second - events[1].second).count();
        std::printf("mirroring SETUP %.3f s after the audio's RECORD (source version %.2f)\n", gap, k.version);
        if (k.waits) {
            EXPECT_GE(gap, 0.75);
        }
        EXPECT_TRUE(WaitUntil([&] { return sink.count(0) >= 10; }, 60s)) << "mirrored frames";
        MVConnectionControllerDisconnectFromDevice(c, d);
        EXPECT_FALSE(MVConnectionControllerIsAnyDeviceConnected(c));
        MVDeviceRelease(d);
    }
}

// Mirroring with sound whose sound the sound server refuses to record (the
// loopback device's streams are full): the receiver keeps its picture, and
// only its sound is said to be missing: error type 7 with the server's
// reason, the receiver still active and mirroring. The mirroring stream that
// follows the audio comes also where it is still to come when the audio
// fails (source version 800 waits 750 ms for it), and its frames flow. The
// person's default output is as it was. When the receiver then hangs up, the
// lost picture is what it shows (type 3), no longer the sound.
TEST(ControllerRole, ARefusedRecordingKeepsThePictureAndSaysTheSoundIsMissing)
{
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ctrl_test::ConfigDir config;
    PulseTestServer pulse({"module-null-sink sink_name=speakers", kLoopbackModule});
    ASSERT_TRUE(pulse.ok());
    const std::string before = PulseTestServer::Run("pactl get-default-sink");
    SourceFiller filler("Mirrovane.monitor");
    ASSERT_TRUE(filler.full) << "the loopback device's monitor could not be filled";
    MVAudioCapturePulse *backEnd = MVAudioCapturePulseCreate();
    ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd));
    for (double version : {800.0, 220.68}) {
        SCOPED_TRACE(version);
        App app;
        ctrl_test::TestController c(MVAudioCapturePulseGetCaptureMethod(backEnd));
        app.install(c);
        mirroring_test::PacketSink sink;
        TimedRole role(c.settings, sink.port());
        MVDevice *d = Receiver("Role", "127.0.0.1", kMVDeviceTypeAppleTV, kMVDeviceProtocolAirPlayFamily,
                               role.port(), role.port(), version);
        MVConnectionControllerConnectToDevice(c, d);
        ASSERT_TRUE(WaitUntil([&] { return app.count("disconnect Role 7") == 1; }, 60s)) << app.text();
        ASSERT_TRUE(WaitUntil([&] { return StateOf(c, d).mirroring; }, 60s)) << app.text();
        EXPECT_TRUE(WaitUntil([&] { return sink.count(0) >= 10; }, 60s)) << "mirrored frames";
        // Said after the report of its end.
        EXPECT_TRUE(WaitUntil([&] {
            return app.count(
                       "error 7 The system's audio could not be recorded for Role: the sound server did not "
                       "record Mirrovane.monitor (Too large).") == 1;
        })) << app.text();
        const State state = StateOf(c, d);
        EXPECT_FALSE(state.audio);
        EXPECT_EQ(state.error, 7);
        EXPECT_TRUE(state.active);
        EXPECT_EQ(app.count("disconnect"), 1u) << app.text();
        // The role saw the audio set up and recorded, then the picture.
        std::string seen;
        for (auto &e : role.events())
            seen += e.first + ", ";
        EXPECT_EQ(seen.rfind("setup 96, record ", 0), 0u) << seen;
        EXPECT_NE(seen.find("setup 110"), std::string::npos) << seen;
        EXPECT_EQ(PulseTestServer::Run("pactl get-default-sink"), before);

        // The receiver hangs up: its sessions and the stream end.
        role.hangUp();
        sink.hangUp();
        EXPECT_TRUE(WaitUntil([&] { return app.count("disconnect Role 3") == 1; }, 60s)) << app.text();
        EXPECT_TRUE(WaitUntil([&] { return app.count("error 3 Could not connect to Role.") == 1; })) << app.text();
        const State lost = StateOf(c, d);
        EXPECT_EQ(lost.error, 3) << "the picture's failure, not the sound's";
        EXPECT_FALSE(lost.mirroring);
        EXPECT_FALSE(lost.active);
        MVConnectionControllerDisconnectAllDevices(c);
        MVDeviceRelease(d);
    }
    MVAudioCapturePulseDestroy(backEnd);
}

namespace {

// The record named `name` in the list (retained), NULL when none.
MVDevice *Named(TWList *list, const std::string &name) {
    for (TWList *node = list; node; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        if (d->name && name == TWStringCString(d->name)) return MVDeviceRetain(d);
    }
    return nullptr;
}

// The receiver list's copy of the receiver, as a window holds it.
MVDevice *ListCopy(MVConnectionController *c, const std::string &name) {
    TWList *list = MVConnectionControllerGetDevices(c);
    MVDevice *d = Named(list, name);
    MVConnectionControllerReleaseDeviceList(list);
    return d;
}

// The engine's own record of a receiver connected before: the recents hold
// the record that was connected.
MVDevice *Record(MVConnectionController *c, const std::string &name) {
    TWList *list = MVConnectionControllerCopyRecentDevices(c);
    MVDevice *d = Named(list, name);
    MVConnectionControllerReleaseDeviceList(list);
    return d;
}

// The receiver as the phone's last list shows it: the flags it has set, or
// "disconnected" when none, or "absent".
std::string PhoneShows(remote_test::Phone &phone, const std::string &name) {
    TWDictionary *d = phone.destination(name);
    if (!d) return "absent";
    std::string flags;
    for (const char *key : {"isActive", "audioConnected", "mirroringConnected", "mediaConnected", "hasError"})
        if (remote_test::Flag(d, key)) flags += std::string(flags.empty() ? "" : " ") + key;
    TWObjectRelease(d);
    return flags.empty() ? "disconnected" : flags;
}

}  // namespace

// A receiver announced on the network whose sound the sound server refuses
// to record, disconnected by the person through the engine's call (with the
// list's copy of the record, as a window holds it) or the phone's command
// (naming the receiver of its list). One that mirrors (its picture went on
// without the sound) ends all of it: the receiver sees its mirroring stream
// close and its session end, the record is inactive, off the active list and
// without its mark, no failure is reported, and the phone's list shows it
// disconnected. One that failed outright (audio only: nothing of it runs) is
// left as it was: its mark stays until it is cleared, and a connect connects
// it again.
TEST(ControllerRole, DisconnectingAReceiverWhoseSoundWasRefused)
{
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    PulseTestServer pulse({"module-null-sink sink_name=speakers", kLoopbackModule});
    ASSERT_TRUE(pulse.ok());
    SourceFiller filler("Mirrovane.monitor");
    ASSERT_TRUE(filler.full) << "the loopback device's monitor could not be filled";
    Held<MVAudioCapturePulse, MVAudioCapturePulseDestroy> backEnd(MVAudioCapturePulseCreate());
    ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd.get()));
    const std::string connect = "kMVRemoteConnectToDestinationCommand";
    const std::string disconnect = "kMVRemoteDisconnectFromDestinationCommand";
    struct Case {
        const char *what;
        bool byPhone, audioOnly;
    } cases[] = {
        {"mirroring, the engine's call", false, false},
        {"mirroring, the phone's command", true, false},
        {"failed outright, the engine's call", false, true},
        {"failed outright, the phone's command", true, true},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string name = "Role " + std::to_string(++n);
        ctrl_test::ConfigDir config;  // no recents of the case before
        App app;
        remote_test::Engine engine;  // outlives the controller's callbacks
        ctrl_test::TestController c(MVAudioCapturePulseGetCaptureMethod(backEnd.get()));
        app.install(c);
        engine.attach(c);
        MVConnectionControllerSetAudioOnly(c, k.audioOnly);
        MVConnectionControllerSetIsDeviceListVisible(c, true);
        mirroring_test::PacketSink sink;
        TimedRole role(c.settings, sink.port());
        HelperProgram published({"avahi-publish", "-s", name, "_airplay._tcp", std::to_string(role.port()),
                                 "deviceid=AA:BB:CC:00:00:0" + std::to_string(n), "features=0x5A7FFFF7,0x1E",
                                 "model=AppleTV3,2", "srcvers=220.68"});
        remote_test::Phone phone;
        remote_test::PairAndConnect(c, engine, phone);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(WaitUntil([&] { return PhoneShows(phone, name) == "disconnected"; }, 60s))
            << "the phone's list: " << PhoneShows(phone, name);

        // The person's command, done once this returns.
        auto ask = [&](const std::string &command) {
            if (k.byPhone) {
                auto done = [&] {
                    auto lines = engine.app.all();
                    return std::count(lines.begin(), lines.end(), "command " + command);
                };
                const auto before = done();
                TWDictionary *shown = phone.destination(name);
                ASSERT_NE(shown, nullptr) << "the phone lists no " << name;
                phone.send(command.c_str(), shown);
                TWObjectRelease(shown);
                // Passed on to the application once the engine has done it.
                ASSERT_TRUE(WaitUntil([&] { return done() == before + 1; })) << command;
                return;
            }
            Held<MVDevice, MVDeviceRelease> listed(ListCopy(c, name));
            ASSERT_NE(listed, nullptr) << "the list holds no " << name;
            if (command == connect)
                MVConnectionControllerConnectToDevice(c, listed.get());
            else
                MVConnectionControllerDisconnectFromDevice(c, listed.get());
        };

        ask(connect);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(WaitUntil([&] { return app.count("disconnect " + name + " 7") == 1; }, 60s)) << app.text();
        // Said after the report of its end.
        ASSERT_TRUE(WaitUntil([&] { return app.count("error 7 ") == 1; })) << app.text();
        Held<MVDevice, MVDeviceRelease> d(Record(c, name));
        ASSERT_NE(d, nullptr);

        if (!k.audioOnly) {
            ASSERT_TRUE(WaitUntil([&] { return StateOf(c, d.get()).mirroring; }, 60s)) << app.text();
            EXPECT_TRUE(WaitUntil([&] { return sink.count(0) >= 10; }, 60s)) << "mirrored frames";
            EXPECT_EQ(StateOf(c, d.get()).error, 7);
            EXPECT_TRUE(WaitUntil([&] { return PhoneShows(phone, name) == "isActive mirroringConnected hasError"; }))
                << PhoneShows(phone, name);
            const size_t ends = role.count("end");
            ask(disconnect);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            EXPECT_TRUE(WaitUntil([&] { return sink.closed(); }, 60s))
                << "the receiver's mirroring stream never ended; the role saw " << role.text();
            EXPECT_TRUE(WaitUntil([&] { return role.count("end") > ends; }, 60s))
                << "the sender never ended its session; the role saw " << role.text();
            const State after = StateOf(c, d.get());
            EXPECT_EQ(after.error, 0);
            EXPECT_FALSE(after.active);
            EXPECT_FALSE(after.listed);
            EXPECT_FALSE(after.mirroring);
            EXPECT_FALSE(MVConnectionControllerIsAnyDeviceConnected(c));
            EXPECT_TRUE(WaitUntil([&] { return PhoneShows(phone, name) == "disconnected"; }))
                << "the phone's list: " << PhoneShows(phone, name);
            EXPECT_EQ(app.count("disconnect"), 1u) << "the person's disconnect is no failure\n" << app.text();
            continue;
        }

        const State failed = StateOf(c, d.get());
        EXPECT_EQ(failed.error, 7);
        EXPECT_FALSE(failed.active);
        EXPECT_FALSE(failed.listed);
        const std::string heard = app.text();
        ask(disconnect);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const State after = StateOf(c, d.get());
        EXPECT_EQ(after.error, 7) << "the mark stays until the error is cleared";
        EXPECT_FALSE(after.active);
        EXPECT_FALSE(after.listed);
        EXPECT_EQ(app.text(), heard);
        EXPECT_EQ(PhoneShows(phone, name), "disconnected");
        // Connected again: its sound is refused again.
        ask(connect);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        EXPECT_TRUE(WaitUntil([&] { return app.count("disconnect " + name + " 7") == 2; }, 60s)) << app.text();
        EXPECT_EQ(role.count("setup 96"), 2u) << role.text();
        MVConnectionControllerDisconnectAllDevices(c);
    }
}
