// The receiver list inside the private test network: receivers announced by
// avahi-publish, this machine's outputs from a private PulseAudio server and
// stored recents in the merged order; the filter table; an unreachable
// network; GetDevices on four threads while discovery and connections change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/pulse_test_server.h"
#include "controller_test_support.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "test-env/helper_program.h"
#include "test-env/private_network.h"

using namespace ctrl_test;
using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

// avahi-publish for each receiver added, for the object's life.
struct Publisher {
    std::vector<std::unique_ptr<HelperProgram>> programs;
    void add(const std::vector<std::string> &args) {
        std::vector<std::string> command{"avahi-publish", "-s"};
        command.insert(command.end(), args.begin(), args.end());
        programs.push_back(std::make_unique<HelperProgram>(command));
    }
};

std::vector<std::string> Devices(MVConnectionController *c) {
    TWList *list = MVConnectionControllerGetDevices(c);
    std::vector<std::string> names = Names(list);
    MVConnectionControllerReleaseDeviceList(list);
    return names;
}

std::string Join(const std::vector<std::string> &v) {
    std::string s;
    for (auto &n : v) s += "[" + n + "]";
    return s;
}

struct Updates {
    std::atomic<int> count{0};
    static void listDidUpdate(MVConnectionController *, void *context) { static_cast<Updates *>(context)->count++; }
};

void PublishReceivers(Publisher &publisher) {
    publisher.add({"Living Room", "_airplay._tcp", "7000", "deviceid=AA:00:00:00:00:01", "features=0x5A7FFFF7,0x1E",
                   "model=AppleTV3,2"});
    publisher.add({"Attic", "_airplay._tcp", "7001", "deviceid=AA:00:00:00:00:02", "features=0x5A7FFFF7,0x1E",
                   "model=AppleTV3,2"});
    publisher.add({"Kitchen-abc", "_googlecast._tcp", "8009", "id=0123456789abcdef", "fn=Kitchen", "md=Chromecast"});
    publisher.add({"AA0000000003@Bath Speaker", "_raop._tcp", "5000", "et=0,1", "cn=0,1"});
}

const std::vector<std::string> kSinks = {
    "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane format=float32le "
    "rate=44100 channels=2",
    "module-null-sink sink_name=deskA sink_properties=device.description=Desk",
    "module-null-sink sink_name=deskB sink_properties=device.description=Desk",
    "module-null-sink sink_name=phones sink_properties=device.description=Phones",
};

void RunMergedChecks(const ConfigDir &config, MVAudioCaptureMethod *audio);

}  // namespace

TEST(ControllerDevices, MergedOrderFilterAndUnreachableNetwork) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ConfigDir config;
    PulseTestServer pulse(kSinks);
    ASSERT_TRUE(pulse.ok());
    MVAudioCapturePulse *backEnd = MVAudioCapturePulseCreate();
    ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd));
    Publisher publisher;
    PublishReceivers(publisher);
    {
        // First run: the recents are made and stored.
        TestController c(MVAudioCapturePulseGetCaptureMethod(backEnd));
        ASSERT_TRUE(WaitUntil([&] { return Devices(c).size() >= 6; })) << Join(Devices(c));
        MVDevice *ghost = TypedDevice("Ghost", "127.0.0.7", false);
        MVDevice *typed = TypedDevice("Typed Box", "127.0.0.9", true);
        _MVConnectionControllerAddRecentDevice(c, ghost);
        _MVConnectionControllerAddRecentDevice(c, typed);
        TWList *list = MVConnectionControllerGetDevices(c);
        for (TWList *node = list; node; node = node->next) {
            auto *d = static_cast<MVDevice *>(node->data);
            if (TWStringCString(d->name) == std::string("Attic")) _MVConnectionControllerAddRecentDevice(c, d);
        }
        MVConnectionControllerReleaseDeviceList(list);
        MVDeviceRelease(ghost);
        MVDeviceRelease(typed);
    }
    RunMergedChecks(config, MVAudioCapturePulseGetCaptureMethod(backEnd));
    MVAudioCapturePulseDestroy(backEnd);
}

