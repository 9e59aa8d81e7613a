// Discovery against a real Avahi daemon inside a private network namespace
// (scripts/test-env/netns), with services published by avahi-publish and by
// a real shairport-sync.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mdns/TWMDNSEnumerateInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWString.h"

#include "test-env/private_network.h"

extern char **environ;

// libdbus (not instrumented) takes its own connection mutexes in orders that
// ThreadSanitizer reads as an inversion while one thread closes a connection.
extern "C" const char *__tsan_default_suppressions() { return "deadlock:libdbus-1.so.3\n"; }

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

std::string text(const TWString *s) { return s ? TWStringCString(s) : "(null)"; }

// A child process, ended by SIGTERM when the object goes.
struct Process {
    pid_t pid = -1;
    explicit Process(std::vector<std::string> args)
    {
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    void stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Process() { stop(); }
};

bool waitFor(const std::function<bool()> &condition, double seconds = 10)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

struct Avahi : ::testing::Test {
    std::atomic<int> updates{0};
    TWMDNSEnumerate *e = nullptr;

    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs root to make a private network namespace";
        e = TWMDNSEnumerateCreate(
            [](TWMDNSEnumerate *, void *context) { static_cast<Avahi *>(context)->updates++; }, this);
        TWMDNSEnumerateSetIsListVisible(e, true);
    }
    void TearDown() override
    {
        TWMDNSEnumerateDestroy(e);
        if (!g_inPrivateNetwork) return;
        // The case's publishers are gone; wait until the daemon's cache has let
        // their records go too (a withdrawn record lingers for about a second),
        // so the next case of this program starts from an empty network.
        EXPECT_TRUE(waitFor([] { return std::system("avahi-browse -a -t -p 2>/dev/null | grep -q '^+'") != 0; }, 15));
    }

    std::vector<MVDevice *> devices()
    {
        std::vector<MVDevice *> out;
        for (TWList *n = TWMDNSEnumerateGetDevices(e); n; n = n->next) out.push_back(static_cast<MVDevice *>(n->data));
        return out;
    }
    MVDevice *named(const char *name)
    {
        for (MVDevice *d : devices())
            if (text(d->name) == name) return d;
        return nullptr;
    }
};

Process publish(std::vector<std::string> args)
{
    args.insert(args.begin(), {"avahi-publish", "-s"});
    return Process(args);
}

} // namespace

TEST_F(Avahi, FindsMergesAndClassifiesReceivers)
{
    Process airplay = publish({"Living Room", "_airplay._tcp", "7000", "deviceid=AA:BB:CC:DD:EE:FF",
                               "features=0x5A7FFFF7,0x1E", "model=AppleTV3,2", "srcvers=220.68"});
    Process raop = publish({"AABBCCDDEEFF@Living Room", "_raop._tcp", "5000", "am=AppleTV3,2", "cn=0,1,2", "et=0,3,5"});
    Process cast = publish({"Chromecast-Audio-77", "_googlecast._tcp", "8009", "id=0123456789abcdef",
                            "md=Chromecast Audio", "fn=Kitchen Speaker"});
    TWMDNSEnumerateStart(e);
    ASSERT_TRUE(waitFor([&] {
        MVDevice *tv = named("Living Room");
        return devices().size() == 2 && named("Kitchen Speaker") && tv && tv->audioPort == 5000 && tv->features != 0;
    })) << devices().size();

    MVDevice *tv = named("Living Room");
    EXPECT_EQ(tv->supportedProtocols, 0x7u);
    EXPECT_EQ(tv->deviceType, 5);
    EXPECT_EQ(text(tv->deviceId), "aabbccddeeff");
    EXPECT_EQ(tv->mirroringPort, 7000);
    EXPECT_EQ(tv->mediaPort, 7000);
    EXPECT_EQ(tv->features, 0x1E5A7FFFF7);
    EXPECT_EQ(tv->audioModes, 14u);
    EXPECT_EQ(text(tv->ipAddress), "127.0.0.1"); // from the resolve: no ".local" look-up needed
    EXPECT_NE(text(tv->address).find(".local"), std::string::npos);

    MVDevice *speaker = named("Kitchen Speaker");
    EXPECT_EQ(speaker->deviceType, 7);
    EXPECT_EQ(speaker->supportedProtocols, 0x80u);
    EXPECT_EQ(speaker->mediaPort, 8009);
    EXPECT_EQ(text(speaker->deviceId), "0123456789abcdef");
    EXPECT_EQ(text(speaker->ipAddress), "127.0.0.1");
    EXPECT_TRUE(waitFor([&] { return updates.load() > 0; }, 3)); // 0.75 s after the last change

    // Withdrawn, the Cast receiver leaves the list and the pair stays.
    cast.stop();
    EXPECT_TRUE(waitFor([&] { return devices().size() == 1 && named("Living Room"); })) << devices().size();
    TWMDNSEnumerateStop(e);
    EXPECT_FALSE(TWMDNSEnumerateIsRunning(e));
    EXPECT_EQ(TWMDNSEnumerateGetBrowseProgressDuration(e), -1.0);
}

