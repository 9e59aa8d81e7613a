// Receiver passwords through the connection controller, inside the private
// test network: shairport-sync asks for a password on the hub's audio
// connection; a saved password is tried once without asking, a refused one
// makes the application ask once; saved passwords are sealed, reach a new
// controller, can be written over or removed one by one or all at once (also
// once the sealing key changed), and never appear in the configuration folder
// or the log; a receiver reached by a code is probed
// and asks the same way; two requests at once give one prompt.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/pulse_test_server.h"
#include "controller_test_support.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "mirrovane-common/MVPinlink.h"
#include "test-env/private_network.h"
#include "test-env/shairport.h"

using namespace ctrl_test;
using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
const int kShairportPort = 7004;
const char kRightPassword[] = "Corvid-7-Lantern";
const char kWrongPassword[] = "Heron-3-Basalt";

// Its log (at -vvv, which names its password) tells when it is idle.
ShairportOptions PasswordShairport(const std::string &dir, const char *password, int listenPort) {
    ShairportOptions o;
    o.dir = dir;
    o.port = listenPort;
    o.udpPortBase = 6330;
    o.name = "MV Password Test";
    o.flags = {"-u", "-vvv"};
    o.arguments = {std::string("--password=") + password};
    return o;
}

struct Shairport : ShairportPeer {
    std::string log;
    Shairport(const std::string &dir, const char *password, int listenPort = kShairportPort)
        : ShairportPeer(PasswordShairport(dir, password, listenPort)), log(dir + "/shairport.log") {}
};

// Every log line of the process, to look for passwords in. Made once and
// kept: a thread may still be inside a log call when a test ends.
struct LogTap {
    std::mutex lock;
    std::string text;
    LogTap() {
        TWLogStart(kTWLogLevelVerbose);
        TWLogEnableCallbackOutput(
            [](TWLogLevel, const char *tag, const char *message, void *c) {
                auto *tap = static_cast<LogTap *>(c);
                std::lock_guard<std::mutex> hold(tap->lock);
                tap->text.append(tag ? tag : "").append(" ").append(message ? message : "").append("\n");
            },
            this);
    }
    bool contains(const std::string &s) {
        std::lock_guard<std::mutex> hold(lock);
        return text.find(s) != std::string::npos;
    }
    int count(const std::string &s) {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + s.size())) n++;
        return n;
    }
};

LogTap &Log() {
    static LogTap &log = *new LogTap;
    return log;
}

// The application: counts the prompts; answers them only when the test does.
struct App {
    std::atomic<int> prompts{0};
    static void wantsPassword(MVConnectionController *, MVDevice *, void *c) { static_cast<App *>(c)->prompts++; }
    void install(MVConnectionController *controller) {
        MVConnectionControllerSetCallbacks(controller, nullptr, nullptr, nullptr, wantsPassword, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, this);
    }
};

std::string Saved(MVConnectionController *c, MVDevice *device) {
    TWString *s = MVConnectionControllerGetSavedPasswordForDevice(c, device);
    std::string out = s ? TWStringCString(s) : "(none)";
    TWStringRelease(s);
    return out;
}

void Save(MVConnectionController *c, MVDevice *device, const char *password) {
    TWString *s = password ? Str(password) : nullptr;
    MVConnectionControllerSetSavedPasswordForDevice(c, s, device, true);
    TWStringRelease(s);
}

bool Waiting(MVConnectionController *c, MVDevice *device) {
    std::lock_guard<std::mutex> hold(c->stateLock);
    return device->waitingOnPassword;
}

// Starts the receiver's audio on the hub; the receiver is on the active list.
void StartAudio(MVConnectionController *c) {
    TWString *address = Str("127.0.0.1");
    MVNetworkClientStartAirPlayAudioConnection(MVConnectionControllerGetNetworkClient(c), address, kShairportPort,
                                               TWAudioModeALAC, nullptr);
    TWStringRelease(address);
}

