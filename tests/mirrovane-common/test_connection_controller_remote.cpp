// The controller's remote-control service inside the private test network,
// driven by our remote-control client on 127.0.0.1:7400: pairing by the
// typed code and the messages that bring the remote up to date, the
// listener switched off and on, input events routed to the input capture
// (and refused values), a locked session (python3-dbusmock's logind) and
// "DeviceLogin", the video-control packet for a remote that joins while
// frames already flow, a phone replaced by another at the moment its
// admission sends the video controls while the screen is encoded for it, and
// shairport-sync connected, turned down, asked for its password and
// disconnected by the remote's commands; remote input through the real X11
// input capture on the test's Xvfb; the phone's playlist commands at the
// moment another thread reads the playlist.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include "capture/MVInputCapture.h"
#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/linux/MVX11Input.h"
#include "capture/x11_test_env.h"
#include "connect_test_support.h"
#include "capture/MVVideoCapture.h"
#include "media-streaming/MVMediaCapture.h"
#include "media-streaming/MVMediaPlaylist.h"
#include "media-streaming/MVMediaPlaylistInternal.h"
#include "controller_test_support.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "mirrovane-common/MVConnectionControllerRemote.h"
#include "remote/EPRemoteClient.h"
#include "remote_test_support.h"
#include "test-env/held.h"
#include "test-env/private_network.h"
#include "test-env/watchdog.h"
#include "twfoundation/TWDictionary.h"

extern char **environ;
using namespace ctrl_test;
using namespace remote_test;
using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
const int kShairportPort = 7006;

// The resolved "_mirrovane._tcp" records seen on the network.
std::string Browse() {
    std::string out;
    FILE *pipe = popen("avahi-browse -rpt _mirrovane._tcp 2>/dev/null", "r");
    if (!pipe) return out;
    char line[1024];
    while (fgets(line, sizeof(line), pipe))
        if (line[0] == '=') out += line;
    pclose(pipe);
    return out;
}

bool Announced(std::string &seen) {
    seen = Browse();
    return seen.find(";7400;") != std::string::npos && seen.find("\"arv=1.0\"") != std::string::npos &&
           seen.find("\"deviceid=") != std::string::npos && seen.find("\"rmodel=") != std::string::npos;
}

// python3-dbusmock's logind on the private network's system bus, with the
// session c1.
struct MockLogind {
    pid_t pid = -1;
    sd_bus *bus = nullptr;
    MockLogind() {
        setenv("XDG_SESSION_ID", "c1", 1);
        std::vector<std::string> args{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&quiet);
        if (sd_bus_open_system(&bus) < 0) bus = nullptr;
        WaitUntil([this] {
            return bus && sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                             "org.freedesktop.DBus.Mock", "AddSession", nullptr, nullptr, "ssusb", "c1",
                                             "seat0", uint32_t(getuid()), "tester", 1) >= 0;
        });
    }
    void setLocked(bool locked) {
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/c1",
                           "org.freedesktop.login1.Session", "SetLockedHint", nullptr, nullptr, "b", int(locked));
    }
    ~MockLogind() {
        if (bus) sd_bus_flush_close_unref(bus);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("XDG_SESSION_ID");
    }
};

class RemoteService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private test network (root)";
    }
};

// A controller whose remote is our phone, paired and admitted (check
// HasFatalFailure after making one), and a folder for the test's files.
struct PairedPhone {
    ConfigDir dir;
    MockLogind logind;
    Engine engine;  // outlives the controller's callbacks
    TestController controller;
    Phone phone;
    PairedPhone() {
        engine.attach(controller);
        PairAndConnect(controller, engine, phone);
    }
    std::string folder() const { return std::filesystem::path(dir.path).parent_path().string(); }
};

TEST_F(RemoteService, PairingBringsTheRemoteUpToDateAndTheSwitchClosesThePort) {
    ConfigDir dir;
    MockLogind logind;
    Engine engine;  // outlives the controller's callbacks
    TestController controller;
    engine.attach(controller);
    ASSERT_TRUE(MVConnectionControllerIsRemoteEnabled(controller));  // on when nothing is stored
    ASSERT_TRUE(WaitUntil([] { return Listening(kMVConnectionControllerRemotePort); }));
    std::string seen;
    EXPECT_TRUE(WaitUntil([&] { return Announced(seen); })) << seen;

    Phone phone;
    PairAndConnect(controller, engine, phone);
    ASSERT_TRUE(WaitUntil([&] { return phone.got.has("SongInfo"); }));
    const int destinations = phone.got.index("kMVRemoteDestinations");
    const int sources = phone.got.index("kMVRemoteSources");
    const int status = phone.got.index("kMVRemoteStatus");
    const int song = phone.got.index("SongInfo");
    EXPECT_TRUE(destinations >= 0 && destinations < sources && sources < status && status < song)
        << destinations << " " << sources << " " << status << " " << song;
    EXPECT_TRUE(engine.app.has("connected Test Phone"));
    EXPECT_TRUE(MVConnectionControllerIsRemoteConnected(controller));
    TWDictionary *paired = MVConnectionControllerGetPairedRemotes(controller);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(TWDictionaryCount(paired), 1u);
    TWObjectRelease(paired);

    // Off closes the port and withdraws the record, keeping the connected
    // remote; on restores both.
    MVConnectionControllerSetRemoteEnabled(controller, false);
    EXPECT_FALSE(Listening(kMVConnectionControllerRemotePort));
    EXPECT_TRUE(WaitUntil([&] { return (seen = Browse()).empty(); })) << seen;
    EXPECT_TRUE(MVConnectionControllerIsRemoteConnected(controller));
    MVConnectionControllerSetRemoteEnabled(controller, true);
    EXPECT_TRUE(Listening(kMVConnectionControllerRemotePort));
    EXPECT_TRUE(WaitUntil([&] { return Announced(seen); })) << seen;

    EPRemoteClientDisconnect(phone.client);
    EXPECT_TRUE(WaitUntil([&] { return engine.app.has("disconnected"); }));
    EXPECT_FALSE(MVConnectionControllerIsRemoteConnected(controller));
}