namespace {
void RunMergedChecks(const ConfigDir &config, MVAudioCaptureMethod *audio) {
    TestController c(audio);
    Updates updates;
    MVConnectionControllerSetCallbacks(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       Updates::listDidUpdate, nullptr, nullptr, nullptr, nullptr, nullptr, &updates);
    // Outputs (one "Desk" for two sinks of that name), then the shown recents
    // (Attic live, Typed Box connected before; Ghost never connected), then
    // the rest by name.
    const std::vector<std::string> expected = {"Desk",    "Phones",  "Attic",      "Typed Box",
                                               "Bath Speaker", "Kitchen", "Living Room"};
    ASSERT_TRUE(WaitUntil([&] { return Devices(c) == expected; })) << Join(Devices(c));

    // A connected active receiver comes first, as its recent record.
    MVDevice *typed = TypedDevice("Typed Box", "127.0.0.9", true);
    EXPECT_TRUE(MVConnectionControllerAddActiveDevice(c, typed));
    EXPECT_FALSE(MVConnectionControllerAddActiveDevice(c, typed)) << "listed twice";
    MVConnectionControllerSetDeviceConnectionFlag(c, typed, kMVConnectionTypeAirPlayAudio, true);
    EXPECT_EQ(Devices(c), (std::vector<std::string>{"Typed Box", "Desk", "Phones", "Attic", "Bath Speaker",
                                                    "Kitchen", "Living Room"}));
    EXPECT_TRUE(MVConnectionControllerIsDeviceConnected(c, typed));
    EXPECT_TRUE(MVConnectionControllerIsAnyDeviceConnected(c));
    TWString *names = MVConnectionControllerGetActiveDevicesDisplayString(c);
    EXPECT_STREQ(TWStringCString(names), "Typed Box");
    TWStringRelease(names);

    // The filter table.
    struct Case {
        const char *filter;
        std::vector<std::string> shown;
    };
    const std::vector<std::string> all = Devices(c);
    const Case cases[] = {
        {"#A", {"Typed Box", "Attic", "Bath Speaker", "Living Room"}},
        {"#c", {"Kitchen"}},
        {"#R", {"Typed Box", "Attic"}},
        {"#s", {"Bath Speaker"}},
        {"#", all},
        {"#x", {}},
        {"ROO", {"Living Room"}},
        {"tch", {"Kitchen"}},
        {"esk", {"Desk"}},
        {"", all},
    };
    for (const Case &k : cases) {
        MVConnectionControllerApplyDeviceFilter(c, k.filter);
        EXPECT_EQ(Devices(c), k.shown) << "filter \"" << k.filter << "\": " << Join(Devices(c));
    }
    int before = updates.count;
    MVConnectionControllerApplyDeviceFilter(c, "abc");
    EXPECT_GT(updates.count.load(), before);

    // Removing the recent takes it off the active list too, and releases it
    // (the merged list holds it, as the recent record, until it is rebuilt).
    MVConnectionControllerRemoveRecentDevice(c, typed);
    EXPECT_FALSE(MVConnectionControllerIsAnyDeviceActive(c));
    MVConnectionControllerApplyDeviceFilter(c, nullptr);
    Devices(c);
    EXPECT_EQ(typed->referenceCount.load(), 1) << "a list kept its reference";
    MVDeviceRelease(typed);

    MVConnectionControllerSetIsNetworkReachable(c, false);
    EXPECT_EQ(MVConnectionControllerGetDevices(c), nullptr);
    MVConnectionControllerSetIsNetworkReachable(c, true);
    MVConnectionControllerClearRecentDevices(c);
    MVConnectionControllerApplyDeviceFilter(c, nullptr);
    EXPECT_EQ(Devices(c), (std::vector<std::string>{"Desk", "Phones", "Attic", "Bath Speaker", "Kitchen",
                                                    "Living Room"}));
    EXPECT_EQ(GrepFolder(config.path, "RecentDestinations"), "");
}
}  // namespace

