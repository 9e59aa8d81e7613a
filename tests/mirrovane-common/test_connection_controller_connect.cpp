// The connect logic's decisions inside the private test network: the error
// messages, the failure reports of the hub's events (injected through the
// hub's own callback slots), the probe's classification, the audio-port
// fix-up, and the probe and its waits against receivers that change their
// mind: a disconnect during the probe or its wait, and storms of connects.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "bonjour-services/MVBonjourService.h"
#include "connect_test_support.h"
#include "media-streaming/MVMediaCapture.h"
#include "mirrovane-common/MVDeviceQuery.h"
#include "test-env/held.h"
#include "test-env/private_network.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"

using namespace connect_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

class ControllerConnect : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network"; }
    ctrl_test::ConfigDir config;
};

TWDictionary *Dict(std::initializer_list<std::pair<const char *, TWObject *>> pairs) {
    TWDictionary *d = TWDictionaryWithCapacity(uint32_t(pairs.size()));
    for (auto &[key, value] : pairs) {
        TWString *k = Str(key);
        TWDictionarySetObjectForKey(d, value, k);
        TWStringRelease(k);
        TWObjectRelease(value);
    }
    return d;
}

std::string Name(MVDevice *d) { return d->name ? TWStringCString(d->name) : ""; }

}  // namespace

TEST(ControllerErrors, MessagesByType) {
    struct Case {
        int32_t type;
        const char *message;  // NULL: none
    } cases[] = {
        {0, nullptr},
        {1, "You were disconnected from Den %s%n, an unknown error occurred."},
        {2, "Den %s%n is already in use. Please try again later."},
        {3, "Could not connect to Den %s%n."},
        {4, "Could not connect to Den %s%n. Would you like to remove it from the list or try again?"},
        {5, nullptr},
        {6, "Audio could not be connected to Den %s%n."},
        {7, "The system's audio could not be recorded for Den %s%n."},
        {8, nullptr},
        {-1, nullptr},
    };
    // A name with format characters is put in as it stands.
    MVDevice *d = Receiver("Den %s%n", "127.0.0.1", kMVDeviceTypeAppleTV, kMVDeviceProtocolAirPlayFamily, 7000);
    for (const Case &c : cases) {
        TWString *message = MVConnectionControllerErrorMessageForDevice(d, c.type);
        TWString *format = MVConnectionControllerGetErrorMessageFormat(c.type);
        if (!c.message) {
            EXPECT_EQ(message, nullptr) << c.type;
            EXPECT_EQ(format, nullptr) << c.type;
            continue;
        }
        ASSERT_NE(message, nullptr) << c.type;
        EXPECT_STREQ(TWStringCString(message), c.message);
        ASSERT_NE(format, nullptr);
        EXPECT_NE(std::strstr(TWStringCString(format), "%s"), nullptr);
        TWStringRelease(message);
        TWStringRelease(format);
    }
    MVDeviceRelease(d);
}