TEST_F(Avahi, BrowseWindowEndsOnTime)
{
    TWMDNSEnumerateSetBrowseTimeInterval(e, 1.0);
    TWMDNSEnumerateSetIsListVisible(e, false);
    auto began = std::chrono::steady_clock::now();
    TWMDNSEnumerateStart(e);
    ASSERT_TRUE(waitFor([&] { return TWMDNSEnumerateGetBrowseProgressDuration(e) >= 0; }, 5));
    TWMDNSEnumerateStart(e); // a second start while running does nothing
    ASSERT_TRUE(waitFor([&] { return !TWMDNSEnumerateIsRunning(e); }, 5));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 3.0); // one window, one select period and the join
    EXPECT_EQ(TWMDNSEnumerateGetBrowseProgressDuration(e), -1.0);
    EXPECT_TRUE(waitFor([&] { return updates.load() > 0; }, 2)); // the run ended with an update

    // While the list is on screen the windows follow one another, each
    // followed by an update 0.75 s later.
    TWMDNSEnumerateSetBrowseTimeInterval(e, 1.0);
    TWMDNSEnumerateSetIsListVisible(e, true);
    TWMDNSEnumerateStart(e);
    int before = updates.load();
    ASSERT_TRUE(waitFor([&] { return updates.load() >= before + 2; }, 5));
    EXPECT_TRUE(TWMDNSEnumerateIsRunning(e));
    TWMDNSEnumerateStop(e);
}

// A window end that stops the browse takes its own timer with it: the
// enumerator destroyed after that run has ended waits for the window end to
// be done with it (ThreadSanitizer saw the enumerator freed under it).
TEST_F(Avahi, DestroyedAfterAWindowEndedTheBrowse)
{
    TWMDNSEnumerateSetBrowseTimeInterval(e, 0.5);
    TWMDNSEnumerateSetIsListVisible(e, false);
    TWMDNSEnumerateStart(e);
    ASSERT_TRUE(waitFor([&] { return TWMDNSEnumerateGetBrowseProgressDuration(e) >= 0; }, 30))
        << "the browse window never began";
    ASSERT_TRUE(waitFor([&] { return !TWMDNSEnumerateIsRunning(e); }, 30)) << "the window never ended the browse";
    TWMDNSEnumerateDestroy(e);
    e = nullptr;
}

TEST_F(Avahi, StartsAgainAfterAFailedRun)
{
    const char *config = std::getenv("MV_NETNS_AVAHI_CONF");
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(std::system("avahi-daemon -k"), 0);
    ASSERT_TRUE(waitFor([] { return std::system("avahi-daemon -c") != 0; }));

    TWMDNSEnumerateStart(e);
    ASSERT_TRUE(waitFor([&] { return !TWMDNSEnumerateGetIsMdnsResponderServiceRunning(e); }, 5));
    // The failed run is over: Start works again without a refresh.
    ASSERT_TRUE(waitFor([&] { return !TWMDNSEnumerateIsRunning(e); }, 5));

    std::string restart = std::string("avahi-daemon -D --no-chroot --no-rlimits --no-drop-root -f ") + config;
    ASSERT_EQ(std::system(restart.c_str()), 0);
    ASSERT_TRUE(waitFor([] {
        return std::system("dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
                           "org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'") == 0;
    }));
    Process airplay = publish({"Den", "_airplay._tcp", "7000", "deviceid=11:22:33:44:55:66"});
    TWMDNSEnumerateStart(e);
    EXPECT_TRUE(waitFor([&] { return named("Den") != nullptr; }));
    EXPECT_TRUE(TWMDNSEnumerateGetIsMdnsResponderServiceRunning(e));
}