// "x" and "y" become floats and then the injector's integers: only finite
// values within +-32767 pass.
TEST(RemotePointerValues, OnlyFiniteValuesWithinTheScreenRangePass) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, y;
        bool hasY, passes;
    } cases[] = {
        {10, 20, true, true},         {-32767, 32767, true, true}, {32768, 0, true, false},
        {0, -40000, true, false},     {1e30, 0, true, false},      {nan, 0, true, false},
        {0, inf, true, false},        {-inf, 0, true, false},      {5, 0, false, false},
    };
    for (const Case &k : cases) {
        TWDictionary *event = k.hasY ? Dict({{"x", Num(k.x)}, {"y", Num(k.y)}}) : Dict({{"x", Num(k.x)}});
        float x = -1, y = -1;
        EXPECT_EQ(MVConnectionControllerRemotePointFromEvent(event, &x, &y), k.passes) << k.x << "," << k.y;
        if (k.passes) {
            EXPECT_EQ(x, float(k.x));
        }
        TWObjectRelease(event);
    }
}

TEST_F(RemoteService, InputEventsReachTheInputCaptureOnlyWhenValid) {
    ConfigDir dir;
    MockLogind logind;
    Engine engine;  // outlives the controller's callbacks
    TestController controller;
    engine.attach(controller);
    Phone phone;
    PairAndConnect(controller, engine, phone);

    // Without an input capture nothing is handled or passed on.
    TWDictionary *move = Dict({{"type", Num(0)}, {"x", Num(100)}, {"y", Num(50)}});
    phone.send("InputEvent", move);
    phone.send("kMVRemoteSources", nullptr);  // a marker that the first was read
    ASSERT_TRUE(WaitUntil([&] { return engine.app.has("command kMVRemoteSources"); }));
    EXPECT_FALSE(engine.app.has("command InputEvent"));

    MVConnectionControllerSetInputCapture(controller, engine.capture);
    TWDictionary *scroll = Dict({{"type", Num(7)}, {"x", Num(0)}, {"y", Num(-3)}});
    TWString *hello = Str("hello");
    TWDictionary *text = Dict({{"type", Num(8)}, {"value", hello}});
    TWDictionary *unknown = Dict({{"type", Num(13)}, {"x", Num(1)}, {"y", Num(1)}});
    TWDictionary *huge = Dict({{"type", Num(0)}, {"x", Num(1e30)}, {"y", Num(1)}});
    TWDictionary *noY = Dict({{"type", Num(1)}, {"x", Num(1)}});
    for (TWDictionary *event : {huge, noY, unknown, move, scroll, text}) phone.send("InputEvent", event);
    ASSERT_TRUE(WaitUntil([&] { return engine.input.has("text 8 hello"); }));
    EXPECT_EQ(engine.input.all(), (std::vector<std::string>{"mouse 0 100 50", "scroll 7 0 -3", "text 8 hello"}));
    // Every one of them, type 13 included, went on to the application.
    EXPECT_TRUE(WaitUntil([&] {
        auto lines = engine.app.all();
        return std::count(lines.begin(), lines.end(), "command InputEvent") == 6;
    }));
    for (TWDictionary *d : {move, scroll, text, unknown, huge, noY}) TWObjectRelease(d);
    MVConnectionControllerSetInputCapture(controller, nullptr);
}

// Strangers connecting and dropping (no TLS, or TLS and gone) never cost the
// paired remote its link.
TEST_F(RemoteService, ConnectionStormLeavesThePairedRemoteConnected) {
    ConfigDir dir;
    MockLogind logind;
    Engine engine;  // outlives the controller's callbacks
    TestController controller;
    engine.attach(controller);
    Phone phone;
    PairAndConnect(controller, engine, phone);
    std::vector<std::thread> strangers;
    for (int i = 0; i < 50; i++) {
        strangers.emplace_back([i] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(kMVConnectionControllerRemotePort));
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && i % 2 == 0) {
                static const uint8_t hello[] = {0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00};
                (void)!write(fd, hello, sizeof(hello));  // a broken ClientHello
            }
            close(fd);
        });
    }
    for (int i = 0; i < 20; i++) phone.send("kMVRemoteSources", nullptr);
    for (auto &t : strangers) t.join();
    ASSERT_TRUE(WaitUntil([&] {
        auto lines = engine.app.all();
        return std::count(lines.begin(), lines.end(), "command kMVRemoteSources") == 20;
    }));
    phone.send("RefreshDestinations", nullptr);
    EXPECT_TRUE(WaitUntil([&] { return engine.app.has("command RefreshDestinations"); }));
    EXPECT_TRUE(MVConnectionControllerIsRemoteConnected(controller));
    EXPECT_FALSE(engine.app.has("disconnected"));
    EXPECT_TRUE(Listening(kMVConnectionControllerRemotePort));
}

// Paths from the remote reach the media capture only as existing regular
// files with a media extension; indexes out of range change nothing.
TEST_F(RemoteService, PlaylistCommandsTakeOnlyMediaFilesAndIndexesInRange) {
    PairedPhone paired;
    ASSERT_FALSE(HasFatalFailure());
    Engine &engine = paired.engine;
    MVConnectionController *controller = paired.controller;
    Phone &phone = paired.phone;
    const std::string folder = paired.folder();
    std::ofstream(folder + "/a.mp4") << "x";
    std::ofstream(folder + "/b.mkv") << "x";
    std::ofstream(folder + "/notes.txt") << "x";
    std::filesystem::create_directory(folder + "/folder.mp4");
    symlink("/dev/zero", (folder + "/zero.mp4").c_str());
    auto command = [&](std::initializer_list<std::pair<const char *, TWObject *>> entries) {
        TWDictionary *d = Dict(entries);
        phone.send("kMVRemoteSourcePlaylistCommand", d);
        TWObjectRelease(d);
    };
    for (const char *name : {"missing.mp4", "notes.txt", "folder.mp4", "zero.mp4", "a.mp4", "b.mkv"})
        command({{"cmd", Str("Add")}, {"kMVRemoteSourceIdentifier", Str(folder + "/" + name)}});
    command({{"cmd", Str("Swap")}, {"first_index", Num(0)}, {"second_index", Num(2)}});
    command({{"cmd", Str("Swap")}, {"first_index", Num(-1)}, {"second_index", Num(1)}});
    command({{"cmd", Str("Swap")}, {"first_index", Num(0)}});
    phone.send("kMVRemoteSources", nullptr);
    ASSERT_TRUE(WaitUntil([&] { return engine.app.has("command kMVRemoteSources"); }));
    MVMediaPlaylist *playlist = MVConnectionControllerGetMediaPlaylist(controller);
    ASSERT_NE(playlist, nullptr);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < MVMediaPlaylistGetFileCount(playlist); i++) {
        TWDictionary *file = MVMediaPlaylistGetMediaFileAtIndex(playlist, i);
        TWObject *path = file ? TWDictionaryObjectForCKey(file, "kMVMediaFilePath") : nullptr;
        names.push_back(path ? std::filesystem::path(TWStringCString(path)).filename().string() : "?");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.mp4", "b.mkv"}));
}