void StopAudio(MVConnectionController *c) {
    TWString *address = Str("127.0.0.1");
    MVNetworkClientStopAirPlayAudioConnection(MVConnectionControllerGetNetworkClient(c), address);
    TWStringRelease(address);
}

const char *kLoopbackModule =
    "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane format=float32le rate=44100 "
    "channels=2";

}  // namespace

TEST(ControllerPasswords, SavedPasswordTriedOnceThenUserAskedOnce) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    LogTap &log = Log();
    ConfigDir config;
    PulseTestServer pulse({kLoopbackModule});
    ASSERT_TRUE(pulse.ok());
    Shairport shairport(pulse.dir(), kRightPassword);
    ASSERT_TRUE(WaitUntil([] { return Listening(kShairportPort); }, 20s));
    MVAudioCapturePulse *backEnd = MVAudioCapturePulseCreate();
    ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd));
    MVAudioCaptureMethod *audio = MVAudioCapturePulseGetCaptureMethod(backEnd);

    {
        App app;
        TestController c(audio);
        app.install(c);
        // A wrong password was saved earlier (through a record that is not
        // the active one, so the active record holds none).
        MVDevice *earlier = TypedDevice("Shairport", "127.0.0.1", false);
        Save(c, earlier, kWrongPassword);
        MVDeviceRelease(earlier);
        MVDevice *device = TypedDevice("Shairport", "127.0.0.1", false);
        ASSERT_TRUE(MVConnectionControllerAddActiveDevice(c, device));
        StartAudio(c);

        // The saved one is refused, then the user is asked once.
        ASSERT_TRUE(WaitUntil([&] { return app.prompts.load() == 1; })) << app.prompts.load();
        EXPECT_TRUE(Waiting(c, device));
        EXPECT_FALSE(MVConnectionControllerIsDeviceConnected(c, device));
        {
            std::lock_guard<std::mutex> hold(c.controller->stateLock);
            EXPECT_EQ(device->savedPassword, nullptr) << "the refused password is dropped before asking";
        }
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(app.prompts.load(), 1);

        // The user answers and saves: the connection goes on.
        MVDevice *copy = MVDeviceCopy(device);  // the application holds a copy from a list
        Save(c, copy, kRightPassword);
        MVDeviceRelease(copy);
        EXPECT_TRUE(WaitUntil([&] { return MVConnectionControllerIsDeviceConnected(c, device); }));
        EXPECT_FALSE(Waiting(c, device));
        EXPECT_EQ(app.prompts.load(), 1);
        EXPECT_EQ(Saved(c, device), kRightPassword);
        StopAudio(c);
        MVConnectionControllerRemoveActiveDevice(c, device);
        MVDeviceRelease(device);
    }

    // shairport-sync turns the next session away until this one has let go of it.
    EXPECT_TRUE(WaitUntil([&] { return ShairportIdle(shairport.log); }, 30s)) << ShairportBusy(shairport.log);
    {
        // A new controller reads the saved password and the user is not asked.
        App app;
        TestController c(audio);
        app.install(c);
        MVDevice *device = TypedDevice("Shairport", "127.0.0.1", false);
        ASSERT_TRUE(MVConnectionControllerAddActiveDevice(c, device));
        StartAudio(c);
        EXPECT_TRUE(WaitUntil([&] { return MVConnectionControllerIsDeviceConnected(c, device); }));
        EXPECT_EQ(app.prompts.load(), 0);
        StopAudio(c);

        // Saving nothing removes the saved password.
        Save(c, device, nullptr);
        EXPECT_EQ(Saved(c, device), "(none)");
        MVConnectionControllerRemoveActiveDevice(c, device);
        MVDeviceRelease(device);
    }

    EXPECT_EQ(GrepFolder(config.path, kRightPassword), "");
    EXPECT_EQ(GrepFolder(config.path, kWrongPassword), "");
    EXPECT_FALSE(log.contains(kRightPassword)) << "a password reached the log";
    EXPECT_FALSE(log.contains(kWrongPassword)) << "a password reached the log";
    MVAudioCapturePulseDestroy(backEnd);
}