// Each row: a receiver on the active list in a given state, one hub event,
// and what the application hears and the receiver keeps.
TEST_F(ControllerConnect, FailureReportsOfHubEvents) {
    enum Event { kDisconnect, kInUse };
    struct Case {
        const char *what;
        int32_t deviceType;
        bool audioUp, mirroringUp, mediaUp, switchingToMedia;
        Event event;
        int32_t failType;
        MVConnectionType type;
        int32_t reported;  // -1: no report at all
        int32_t mark;
        bool listed;
    } cases[] = {
        {"mirroring never up", kMVDeviceTypeAppleTV, false, false, false, false, kDisconnect, 1, 1, 1, 1, false},
        {"mirroring up before", kMVDeviceTypeAppleTV, true, true, false, false, kDisconnect, 1, 1, 3, 3, false},
        {"Cast mirroring up before", kMVDeviceTypeCast, false, true, false, false, kDisconnect, 1, 4, 3, 3, false},
        {"added by address", kMVDeviceTypeTyped, true, false, false, false, kDisconnect, 2, 0, 4, 4, false},
        {"audio lost", kMVDeviceTypeAppleTV, true, false, false, false, kDisconnect, 2, 0, 6, 6, false},
        {"audio lost, mirroring up", kMVDeviceTypeAppleTV, true, true, false, false, kDisconnect, 2, 0, 6, 6, true},
        {"local output lost", kMVDeviceTypeLocalAudio, true, false, false, false, kDisconnect, 2, 6, 6, 6, false},
        {"media never up", kMVDeviceTypeAppleTV, false, false, false, false, kDisconnect, 2, 2, 1, 1, false},
        {"media never up, type 5", kMVDeviceTypeAppleTV, false, false, false, false, kDisconnect, 5, 3, 0, 0, false},
        {"media up before", kMVDeviceTypeCast, false, false, true, false, kDisconnect, 2, 3, 3, 3, false},
        {"media up, type 5", kMVDeviceTypeAppleTV, false, false, true, false, kDisconnect, 5, 2, 0, 0, false},
        {"in use", kMVDeviceTypeAppleTV, false, false, false, false, kInUse, 0, 1, 2, 2, false},
        {"switch to media", kMVDeviceTypeAppleTV, false, true, false, true, kDisconnect, 1, 1, -1, 0, true},
    };
    App app;
    ctrl_test::TestController c;
    app.install(c);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string name = std::string("R") + std::to_string(++n);
        const std::string address = "127.0.1." + std::to_string(n);
        MVDevice *d = Receiver(name, address, k.deviceType, kMVDeviceProtocolAirPlayFamily, 7000);
        if (k.deviceType == kMVDeviceTypeCast) d->supportedProtocols = kMVDeviceProtocolCast;
        if (k.deviceType == kMVDeviceTypeLocalAudio) d->supportedProtocols = kMVDeviceProtocolLocalAudio;
        ASSERT_TRUE(MVConnectionControllerAddActiveDevice(c, d));
        {
            std::lock_guard<std::mutex> hold(c.controller->stateLock);
            d->audioConnected = k.audioUp;
            d->mirroringConnected = k.mirroringUp;
            d->mediaConnected = k.mediaUp;
            d->switchingToMedia = k.switchingToMedia;
        }
        c.controller->mediaOnly = k.switchingToMedia;
        app.clear();
        TWString *a = Str(address);
        if (k.event == kDisconnect)
            cb.didDisconnect(hub, k.failType, k.type, a, cb.context);
        else
            cb.alreadyInUse(hub, k.type, a, cb.context);
        TWStringRelease(a);

        if (k.reported < 0) {
            EXPECT_EQ(app.count("disconnect"), 0u) << app.text();
        } else {
            EXPECT_EQ(app.count("disconnect " + name + " " + std::to_string(k.reported)), 1u) << app.text();
        }
        // A message for every reported type that has one, with the name in it.
        TWString *message = MVConnectionControllerErrorMessageForDevice(d, k.reported);
        EXPECT_EQ(app.count("error"), message ? 1u : 0u) << app.text();
        if (message) {
            EXPECT_EQ(app.count("error " + std::to_string(k.reported) + " " + TWStringCString(message)), 1u);
            TWStringRelease(message);
        }
        const State s = StateOf(c, d);
        EXPECT_EQ(s.error, k.mark);
        EXPECT_EQ(s.listed, k.listed);
        EXPECT_EQ(s.active, k.listed);
        c.controller->mediaOnly = false;
        MVConnectionControllerClearDeviceErrorState(c, d);
        MVConnectionControllerDisconnectFromDevice(c, d);
        EXPECT_FALSE(StateOf(c, d).listed);
        MVDeviceRelease(d);
    }
    // Type 5 reaches the application without a message.
    MVDevice *d = Receiver("Quiet", "127.0.1.99", kMVDeviceTypeAppleTV, kMVDeviceProtocolAirPlayFamily, 7000);
    app.clear();
    _MVConnectionControllerReportDeviceDisconnectIfNeeded(c, d, 5);
    EXPECT_EQ(app.text(), "disconnect Quiet 5\n");
    MVDeviceRelease(d);
}