TEST_F(RemoteService, LockedSessionGetsOnlyTheLoginRequestAndNoKeyReachesAnUnlockedOne) {
    ConfigDir dir;
    MockLogind logind;
    logind.setLocked(true);
    Engine engine;  // outlives the controller's callbacks
    TestController controller;
    engine.attach(controller);
    MVConnectionControllerSetInputCapture(controller, engine.capture);
    // Frames are encoded all along (as for a receiver that mirrors): none
    // of them may reach the remote before the session is unlocked.
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(controller);
    MVNetworkClientEnableVideoCapture(hub, true);
    ASSERT_TRUE(WaitUntil([&] { return MVVideoCaptureIsRunning(MVNetworkClientGetVideoCapture(hub)); }));
    Phone phone;
    // The receiver list changes all the while the remote comes in: none of
    // it may reach the remote before it was asked to log in.
    std::atomic<bool> joined{false};
    std::thread changes([&] {
        while (!joined) MVConnectionControllerUpdateRemoteDestinations(controller);
    });
    PairAndConnect(controller, engine, phone);
    EXPECT_TRUE(WaitUntil([&] { return phone.got.has("DeviceNeedsLogin"); }));
    joined = true;
    changes.join();
    ASSERT_TRUE(phone.got.has("DeviceNeedsLogin"));
    EXPECT_TRUE(MVConnectionControllerIsRemoteAwaitingLogin(controller));
    EXPECT_FALSE(MVConnectionControllerIsRemoteConnected(controller));

    // Switched off (the default): nothing is typed, nothing passed on.
    TWString *secret = Str("s3cret-pass");
    phone.send("DeviceLogin", secret);
    phone.send("kMVRemoteSources", nullptr);
    ASSERT_TRUE(WaitUntil([&] { return engine.app.has("command kMVRemoteSources"); }));
    EXPECT_TRUE(engine.input.all().empty());
    EXPECT_FALSE(engine.app.has("command DeviceLogin"));

    // Switched on while still locked: typed, Return pressed, and asked again.
    MVConnectionControllerSetRemoteDeviceLoginEnabled(controller, true);
    phone.send("DeviceLogin", secret);
    auto requests = [&] {
        auto lines = phone.got.all();
        return std::count(lines.begin(), lines.end(), "DeviceNeedsLogin");
    };
    ASSERT_TRUE(WaitUntil([&] { return requests() == 2; }));
    EXPECT_EQ(engine.input.all(), (std::vector<std::string>{"text 8 s3cret-pass", "key 1"}));

    // Everything the phone had received so far came while the session was
    // locked.
    const size_t whileLocked = phone.got.all().size();
    // The user unlocked the session meanwhile: no key goes out, and the
    // remote is brought up to date.
    logind.setLocked(false);
    phone.send("DeviceLogin", secret);
    ASSERT_TRUE(WaitUntil([&] { return phone.got.has("kMVRemoteStatus"); }));
    EXPECT_EQ(engine.input.all().size(), 2u);
    EXPECT_TRUE(MVConnectionControllerIsRemoteConnected(controller));
    // Nothing but the login request went out while the session was locked.
    auto got = phone.got.all();
    const int request = phone.got.index("DeviceNeedsLogin");
    for (int i = 0; i < request; i++) {
        EXPECT_TRUE(got[i] == "admitted" || got[i].rfind("control", 0) == 0) << got[i];
    }
    // The video starts once the session is unlocked, not before.
    ASSERT_TRUE(WaitUntil([&] { return phone.got.has("frame 0"); }));
    got = phone.got.all();
    EXPECT_EQ(std::count_if(got.begin(), got.begin() + std::min(whileLocked, got.size()),
                            [](const std::string &line) { return line.rfind("frame", 0) == 0; }),
              0)
        << "frames reached the phone while the session was locked";
    MVNetworkClientEnableVideoCapture(hub, false);
    TWObjectRelease(secret);
    MVConnectionControllerSetInputCapture(controller, nullptr);
}

TEST_F(RemoteService, RemoteJoiningWhileFramesFlowGetsTheVideoControlFirst) {
    ConfigDir dir;
    MockLogind logind;
    Engine engine;  // outlives the controller's callbacks
    TestController controller;
    engine.attach(controller);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(controller);
    MVNetworkClientEnableVideoCapture(hub, true);
    MVVideoCapture *capture = MVNetworkClientGetVideoCapture(hub);
    ASSERT_TRUE(WaitUntil([&] { return MVVideoCaptureIsRunning(capture); }));
    std::this_thread::sleep_for(500ms);  // frames are already flowing

    // The first remote takes the stream as it starts; the second comes in
    // with no change of the encoder's settings.
    for (int session = 0; session < 2; session++) {
        Phone phone;
        if (session == 0) {
            PairAndConnect(controller, engine, phone);
        } else {
            ASSERT_EQ(EPRemoteClientConnectToRemote(phone.client, "127.0.0.1", kMVConnectionControllerRemotePort), 0);
            ASSERT_TRUE(WaitUntil([&] { return phone.got.has("admitted"); }));
        }
        ASSERT_TRUE(WaitUntil([&] { return phone.got.has("frame 0"); })) << "session " << session;
        const int control = phone.got.index("control 0");
        EXPECT_GE(control, 0) << "session " << session;
        EXPECT_LT(control, phone.got.index("frame 0")) << "session " << session;
        EPRemoteClientDisconnect(phone.client);
        ASSERT_TRUE(WaitUntil([&] { return !MVConnectionControllerIsRemoteConnected(controller); }));
    }
    MVNetworkClientEnableVideoCapture(hub, false);
}