TEST_F(Avahi, DirectQuestionConfirmsReceiver)
{
    Process airplay = publish({"Study", "_airplay._tcp", "7000", "deviceid=66:55:44:33:22:11"});
    TWMDNSEnumerateStart(e);
    // Asked before the service is established, Avahi would have nothing to
    // say; so wait until browsing has resolved it (the merged list stays
    // empty, so the question is really sent).
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(e->listLock);
        auto &airplay = e->byInstance[kTWMDNSKindAirPlay];
        return airplay.count("Study") && airplay["Study"]->address;
    }));
    MVDevice *suspect = MVDeviceCreate();
    TWString *address = TWStringWithCString("127.0.0.1", 9);
    MVDeviceSetAddress(suspect, address);
    TWObjectRelease(address);
    suspect->supportedProtocols = kMVDeviceProtocolAirPlayAudio;
    const char *types[] = {"_airplay._tcp.", "_raop._tcp."};
    TWMDNSEnumerateCheckoutSuspectedDevice(e, suspect, 0x30, types, 2);
    // The caller goes on writing its record (as the controller does with a
    // Pin Link receiver it connects) while the mDNS thread takes the answer:
    // the answer path must not read it (ThreadSanitizer, AddressSanitizer).
    int writes = 0;
    EXPECT_TRUE(waitFor([&] {
        const std::string ip = "127.0.0." + std::to_string(++writes % 200 + 1);
        TWString *value = TWStringWithCString(ip.c_str(), uint32_t(ip.size()));
        MVDeviceSetIPAddress(suspect, value);
        TWObjectRelease(value);
        suspect->supportedProtocols ^= kMVDeviceProtocolCast;
        MVDevice *d = named("Study");
        return d && (d->supportedProtocols & 0x30) == 0x30;
    }));
    {
        // The bits and the caller's protocols as they were when asked.
        MVDevice *d = named("Study");
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->supportedProtocols & kMVDeviceProtocolAirPlayAudio);
        EXPECT_EQ(d->supportedProtocols & kMVDeviceProtocolCast, 0u);
    }
    EXPECT_EQ(suspect->supportedProtocols & 0x30, 0u) << "the caller's record is not written";
    TWMDNSEnumerateStop(e);
    MVDeviceRelease(suspect);
}

TEST_F(Avahi, FindsShairportSync)
{
    char folder[] = "/tmp/mv-shairport-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string config = std::string(folder) + "/shairport-sync.conf";
    std::ofstream(config) << "general = { name = \"Shairport Test\"; port = 5100; udp_port_base = 6101; "
                             "udp_port_range = 10; mdns_backend = \"avahi\"; output_backend = \"dummy\"; };\n"
                          << "metadata = { pipe_name = \"" << folder << "/metadata.pipe\"; };\n";
    Process receiver({"shairport-sync", "-c", config, "-u"});
    TWMDNSEnumerateSetSaveMDNSRecordInMVDevice(e, true);
    TWMDNSEnumerateStart(e);
    ASSERT_TRUE(waitFor([&] { return named("Shairport Test") != nullptr; }));
    MVDevice *d = named("Shairport Test");
    EXPECT_EQ(d->deviceType, 7);
    EXPECT_EQ(d->supportedProtocols, 0x1u);
    EXPECT_EQ(d->audioPort, 5100);
    EXPECT_EQ(d->audioModes, 2u | 4u);
    EXPECT_EQ(d->airplayEncryptionTypes, 0x3u);
    EXPECT_FALSE(d->hasPassword);
    EXPECT_EQ(text(d->deviceId).size(), 12u);
    EXPECT_EQ(text(d->ipAddress), "127.0.0.1");
    ASSERT_NE(d->audioTxtRecord, nullptr);
    std::string record(reinterpret_cast<const char *>(TWDataGetBytes(d->audioTxtRecord)),
                       TWDataGetLength(d->audioTxtRecord));
    EXPECT_NE(record.find("am=ShairportSync"), std::string::npos);
    EXPECT_NE(record.find("tp=TCP,UDP"), std::string::npos);
    TWMDNSEnumerateStop(e);
    receiver.stop();
    std::remove(config.c_str());
    std::remove((std::string(folder) + "/metadata.pipe").c_str());
    rmdir(folder);
}

// A refresh ends by starting the browse again; the enumerator destroyed while
// that refresh runs waits for it and stops the browse it started.
TEST_F(Avahi, DestroyedWhileARefreshStartsAgain)
{
    TWMDNSEnumerateStart(e);
    ASSERT_TRUE(waitFor([&] { return TWMDNSEnumerateIsRunning(e); }, 5));
    TWMDNSEnumerateRefresh(e);
    TWMDNSEnumerate *going = e;
    e = nullptr;
    // On a thread of its own, so that a destroy that never returns fails
    // the case instead of hanging the program.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([going, done] {
        TWMDNSEnumerateDestroy(going);
        *done = true;
    }).detach();
    EXPECT_TRUE(waitFor([&] { return done->load(); }, 30)) << "the destroy never returned";
}