// The person's disconnect of a failed receiver, the hub's events injected
// through its own callback slots and its connections held by a silent
// receiver. One that still sends something (its picture beside a sound that
// was lost or not recorded, or the picture that is to follow a sound not
// recorded) ends all of it: the hub holds nothing for it any more, and it is
// off the active list without its mark. One that failed with nothing running
// (its picture lost after its sound, which is then its mark) keeps its mark
// on the active list until it is cleared, and a connect connects it again.
TEST_F(ControllerConnect, DisconnectEndsAFailedReceiverThatStillSends) {
    struct Case {
        const char *what;
        bool mirroringUp;  // before the sound ends
        int32_t soundFail;  // the hub's fail type of the audio's end
        bool pictureLost;  // then the picture ends too
        int32_t mark;  // before the disconnect
        bool hubHoldsPicture;  // before the disconnect
        bool ends;
    } cases[] = {
        {"sound lost beside the picture", true, 2, false, 6, true, true},
        {"sound not recorded beside the picture", true, kMVNetworkClientFailAudioCapture, false, 7, true, true},
        {"sound not recorded, the picture to follow", false, kMVNetworkClientFailAudioCapture, false, 7, true, true},
        {"the picture lost after the sound", true, kMVNetworkClientFailAudioCapture, true, 3, false, false},
    };
    hub_test::SilentListener receiver;
    App app;
    ctrl_test::TestController c;
    app.install(c);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string name = "Den " + std::to_string(++n);
        Held<TWString, TWStringRelease> address(Str("127.0.3." + std::to_string(n)));
        Held<MVDevice, MVDeviceRelease> d(Receiver(name, TWStringCString(address.get()), kMVDeviceTypeAppleTV,
                                                   kMVDeviceProtocolAirPlayFamily, receiver.port(),
                                                   receiver.port()));
        auto hubHolds = [&] {
            return MVNetworkClientGetAirPlayMirroringConnectionForAddress(hub, address.get()) != nullptr ||
                   MVNetworkClientGetAirPlayAudioConnectionForAddress(hub, address.get()) != nullptr;
        };
        ASSERT_TRUE(MVConnectionControllerAddActiveDevice(c, d.get()));
        if (k.mirroringUp)
            MVNetworkClientStartAirPlayMirroringConnectionV2(hub, address.get(), receiver.port(), nullptr, true);
        {
            std::lock_guard<std::mutex> hold(c.controller->stateLock);
            d->audioConnected = true;
            d->mirroringConnected = k.mirroringUp;
        }
        cb.didDisconnect(hub, k.soundFail, kMVConnectionTypeAirPlayAudio, address.get(), cb.context);
        if (k.pictureLost) {
            // The hub ends the connection before it reports the end.
            MVNetworkClientStopAirPlayMirroringConnection(hub, address.get());
            cb.didDisconnect(hub, 1, kMVConnectionTypeAirPlayMirroring, address.get(), cb.context);
        }
        EXPECT_EQ(StateOf(c, d.get()).error, k.mark);
        EXPECT_TRUE(WaitUntil([&] { return hubHolds() == k.hubHoldsPicture; })) << "the picture in the hub";

        // The user's copy of the record, as the lists hand it out.
        Held<MVDevice, MVDeviceRelease> copy(MVDeviceCopy(d.get()));
        MVConnectionControllerDisconnectFromDevice(c, copy.get());
        const State after = StateOf(c, d.get());
        EXPECT_FALSE(after.active);
        EXPECT_FALSE(after.mirroring);
        EXPECT_FALSE(hubHolds()) << "nothing of it runs any more";
        if (k.ends) {
            EXPECT_FALSE(after.listed);
            EXPECT_EQ(after.error, 0);
            continue;
        }
        EXPECT_TRUE(after.listed) << "a failed receiver stays until its error is cleared";
        EXPECT_EQ(after.error, k.mark);
        MVConnectionControllerConnectToDevice(c, copy.get());
        const State again = StateOf(c, copy.get());
        EXPECT_TRUE(again.listed);
        EXPECT_TRUE(again.active);
        EXPECT_EQ(again.error, 0);
        EXPECT_TRUE(hubHolds()) << "connected again";
        MVConnectionControllerDisconnectFromDevice(c, copy.get());
        EXPECT_FALSE(StateOf(c, copy.get()).listed);
        EXPECT_FALSE(hubHolds());
    }
}