// A remote's admission held where it sends the video controls (the video
// lock of the manager's relay held there) until the test lets it go; the
// lines that follow it, seen: the encoder's frame announcing the stream to
// the remote (the relay's next step is that lock) and the screen capture's
// stop joining its thread.
struct AdmissionHold {
    static constexpr const char *kControls = "Sending the video controls to the admitted director";
    static constexpr const char *kStream = "Stream of device 0 announced";
    static constexpr const char *kJoining = "Joining Capture thread.";
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;  // an admission waits at its controls
    bool released = false;
    bool streamAnnounced = false;  // after the hold
    bool captureJoined = false;    // after the hold
    static void Callback(TWLogLevel, const char *, const char *message, void *context) {
        auto *self = static_cast<AdmissionHold *>(context);
        std::unique_lock<std::mutex> hold(self->lock);
        if (!self->held && std::strcmp(message, kControls) == 0) {
            self->held = true;
            self->changed.notify_all();
            self->changed.wait_for(hold, 300s, [self] { return self->released; });
            return;
        }
        if (!self->held || self->released) return;
        if (std::strncmp(message, kStream, std::strlen(kStream)) == 0) self->streamAnnounced = true;
        if (std::strcmp(message, kJoining) == 0) self->captureJoined = true;
        self->changed.notify_all();
    }
    bool waitFor(bool AdmissionHold::*flag) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 60s, [this, flag] { return this->*flag; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
};

// A log callback for a scope, gone before the controller.
struct LogHook {
    LogHook(TWLogCallback callback, void *context) { TWLogEnableCallbackOutput(callback, context); }
    ~LogHook() { TWLogEnableCallbackOutput(nullptr, nullptr); }
    LogHook(const LogHook &) = delete;
    LogHook &operator=(const LogHook &) = delete;
};

// A phone is admitted and the screen is encoded for it; at that moment the
// same paired remote connects again and its new link replaces the first.
// The first admission is held where it sends the video controls, holding the
// relay's video lock; the encoder's first frame for the phone is then on its
// way to that lock; the second admission ends the first link, and the
// controller's disconnected callback, run under the manager's callback lock,
// stops the screen capture, which waits for the encoder. Let go, the first
// admission must not wait for the callback lock: all three end, and the
// second phone is told it is connected and gets the screen. A deadlock shows
// as the watchdog's message.
TEST_F(RemoteService, ReplacedWhileItsAdmissionSendsTheVideoControlsAndTheScreenIsEncoded) {
    ConfigDir dir;
    MockLogind logind;
    Engine engine;  // outlives the controller's callbacks
    TestController controller;
    engine.attach(controller);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(controller);
    MVVideoCapture *capture = MVNetworkClientGetVideoCapture(hub);
    // The capture the admission starts takes no frame before the admission
    // is held.
    MVVideoCaptureSetPauseState(capture, true);
    AdmissionHold hold;
    Watchdog watchdog(150s,
                      "the screen capture's stop as the second phone replaced the first (the first phone's "
                      "admission held with the remote relay's video lock, an encoded frame waiting for that lock), "
                      "and the second phone's admission");
    {
        LogHook hook(AdmissionHold::Callback, &hold);
        Phone first, second;  // one paired remote: the same key
        struct LetGo {
            AdmissionHold &hold;
            ~LetGo() { hold.release(); }
        } letGo{hold};
        PairAndConnect(controller, engine, first);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(hold.waitFor(&AdmissionHold::held)) << "the admission sent no video controls";
        MVVideoCaptureSetPauseState(capture, false);
        ASSERT_TRUE(hold.waitFor(&AdmissionHold::streamAnnounced)) << "no frame was encoded for the phone";
        ASSERT_EQ(EPRemoteClientConnectToRemote(second.client, "127.0.0.1", kMVConnectionControllerRemotePort), 0);
        ASSERT_TRUE(hold.waitFor(&AdmissionHold::captureJoined))
            << "the first link's end did not stop the screen capture\n"
            << ::testing::PrintToString(engine.app.all());
        hold.release();

        // The first phone's end is reported between the two admissions. The
        // limit is longer than the watchdog's: a deadlock is named by it.
        auto reports = [&] {
            std::vector<std::string> lines;
            for (const std::string &line : engine.app.all())
                if (line.rfind("connected", 0) == 0 || line == "disconnected") lines.push_back(line);
            return lines;
        };
        ASSERT_TRUE(WaitUntil([&] { return reports().size() >= 3; }, 300s))
            << "the second phone was not reported connected\n"
            << ::testing::PrintToString(engine.app.all());
        EXPECT_EQ(reports(), (std::vector<std::string>{"connected Test Phone", "disconnected", "connected Test Phone"}));
        EXPECT_TRUE(MVConnectionControllerIsRemoteConnected(controller));
        // The screen goes on for the second phone, after its video control.
        auto frames = [&] {
            auto lines = second.got.all();
            return std::count(lines.begin(), lines.end(), "frame 0");
        };
        const auto before = frames();
        EXPECT_TRUE(WaitUntil([&] { return frames() > before; })) << "the second phone gets no screen";
        const int control = second.got.index("control 0");
        EXPECT_GE(control, 0);
        EXPECT_LT(control, second.got.index("frame 0"));
        EPRemoteClientDisconnect(second.client);
        EXPECT_TRUE(WaitUntil([&] { return !MVConnectionControllerIsRemoteConnected(controller); }));
        EXPECT_TRUE(WaitUntil([&] { return !MVVideoCaptureIsRunning(capture); }));
    }
}

// The largest sample of a 16-bit PCM file between two byte offsets.
double Peak(const std::string &path, size_t from, size_t to) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(from & ~size_t(1)));
    int peak = 0;
    int16_t sample;
    for (size_t at = from & ~size_t(1); at + 2 <= to && in.read(reinterpret_cast<char *>(&sample), 2); at += 2)
        peak = std::max(peak, std::abs(int(sample)));
    return peak;
}

// shairport-sync on a private PulseAudio server (the tone played into its
// loopback sink), the controller capturing it, the application's receiver
// callbacks as lines and a paired phone.
struct ReceiverBench {
    ConfigDir dir;
    MockLogind logind;
    PulseTestServer pulse{{connect_test::kLoopbackModule}};
    std::string pcm = pulse.dir() + "/pcm.raw";
    pid_t receiver = -1;
    MVAudioCapturePulse *backEnd = nullptr;
    Engine engine;  // outlives the controller's callbacks
    connect_test::App app;
    std::unique_ptr<TestController> controller;
    Phone phone;
    MVDevice *listed = nullptr;
    std::string tone = pulse.MakeTone(1000, 4.0, 0.5);
    TWNumber *volume = Num(-24);

