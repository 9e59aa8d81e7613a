// Hub events through the connection controller inside the private test
// network: an AirPlay audio connection to shairport-sync started on the hub
// holds one sleep inhibitor on python3-dbusmock's logind while the receiver
// is active, none for an address that is not on the active list; the hub's
// reports reach the application's callbacks.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/pulse_test_server.h"
#include "controller_test_support.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "mirrovane-common/MVNetworkClientInternal.h"
#include "test-env/private_network.h"
#include "test-env/shairport.h"

extern char **environ;
using namespace ctrl_test;
using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
const int kShairportPort = 7002;

pid_t Spawn(std::vector<std::string> arguments) {
    std::vector<char *> argv;
    for (auto &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// python3-dbusmock's logind on the private network's system bus.
struct MockLogind {
    pid_t pid = -1;
    sd_bus *bus = nullptr;
    MockLogind() {
        setenv("XDG_SESSION_ID", "c1", 1);
        pid = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
        if (sd_bus_open_system(&bus) < 0) bus = nullptr;
    }
    ~MockLogind() {
        if (bus) sd_bus_flush_close_unref(bus);
        End(pid);
        unsetenv("XDG_SESSION_ID");
    }
    int inhibitors() {
        sd_bus_message *reply = nullptr;
        if (!bus || sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &reply, "") < 0)
            return -1;
        int count = 0;
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
        const char *what, *who, *why, *mode;
        uint32_t uid, p;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &p) > 0) count++;
        sd_bus_message_unref(reply);
        return count;
    }
};

// shairport-sync with its log at -vvv, which tells when it is idle.
ShairportOptions ReceiverOptions(const std::string &dir) {
    ShairportOptions o;
    o.dir = dir;
    o.port = kShairportPort;
    o.udpPortBase = 6310;
    o.name = "MV Controller Test";
    o.flags = {"-u", "-vvv"};
    return o;
}

// The application's side: every callback as one line.
struct App {
    std::mutex lock;
    std::vector<std::string> lines;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(s);
    }
    size_t count(const std::string &s) {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (auto &l : lines) n += l == s;
        return n;
    }
    static App *Of(void *c) { return static_cast<App *>(c); }
    static void stats(MVConnectionController *, TWString *text, void *c) {
        Of(c)->add(std::string("stats ") + TWStringCString(text));
    }
    static void lost(MVConnectionController *, const char *text, void *c) { Of(c)->add(std::string("lost ") + text); }
    static void volume(MVConnectionController *, void *c, double v) {
        Of(c)->add("volume " + std::to_string(int(v * 100)));
    }
    static void inputs(MVConnectionController *, void *c) { Of(c)->add("inputs"); }
    static void outputs(MVConnectionController *, void *c) { Of(c)->add("outputs"); }
    static void disconnect(MVConnectionController *, MVDevice *d, int32_t error, void *c) {
        Of(c)->add("disconnect " + std::string(TWStringCString(d->name)) + " " + std::to_string(error));
    }
    void install(MVConnectionController *controller) {
        MVConnectionControllerSetCallbacks(controller, nullptr, disconnect, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, stats, lost, volume, inputs, outputs, this);
    }
};

const char *kLoopbackModule =
    "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane format=float32le rate=44100 "
    "channels=2";

void RunEventChecks(MVAudioCaptureMethod *audio, MockLogind &logind, pid_t shairport, const std::string &receiverLog) {
    App app;  // outlives the controller, whose callbacks it takes
    TestController c(audio);
    app.install(c);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    TWString *address = Str("127.0.0.1");

    // Not on the active list: the hub connects, the controller ignores it.
    MVNetworkClientStartAirPlayAudioConnection(hub, address, kShairportPort, TWAudioModeALAC, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return MVNetworkClientGetAirPlayAudioState(hub, address) == 96; }));
    std::this_thread::sleep_for(300ms);  // let the hub's events arrive
    EXPECT_EQ(logind.inhibitors(), 0) << "sleep prevented for a receiver that is not active";
    MVNetworkClientStopAirPlayAudioConnection(hub, address);
    // shairport-sync turns the next session away until this one has let go of it.
    EXPECT_TRUE(WaitUntil([&] { return ShairportIdle(receiverLog); }, 30s)) << ShairportBusy(receiverLog);

    // Active: one inhibitor while it is connected.
    MVDevice *device = TypedDevice("Shairport", "127.0.0.1", false);
    ASSERT_TRUE(MVConnectionControllerAddActiveDevice(c, device));
    MVNetworkClientStartAirPlayAudioConnection(hub, address, kShairportPort, TWAudioModeALAC, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return MVConnectionControllerIsDeviceConnected(c, device); }));
    EXPECT_TRUE(WaitUntil([&] { return logind.inhibitors() == 1; })) << logind.inhibitors();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logind.inhibitors(), 1);

    // The hub's reports reach the application: a real sink appearing, and the
    // others through the hub's own relay.
    PulseTestServer::Run("pactl load-module module-null-sink sink_name=extra >/dev/null");
    EXPECT_TRUE(WaitUntil([&] { return app.count("outputs") >= 1; }));
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    TWString *text = Str("Stats: cap: 30.00");
    cb.hasStats(hub, text, cb.context);
    TWStringRelease(text);
    cb.lostContent(hub, "gone", cb.context);
    cb.volumeChanged(hub, 0.5, cb.context);
    cb.audioInputsChanged(hub, cb.context);
    EXPECT_EQ(app.count("stats Stats: cap: 30.00"), 1u);
    EXPECT_EQ(app.count("lost gone"), 1u);
    EXPECT_EQ(app.count("volume 50"), 1u);
    EXPECT_GE(app.count("inputs"), 1u);

    // The receiver dies: the hub's did-disconnect clears its connection and
    // sleep is allowed again.
    kill(shairport, SIGKILL);
    waitpid(shairport, nullptr, 0);
    EXPECT_TRUE(WaitUntil([&] { return !MVConnectionControllerIsDeviceConnected(c, device); }));
    EXPECT_TRUE(WaitUntil([&] { return logind.inhibitors() == 0; })) << logind.inhibitors();
    MVConnectionControllerRemoveActiveDevice(c, device);
    MVDeviceRelease(device);
    TWStringRelease(address);
}

}  // namespace

TEST(ControllerEvents, ShairportConnectionOnTheHub) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ConfigDir config;
    MockLogind logind;
    ASSERT_TRUE(WaitUntil([&] { return logind.inhibitors() == 0; }, 20s)) << "the mock logind did not come up";
    PulseTestServer pulse({kLoopbackModule});
    ASSERT_TRUE(pulse.ok());
    const ShairportOptions receiver = ReceiverOptions(pulse.dir());
    pid_t shairport = StartShairportSync(receiver);
    ASSERT_TRUE(WaitUntil([] { return Listening(kShairportPort); }, 20s));
    MVAudioCapturePulse *backEnd = MVAudioCapturePulseCreate();
    ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd));
    RunEventChecks(MVAudioCapturePulseGetCaptureMethod(backEnd), logind, shairport, ShairportLogPath(receiver));
    MVAudioCapturePulseDestroy(backEnd);
}