// Sound switched on for a receiver (the sound alert's Reconnect, the audio
// button) starts its sound only while the receiver is connected: after a
// disconnect (from the phone, with the alert still open) it starts nothing,
// and the next connect brings the sound.
TEST_F(ControllerConnect, SoundSwitchedOnStartsOnlyForAConnectedReceiver) {
    hub_test::SilentListener receiver;
    App app;
    ctrl_test::TestController c;
    app.install(c);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    Held<TWString, TWStringRelease> address(Str("127.0.3.40"));
    Held<MVDevice, MVDeviceRelease> d(Receiver("Lounge", TWStringCString(address.get()), kMVDeviceTypeAppleTV,
                                               kMVDeviceProtocolCast, receiver.port(), receiver.port()));
    auto hubHolds = [&] { return MVNetworkClientGetGoogleCastMirroringConnectionForAddress(hub, address.get()) != nullptr; };
    ASSERT_TRUE(MVConnectionControllerAddActiveDevice(c, d.get()));
    MVConnectionControllerDisconnectFromDevice(c, d.get());
    ASSERT_FALSE(StateOf(c, d.get()).active);

    MVConnectionControllerConnectToDeviceWithAudio(c, d.get());
    EXPECT_FALSE(hubHolds()) << "sound started for a receiver that is not connected";

    ASSERT_TRUE(MVConnectionControllerAddActiveDevice(c, d.get()));
    MVConnectionControllerConnectToDeviceWithAudio(c, d.get());
    EXPECT_TRUE(WaitUntil([&] { return hubHolds(); })) << "no sound for the connected receiver";
    MVConnectionControllerDisconnectFromDevice(c, d.get());
    EXPECT_TRUE(WaitUntil([&] { return !hubHolds(); }));
}