    // listShown: a window shows the receiver list (false: a headless engine).
    explicit ReceiverBench(const std::string &password, bool listShown = true) {
        if (!pulse.ok()) return;
        receiver = connect_test::StartShairport(pulse.dir(), pcm, kShairportPort, password, 6310, 3);
        backEnd = MVAudioCapturePulseCreate();
        controller = std::make_unique<TestController>(MVAudioCapturePulseGetCaptureMethod(backEnd));
        engine.attach(*controller);
        MVConnectionControllerSetCallbacks(*controller, connect_test::App::connect, connect_test::App::disconnect,
                                           nullptr, WantsPassword, nullptr, connect_test::App::error, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, &app);
        MVConnectionControllerSetAudioOnly(*controller, true);
        if (listShown) MVConnectionControllerSetIsDeviceListVisible(*controller, true);
    }
    ~ReceiverBench() {
        if (listed) MVDeviceRelease(listed);
        TWObjectRelease(volume);
        controller.reset();
        if (backEnd) MVAudioCapturePulseDestroy(backEnd);
        connect_test::Kill(receiver);
    }
    static void WantsPassword(MVConnectionController *, MVDevice *d, void *c) {
        static_cast<connect_test::App *>(c)->add("password " + connect_test::App::Name(d));
    }
    // Pairs the phone and waits for shairport-sync among the receivers
    // found on the network.
    bool ready() {
        if (!pulse.ok() || !MVAudioCapturePulseIsOk(backEnd) || !WaitUntil([] { return Listening(kShairportPort); }))
            return false;
        PairAndConnect(*controller, engine, phone);
        return WaitUntil([&] {
            TWList *list = MVConnectionControllerGetDevices(*controller);
            for (TWList *node = list; node && !listed; node = node->next) {
                auto *d = static_cast<MVDevice *>(node->data);
                if (d->name && std::string(TWStringCString(d->name)).find("MV Connect Test") != std::string::npos)
                    listed = MVDeviceRetain(d);
            }
            MVConnectionControllerReleaseDeviceList(list);
            return listed != nullptr;
        });
    }
    std::string name() const { return connect_test::App::Name(listed); }
    // The receiver as the phone names it, with extra entries.
    void command(const char *name, std::initializer_list<std::pair<const char *, TWObject *>> more = {}) {
        TWDictionary *d = Dict({{"address", Str(TWStringCString(listed->address))}});
        for (auto &[key, value] : more) {
            TWString *k = Str(key);
            TWDictionarySetObjectForKey(d, value, k);
            TWObjectRelease(k);
            TWObjectRelease(value);
        }
        phone.send(name, d);
        TWObjectRelease(d);
    }
    std::string logPath() const { return pulse.dir() + "/shairport.log"; }
    std::string log() const { return ReadFile(logPath()); }
    bool connected() { return MVConnectionControllerIsAnyDeviceConnected(*controller); }
};

// A thousand connect commands for one receiver give one connection; the
// tone plays, the remote's volume reaches the receiver and the disconnect
// command ends the session.
TEST_F(RemoteService, ConnectCommandsDriveShairportAndAStormGivesOneConnection) {
    ReceiverBench bench("");
    ASSERT_TRUE(bench.ready()) << bench.log();
    for (int i = 0; i < 1000; i++) bench.command("kMVRemoteConnectToDestinationCommand");
    ASSERT_TRUE(WaitUntil([&] {
        auto lines = bench.engine.app.all();
        return std::count(lines.begin(), lines.end(), "command kMVRemoteConnectToDestinationCommand") == 1000;
    }, 120s));
    ASSERT_TRUE(WaitUntil([&] { return bench.connected(); })) << bench.app.text();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(bench.app.count("connect "), 1u) << bench.app.text();
    EXPECT_EQ(connect_test::Occurrences(bench.log(), "\"ANNOUNCE\""), 1u);

    // The tone at the starting volume, then again after the remote set
    // -24 dB: the receiver plays it far quieter, but still plays it.
    const size_t bytesPerSecond = 44100 * 4;
    auto playTone = [&] {
        const size_t from = connect_test::FileSize(bench.pcm);
        PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(bench.tone));
        // It plays about two seconds behind.
        EXPECT_TRUE(WaitUntil([&] { return connect_test::FileSize(bench.pcm) > from + 8 * bytesPerSecond; }, 60s))
            << connect_test::FileSize(bench.pcm);
        return from;
    };
    playTone();
    EXPECT_NEAR(HeardToneFrequency(bench.pcm), 1000.0, 30.0);
    bench.phone.send("kMVRemoteVolume", bench.volume);
    ASSERT_TRUE(WaitUntil([&] { return std::fabs(MVConnectionControllerGetVolumeLevel(*bench.controller) + 24) < 0.5; }));
    const size_t quieter = playTone();
    const double before = Peak(bench.pcm, 0, quieter), after = Peak(bench.pcm, quieter, SIZE_MAX);
    EXPECT_GT(before, 100);
    EXPECT_GT(after, 0);
    EXPECT_LT(after, before / 4);

    const size_t ended = connect_test::Occurrences(bench.log(), ": terminated.");
    bench.command("kMVRemoteDisconnectFromDestinationCommand");
    EXPECT_TRUE(WaitUntil([&] { return !bench.connected(); }));
    EXPECT_TRUE(WaitUntil([&] { return connect_test::Occurrences(bench.log(), ": terminated.") == ended + 1; }))
        << bench.log();
    EXPECT_EQ(bench.app.count("disconnect"), 0u) << bench.app.text();
}

// No window shows the receiver list and nothing but the remote asks for it:
// the receiver the phone names, by its destination id or by the description
// it was sent, is found and connected.
TEST_F(RemoteService, HeadlessEngineConnectsTheDestinationThePhoneNames) {
    ReceiverBench bench("", false);
    ASSERT_TRUE(bench.pulse.ok() && MVAudioCapturePulseIsOk(bench.backEnd) &&
                WaitUntil([] { return Listening(kShairportPort); }));
    PairAndConnect(*bench.controller, bench.engine, bench.phone);
    TWDictionary *sent = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (sent = bench.phone.destination("MV Connect Test")) != nullptr; }, 60s))
        << bench.log();
    TWObject *id = TWDictionaryObjectForCKey(sent, "deviceId");
    ASSERT_TRUE(id && TWObjectGetType(id) == kTWObjectTypeString);
    TWDictionary *byId = Dict({{"deviceId", Str(TWStringCString(id))}});
    for (TWDictionary *named : {sent, byId}) {
        SCOPED_TRACE(named == byId ? "by destination id" : "by the description sent");
        bench.phone.send("kMVRemoteConnectToDestinationCommand", named);
        EXPECT_TRUE(WaitUntil([&] { return bench.connected(); })) << bench.app.text();
        bench.phone.send("kMVRemoteDisconnectFromDestinationCommand", named);
        EXPECT_TRUE(WaitUntil([&] { return !bench.connected(); })) << bench.app.text();
        // shairport-sync answers "busy" until the session has let go of it.
        EXPECT_TRUE(WaitUntil([&] { return ShairportIdle(bench.logPath()); }, 30s))
            << ShairportBusy(bench.logPath()) << "\n" << bench.log();
    }
    TWObjectRelease(byId);
    TWObjectRelease(sent);
}

