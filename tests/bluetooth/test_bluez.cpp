// Bluetooth LE discovery against python3-dbusmock's BlueZ stand-in on the
// private system bus of scripts/test-env/netns, with a veth pair as the local
// network 192.168.1.0/24.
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
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "twfoundation/TWString.h"

#include "test-env/private_network.h"

extern char **environ;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
} // namespace

#include <mutex>
#include <utility>

#include "bluetooth/TWBluetoothEnumerate.h"
#include "mdns/MVDevice.h"
#include "twfoundation/TWString.h"

using namespace std::chrono_literals;

namespace {
const std::string kAdvertise = std::string(MV_SOURCE_DIR) + "/tests/bluetooth/advertise.py";

int run(const std::string &command)
{
    return std::system(command.c_str());
}

typedef std::vector<std::pair<std::string, std::string>> Seen;

struct BlueZ : ::testing::Test {
    pid_t mock = -1;
    pid_t daemon = -1;
    std::string dir;
    std::mutex lock;
    std::vector<Seen> periods; // what each finished period handed out
    TWBluetoothEnumerate *handle = nullptr;
    bool linkMade = false;

    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs root to make a private network namespace";
        linkMade = true;
        ASSERT_EQ(run("ip link add mv0 type veth peer name mv1 && ip addr add 192.168.1.2/24 dev mv0 && "
                      "ip link set mv1 up && ip link set mv0 up"),
                  0);
        // A bus of our own that lets the stand-in own org.bluez.
        char folder[] = "/tmp/mv-bluez-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
        std::string socket = dir + "/system_bus_socket";
        std::string address = "--address=unix:path=" + socket;
        const char *argv[] = {"/usr/bin/dbus-daemon", "--session",     "--nofork",
                              "--nopidfile",          address.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&daemon, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ), 0);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    }
    void startMock(bool withAdapter)
    {
        const char *argv[] = {"/usr/bin/python3", "-m",     "dbusmock", "--system",
                              "--template",       "bluez5", nullptr};
        ASSERT_EQ(posix_spawn(&mock, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ), 0);
        bool up = false;
        for (int i = 0; i < 50 && !up; i++) {
            up = run("/usr/bin/python3 -c \"import dbus; dbus.SystemBus().get_object('org.bluez', "
                     "'/org/bluez')"
                     ".Introspect()\" >/dev/null 2>&1") == 0;
            if (!up) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(up) << "the BlueZ stand-in did not come up";
        if (withAdapter) {
            ASSERT_EQ(run(kAdvertise + " adapter"), 0);
        }
    }
    // Ends the stand-in and the bus daemon.
    void stopBus()
    {
        for (pid_t *pid : {&mock, &daemon}) {
            if (*pid <= 0) continue;
            kill(*pid, SIGTERM);
            waitpid(*pid, nullptr, 0);
            *pid = -1;
        }
    }
    void TearDown() override
    {
        TWBluetoothEnumerateDestroy(handle);
        stopBus();
        if (!dir.empty()) run("rm -rf '" + dir + "'");
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // The next case of this program makes the pair again (deleting one
        // end deletes both).
        if (linkMade) run("ip link del mv0 2>/dev/null");
    }
    void create()
    {
        handle = TWBluetoothEnumerateCreate(
            [](TWBluetoothEnumerate *h, void *context) {
                auto *self = static_cast<BlueZ *>(context);
                Seen seen;
                TWList *list = TWBluetoothEnumerateGetDevices(h);
                for (TWList *n = list; n; n = n->next) {
                    auto *d = static_cast<MVDevice *>(n->data);
                    seen.push_back({TWStringCString(d->ipAddress), TWStringCString(d->name)});
                    EXPECT_EQ(d->deviceType, 5);
                    EXPECT_EQ(d->audioPort, 5000);
                    EXPECT_EQ(d->audioModes, 28u);
                    EXPECT_EQ(d->supportedProtocols, 0x15u);
                    EXPECT_TRUE(d->isVisible);
                    EXPECT_STREQ(TWStringCString(d->address), TWStringCString(d->ipAddress));
                    MVDeviceRelease(d);
                }
                TWListDestroy(list);
                std::lock_guard<std::mutex> guard(self->lock);
                self->periods.push_back(seen);
            },
            this);
    }
    size_t periodCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return periods.size();
    }
};
} // namespace