// The whole way from a code: a code without a kind gives a new record;
// connected (audio only) it is probed, asks for a password, the user is asked
// once, and the answer (not saved) lets it connect.
TEST(ControllerPasswords, ReceiverReachedByCodeAsksForAPassword) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ConfigDir config;
    PulseTestServer pulse({kLoopbackModule});
    ASSERT_TRUE(pulse.ok());
    Shairport shairport(pulse.dir(), kRightPassword, 7000);  // the probe's first port
    ASSERT_TRUE(WaitUntil([] { return Listening(7000); }, 60s));
    MVAudioCapturePulse *backEnd = MVAudioCapturePulseCreate();
    ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd));
    {
        App app;
        TestController c(MVAudioCapturePulseGetCaptureMethod(backEnd));
        app.install(c);
        MVConnectionControllerSetAudioOnly(c, true);

        TWString *code = MVPinlinkCreateCodeForAddress("127.0.0.1", kMVPinlinkKindAirPlayV2);
        MVDevice *device = MVConnectionControllerConnectToDeviceWithCode(c, TWStringCString(code) + 1);  // no "@"
        TWStringRelease(code);
        ASSERT_NE(device, nullptr);
        MVConnectionControllerConnectToDevice(c, device);
        ASSERT_TRUE(WaitUntil([&] { return app.prompts.load() == 1; })) << app.prompts.load();
        EXPECT_FALSE(MVConnectionControllerIsDeviceConnected(c, device));
        TWString *answer = Str(kRightPassword);
        MVConnectionControllerSetSavedPasswordForDevice(c, answer, device, false);
        TWStringRelease(answer);
        EXPECT_TRUE(WaitUntil([&] { return MVConnectionControllerIsDeviceConnected(c, device); }));
        EXPECT_EQ(app.prompts.load(), 1);
        EXPECT_EQ(Saved(c, device), "(none)");
        MVConnectionControllerDisconnectAllDevices(c);
        MVDeviceRelease(device);
    }
    MVAudioCapturePulseDestroy(backEnd);
}

// Saved passwords under the receivers' identifiers, and removing them all;
// the settings of the store stay.
TEST(ControllerPasswords, SavingAndClearingAll) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ConfigDir config;
    TestController c;
    MVConnectionControllerSetAutoConnectsToLastDestination(c, true);

    struct Case {
        const char *deviceId, *address, *ip, *password;
        bool kept;
    };
    const Case cases[] = {
        {"AA:BB:CC:DD:EE:01", "10.0.0.1", nullptr, "one", true},  // keyed by its device id
        {nullptr, "10.0.0.2", "10.0.0.22", "two", true},          // by its address
        {nullptr, nullptr, "10.0.0.3", "three", true},            // by its IP address
        {nullptr, nullptr, nullptr, "four", false},               // no identifier: not kept
        {"AutoConnectsToLastDestination", nullptr, nullptr, "five", false},  // a setting's name: not kept
    };
    std::vector<MVDevice *> devices;
    for (const Case &k : cases) {
        MVDevice *d = MVDeviceCreate();
        auto set = [&](void (*setter)(MVDevice *, TWString *), const char *text) {
            if (!text) return;
            TWString *s = Str(text);
            setter(d, s);
            TWStringRelease(s);
        };
        set(MVDeviceSetDeviceId, k.deviceId);
        set(MVDeviceSetAddress, k.address);
        set(MVDeviceSetIPAddress, k.ip);
        Save(c, d, k.password);
        EXPECT_EQ(Saved(c, d), k.kept ? k.password : "(none)") << k.password;
        devices.push_back(d);
    }
    // The same receiver seen with another address keeps its device id's key.
    MVDevice *moved = MVDeviceCopy(devices[0]);
    TWString *other = Str("10.0.0.99");
    MVDeviceSetAddress(moved, other);
    TWStringRelease(other);
    EXPECT_EQ(Saved(c, moved), "one");
    MVDeviceRelease(moved);
    EXPECT_EQ(GrepFolder(config.path, "three"), "");

    // Every value the store holds that is not a password stays, whatever
    // its kind: the settings and a text another part of the program keeps.
    TWKVStore *store = MVConnectionControllerGetSettingsStore(c);
    TWString *text = Str("kept as it is");
    TWKVStoreSetStringForCString(store, text, "SomeOtherText");
    TWStringRelease(text);
    MVConnectionControllerSetRemoteDeviceLoginEnabled(c, true);
    EXPECT_EQ(MVConnectionControllerClearSavedPasswords(c), 3);
    for (MVDevice *d : devices) {
        EXPECT_EQ(Saved(c, d), "(none)");
        MVDeviceRelease(d);
    }
    EXPECT_TRUE(MVConnectionControllerGetAutoConnectsToLastDestination(c));
    TWObject *number = TWKVStoreNumberForCString(store, "RemoteDeviceLoginEnabled");
    EXPECT_TRUE(number && TWNumberBoolValue(number)) << "the remote-login switch";
    TWObject *kept = TWKVStoreStringForCString(store, "SomeOtherText");
    EXPECT_STREQ(kept ? TWStringCString(kept) : "(gone)", "kept as it is");
    EXPECT_EQ(MVConnectionControllerClearSavedPasswords(c), 0);
}