// A receiver asking for a password asks the remote too: no answer
// disconnects it (type 0), asked again the remote's password connects it.
TEST_F(RemoteService, PasswordRequestReachesTheRemoteWhoseAnswerConnects) {
    ReceiverBench bench("Corvid-7-Lantern");
    ASSERT_TRUE(bench.ready()) << bench.log();
    auto requests = [&] {
        auto lines = bench.phone.got.all();
        return std::count(lines.begin(), lines.end(), "kMVRemoteDestinationPassword");
    };
    bench.command("kMVRemoteConnectToDestinationCommand");
    ASSERT_TRUE(WaitUntil([&] { return requests() == 1; })) << bench.app.text();
    EXPECT_EQ(bench.app.count("password "), 1u);
    bench.command("kMVRemoteDestinationPassword");
    ASSERT_TRUE(WaitUntil([&] { return bench.app.count("disconnect " + bench.name() + " 0") == 1; }))
        << bench.app.text();
    EXPECT_FALSE(bench.connected());

    bench.command("kMVRemoteConnectToDestinationCommand");
    ASSERT_TRUE(WaitUntil([&] { return requests() == 2; })) << bench.app.text();
    bench.command("kMVRemoteDestinationPassword", {{"pw", Str("Corvid-7-Lantern")}});
    EXPECT_TRUE(WaitUntil([&] { return bench.connected(); })) << bench.app.text();
    EXPECT_EQ(bench.app.count("connect "), 1u) << bench.app.text();
    EXPECT_EQ(bench.app.count("error"), 0u) << bench.app.text();
}

// The real X11 input capture on the test's Xvfb: a remote move moves the
// pointer and remote text reaches the focused window.
TEST_F(RemoteService, InputEventsMoveTheXPointerAndTypeIntoAWindow) {
    ConfigDir dir;
    MockLogind logind;
    Engine engine;  // outlives the controller's callbacks
    TestController controller;
    engine.attach(controller);
    Held<MVX11InputCapture, MVX11InputCaptureDestroy> x11(MVX11InputCaptureCreate(nullptr));
    ASSERT_NE(x11, nullptr);
    MVConnectionControllerSetInputCapture(controller, MVX11InputCaptureGetCapture(x11.get()));
    AtScopeEnd unset([&] { MVConnectionControllerSetInputCapture(controller, nullptr); });
    Phone phone;
    PairAndConnect(controller, engine, phone);
    char path[] = "/tmp/mv-xev-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    AtScopeEnd unlinkLog([&] { unlink(path); });
    auto mouse = [] {
        const std::string out = x11test::Shell("xdotool getmouselocation");
        return std::make_pair(std::atoi(out.c_str() + out.find("x:") + 2), std::atoi(out.c_str() + out.find("y:") + 2));
    };
    auto inputEvents = [&] {
        auto lines = engine.app.all();
        return std::count(lines.begin(), lines.end(), "command InputEvent");
    };
    {
        x11test::Client xev(std::string("stdbuf -oL xev -geometry 300x300+0+0 -event keyboard > ") + path);
        ASSERT_NE(x11test::WaitForWindow("Event Tester"), 0u);
        x11test::Shell("xdotool mousemove 150 150");  // focus follows the pointer without a window manager
        std::this_thread::sleep_for(200ms);
        TWDictionary *move = Dict({{"type", Num(0)}, {"x", Num(10)}, {"y", Num(10)}});
        phone.send("InputEvent", move);
        TWObjectRelease(move);
        ASSERT_TRUE(WaitUntil([&] { return inputEvents() == 1; }));
        EXPECT_EQ(mouse(), std::make_pair(160, 140));  // right and up
        TWDictionary *text = Dict({{"type", Num(8)}, {"value", Str("hi")}});
        phone.send("InputEvent", text);
        TWObjectRelease(text);
        ASSERT_TRUE(WaitUntil([&] { return inputEvents() == 2; }));
        WaitUntil([&] { return ReadFile(path).find("keysym 0x69,") != std::string::npos; }, 60s);
    }
    const std::string log = ReadFile(path);
    EXPECT_NE(log.find("keysym 0x68, h"), std::string::npos) << log;
    EXPECT_NE(log.find("keysym 0x69, i"), std::string::npos) << log;
}

// The statistics clock of the tests, moved on by hand.
std::atomic<double> g_statsNow{1000.0};
double StatsNow() { return g_statsNow.load(); }

// A timed value in the statistics store's file (seconds); -1 when absent.
double StoredSeconds(const std::string &text, const std::string &key) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\"" + key + "\"\\s*:\\s*([0-9.eE+-]+)"))) return -1;
    return std::atof(m[1].str().c_str());
}

// Each change of the discovered receiver list made while a receiver is
// connected sends the phone a mark, on the connection that carries its
// receiver lists. The controller tells the application of such a change
// before it sends the list the change brings, so the lists that reach the
// phone ahead of a mark were all sent before the change. (How many lists the
// phone had received when the change came would measure the connection's
// delay, not the order of the sends.)
const char *const kDiscoveryMark = "kMVTestDiscoveryChanged";
std::atomic<bool> g_markListChanges{false};
void ListChanged(MVConnectionController *c, void *) {
    if (g_markListChanges && MVConnectionControllerIsAnyDeviceConnected(c)) {
        TWNumber *mark = Num(1);
        MVConnectionControllerSendToRemote(c, kDiscoveryMark, mark);
        TWObjectRelease(mark);
    }
}
// For each mark the phone got, the number of receiver lists it got before.
std::vector<int> ListsBeforeMarks(Phone &phone) {
    std::vector<int> marks;
    int lists = 0;
    for (const std::string &name : phone.got.all()) {
        if (name == "kMVRemoteDestinations") lists++;
        if (name == kDiscoveryMark) marks.push_back(lists);
    }
    return marks;
}