// The probe's answers, each handed to the controller as the probe would.
// The receivers are not active, so none is connected after the wait.
TEST_F(ControllerConnect, ProbeClassification) {
    auto txt = [](const char *model) {
        TWDictionary *pairs = Dict({{"deviceid", Str("AA:BB")}, {"rmodel", Str(model)}});
        TWData *data = MVBonjourServiceCreateTXTFromDictionary(pairs);
        TWObjectRelease(pairs);
        return data;
    };
    auto castInfo = [](bool display) {
        return Dict({{"device_info", Dict({{"capabilities",
                                            Dict({{"display_supported", TWNumberWithBoolValue(display)}})}})}});
    };
    struct Case {
        const char *what;
        int status, port;
        int32_t kind;
        TWObject *body;
        std::string name;
        uint32_t protocols;
        int32_t mirroringPort, audioPort;
        double version;
        bool legacy, audioOnly;
    } cases[] = {
        {"RTSP auth-setup answered 400", 400, 5000, kMVDeviceQueryTypeAuthSetup, nullptr, "127.0.2.1 (AirPlayV1)",
         kMVDeviceProtocolAirPlayAudio, 7000, 5000, 105.1, false, true},
        {"AirPlay /info", 200, 7000, kMVDeviceQueryTypeInfo, Dict({}), "127.0.2.2 (AirPlayV2)",
         kMVDeviceProtocolAirPlayFamily, 7000, 7000, 220.68, false, false},
        {"the maker's receiver by rmodel", 200, 7000, kMVDeviceQueryTypeInfo, Dict({{"txtAirPlay", txt("PC1,1")}}),
         "127.0.2.3 (AirPlayV1)", kMVDeviceProtocolAirPlayFamily, 7100, 47000, 198.0, true, false},
        {"an empty rmodel", 200, 7000, kMVDeviceQueryTypeInfo, Dict({{"txtAirPlay", txt("")}}),
         "127.0.2.4 (AirPlayV2)", kMVDeviceProtocolAirPlayFamily, 7000, 7000, 220.68, false, false},
        {"Cast with a display", 200, 8008, kMVDeviceQueryTypeEurekaInfo, castInfo(true), "127.0.2.5 (CastV1)",
         kMVDeviceProtocolCast, 8009, 8009, 0, false, false},
        {"Cast without a display", 200, 8008, kMVDeviceQueryTypeEurekaInfo, castInfo(false), "127.0.2.6 (CastV1)",
         kMVDeviceProtocolCastAudio, 8009, 8009, 0, false, true},
        {"no answer", -1, 8008, kMVDeviceQueryTypeEurekaInfo, nullptr, "typed", kMVDeviceProtocolAirPlayAudio, 7000,
         0, 0, false, false},
    };
    App app;
    ctrl_test::TestController c;
    app.install(c);
    MVDevice *castAudio = nullptr;
    int n = 0;
    for (Case &k : cases) {
        SCOPED_TRACE(k.what);
        MVDevice *d = ctrl_test::TypedDevice("typed", "127.0.2." + std::to_string(++n), false);
        ASSERT_TRUE(MVConnectionControllerEnterWork(c));  // as the probe's start does
        MVConnectionControllerDeviceQueryCallback(k.status, k.port, k.body, k.kind, d, c.controller);
        EXPECT_TRUE(d->probed);
        EXPECT_EQ(Name(d), k.name);
        EXPECT_EQ(d->supportedProtocols, k.protocols);
        EXPECT_EQ(d->mirroringPort, k.mirroringPort);
        EXPECT_EQ(d->audioPort, k.audioPort);
        EXPECT_DOUBLE_EQ(d->sourceVersion, k.version);
        EXPECT_EQ(d->isLegacyAirPlay, k.legacy);
        EXPECT_EQ(d->isAudioOnly, k.audioOnly);
        if (k.body) TWObjectRelease(k.body);
        if (k.protocols == kMVDeviceProtocolCastAudio)
            castAudio = d;
        else
            MVDeviceRelease(d);
    }
    EXPECT_EQ(app.count("connect"), 0u) << "an inactive receiver is not connected after the probe";
    EXPECT_EQ(MVConnectionControllerIsAnyDeviceActive(c), false);

    // In mirroring mode the Cast receiver without a display gets Cast audio.
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    MVConnectionControllerConnectToDevice(c, castAudio);
    {
        auto cast = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, castAudio->address);
        ASSERT_TRUE(cast);
        EXPECT_EQ(MVOCastMirroringConnectionGetAudioEnabled(cast.get()), 1);
        EXPECT_EQ(MVOCastMirroringConnectionGetVideoEnabled(cast.get()), 0);
    }
    EXPECT_EQ(MVNetworkClientGetAirPlayAudioConnectionForAddress(hub, castAudio->address), nullptr);
    MVConnectionControllerDisconnectAllDevices(c);
    MVDeviceRelease(castAudio);
}