TEST(ControllerDevices, AudioModeForAReceiver) {
    ConfigDir config;
    TestController c;
    MVDevice *d = MVDeviceCreate();
    struct Case {
        bool audioOnly;
        uint32_t offered, chosen;
    };
    // No AAC-ELD encoder here: it is passed over, and ALAC is the last resort.
    const Case cases[] = {
        {true, kMVDeviceAudioModeALAC | kMVDeviceAudioModeAAC_ELD, kMVDeviceAudioModeALAC},
        {false, kMVDeviceAudioModeALAC | kMVDeviceAudioModeAAC_ELD, kMVDeviceAudioModeALAC},
        {false, kMVDeviceAudioModeAAC | kMVDeviceAudioModeAAC_ELD, kMVDeviceAudioModeAAC},
        {false, kMVDeviceAudioModeOpus | kMVDeviceAudioModeL16, kMVDeviceAudioModeOpus},
        {true, kMVDeviceAudioModeL16, kMVDeviceAudioModeL16},
        {false, kMVDeviceAudioModeAAC_ELD, kMVDeviceAudioModeALAC},
        {false, 0, kMVDeviceAudioModeALAC},
    };
    for (const Case &k : cases) {
        MVConnectionControllerSetAudioOnly(c, k.audioOnly);
        d->audioModes = k.offered;
        EXPECT_EQ(MVConnectionControllerGetDeviceAudioMode(c, d), k.chosen) << k.offered << " " << k.audioOnly;
    }
    MVDeviceRelease(d);
}

// TSAN: four threads build the list while receivers come and go and
// connections change.
TEST(ControllerDevices, GetDevicesOnFourThreadsWhileListsChange) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ConfigDir config;
    PulseTestServer pulse(kSinks);
    ASSERT_TRUE(pulse.ok());
    MVAudioCapturePulse *backEnd = MVAudioCapturePulseCreate();
    {
        TestController c(MVAudioCapturePulseGetCaptureMethod(backEnd));
        auto publisher = std::make_unique<Publisher>();
        PublishReceivers(*publisher);
        ASSERT_TRUE(WaitUntil([&] { return Devices(c).size() >= 6; })) << Join(Devices(c));
        std::atomic<bool> stop{false};
        std::atomic<int> built{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; i++) {
            readers.emplace_back([&] {
                while (!stop) {
                    TWList *list = MVConnectionControllerGetDevices(c);
                    for (TWList *node = list; node; node = node->next) {
                        auto *d = static_cast<MVDevice *>(node->data);
                        (void)MVConnectionControllerIsDeviceConnected(c, d);
                    }
                    MVConnectionControllerReleaseDeviceList(list);
                    built++;
                }
            });
        }
        for (int round = 0; round < 40; round++) {
            MVDevice *d = TypedDevice("Typed " + std::to_string(round % 4), "127.0.1." + std::to_string(round % 4),
                                      true);
            _MVConnectionControllerAddRecentDevice(c, d);
            MVConnectionControllerAddActiveDevice(c, d);
            MVConnectionControllerSetDeviceConnectionFlag(c, d, kMVConnectionTypeAirPlayAudio, round % 2 == 0);
            MVConnectionControllerApplyDeviceFilter(c, round % 3 == 0 ? "#R" : nullptr);
            if (round % 5 == 4) MVConnectionControllerRemoveActiveDevice(c, d);
            if (round % 10 == 9) MVConnectionControllerClearRecentDevices(c);
            if (round == 20) publisher.reset();  // receivers leave
            MVDeviceRelease(d);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(WaitUntil([&] { return built.load() > 40; }));
        stop = true;
        for (auto &t : readers) t.join();
    }
    MVAudioCapturePulseDestroy(backEnd);
}