// A session to shairport-sync is timed from its connection to its end (on
// the statistics clock, read back from the statistics store), and the phone
// is shown the receiver connected as the connection comes up: that list
// reaches it before any change of the discovered list made once the receiver
// was connected, which could have sent it too (shairport-sync changes its
// record once it plays), and ahead of the list that the disconnect sends.
TEST_F(RemoteService, ConnectedSessionIsTimedAndShownToThePhone) {
    g_statsNow = 1000.0;
    TWStatsSetClock(StatsNow);
    {
        ReceiverBench bench("");
        MVConnectionControllerEnableStatsTracking(*bench.controller, true, false, false);
        ASSERT_TRUE(bench.ready()) << bench.log();
        MVConnectionControllerSetCallbacks(*bench.controller, connect_test::App::connect,
                                           connect_test::App::disconnect, nullptr, nullptr, nullptr, nullptr,
                                           ListChanged, nullptr, nullptr, nullptr, nullptr, nullptr, &bench.app);
        g_markListChanges = true;
        const size_t before = bench.phone.shown.all().size();
        auto shownConnected = [&] {
            auto lists = bench.phone.shown.all();
            for (size_t i = before; i < lists.size(); i++)
                if (lists[i].find(bench.name() + ";") != std::string::npos) return int(i);
            return -1;
        };
        bench.command("kMVRemoteConnectToDestinationCommand");
        ASSERT_TRUE(WaitUntil([&] { return bench.app.count("connect ") == 1; })) << bench.app.text();
        EXPECT_TRUE(WaitUntil([&] { return shownConnected() >= 0; })) << "no list showed the receiver connected";

        // The list goes out before the timed statistics start: the clock
        // moves on only once they run.
        TWStatsTracker *tracker = MVConnectionControllerCopyStatsTracker(*bench.controller);
        ASSERT_NE(tracker, nullptr);
        EXPECT_TRUE(WaitUntil([&] {
            return TWStatsTrackerIsKeyTiming(tracker, "mv_audio_connected") &&
                   TWStatsTrackerIsKeyTiming(tracker, "mv_conn_cnt_1") &&
                   TWStatsTrackerIsKeyTiming(tracker, "devices_connected_1");
        })) << "the connection's timed statistics never started";
        TWStatsTrackerRelease(tracker);
        g_statsNow = 1100.0;
        bench.command("kMVRemoteDisconnectFromDestinationCommand");
        ASSERT_TRUE(WaitUntil([&] { return !bench.connected(); }));
        ASSERT_TRUE(WaitUntil([&] {
            auto lists = bench.phone.shown.all();
            return lists.size() > before && int(lists.size()) - 1 > shownConnected() &&
                   lists.back().find(bench.name() + ";") == std::string::npos;
        })) << "no list after the disconnect";
        // The marks sent ahead of that last list have arrived with it (one
        // that comes later counts every list before it, that one included).
        for (int lists : ListsBeforeMarks(bench.phone))
            EXPECT_GT(lists, shownConnected()) << "the list came after a change of discovery's";

        // The disconnect stores the times after the receiver has left the
        // active list, and the phone may have had a list without it before
        // that: the hub's report of the ended connection and discovery's
        // changes send lists too, on their own threads.
        const char *const keys[] = {"mv_audio_connected", "mv_conn_cnt_1", "devices_connected_1"};
        const std::string path =
            std::string(TWKVStoreGetDirectory()) + "/" + kMVConnectionControllerStatsStoreName + ".json";
        EXPECT_TRUE(WaitUntil([&] {
            const std::string stored = ReadFile(path);
            return std::all_of(std::begin(keys), std::end(keys),
                               [&](const char *key) { return StoredSeconds(stored, key) > 0; });
        })) << "the session's times were never stored";
        const std::string text = ReadFile(path);
        for (const char *key : keys)
            EXPECT_NEAR(StoredSeconds(text, key), 100.0, 1e-6) << key << "\n" << text;
        EXPECT_EQ(StoredSeconds(text, "mv_mirroring_connected"), -1) << text;
        MVConnectionControllerEnableStatsTracking(*bench.controller, false, false, false);
        MVConnectionControllerSetCallbacks(*bench.controller, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        g_markListChanges = false;
    }
    TWStatsSetClock(nullptr);
}

// Media progress reaches the phone on every media status update of the hub,
// those of the playlist's photo timer and of a seek by rate (which name no
// receiver) included, carrying the update's own values.
TEST_F(RemoteService, MediaInfoFollowsEveryMediaStatusUpdate) {
    ConfigDir dir;
    MockLogind logind;
    Engine engine;  // outlives the controller's callbacks
    TestController controller;
    engine.attach(controller);
    Lines updates;  // what the application was told, as MediaLine
    MVConnectionControllerSetCallbacks(
        controller, nullptr, nullptr, nullptr, nullptr,
        [](MVConnectionController *, bool, int32_t, bool, TWObject *, int32_t state, double duration, double position,
           void *c) { static_cast<Lines *>(c)->add(MediaLine(duration, position, state)); },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &updates);
    Phone phone;
    PairAndConnect(controller, engine, phone);

    const std::string folder = std::filesystem::path(dir.path).parent_path().string();
    const std::string photo = folder + "/photo.jpg", clip = folder + "/clip.mp4";
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i color=c=red:s=64x64 -frames:v 1 " + photo +
                           " && ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 2 -pix_fmt yuv420p " + clip)
                              .c_str()),
              0);
    TWString *photoPath = Str(photo), *clipPath = Str(clip);
    TWArray *paths = TWArrayWithCapacity(2);
    TWArrayAddObject(paths, photoPath);
    TWArrayAddObject(paths, clipPath);
    MVMediaPlaylist *playlist = MVMediaPlaylistCreateWithFiles(nullptr, paths);
    TWObjectRelease(paths);
    MVMediaPlaylistSetPhotoDisplayTime(playlist, 30);
    MVConnectionControllerSetMediaPlaylist(controller, playlist);  // the controller's from here on
    auto sentToPhone = [&](const std::function<bool(double, double, int)> &wanted) {
        for (const std::string &line : phone.media.all()) {
            double duration = 0, position = 0;
            int state = -1;
            if (std::sscanf(line.c_str(), "%lf %lf %d", &duration, &position, &state) == 3 &&
                wanted(duration, position, state))
                return true;
        }
        return false;
    };

    // A tick of the photo timer: one second of the photo's thirty.
    MVMediaPlaylistSetActiveFile(playlist, photoPath);
    MVMediaPlaylistPhotoTimer(nullptr, playlist);
    EXPECT_TRUE(WaitUntil([&] {
        return sentToPhone([](double duration, double position, int state) {
            return duration == 30 && position >= 1 && (state == 2 || state == 3);
        });
    })) << "no progress of the photo timer";

    // A seek by rate through the clip moves the position on.
    MVMediaPlaylistSetActiveFile(playlist, clipPath);
    MVMediaPlaylistSetDurationForFile(playlist, clipPath, 120);
    MVMediaPlaylistBeginRateSeek(playlist, 8);
    EXPECT_TRUE(WaitUntil([&] {
        return sentToPhone([](double duration, double position, int state) {
            return duration != 30 && position > 0 && state == 2;
        });
    })) << "no progress of the seek";
    MVMediaPlaylistEndRateSeek(playlist);

    // Each message carried the values of an update.
    const auto told = updates.all();
    for (const std::string &line : phone.media.all())
        EXPECT_NE(std::find(told.begin(), told.end(), line), told.end()) << line;
    TWObjectRelease(photoPath);
    TWObjectRelease(clipPath);
}