// A receiver with audio port 0 answers audio on its mirroring port (7000
// without one), except speakers in mirroring mode, which keep what they have.
// Listeners on the candidate ports show which one the AirPlay audio took.
TEST_F(ControllerConnect, AudioPortFixUp) {
    struct Case {
        bool audioOnly;
        int32_t deviceType;
        int32_t audioPort, mirroringPort;
        int32_t wantAudioPort;  // 0: nothing is dialled
        uint32_t wantProtocols;
    } cases[] = {
        {true, kMVDeviceTypeAppleTV, 0, 7100, 7100, kMVDeviceProtocolAirPlayFamily},
        {true, kMVDeviceTypeAppleTV, 0, 0, 7000, kMVDeviceProtocolAirPlayFamily},
        {false, kMVDeviceTypeAppleTV, 0, 7100, 7100, kMVDeviceProtocolAirPlayFamily},
        {false, kMVDeviceTypeAppleTV, 0, 0, 7000, kMVDeviceProtocolAirPlayFamily},
        {false, kMVDeviceTypeAppleTV, 5000, 7100, 5000, kMVDeviceProtocolAirPlayAudio},
        {false, kMVDeviceTypeSpeaker, 0, 7100, 0, kMVDeviceProtocolAirPlayAudio},
        {true, kMVDeviceTypeSpeaker, 0, 7100, 7100, kMVDeviceProtocolAirPlayFamily},
    };
    std::map<int, std::unique_ptr<hub_test::SilentListener>> listeners;
    for (int port : {5000, 7000, 7100}) {
        listeners[port] = std::make_unique<hub_test::SilentListener>(uint16_t(port));
        ASSERT_EQ(listeners[port]->port(), port);
    }
    ctrl_test::TestController c;
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(n);
        std::map<int, size_t> before;
        for (auto &[port, l] : listeners) before[port] = l->accepted();
        MVConnectionControllerSetAudioOnly(c, k.audioOnly);
        MVDevice *d = Receiver("R", "127.0.3." + std::to_string(++n), k.deviceType, kMVDeviceProtocolAirPlayAudio,
                               k.audioPort, k.mirroringPort);
        MVConnectionControllerConnectToDevice(c, d);
        {
            std::lock_guard<std::mutex> hold(c.controller->stateLock);
            EXPECT_EQ(d->audioPort, k.wantAudioPort);
            EXPECT_EQ(d->supportedProtocols, k.wantProtocols);
        }
        if (k.wantAudioPort) {
            EXPECT_TRUE(WaitUntil([&] { return listeners[k.wantAudioPort]->accepted() == before[k.wantAudioPort] + 1; },
                                  10s));
        }
        std::this_thread::sleep_for(100ms);
        for (auto &[port, l] : listeners)
            EXPECT_EQ(l->accepted(), before[port] + (port == k.wantAudioPort)) << port;
        MVConnectionControllerDisconnectAllDevices(c);
        MVDeviceRelease(d);
    }
}

// Each connect re-decides the media capture's 4K mode over the active
// receivers: a first 4K receiver makes all of them 4K, a second one in HD
// only some. Silent listeners keep both connecting while it is checked.
TEST_F(ControllerConnect, ConnectRedecidesTheMedia4KMode) {
    hub_test::SilentListener listener;
    ctrl_test::TestController c;
    MVMediaCapture *media = MVNetworkClientGetMediaCapture(MVConnectionControllerGetNetworkClient(c));
    ASSERT_NE(media, nullptr);
    MVConnectionControllerSetMedia4KSettings(c, 0);  // 4K only where every receiver takes it
    MVMediaCaptureSet4KMode(media, 7);
    struct Step {
        const char *address;
        int32_t width;
        int32_t wantMode;
    } steps[] = {{"127.0.4.1", 3840, 0}, {"127.0.4.2", 1920, 1}};
    std::vector<MVDevice *> devices;
    for (const Step &k : steps) {
        MVDevice *d = Receiver(k.address, k.address, kMVDeviceTypeAppleTV, kMVDeviceProtocolAirPlayFamily,
                               listener.port(), listener.port());
        d->maxMediaResWidth = k.width;
        devices.push_back(d);
        MVConnectionControllerConnectToDevice(c, d);
        EXPECT_EQ(MVMediaCaptureGet4KMode(media), k.wantMode) << k.address;
    }
    MVConnectionControllerDisconnectAllDevices(c);
    for (MVDevice *d : devices) MVDeviceRelease(d);
}

// The controller's AirPlay connection for an address: audio first, or
// mirroring at once when the controller has no audio capture.
static bool AirPlayConnectionFor(MVNetworkClient *hub, TWString *address) {
    return MVNetworkClientGetAirPlayAudioConnectionForAddress(hub, address) != nullptr ||
           MVNetworkClientGetAirPlayMirroringConnectionForAddress(hub, address) != nullptr;
}