// A receiver whose identifier is the key of a setting the controller stored
// gets no saved password, and the setting stays as it was: every key the
// store holds after the settings were set is tried.
TEST(ControllerPasswords, ReceiversNamedLikeASettingKeepTheSetting) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ConfigDir config;
    TestController c;
    MVConnectionControllerSetAutoConnectsToLastDestination(c, true);
    MVConnectionControllerSetRemoteDeviceLoginEnabled(c, true);
    MVConnectionControllerSetRemoteEnabled(c, false);
    MVConnectionControllerSetAlwaysTranscodeMediaStreams(c, false);
    TWKVStore *store = MVConnectionControllerGetSettingsStore(c);
    TWArray *keys = TWKVStoreGetKeys(store);
    ASSERT_GE(TWArrayCount(keys), 4u);
    bool sawLogin = false;
    for (uint32_t i = 0; i < TWArrayCount(keys); i++) {
        TWString *key = TWArrayObjectAtIndex(keys, i);
        const std::string name = TWStringCString(key);
        sawLogin |= name == "RemoteDeviceLoginEnabled";
        TWObject *before = TWObjectCopy(TWKVStoreValueForKey(store, key));
        MVDevice *d = MVDeviceCreate();
        MVDeviceSetDeviceId(d, key);
        Save(c, d, "a password");
        EXPECT_EQ(Saved(c, d), "(none)") << name;
        EXPECT_TRUE(TWObjectEquals(TWKVStoreValueForKey(store, key), before)) << name << " was written over";
        TWObjectRelease(before);
        MVDeviceRelease(d);
    }
    EXPECT_TRUE(sawLogin);
    TWObjectRelease(keys);
    EXPECT_TRUE(MVConnectionControllerGetRemoteDeviceLoginEnabled(c));
}