// The phone removes the playing file, or clears the playlist, at the moment a
// reader on another thread has just read the playlist: the hub recording a
// receiver's position, the source list and the status sent to the phone, the
// desktop window's media location. The command comes from the playlist's
// hook right after the reader's read let go of the playlist's lock, and is
// waited for until the playlist shows it; the reader then goes on with what
// it read, which must be its own copy. Before, the readers went on with the
// entries (or the list) that the command had just freed (AddressSanitizer:
// heap-use-after-free).
TEST_F(RemoteService, PlaylistReadersKeepWhatTheyReadWhileThePhoneRemovesIt) {
    PairedPhone paired;
    ASSERT_FALSE(HasFatalFailure());
    MVConnectionController *controller = paired.controller;
    std::vector<TWString *> paths;
    TWArray *files = TWArrayWithCapacity(3);
    for (const char *name : {"a.mp4", "b.mp4", "c.mp4"}) {
        std::ofstream(paired.folder() + "/" + name) << "x";
        paths.push_back(Str(paired.folder() + "/" + name));
        TWArrayAddObject(files, paths.back());
    }
    MVConnectionControllerSetMediaPlaylist(controller, MVMediaPlaylistCreateWithFiles(nullptr, files));
    TWObjectRelease(files);
    MVConnectionControllerSetMediaOnly(controller, true);  // the status names the playing file
    MVMediaPlaylist *playlist = MVConnectionControllerGetMediaPlaylist(controller);
    MVMediaCapture *media = MVNetworkClientGetMediaCapture(MVConnectionControllerGetNetworkClient(controller));
    ASSERT_EQ(MVMediaCaptureGetMediaPlaylist(media), playlist);

    // Each reader on this thread; what it gives back, when it gives something.
    struct Reader {
        const char *name;
        std::function<std::string()> read;
    } readers[] = {
        {"position (as the hub records a receiver's)",
         [&] {
             MVMediaCaptureSetCurrentPosition(media, true, 12.5);
             return std::string();
         }},
        {"source list",
         [&] {
             MVConnectionControllerUpdateSources(controller);
             return std::string();
         }},
        {"status",
         [&] {
             MVConnectionControllerUpdateRemote(controller);
             return std::string();
         }},
        {"media location",
         [&] {
             TWString *location = MVConnectionControllerGetMediaLocation(controller);
             std::string text = location ? TWStringCString(location) : "";
             if (location) TWObjectRelease(location);
             return text;
         }},
    };
    struct Race {
        std::thread::id reader = std::this_thread::get_id();
        Phone *phone;
        MVMediaPlaylist *playlist;
        TWString *playing = nullptr;
        bool clear = false, armed = false, done = false;
    } race{std::this_thread::get_id(), &paired.phone, playlist};
    auto commandsHandled = [&] {
        const auto lines = paired.engine.app.all();
        return std::count(lines.begin(), lines.end(), "command kMVRemoteSourcePlaylistCommand");
    };
    long commandsSent = 0;
    for (bool clear : {false, true}) {
        for (const Reader &reader : readers) {
            SCOPED_TRACE(std::string(clear ? "Clear" : "Remove of the playing file") + " while reading the " +
                         reader.name);
            // Three files, the first playing.
            MVMediaPlaylistRemoveAllFiles(playlist);
            for (TWString *path : paths) MVMediaPlaylistAddFile(playlist, path);
            ASSERT_EQ(MVMediaPlaylistGetActiveIndex(playlist), 0);
            race.playing = paths[0];
            race.clear = clear;
            race.armed = true;
            race.done = false;
            _MVMediaPlaylistSetReadHook(
                playlist,
                [](const char *, void *context) {
                    auto *r = static_cast<Race *>(context);
                    if (std::this_thread::get_id() != r->reader || !r->armed) return;
                    r->armed = false;
                    TWDictionary *command = r->clear ? Dict({{"cmd", Str("Clear")}})
                                                     : Dict({{"cmd", Str("Remove")},
                                                             {"kMVRemoteSourceIdentifier", TWStringRetain(r->playing)}});
                    r->phone->send("kMVRemoteSourcePlaylistCommand", command);
                    TWObjectRelease(command);
                    r->done = WaitUntil(
                        [r] {
                            return r->clear ? MVMediaPlaylistGetFileCount(r->playlist) == 0
                                            : !MVMediaPlaylistContainsFile(r->playlist, r->playing);
                        },
                        60s);
                },
                &race);
            const std::string read = reader.read();
            _MVMediaPlaylistSetReadHook(playlist, nullptr, nullptr);
            EXPECT_FALSE(race.armed) << "the reader did not read the playlist";
            EXPECT_TRUE(race.done) << "the phone's command did not reach the playlist";
            if (!read.empty()) {
                EXPECT_EQ(read, TWStringCString(race.playing));
            }
            // The command handled to its end (the playlist stored, the phone
            // sent the new list) before this thread edits the playlist again.
            ++commandsSent;
            EXPECT_TRUE(WaitUntil([&] { return commandsHandled() == commandsSent; }, 60s))
                << "the command was not handled";
        }
    }
    // The phone's last source list lists what is left: nothing.
    paired.phone.send("kMVRemoteSources", nullptr);
    EXPECT_TRUE(WaitUntil([&] { return paired.engine.app.has("command kMVRemoteSources"); }));
    TWArray *sources = MVConnectionControllerCopySources(controller);
    ASSERT_NE(sources, nullptr);
    TWString *description = TWObjectDescription(sources);
    for (TWString *path : paths) {
        EXPECT_EQ(std::string(TWStringCString(description)).find(TWStringCString(path)), std::string::npos);
        TWObjectRelease(path);
    }
    TWObjectRelease(description);
    TWObjectRelease(sources);
}

}  // namespace