TEST_F(BlueZ, ReceiversFromAdvertisementsInsideTheLocalNetworkOnly)
{
    startMock(true);
    create();
    ASSERT_TRUE(TWBluetoothEnumerateIsSupported());
    // company, data as BlueZ hands it (the company identifier stripped)
    ASSERT_EQ(run(kAdvertise + " device"
                               " 11:00:00:00:00:01 '' 0x004C 09060000c0a8010a"         // no name: "Apple TV"
                               " 11:00:00:00:00:02 Kitchen 0x004C 09061234c0a8010b"    // named
                               " 11:00:00:00:00:03 Twin 0x004C 09060000c0a8010b"       // same address again
                               " 11:00:00:00:00:04 Prefix 0x004C 09070000c0a8010c"     // bad prefix
                               " 11:00:00:00:00:05 Company 0x0075 09060000c0a8010d"    // another maker
                               " 11:00:00:00:00:06 Short 0x004C 09060000c0a801"        // too short
                               " 11:00:00:00:00:07 Remote 0x004C 090600000a090807"     // not a local network
                               " 11:00:00:00:00:08 Loopback 0x004C 090600007f000001"), // loopback
              0);
    Seen found;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    size_t checked = 0;
    while (found.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        std::lock_guard<std::mutex> guard(lock);
        for (; checked < periods.size(); checked++)
            if (!periods[checked].empty()) found = periods[checked];
    }
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first, "192.168.1.10");
    EXPECT_EQ(found[0].second, "Apple TV");
    EXPECT_EQ(found[1].first, "192.168.1.11");

    // The next period sees no advertisement: an empty hand-out, still reported.
    size_t before = periodCount();
    auto next = std::chrono::steady_clock::now() + 15s;
    while (periodCount() == before && std::chrono::steady_clock::now() < next)
        std::this_thread::sleep_for(100ms);
    ASSERT_GT(periodCount(), before);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(periods.back().empty());
    EXPECT_EQ(TWBluetoothEnumerateGetDevices(handle), nullptr);
}

// When the system bus goes away the scanner reports one last, empty period
// and stops, instead of starting periods that end at once; the next use
// (the cases below, in this same process) connects again.
TEST_F(BlueZ, LosingTheBusEndsTheScannerWithOneEmptyPeriod)
{
    startMock(true);
    create();
    ASSERT_TRUE(TWBluetoothEnumerateIsSupported());
    ASSERT_EQ(run(kAdvertise + " device 11:00:00:00:00:01 Den 0x004C 09060000c0a8010a"), 0);
    auto deviceCount = [this] {
        size_t count = 0;
        TWList *devices = TWBluetoothEnumerateGetDevices(handle);
        for (TWList *n = devices; n; n = n->next, count++) MVDeviceRelease(static_cast<MVDevice *>(n->data));
        TWListDestroy(devices);
        return count;
    };
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (deviceCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(deviceCount(), 1u);

    const size_t before = periodCount();
    stopBus();
    deadline = std::chrono::steady_clock::now() + 10s;
    while (TWBluetoothEnumerateIsSupported() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(TWBluetoothEnumerateIsSupported());
    // One period may have ended on its own just before the bus went.
    std::this_thread::sleep_for(500ms);
    const size_t after = periodCount();
    EXPECT_GE(after, before + 1);
    EXPECT_LE(after, before + 2);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(periods.back().empty());
    }
    EXPECT_EQ(deviceCount(), 0u);
}

TEST_F(BlueZ, WithoutAnAdapterItIsUnavailableAndSilent)
{
    startMock(false);
    create();
    EXPECT_FALSE(TWBluetoothEnumerateIsSupported());
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(periodCount(), 0u);
    EXPECT_EQ(TWBluetoothEnumerateGetDevices(handle), nullptr);
}

TEST_F(BlueZ, WithoutASystemBusItIsUnavailable)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mv/bus", 1);
    create();
    EXPECT_FALSE(TWBluetoothEnumerateIsSupported());
    EXPECT_EQ(TWBluetoothEnumerateGetDevices(handle), nullptr);
}