// The probe of a receiver typed in by address holds the first request on
// 7000 (a listener that never answers, until the request's deadline); a
// connect after the probe opens a second connection there (AirPlay on the
// fixed-up port 7000, mirroring at once without an audio capture). A receiver
// disconnected during the probe or during the wait after it is not connected.
TEST_F(ControllerConnect, DisconnectDuringTheProbeOrItsWait) {
    hub_test::SilentListener port7000(7000);
    ASSERT_EQ(port7000.port(), 7000);
    MVDeviceQuerySetRequestTimeout(1.0);
    App app;
    ctrl_test::TestController c;
    app.install(c);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    enum When { kNever, kDuringProbe, kDuringWait };
    struct Case {
        When when;
        size_t connections;
    } cases[] = {{kNever, 2}, {kDuringProbe, 1}, {kDuringWait, 1}};
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.when);
        const size_t before = port7000.accepted();
        MVDevice *d = ctrl_test::TypedDevice("typed", "127.0.4." + std::to_string(++n), false);
        MVConnectionControllerConnectToDevice(c, d);
        ASSERT_TRUE(WaitUntil([&] { return port7000.accepted() == before + 1; }, 10s)) << "the probe's /info";
        if (k.when == kDuringProbe) MVConnectionControllerDisconnectFromDevice(c, d);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> hold(c.controller->stateLock);
            return d->probed;
        }, 20s));
        if (k.when == kDuringWait) MVConnectionControllerDisconnectFromDevice(c, d);
        if (k.when == kNever) {
            EXPECT_TRUE(WaitUntil([&] { return port7000.accepted() == before + 2; }, 10s));
            EXPECT_TRUE(AirPlayConnectionFor(hub, d->address));
        } else {
            std::this_thread::sleep_for(1500ms);  // three times the wait
            EXPECT_EQ(port7000.accepted(), before + k.connections);
            EXPECT_FALSE(AirPlayConnectionFor(hub, d->address));
            EXPECT_FALSE(StateOf(c, d).listed);
        }
        MVConnectionControllerDisconnectAllDevices(c);
        MVDeviceRelease(d);
    }
    MVDeviceQuerySetRequestTimeout(0);
}