// After the sealing key file was lost or replaced, the passwords sealed under
// the old key no longer open, yet they are still receiver passwords: a new
// one is saved over one, saving nothing removes one, and clearing removes the
// rest. Values of any other form under keys like a receiver's stay, and no
// password is saved over them: plain text, a "gcm2:" text that is no seal,
// and base64 without the prefix (the older sealed form cannot be told from
// text unless it opens).
TEST(ControllerPasswords, PasswordsSealedUnderAnotherKeyStillCountAsPasswords) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ConfigDir config;
    auto receiver = [](const char *id) {
        MVDevice *d = MVDeviceCreate();
        TWString *s = Str(id);
        MVDeviceSetDeviceId(d, s);
        TWStringRelease(s);
        return d;
    };
    const char *const kSealed[] = {"AA:BB:CC:DD:EE:11", "AA:BB:CC:DD:EE:12", "AA:BB:CC:DD:EE:13"};
    {
        TestController c;
        for (const char *id : kSealed) {
            MVDevice *d = receiver(id);
            Save(c, d, "old password");
            EXPECT_EQ(Saved(c, d), "old password");
            MVDeviceRelease(d);
        }
    }
    {
        std::ofstream key(config.file(kMVConnectionControllerSealKeyFileName), std::ios::binary | std::ios::trunc);
        key << "0123456789abcdef";
    }

    TestController c;
    TWKVStore *store = MVConnectionControllerGetSettingsStore(c);
    auto stored = [&](const char *key) {
        TWObject *value = TWKVStoreStringForCString(store, key);
        return value ? std::string(TWStringCString(value)) : std::string("(absent)");
    };
    struct Other {
        const char *key, *text;
    } const others[] = {
        {"AA:BB:CC:DD:EE:21", "plain text"},
        {"10.0.0.21", "gcm2:not a seal"},
        {"10.0.0.22", "gcm2:c2hvcnQ="},  // base64, but shorter than a nonce and a tag
        {"10.0.0.23", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbg=="},
    };
    for (const Other &o : others) {
        TWString *text = Str(o.text);
        TWKVStoreSetStringForCString(store, text, o.key);
        TWStringRelease(text);
    }

    MVDevice *first = receiver(kSealed[0]), *second = receiver(kSealed[1]);
    EXPECT_EQ(Saved(c, first), "(none)") << "opened under another key";
    Save(c, first, "new password");
    EXPECT_EQ(Saved(c, first), "new password");
    Save(c, second, nullptr);
    EXPECT_EQ(stored(kSealed[1]), "(absent)");
    EXPECT_NE(stored(kSealed[2]), "(absent)");

    for (const Other &o : others) {
        MVDevice *d = receiver(o.key);
        Save(c, d, "a password");
        EXPECT_EQ(Saved(c, d), "(none)") << o.key;
        MVDeviceRelease(d);
    }
    EXPECT_EQ(MVConnectionControllerClearSavedPasswords(c), 2);  // the new one and the third old one
    EXPECT_EQ(stored(kSealed[0]), "(absent)");
    EXPECT_EQ(stored(kSealed[2]), "(absent)");
    for (const Other &o : others) EXPECT_EQ(stored(o.key), o.text) << o.key;
    MVDeviceRelease(first);
    MVDeviceRelease(second);
}

// Two of a receiver's connections asking at once make one prompt, with and
// without a saved password to try first; with one, it is tried once, silently
// (the receiver has no connection on the hub, so each try logs that the
// password could not be placed).
TEST(ControllerPasswords, ConcurrentRequestsAskOnce) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    LogTap &log = Log();
    const std::string kTried = "Failed to set connection password with device address and ip!";
    ConfigDir config;
    App app;
    TestController c;
    app.install(c);
    MVDevice *device = TypedDevice("Receiver", "10.0.0.5", false);
    ASSERT_TRUE(MVConnectionControllerAddActiveDevice(c, device));
    for (int round = 0; round < 200; round++) {
        const bool withSaved = round % 2 == 1;
        if (withSaved) Save(c, device, "saved");  // also holds it: clear below
        MVConnectionControllerSetPasswordForDevice(c, nullptr, device);
        const int before = app.prompts.load(), triedBefore = log.count(kTried);
        std::atomic<bool> go{false};
        auto ask = [&](MVConnectionType type) {
            while (!go.load()) std::this_thread::yield();
            MVConnectionControllerHandleDeviceWantsPassword(c, 0, type, device);
        };
        std::thread audio(ask, kMVConnectionTypeAirPlayAudio), mirroring(ask, kMVConnectionTypeAirPlayMirroring);
        go = true;
        audio.join();
        mirroring.join();
        ASSERT_EQ(app.prompts.load() - before, 1) << "round " << round;
        ASSERT_EQ(log.count(kTried) - triedBefore, withSaved ? 1 : 0) << "round " << round;
        ASSERT_TRUE(Waiting(c, device));
        if (withSaved) Save(c, device, nullptr);
    }
    MVConnectionControllerRemoveActiveDevice(c, device);
    MVDeviceRelease(device);
}