// 200 connects of one receiver being probed, from four threads, each with
// its own copy of the record as the lists hand them out: one probe, then one
// connection, one active record.
TEST_F(ControllerConnect, ConnectStormWhileProbing) {
    hub_test::SilentListener port7000(7000);
    ASSERT_EQ(port7000.port(), 7000);
    MVDeviceQuerySetRequestTimeout(2.0);
    ctrl_test::TestController c;
    MVDevice *d = ctrl_test::TypedDevice("typed", "127.0.5.1", false);
    std::vector<MVDevice *> copies;  // made before the controller holds the record
    for (int t = 0; t < 4; t++) copies.push_back(MVDeviceCopy(d));
    std::vector<std::thread> threads;
    for (MVDevice *copy : copies) {
        threads.emplace_back([&c, d, copy] {
            for (int i = 0; i < 50; i++) MVConnectionControllerConnectToDevice(c, i % 2 ? copy : d);
            MVDeviceRelease(copy);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_TRUE(WaitUntil([&] { return port7000.accepted() >= 2; }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(port7000.accepted(), 2u) << "one probe request on 7000, then one AirPlay audio connection";
    TWList *active = MVConnectionControllerGetActiveDevices(c);
    EXPECT_EQ(TWListCount(active), 1u);
    MVConnectionControllerReleaseDeviceList(active);
    MVConnectionControllerDisconnectAllDevices(c);
    MVDeviceRelease(d);
    MVDeviceQuerySetRequestTimeout(0);
}

// A receiver disconnected and picked again while its probe is still out
// waits for that probe: no second probe goes out, and the first one's
// answer connects it.
TEST_F(ControllerConnect, PickedAgainDuringTheProbeGetsNoSecondProbe) {
    hub_test::SilentListener port7000(7000);
    ASSERT_EQ(port7000.port(), 7000);
    MVDeviceQuerySetRequestTimeout(1.0);
    ctrl_test::TestController c;
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    MVDevice *d = ctrl_test::TypedDevice("typed", "127.0.6.1", false);
    MVConnectionControllerConnectToDevice(c, d);
    ASSERT_TRUE(WaitUntil([&] { return port7000.accepted() == 1; }, 10s)) << "the probe's /info";
    MVConnectionControllerDisconnectFromDevice(c, d);
    MVConnectionControllerConnectToDevice(c, d);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> hold(c.controller->stateLock);
        return d->probed;
    }, 20s));
    // The probe gave up, with its request still the only one on 7000; its
    // answer then connects the receiver (AirPlay on the fixed-up port 7000).
    EXPECT_EQ(port7000.accepted(), 1u) << "a second probe went out";
    EXPECT_TRUE(WaitUntil([&] { return port7000.accepted() == 2; }, 10s));
    EXPECT_TRUE(AirPlayConnectionFor(hub, d->address));
    MVConnectionControllerDisconnectAllDevices(c);
    MVDeviceRelease(d);
    MVDeviceQuerySetRequestTimeout(0);
}

// Destroying the controller waits for everything the connect logic has in
// flight: a probe still waiting for its answer, a probe waiting after its
// answer, and a receiver's wait for mirroring after its audio. When it
// returns, the outstanding probe has been answered and the wait's thread
// is gone (and AddressSanitizer sees any later use of the freed controller).
TEST_F(ControllerConnect, DestroyWaitsForEveryProbeAndWait) {
    hub_test::SilentListener silent;  // answers nothing: the probe waits for its deadline
    int closedPort;
    {
        hub_test::SilentListener gone;  // a port where nothing listens once it ends
        closedPort = gone.port();
    }
    MVDeviceQuerySetRequestTimeout(2.0);
    auto c = std::make_unique<ctrl_test::TestController>();
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(*c);
    MVDevice *asking = ctrl_test::TypedDevice("asking", "127.0.8.1", false);
    asking->audioPort = silent.port();
    MVDevice *answered = ctrl_test::TypedDevice("answered", "127.0.8.2", false);
    answered->audioPort = closedPort;
    MVDevice *newer = Receiver("newer", "127.0.8.3", kMVDeviceTypeAppleTV, kMVDeviceProtocolAirPlayFamily, 7000, 7000,
                               800.0);
    ASSERT_TRUE(MVConnectionControllerAddActiveDevice(*c, newer));
    MVConnectionControllerConnectToDevice(*c, asking);
    MVConnectionControllerConnectToDevice(*c, answered);
    ASSERT_TRUE(WaitUntil([&] { return silent.accepted() == 1; }, 10s));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> hold(c->controller->stateLock);
        return answered->probed;  // refused at once: its wait after the answer runs
    }, 10s));
    // The newer receiver's audio comes up: mirroring follows after its wait.
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    cb.audioDidChangeState(hub, 0, 96, newer->address, cb.context);
    {
        // The wait's thread names itself once it runs, which may be after the
        // call that started it has returned. The waits' lock, held here, keeps
        // that thread from ending its wait meanwhile, however late it runs.
        std::lock_guard<std::mutex> hold(c->controller->waitLock);
        EXPECT_TRUE(WaitUntil([] { return ctrl_test::ThreadsNamed("MV Mirror Wait") == 1; }, 30s))
            << "threads named MV Mirror Wait: " << ctrl_test::ThreadsNamed("MV Mirror Wait");
    }

    c.reset();
    EXPECT_TRUE(asking->probed) << "destroyed with the probe still out";
    EXPECT_EQ(ctrl_test::ThreadsNamed("MV Mirror Wait"), 0);
    // Long enough for a late probe answer to show.
    WaitUntil([&] { return silent.ended() == 1; }, 5s);
    for (MVDevice *d : {asking, answered, newer}) MVDeviceRelease(d);
    MVDeviceQuerySetRequestTimeout(0);
}
